// CommonTextNormalizer: the first, language-neutral pass over a synthesis
// request. It unifies line breaks, ellipses, full-width letters and digits,
// dashes, apostrophes and white space so later stages see one form of each.
//
//   std::string out;
//   CommonTextNormalizer().Normalize("Ｈｉ…there\r\n- ok", &out);
//   // out == "Hi. there\n ok"
//
// Stateless; callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace voxcore {
namespace offline {

// Tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(uint32_t cp);
// ASCII letter or digit, "_", U+00C0-02AF or a CJK ideograph.
bool IsWordLike(uint32_t cp);

class CommonTextNormalizer {
 public:
  CommonTextNormalizer() = default;
  CommonTextNormalizer(const CommonTextNormalizer&) = delete;
  CommonTextNormalizer& operator=(const CommonTextNormalizer&) = delete;

  // 0 with |*normalized| replaced; -1 for a null output ("normalized must
  // not be null") or invalid UTF-8, leaving |*normalized| empty.
  int Normalize(std::string_view text, std::string* normalized) const;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_COMMON_TEXT_NORMALIZER_H_
