// The English input sanitizer: the stage between the English normaliser
// and the tokenizer.
//
//   std::string out;
//   EnglishInputSanitizer::Sanitize(&res, "\"Caf\xc3\xa9\"  au  lait", &out);
//   // "Cafe au lait" (with é mapped to "e" by the resources)
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_

#include <string>
#include <string_view>

#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"

namespace voxcore {
namespace offline {

// Reduces normalised text to ASCII letters, single spaces and
// "!',-.:;?": double quotes vanish, other characters go through the
// Unicode map or become a space.
class EnglishInputSanitizer {
 public:
  // 0; -1 for a null output, unloaded resources or a mapping holding a
  // disallowed character; the decoder's status for invalid UTF-8.
  static int Sanitize(const EnglishG2pResources* resources,
                      std::string_view text,
                      std::string* sanitized);
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_INPUT_SANITIZER_H_
