// Strict UTF-8 for the offline front end: every stage walks text by code
// point while cutting substrings by byte offset, so the decoder keeps each
// code point's byte range. Also the character classes the stages share.
//
//   std::vector<DecodedCodePoint> cps;
//   DecodeUtf8("a\xe4\xb8\xad", &cps);  // 0; {0x61, 0, 1}, {0x4E2D, 1, 3}
//   DecodeUtf8("a\xff", &cps);          // -1, logs "invalid UTF-8 at byte 1:
//                                       // invalid leading byte"; cps = {a}
//   EncodeUtf8(0x4E2D);                 // "\xe4\xb8\xad"
//
// Overlong forms, UTF-16 surrogates and values above U+10FFFF are invalid.
// Stateless; callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_UTF8_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_UTF8_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

struct DecodedCodePoint {
  uint32_t code_point = 0;
  // Offset of the first byte in the decoded string.
  size_t byte_offset = 0;
  // 1 to 4.
  size_t byte_length = 0;
};

// Replaces |*code_points| with the code points of |text|, contiguous and
// covering it. 0 on success; -1 at the first invalid byte (logged with its
// offset; the vector then holds the code points before it) or for a null
// output ("codepoints must not be null").
int DecodeUtf8(std::string_view text,
               std::vector<DecodedCodePoint>* code_points);

// Counts the code points of |text| without logging; false when it is not
// valid UTF-8.
bool CountUtf8CodePoints(std::string_view text, size_t* count);

// One to four bytes; empty for a surrogate or a value above U+10FFFF.
std::string EncodeUtf8(uint32_t code_point);

// U+4E00-9FFF, U+3400-4DBF, U+F900-FAFF, U+20000-2A6DF and U+3007.
bool IsCjkIdeograph(uint32_t cp);
// U+1F000-1FAFF, U+2600-27BF and the joiners U+FE0E, U+FE0F, U+200D, U+20E3.
bool IsEmoji(uint32_t cp);
bool IsAsciiLetter(uint32_t cp);
bool IsAsciiDigit(uint32_t cp);
// Letter, digit or "_".
bool IsAsciiWordChar(uint32_t cp);
// Tab, line feed, vertical tab, form feed, carriage return, space.
bool IsAsciiSpace(uint32_t cp);
// ASCII or full-width (U+FF21-FF3A, U+FF41-FF5A) letter.
bool IsLetterEitherWidth(uint32_t cp);
// ASCII or full-width (U+FF10-FF19) digit.
bool IsDigitEitherWidth(uint32_t cp);
// Counted against Latin length limits: letters and digits of either width,
// U+00C0-024F and U+1E00-1EFF.
bool IsLatinChar(uint32_t cp);

// A to Z become a to z; every other byte stays.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_UTF8_H_
