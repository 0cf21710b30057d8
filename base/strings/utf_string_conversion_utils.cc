/*
 * Decodes and encodes one Unicode character at a time in UTF-8. ReadUnicodeCharacter checks the
 * signed index and passes the work to DecodeUtf8Sequence; WriteUnicodeCharacter replaces invalid
 * values and then lets EncodeUtf8 write into the grown string. The internal pair does not check
 * its preconditions, so direct callers have to meet them.
 */
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace internal {

// The lead byte fixes the number of continuation bytes, the payload bits and the range of the
// first continuation byte. The index moves only when a byte is accepted, so a failure leaves it on
// the last good one: for E2 82 41 it stops at 1, and 41 is read next as its own character.
bool DecodeUtf8Sequence(const unsigned char* src,
                        size_t length,
                        size_t* index,
                        uint32_t* code_point_out) {
  const unsigned char lead = src[*index];
  if (lead < 0x80) {
    *code_point_out = lead;
    return true;
  }

  // The allowed range of the first continuation byte excludes overlong
  // forms (after E0, F0), surrogates (after ED) and values above U+10FFFF
  // (after F4); later continuation bytes are always 80..BF.
  int continuation_count;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  uint32_t code_point;
  // C0 and C1 could only begin overlong forms of ASCII. They fall through to the failure branch
  // with stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  } else {
    *code_point_out = kInvalidCodePoint;
    return false;
  }

  for (int i = 0; i < continuation_count; ++i) {
    const size_t next = *index + 1;
    // The bounds test comes first, so a truncated sequence is never read past its end.
    if (next >= length || src[next] < low || src[next] > high) {
      // The bytes accepted so far form the rejected sequence.
      *code_point_out = kInvalidCodePoint;
      return false;
    }
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (src[next] & 0x3F);
    *index = next;
    low = 0x80;
    high = 0xBF;
  }

  if (!IsValidCodePoint(code_point)) {
    *code_point_out = kInvalidCodePoint;
    return false;
  }
  *code_point_out = code_point;
  return true;
}

// Picks the shortest form by value and does no validity check. For U+00E9 the bytes are C0 | 3 =
// C3 and 80 | 29 = A9 in hex.
size_t EncodeUtf8(uint32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

}  // namespace internal

bool ReadUnicodeCharacter(const char* src,
                          int32_t src_len,
                          int32_t* char_index,
                          uint32_t* code_point_out) {
  // Must precede the cast to size_t, where a negative index would turn huge. Empty input fails
  // here too.
  if (*char_index < 0 || *char_index >= src_len) {
    *code_point_out = kInvalidCodePoint;
    return false;
  }
  size_t index = static_cast<size_t>(*char_index);
  bool ok = internal::DecodeUtf8Sequence(
      reinterpret_cast<const unsigned char*>(src), static_cast<size_t>(src_len),
      &index, code_point_out);
  *char_index = static_cast<int32_t>(index);
  return ok;
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output) {
  if (!IsValidCodePoint(code_point))
    code_point = kUnicodeReplacementCharacter;
  const size_t original_length = output->size();
  // Makes room for the longest encoding, writes in place, then trims the unused bytes.
  output->resize(original_length + 4);
  const size_t written =
      internal::EncodeUtf8(code_point, &(*output)[original_length]);
  output->resize(original_length + written);
  return written;
}

}  // namespace base
