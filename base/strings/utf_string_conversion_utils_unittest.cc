/*
 * Tests the single-character UTF-8 reader and writer, first apart on tables of boundary values and
 * malformed input, then together. The reader's contract is checked in three parts: the result, the
 * code point and the index, which must rest on the last byte consumed. A mixed text shows that
 * stepping by one from there visits each character once, and a final sweep writes and rereads all
 * valid code points.
 */
#include "base/strings/utf_string_conversion_utils.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Rows sit on both sides of each limit: the surrogate block D800 to DFFF and the top at 10FFFF.
// 0xFFFF is a noncharacter but still a scalar value, so it counts as valid.
TEST(UtfStringConversionUtilsTest, IsValidCodePoint) {
  struct Case {
    uint32_t code_point;
    bool valid;
  } cases[] = {
      {0, true},         {0x7F, true},        {0xD7FF, true},  {0xD800, false},
      {0xDBFF, false},   {0xDC00, false},     {0xDFFF, false}, {0xE000, true},
      {0xFFFD, true},    {0xFFFF, true},      {0x10000, true}, {0x10FFFF, true},
      {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code_point);
    EXPECT_EQ(c.valid, IsValidCodePoint(c.code_point));
  }
}

// On failure the end index tells how much was accepted. ED A0 stops at 0, because A0 is above the
// 9F allowed after ED, while F0 9F 98 stops at 2, since all three bytes are a good prefix.
TEST(UtfStringConversionUtilsTest, ReadUnicodeCharacter) {
  struct Case {
    std::string input;
    int32_t start;
    bool success;
    uint32_t code_point;
    int32_t end;  // Index left on the last byte consumed.
  } cases[] = {
      {"a\xc3\xa9", 0, true, 'a', 0},
      {"a\xc3\xa9", 1, true, 0xE9, 2},
      {"\xe2\x82\xac", 0, true, 0x20AC, 2},
      {"\xf0\x9f\x98\x80", 0, true, 0x1F600, 3},
      {"\xf4\x8f\xbf\xbf", 0, true, 0x10FFFF, 3},
      {"\xef\xbf\xbf", 0, true, 0xFFFF, 2},
      {"\xee\x80\x80", 0, true, 0xE000, 2},
      {std::string("\0", 1), 0, true, 0, 0},
      // Failures stop on the last byte of the rejected sequence.
      {"\xc0\xaf", 0, false, kInvalidCodePoint, 0},
      {"\x80", 0, false, kInvalidCodePoint, 0},
      {"\xe2\x82\x41", 0, false, kInvalidCodePoint, 1},
      {"\xe2\x82", 0, false, kInvalidCodePoint, 1},
      {"\xf0\x9f\x98", 0, false, kInvalidCodePoint, 2},
      {"\xf0\x9f\x98x", 0, false, kInvalidCodePoint, 2},
      {"\xed\xa0\x80", 0, false, kInvalidCodePoint, 0},
      {"\xf4\x90\x80\x80", 0, false, kInvalidCodePoint, 0},
      {"\xf5\x80\x80\x80", 0, false, kInvalidCodePoint, 0},
      {"ab\xff", 2, false, kInvalidCodePoint, 2},
  };
  for (const Case& c : cases) {
    // The mask keeps one byte: where char is signed, 0xC3 would otherwise print as ffffffc3.
    SCOPED_TRACE(testing::Message()
                 << "case starting " << std::hex
                 << (static_cast<unsigned>(c.input[0]) & 0xFF) << " at "
                 << c.start);
    int32_t index = c.start;
    // A value no row expects, so a call that fails to set the output is noticed.
    uint32_t code_point = 12345;
    EXPECT_EQ(c.success,
              ReadUnicodeCharacter(c.input.data(),
                                   static_cast<int32_t>(c.input.size()), &index,
                                   &code_point));
    EXPECT_EQ(c.code_point, code_point);
    EXPECT_EQ(c.end, index);
  }
}

TEST(UtfStringConversionUtilsTest, ReadUnicodeCharacterOutsideInput) {
  const char text[] = "ab";
  // One below the range, the first index past the two bytes, and one far beyond. All must fail and
  // leave the index where it was.
  for (int32_t start : {-1, 2, 100}) {
    SCOPED_TRACE(start);
    int32_t index = start;
    uint32_t code_point = 0;
    EXPECT_FALSE(ReadUnicodeCharacter(text, 2, &index, &code_point));
    EXPECT_EQ(kInvalidCodePoint, code_point);
    EXPECT_EQ(start, index);
  }
}

// The caller's loop: one call per character, stepping by one after each.
TEST(UtfStringConversionUtilsTest, ReadLoopWalksMixedText) {
  // The letter A is spelled \x41 because a plain A after \x82 would be read as another hex digit
  // of that escape.
  const std::string text = "a\xc3\xa9\xe2\x82\x41\xf0\x9f\x98\x80";
  std::vector<uint32_t> decoded;
  // The reader moves i to the last byte of each sequence and the increment steps over it: i ends
  // the calls at 0, 2, 4, 5 and 9.
  for (int32_t i = 0; i < static_cast<int32_t>(text.size()); ++i) {
    uint32_t code_point;
    // The return value can be ignored here, since a malformed sequence also reports
    // kInvalidCodePoint.
    ReadUnicodeCharacter(text.data(), static_cast<int32_t>(text.size()), &i,
                         &code_point);
    decoded.push_back(code_point);
  }
  // The cut-off E2 82 gives one invalid entry, not two, and does not swallow the A behind it.
  EXPECT_EQ((std::vector<uint32_t>{'a', 0xE9, kInvalidCodePoint, 'A', 0x1F600}),
            decoded);
}

// The rows straddle each change of length: 7F/80, 7FF/800 and FFFF/10000.
TEST(UtfStringConversionUtilsTest, WriteUnicodeCharacter) {
  struct Case {
    uint32_t code_point;
    std::string bytes;
  } cases[] = {
      {0, std::string("\0", 1)},
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      // Not code points: written as U+FFFD so the output stays UTF-8.
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code_point);
    // Existing text shows that the writer appends, and that the return value counts only the new
    // bytes.
    std::string out = "x";
    EXPECT_EQ(c.bytes.size(), WriteUnicodeCharacter(c.code_point, &out));
    EXPECT_EQ("x" + c.bytes, out);
  }
}

// Every valid code point survives a write and a read.
TEST(UtfStringConversionUtilsTest, RoundTripsEveryCodePoint) {
  std::string buffer;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!IsValidCodePoint(cp))
      continue;
    // The writer appends, so without this the read at index 0 would see the first code point
    // again.
    buffer.clear();
    WriteUnicodeCharacter(cp, &buffer);
    int32_t index = 0;
    uint32_t decoded = 0;
    // Fatal checks end the sweep at the first mismatch instead of reporting up to 1,112,064 of
    // them.
    ASSERT_TRUE(ReadUnicodeCharacter(
        buffer.data(), static_cast<int32_t>(buffer.size()), &index, &decoded))
        << std::hex << cp;
    ASSERT_EQ(cp, decoded);
    // The index on the final byte proves that the whole encoding was read as one character.
    ASSERT_EQ(static_cast<int32_t>(buffer.size()) - 1, index);
  }
}

}  // namespace
}  // namespace base
