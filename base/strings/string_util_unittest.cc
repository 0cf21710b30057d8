/*
 * Checks the string helpers mostly through tables of cases, each row giving inputs and the
 * expected result, with a trace naming the row that failed. Separate tests cover what a table
 * cannot show: output that aliases input, views that point into the original text, and buffers
 * written in place. The two ASCII scans are driven by nested loops over offset, length and
 * position instead, because their code takes different paths depending on alignment and size.
 */
#include "base/strings/string_util.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(StringUtilTest, AsciiWhitespaceSet) {
  // The std::string operand makes this a comparison of contents, so the order of the characters
  // counts as well as the set.
  EXPECT_EQ(std::string("\t\v\f \n\r"), kAsciiWhitespace);
}

// Runs each row through TrimString and TrimStringView, and through TrimWhitespaceAscii where the
// set allows it, so the three must agree on what remains. Rows of blanks only expect the requested
// positions back, while the empty input expects TRIM_NONE. The "xy" row shows that trim_chars is a
// set, not a word to match, and the row with an empty set expects nothing to be trimmed.
TEST(StringUtilTest, TrimString) {
  struct Case {
    const char* input;
    const char* trim_chars;
    TrimPositions positions;
    const char* output;
    TrimPositions result;
  } cases[] = {
      {"  x \n", kAsciiWhitespace, TRIM_ALL, "x", TRIM_ALL},
      {"  x \n", kAsciiWhitespace, TRIM_LEADING, "x \n", TRIM_LEADING},
      {"  x \n", kAsciiWhitespace, TRIM_TRAILING, "  x", TRIM_TRAILING},
      {"  x \n", kAsciiWhitespace, TRIM_NONE, "  x \n", TRIM_NONE},
      {"x \n", kAsciiWhitespace, TRIM_ALL, "x", TRIM_TRAILING},
      {" x", kAsciiWhitespace, TRIM_ALL, "x", TRIM_LEADING},
      {"x", kAsciiWhitespace, TRIM_ALL, "x", TRIM_NONE},
      {"   ", kAsciiWhitespace, TRIM_ALL, "", TRIM_ALL},
      {"   ", kAsciiWhitespace, TRIM_LEADING, "", TRIM_LEADING},
      {"   ", kAsciiWhitespace, TRIM_TRAILING, "", TRIM_TRAILING},
      {"", kAsciiWhitespace, TRIM_ALL, "", TRIM_NONE},
      {"--a-b--", "-", TRIM_ALL, "a-b", TRIM_ALL},
      {"xyaxy", "xy", TRIM_ALL, "a", TRIM_ALL},
      {" a ", "", TRIM_ALL, " a ", TRIM_NONE},
      {"\xa0x\xa0", "\xa0", TRIM_ALL, "x", TRIM_ALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.input << "' positions " << c.positions);
    // Starting from "old" shows that the output is replaced, also in the rows where nothing
    // remains and it must be cleared.
    std::string output = "old";
    EXPECT_EQ(c.result,
              TrimString(c.input, c.trim_chars, c.positions, &output));
    EXPECT_EQ(c.output, output);

    std::string ws_output = "old";
    // This compares pointers, not text: it picks the rows that name the kAsciiWhitespace array
    // itself. A row spelling out the same characters would be skipped.
    if (c.trim_chars == kAsciiWhitespace) {
      EXPECT_EQ(c.result,
                TrimWhitespaceAscii(c.input, c.positions, &ws_output));
      EXPECT_EQ(c.output, ws_output);
    }
    EXPECT_EQ(c.output,
              TrimStringView(c.input, c.trim_chars, c.positions).as_string());
  }
}

TEST(StringUtilTest, TrimStringIntoItsOwnInput) {
  std::string s = "\t\tkey value \r\n";
  // The view passed in refers to the buffer of s, which is also the destination. The first kept
  // index is 2 and the last is 10, so 9 bytes move to the front of the string they came from.
  EXPECT_EQ(TRIM_ALL, TrimWhitespaceAscii(s, TRIM_ALL, &s));
  EXPECT_EQ("key value", s);
}

TEST(StringUtilTest, TrimStringViewPointsIntoInput) {
  const char* text = "  ab  ";
  StringView trimmed = TrimStringView(text, " ", TRIM_ALL);
  // Comparing addresses proves that no copy was made: the view starts two bytes into text, past
  // the leading blanks.
  EXPECT_EQ(text + 2, trimmed.data());
  EXPECT_EQ(2u, trimmed.size());
}

