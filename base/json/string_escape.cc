/*
 * Appends text to a string in JSON-escaped form, in one pass from left to right. Runs of plain
 * ASCII are copied whole, other ASCII goes through AppendEscapedAscii, and bytes from 0x80 up are
 * decoded as UTF-8 and written again. Bad input never stops the pass: it becomes U+FFFD and only
 * turns the result false.
 */
#include "base/json/string_escape.h"

#include <limits.h>
#include <stdint.h>

#include "base/json/json_common.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

// Bytes below 0x80 copied as they are.
bool IsPlainAscii(unsigned char c) {
  // 0x7F counts as plain; bytes from 0x80 up do not, which sends them to the UTF-8 decoder.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<';
}

// Expects a byte below 0x80 that IsPlainAscii refused. The default case would also turn an
// ordinary letter into an escape.
void AppendEscapedAscii(unsigned char c, std::string* dest) {
  switch (c) {
    case '\b':
      dest->append("\\b");
      return;
    case '\t':
      dest->append("\\t");
      return;
    case '\n':
      dest->append("\\n");
      return;
    case '\f':
      dest->append("\\f");
      return;
    case '\r':
      dest->append("\\r");
      return;
    case '"':
      dest->append("\\\"");
      return;
    case '\\':
      dest->append("\\\\");
      return;
    case '<':
      dest->append("\\u003C");
      return;
    default: {
      // The remaining control characters: \u00XX, upper-case digits.
      static const char kHexDigits[] = "0123456789ABCDEF";
      const char escape[] = {
          '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      // The array has no terminating null, hence the explicit size of 6.
      dest->append(escape, sizeof(escape));
      return;
    }
  }
}

}  // namespace

bool EscapeJsonString(const char* text,
                      size_t length,
                      bool put_in_quotes,
                      std::string* dest) {
  // Must precede the cast: the decoder's index is an int32_t, and a larger length would not fit.
  CHECK_LE(length, static_cast<size_t>(INT32_MAX));
  const int32_t text_length = static_cast<int32_t>(length);
  bool all_valid = true;

  if (put_in_quotes)
    dest->push_back('"');

  int32_t i = 0;
  while (i < text_length) {
    // A run of bytes that need no escape is copied in one step.
    int32_t run_end = i;
    while (run_end < text_length &&
           IsPlainAscii(static_cast<unsigned char>(text[run_end]))) {
      ++run_end;
    }
    dest->append(text + i, static_cast<size_t>(run_end - i));
    i = run_end;
    if (i >= text_length)
      break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendEscapedAscii(c, dest);
      ++i;
      continue;
    }

    uint32_t code_point;
    if (!ReadUnicodeCharacter(text, text_length, &i, &code_point) ||
        !internal::IsValidCharacter(code_point)) {
      // The replacement takes the normal write path below, so one bad sequence yields one U+FFFD.
      code_point = kUnicodeReplacementCharacter;
      all_valid = false;
    }
    ++i;  // ReadUnicodeCharacter leaves |i| on the last byte it consumed.
    if (code_point == 0x2028)
      dest->append("\\u2028");
    else if (code_point == 0x2029)
      dest->append("\\u2029");
    else
      WriteUnicodeCharacter(code_point, dest);
  }

  if (put_in_quotes)
    dest->push_back('"');
  return all_valid;
}

}  // namespace base
