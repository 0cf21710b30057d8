/*
 * Checks the UTF-8 decoder, encoder and character classes against tables of bytes and values.
 * Decoding is tested forwards and then back through EncodeUtf8, so the two directions confirm each
 * other. Bad input is run through both DecodeUtf8 and ValidateUtf8 and compared by the captured
 * log message, because the return value does not say what went wrong or where.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

TEST(Utf8Test, DecodesEveryLengthWithOffsets) {
  // "a", U+00E9, U+4E2D, U+1F600.
  std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  // The made-up entry must be gone afterwards: a result of four, not five, shows that the output
  // is replaced and not appended to.
  std::vector<DecodedCodePoint> cps = {{1, 2, 3}};
  ASSERT_EQ(0, DecodeUtf8(text, &cps));
  ASSERT_EQ(4u, cps.size());
  const uint32_t expected_cp[] = {0x61, 0xE9, 0x4E2D, 0x1F600};
  // Running sums of the lengths below: 0, 0+1, 1+2, 3+3.
  const size_t expected_off[] = {0, 1, 3, 6};
  const size_t expected_len[] = {1, 2, 3, 4};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected_cp[i], cps[i].code_point);
    EXPECT_EQ(expected_off[i], cps[i].byte_offset);
    EXPECT_EQ(expected_len[i], cps[i].byte_length);
    // Cutting the text by offset and length must give the very bytes that encoding the value
    // gives.
    EXPECT_EQ(text.substr(cps[i].byte_offset, cps[i].byte_length),
              EncodeUtf8(cps[i].code_point));
  }
  // The vector still holds four entries here, so this also shows that empty text clears it.
  ASSERT_EQ(0, DecodeUtf8("", &cps));
  EXPECT_TRUE(cps.empty());
  EXPECT_EQ(0, ValidateUtf8(text));
  EXPECT_EQ(0, ValidateUtf8(""));
}

TEST(Utf8Test, InvalidInputFailsAtTheRightByte) {
  struct Case {
    std::string bytes;
    const char* message;
    // How many code points the vector keeps after the failure, namely those ahead of the bad byte:
    // 2 for "ab\xC3".
    size_t decoded_before;
  } cases[] = {
      {"ab\xC3", "invalid UTF-8 at byte 2: truncated two-byte sequence", 2},
      {"\xE4\xB8", "invalid UTF-8 at byte 0: truncated three-byte sequence", 0},
      {"x\xF0\x9F\x98", "invalid UTF-8 at byte 1: truncated four-byte sequence",
       1},
      {"\xC3(", "invalid UTF-8 at byte 0: invalid continuation byte", 0},
      {"a\xE4(\xAD", "invalid UTF-8 at byte 1: invalid continuation byte", 1},
      {"\xF0\x9F(\x80", "invalid UTF-8 at byte 0: invalid continuation byte",
       0},
      {"\xE0\x80\x80",
       "invalid UTF-8 at byte 0: overlong sequence or UTF-16 surrogate", 0},
      {"\xED\xA0\x80",
       "invalid UTF-8 at byte 0: overlong sequence or UTF-16 surrogate", 0},
      {"\xF0\x80\x80\x80",
       "invalid UTF-8 at byte 0: codepoint outside Unicode range", 0},
      {"\xF4\x90\x80\x80",
       "invalid UTF-8 at byte 0: codepoint outside Unicode range", 0},
      {"ok\xFF", "invalid UTF-8 at byte 2: invalid leading byte", 2},
      {"\xC0\x80", "invalid UTF-8 at byte 0: invalid leading byte", 0},
      {"\x80", "invalid UTF-8 at byte 0: invalid leading byte", 0},
      {"\xF5\x80\x80\x80", "invalid UTF-8 at byte 0: invalid leading byte", 0},
  };
  // In the rows with "(" that character stands where a continuation byte is due. It is no hex
  // digit, so it also ends the escape before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    {
      // The inner scope ends this capture before the next begins, so each count of one error
      // belongs to a single call.
      test::OfflineLogCapture log;
      std::vector<DecodedCodePoint> cps;
      EXPECT_EQ(-1, DecodeUtf8(c.bytes, &cps));
      EXPECT_EQ(c.decoded_before, cps.size());
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
      EXPECT_EQ(1, log.ErrorCount());
    }
    // The check without a table fails the same way.
    test::OfflineLogCapture log;
    EXPECT_EQ(-1, ValidateUtf8(c.bytes));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(1, log.ErrorCount());
  }
}

// The smallest and largest values of the two-, three- and four-byte forms, plus 0xD7FF and 0xE000,
// the neighbours of the surrogate range.
TEST(Utf8Test, BoundaryCodePointsDecode) {
  struct Case {
    std::string bytes;
    uint32_t cp;
  } cases[] = {{"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
               {"\xE0\xA0\x80", 0x800},    {"\xED\x9F\xBF", 0xD7FF},
               {"\xEE\x80\x80", 0xE000},   {"\xEF\xBF\xBF", 0xFFFF},
               {"\xF0\x90\x80\x80", 0x10000},
               {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    std::vector<DecodedCodePoint> cps;
    ASSERT_EQ(0, DecodeUtf8(c.bytes, &cps));
    ASSERT_EQ(1u, cps.size());
    EXPECT_EQ(c.cp, cps[0].code_point);
    // Getting the same bytes back shows that the encoder picks the shortest form on both sides of
    // a length change.
    EXPECT_EQ(c.bytes, EncodeUtf8(c.cp));
  }
}

TEST(Utf8Test, NullOutputAndUnencodableValues) {
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, DecodeUtf8("a", nullptr));
  EXPECT_TRUE(log.Contains("codepoints must not be null"));
  // The surrogate range at its start, inside and at its end, then the first value past 0x10FFFF
  // and the largest the type can hold.
  for (uint32_t cp : {0xD800u, 0xDBFFu, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(cp);
    EXPECT_EQ("", EncodeUtf8(cp));
  }
  // Zero is a valid code point and encodes to one zero byte. The length is spelled out because a
  // "\0" literal would convert to an empty string, which is the result for unencodable values.
  EXPECT_EQ(std::string(1, '\0'), EncodeUtf8(0));
}

TEST(Utf8Test, CharacterClasses) {
  struct Case {
    uint32_t cp;
    // Classes may overlap: ASCII and full-width letters and digits count as Latin too, while 0xE9
    // is Latin without being a letter here.
    bool cjk, emoji, latin, letter, digit, space;
  } cases[] = {
      {0x4E00, 1, 0, 0, 0, 0, 0},  {0x9FFF, 1, 0, 0, 0, 0, 0},
      {0x3400, 1, 0, 0, 0, 0, 0},  {0x3007, 1, 0, 0, 0, 0, 0},
      {0x2A6DF, 1, 0, 0, 0, 0, 0}, {0x2A6E0, 0, 0, 0, 0, 0, 0},
      {0x3006, 0, 0, 0, 0, 0, 0},  {0x1F600, 0, 1, 0, 0, 0, 0},
      {0x200D, 0, 1, 0, 0, 0, 0},  {0x2600, 0, 1, 0, 0, 0, 0},
      {'a', 0, 0, 1, 1, 0, 0},     {'Z', 0, 0, 1, 1, 0, 0},
      {'7', 0, 0, 1, 0, 1, 0},     {0xFF21, 0, 0, 1, 1, 0, 0},
      {0xFF5A, 0, 0, 1, 1, 0, 0},  {0xFF19, 0, 0, 1, 0, 1, 0},
      {0xE9, 0, 0, 1, 0, 0, 0},    {0x1EF9, 0, 0, 1, 0, 0, 0},
      {0x250, 0, 0, 0, 0, 0, 0},   {' ', 0, 0, 0, 0, 0, 1},
      {'\v', 0, 0, 0, 0, 0, 1},    {0xA0, 0, 0, 0, 0, 0, 0},
      {'_', 0, 0, 0, 0, 0, 0},
  };
  // Several rows sit on the edge of a range, such as 0x2A6DF inside and 0x2A6E0 outside. 0xA0, the
  // no-break space, is not an ASCII space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(c.cjk, IsCjkIdeograph(c.cp));
    EXPECT_EQ(c.emoji, IsEmoji(c.cp));
    EXPECT_EQ(c.latin, IsLatinChar(c.cp));
    EXPECT_EQ(c.letter, IsLetterEitherWidth(c.cp));
    EXPECT_EQ(c.digit, IsDigitEitherWidth(c.cp));
    EXPECT_EQ(c.space, IsAsciiSpace(c.cp));
  }
  // The underscore is in none of the table's classes but is a word character.
  EXPECT_TRUE(IsAsciiWordChar('_'));
  EXPECT_FALSE(IsAsciiWordChar('-'));
  // The last two bytes are an upper-case accented letter, which stays as it is because only A to Z
  // are changed.
  EXPECT_EQ("abc-xyz\xC3\x89", ToLowerAscii("AbC-xYz\xC3\x89"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
