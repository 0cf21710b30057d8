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

// 16 bytes: a megabyte run decodes to a million of these, so the length
// shares the code point's word instead of taking one of its own.
struct DecodedCodePoint {
  uint32_t code_point = 0;
  // 1 to 4.
  uint32_t byte_length = 0;
  // Offset of the first byte in the decoded string.
  size_t byte_offset = 0;
};

// Replaces |*code_points| with the code points of |text|, contiguous and
// covering it. 0 on success; -1 at the first invalid byte (logged with its
// offset; the vector then holds the code points before it) or for a null
// output ("codepoints must not be null").
int DecodeUtf8(std::string_view text,
               std::vector<DecodedCodePoint>* code_points);

// Decodes the code point at byte |pos| (< text.size()) as DecodeUtf8 does:
// 0 with the value and its length, or -1 after logging the same message.
int DecodeUtf8At(std::string_view text,
                 size_t pos,
                 uint32_t* code_point,
                 size_t* length);

// Checks |text| as DecodeUtf8 does, without building the table: 0, or -1
// after logging the same message. For callers that only need to know.
int ValidateUtf8(std::string_view text);

// Counts the code points of |text| without logging; false when it is not
// valid UTF-8.
bool CountUtf8CodePoints(std::string_view text, size_t* count);

// One to four bytes; empty for a surrogate or a value above U+10FFFF.
std::string EncodeUtf8(uint32_t code_point);

// U+4E00-9FFF, U+3400-4DBF, U+F900-FAFF, U+20000-2A6DF and U+3007.
inline bool IsCjkIdeograph(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         cp == 0x3007;
}
// U+1F000-1FAFF, U+2600-27BF and the joiners U+FE0E, U+FE0F, U+200D, U+20E3.
inline bool IsEmoji(uint32_t cp) {
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
         cp == 0xFE0E || cp == 0xFE0F || cp == 0x200D || cp == 0x20E3;
}
inline bool IsAsciiLetter(uint32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}
inline bool IsAsciiDigit(uint32_t cp) {
  return cp >= '0' && cp <= '9';
}
// Letter, digit or "_".
inline bool IsAsciiWordChar(uint32_t cp) {
  return IsAsciiLetter(cp) || IsAsciiDigit(cp) || cp == '_';
}
// Tab, line feed, vertical tab, form feed, carriage return, space.
inline bool IsAsciiSpace(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r');
}
// ASCII or full-width (U+FF21-FF3A, U+FF41-FF5A) letter.
inline bool IsLetterEitherWidth(uint32_t cp) {
  return IsAsciiLetter(cp) || (cp >= 0xFF21 && cp <= 0xFF3A) ||
         (cp >= 0xFF41 && cp <= 0xFF5A);
}
// ASCII or full-width (U+FF10-FF19) digit.
inline bool IsDigitEitherWidth(uint32_t cp) {
  return IsAsciiDigit(cp) || (cp >= 0xFF10 && cp <= 0xFF19);
}
// Counted against Latin length limits: letters and digits of either width,
// U+00C0-024F and U+1E00-1EFF.
inline bool IsLatinChar(uint32_t cp) {
  return IsLetterEitherWidth(cp) || IsDigitEitherWidth(cp) ||
         (cp >= 0xC0 && cp <= 0x24F) || (cp >= 0x1E00 && cp <= 0x1EFF);
}

// A to Z become a to z; every other byte stays.
inline char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerAscii(std::string_view text);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_UTF8_H_