// The unequal pairs '@' and '`', '[' and '{', and the bytes 0x89 and 0xa9 each differ by 0x20,
// just as a capital differs from its small letter. Folding by flipping that bit without a range
// check would wrongly make them equal.
TEST(StringUtilTest, CaseHelpers) {
  EXPECT_EQ("abc-xyz \xc3\x89", ToLowerAscii("AbC-XyZ \xc3\x89"));

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"ABC", "abc", true},
      {"aBc", "AbC", true},   {"abc", "abd", false},
      {"abc", "abcd", false}, {"@", "`", false},
      {"[", "{", false},      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.equal, EqualsCaseInsensitiveAscii(c.a, c.b));
  }

  EXPECT_TRUE(LowerCaseEqualsAscii("Content-Type", "content-type"));
  // The second argument must already be lower case; its 'C' is compared with the folded 'c' and
  // fails, although both strings are identical.
  EXPECT_FALSE(LowerCaseEqualsAscii("Content-Type", "Content-Type"));
  EXPECT_FALSE(LowerCaseEqualsAscii("abc", "ab"));
  EXPECT_TRUE(LowerCaseEqualsAscii("", ""));
}

// The last two rows cast numbers that are not enumerators. CompareCase has a fixed underlying
// type, so the casts are well defined, and the expected result is false even for an empty prefix,
// which the valid modes accept.
TEST(StringUtilTest, StartsWith) {
  struct Case {
    const char* str;
    const char* prefix;
    CompareCase mode;
    bool expected;
  } cases[] = {
      {"https://x", "https", CompareCase::SENSITIVE, true},
      {"HTTPS://x", "https", CompareCase::SENSITIVE, false},
      {"HTTPS://x", "https", CompareCase::INSENSITIVE_ASCII, true},
      {"http", "https", CompareCase::INSENSITIVE_ASCII, false},
      {"abc", "", CompareCase::SENSITIVE, true},
      {"", "", CompareCase::INSENSITIVE_ASCII, true},
      {"@bc", "`bc", CompareCase::INSENSITIVE_ASCII, false},
      {"abc", "abc", static_cast<CompareCase>(2), false},
      {"abc", "", static_cast<CompareCase>(-1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.str) + " / " + c.prefix + " mode " +
                 std::to_string(static_cast<int>(c.mode)));
    EXPECT_EQ(c.expected, StartsWith(c.str, c.prefix, c.mode));
  }
}

// Each row tests one affix at both ends, so a mix-up of start and end shows up at once. An affix
// longer than the text must fail before any unit is read, and an empty one matches both ends.
TEST(StringUtilTest, StartsWithAndEndsWith16) {
  struct Case {
    const char16* str;
    const char16* affix;
    CompareCase mode;
    bool starts;
    bool ends;
  } cases[] = {
      {u"Report.CLOG", u"report", CompareCase::INSENSITIVE_ASCII, true, false},
      {u"Report.CLOG", u".clog", CompareCase::INSENSITIVE_ASCII, false, true},
      {u"Report.CLOG", u".clog", CompareCase::SENSITIVE, false, false},
      {u"Report.CLOG", u".CLOG", CompareCase::SENSITIVE, false, true},
      {u"ab", u"abc", CompareCase::SENSITIVE, false, false},
      {u"ab", u"", CompareCase::SENSITIVE, true, true},
      // Only 'A'-'Z' fold: U+00C9 and U+00E9 stay different.
      {u"\u00c9t\u00c9", u"\u00e9", CompareCase::INSENSITIVE_ASCII, false,
       false},
      // A unit whose low byte is 'A' is no letter.
      {u"\u0141x", u"\u0161", CompareCase::INSENSITIVE_ASCII, false, false},
      {u"ab", u"ab", static_cast<CompareCase>(5), false, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // The row index identifies the case here, since the texts are 16-bit strings.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(c.starts, StartsWith16(c.str, c.affix, c.mode));
    EXPECT_EQ(c.ends, EndsWith16(c.str, c.affix, c.mode));
  }
}

TEST(StringUtilTest, IsStringAscii) {
  // Every length and alignment around the word and block sizes, with the
  // non-ASCII byte at every position, so each scanning stage is exercised.
  alignas(8) char buffer[300];
  // The buffer is 8-byte aligned, so offset sets how many bytes are scanned singly first. With
  // offset 3 and length 200 that is 5 bytes, then one block of 128, 8 words, and 3 bytes at the
  // end.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 127, 128, 129, 200, 256}) {
      if (offset + length > sizeof(buffer))
        continue;
      // Refilled for each length because the previous round left a 0xff just past its end, which
      // could fall inside this one.
      memset(buffer, 'a', sizeof(buffer));
      char* s = buffer + offset;
      SCOPED_TRACE(testing::Message()
                   << "offset " << offset << " length " << length);
      EXPECT_TRUE(IsStringAscii(s, length));
      for (size_t bad = 0; bad < length; ++bad) {
        s[bad] = static_cast<char>(0x80);
        EXPECT_FALSE(IsStringAscii(s, length)) << "bad at " << bad;
        // 0x7f is the highest ASCII value, so this pins the boundary from below as 0x80 does from
        // above.
        s[bad] = '\x7f';
        EXPECT_TRUE(IsStringAscii(s, length)) << "0x7f at " << bad;
        // Restored so that the next round has a single odd byte, and a failure points at its
        // position.
        s[bad] = 'a';
      }
      // A non-ASCII byte just past the end is not looked at.
      s[length] = static_cast<char>(0xff);
      EXPECT_TRUE(IsStringAscii(s, length));
    }
  }
}

