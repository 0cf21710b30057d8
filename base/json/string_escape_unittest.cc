/*
 * Checks EscapeJsonString against a table of inputs, against each control character, and with a
 * length above its limit. Every table row runs twice, once appending without quotes to a string
 * that already has text and once with quotes into an empty one, so both modes must agree on the
 * escaped text and on the validity result.
 */
#include "base/json/string_escape.h"

#include <stdio.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringEscapeTest, Escapes) {
  struct Case {
    // A std::string rather than a pointer, so that a row can hold a null byte, given with its
    // explicit length.
    std::string input;
    const char* escaped;  // Without the quotes.
    bool valid;
  } cases[] = {
      {"", "", true},
      {"plain text / > ' \x7F", "plain text / > ' \x7F", true},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", true},
      {"\"quoted\" back\\slash", "\\\"quoted\\\" back\\\\slash", true},
      {"<script>", "\\u003Cscript>", true},
      {std::string("\0", 1), "\\u0000", true},
      {"\x01\x0B\x1A\x1F", "\\u0001\\u000B\\u001A\\u001F", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c", true},
      {"\xEF\xB7\x8F", "\xEF\xB7\x8F", true},  // U+FDCF
      // Malformed sequences: one U+FFFD per maximal subpart.
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xE2\x82", "\xEF\xBF\xBD", false},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A",
       false},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       false},
      // Non-characters decode but are replaced.
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD", false},          // U+FFFF
      {"\xEF\xBF\xBE<", "\xEF\xBF\xBD\\u003C", false},  // U+FFFE
      {"\xEF\xB7\x90", "\xEF\xBF\xBD", false},          // U+FDD0
      {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", false},      // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The existing text must survive, since the function appends and does not clear.
    std::string unquoted = "kept:";
    EXPECT_EQ(c.valid, EscapeJsonString(c.input.data(), c.input.size(), false,
                                        &unquoted));
    EXPECT_EQ(std::string("kept:") + c.escaped, unquoted);

    std::string quoted;
    EXPECT_EQ(c.valid,
              EscapeJsonString(c.input.data(), c.input.size(), true, &quoted));
    EXPECT_EQ(std::string("\"") + c.escaped + "\"", quoted);
  }
}

TEST(StringEscapeTest, EveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    char expected[8];
    switch (c) {
      case 0x08:
        snprintf(expected, sizeof(expected), "\\b");
        break;
      case 0x09:
        snprintf(expected, sizeof(expected), "\\t");
        break;
      case 0x0A:
        snprintf(expected, sizeof(expected), "\\n");
        break;
      case 0x0C:
        snprintf(expected, sizeof(expected), "\\f");
        break;
      case 0x0D:
        snprintf(expected, sizeof(expected), "\\r");
        break;
      default:
        // The byte is below 0x20, so its high digit is 0 or 1 and "01" is enough. 0x1F gives '1'
        // and 'F'.
        snprintf(expected, sizeof(expected), "\\u00%c%c", "01"[c >> 4],
                 "0123456789ABCDEF"[c & 0xF]);
        break;
    }
    const char input = static_cast<char>(c);
    std::string out;
    // The input is a single char with no terminator, so the length alone bounds the read, and a
    // null byte is ordinary input.
    EXPECT_TRUE(EscapeJsonString(&input, 1, false, &out));
    EXPECT_EQ(expected, out);
  }
}

TEST(StringEscapeDeathTest, LengthAboveInt32) {
  // The check comes before any byte is read.
  std::string out;
  // 2147483648 is one above the int32 maximum. The literal is far shorter than that, so the call
  // must die before reading.
  EXPECT_DEATH(EscapeJsonString("x", size_t{2147483648u}, true, &out),
               "Check failed");
}

}  // namespace
}  // namespace base
