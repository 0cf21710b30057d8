// Decoding and encoding of single Unicode characters in UTF-8, for parsers
// and writers that walk text one character at a time (JSON, paths).
//
//   int32_t i = 0;
//   uint32_t cp;
//   for (; i < len; ++i) {
//     if (!base::ReadUnicodeCharacter(src, len, &i, &cp)) { /* malformed */ }
//     base::WriteUnicodeCharacter(cp, &out);
//   }
//
// Decoding accepts exactly the well-formed UTF-8 of the Unicode Standard (no
// overlong forms, no encoded surrogates, nothing above U+10FFFF); a malformed
// sequence is consumed as one "maximal subpart", the longest prefix of a
// well-formed sequence that is present. Stateless and thread-safe.

#ifndef BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

// The code point reported for a sequence that does not decode.
constexpr uint32_t kInvalidCodePoint = 0xFFFFFFFF;

// The code point written in place of text that does not convert.
constexpr uint32_t kUnicodeReplacementCharacter = 0xFFFD;

// True for Unicode scalar values: below U+D800, or U+E000 to U+10FFFF.
inline bool IsValidCodePoint(uint32_t code_point) {
  return code_point < 0xD800u ||
         (code_point >= 0xE000u && code_point <= 0x10FFFFu);
}

// Decodes the UTF-8 character starting at src[*char_index] and leaves
// *char_index on its last byte, so the caller's loop steps by one. On a
// malformed sequence returns false, sets *code_point_out to
// kInvalidCodePoint and leaves *char_index on the last byte of that
// sequence. An index outside [0, src_len) fails without moving.
bool ReadUnicodeCharacter(const char* src,
                          int32_t src_len,
                          int32_t* char_index,
                          uint32_t* code_point_out);

// Appends |code_point| in UTF-8 to |output| and returns the bytes appended
// (1 to 4). A value that is not a valid code point is written as U+FFFD, so
// the output stays well-formed.
size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output);

namespace internal {

// ReadUnicodeCharacter over a size_t index, for the string conversions.
// |*index| must be below |length|.
bool DecodeUtf8Sequence(const unsigned char* src,
                        size_t length,
                        size_t* index,
                        uint32_t* code_point_out);

// Writes |code_point| (a valid code point) as UTF-8 at |out|, which has room
// for 4 bytes; returns the bytes written.
size_t EncodeUtf8(uint32_t code_point, char* out);

}  // namespace internal

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