TEST(StringUtilTest, IsString16Ascii) {
  alignas(8) char16 buffer[300];
  // 0x80 is the lowest value to reject. 0x100 has a zero low byte and would slip past a test of
  // low bytes alone; 0xd800 is a surrogate.
  const char16 kNonAscii[] = {0x80, 0xff, 0x100, 0xd800, 0xffff};
  // Four units fill a word, so offsets 0 to 3 cover the alignments a char16 can have within it.
  // Lengths cluster around 4 and around the block of 64 units.
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length : {0, 1, 3, 4, 5, 63, 64, 65, 130, 256}) {
      if (offset + length >= 300)
        continue;
      std::fill(buffer, buffer + 300, u'a');
      char16* s = buffer + offset;
      SCOPED_TRACE(testing::Message()
                   << "offset " << offset << " length " << length);
      EXPECT_TRUE(IsString16Ascii(s, length));
      for (size_t bad = 0; bad < length; ++bad) {
        for (char16 unit : kNonAscii) {
          s[bad] = unit;
          EXPECT_FALSE(IsString16Ascii(s, length))
              << "unit " << unit << " at " << bad;
        }
        s[bad] = 0x7f;
        EXPECT_TRUE(IsString16Ascii(s, length));
        s[bad] = u'a';
      }
      // The largest index written is 3 + 256 = 259, inside the 300 units.
      s[length] = 0x80;
      EXPECT_TRUE(IsString16Ascii(s, length));
    }
  }
}

// The rows cover replacements shorter and longer than one byte, an empty set, which replaces
// nothing, and a byte above 0x7f, which must index the lookup table correctly.
TEST(StringUtilTest, ReplaceChars) {
  struct Case {
    const char* input;
    const char* chars;
    const char* replacement;
    const char* output;
    bool replaced;
  } cases[] = {
      {"a/b:c", "/:", "_", "a_b_c", true},
      {"a/b:c", "/:", "", "abc", true},
      {"a/b:c", "/", "<slash>", "a<slash>b:c", true},
      {"abc", "/:", "_", "abc", false},
      {"abc", "", "_", "abc", false},
      {"", "a", "_", "", false},
      {"aaa", "a", "aa", "aaaaaa", true},  // Replacement is not rescanned.
      {"x\xff", "\xff", "?", "x?", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " [" + c.chars + "] -> " +
                 c.replacement);
    std::string output = "old";
    EXPECT_EQ(c.replaced,
              ReplaceChars(c.input, c.chars, c.replacement, &output));
    EXPECT_EQ(c.output, output);
  }

  std::string in_place = "a b c";
  // Input and output are the same string, and it grows from 5 to 7 bytes, so writing straight into
  // it would overwrite text not yet read.
  EXPECT_TRUE(ReplaceChars(in_place, " ", "__", &in_place));
  EXPECT_EQ("a__b__c", in_place);
}

TEST(StringUtilTest, ResizeStringForWriting) {
  std::string s = "xyz";
  char* buffer = ResizeStringForWriting(&s, 6);
  EXPECT_EQ(5u, s.size());
  EXPECT_GE(s.capacity(), 5u);
  // Six bytes are copied into a string of size 5: the sixth is the zero that lands on the string's
  // own terminator.
  memcpy(buffer, "hello", 6);  // The terminator fits too.
  EXPECT_EQ("hello", s);

  ResizeStringForWriting(&s, 1);
  EXPECT_EQ("", s);
  // Zero leaves no room even for a terminator; it must give an empty string and not a wrapped
  // size.
  ResizeStringForWriting(&s, 0);
  EXPECT_EQ("", s);
}

}  // namespace
}  // namespace base
