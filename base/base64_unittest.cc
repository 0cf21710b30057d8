/*
 * Checks the decoder against fixed texts, against malformed texts, and by round trips through a
 * small local encoder. The Base64Decode tests start from a non-empty output string where old
 * contents matter, so they catch both leftovers after success and changes after failure. The core
 * tests call the raw-buffer function directly for its byte count and for the extent of its writes.
 */
#include "base/base64.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// A plain encoder for round-trip checks; the library has none.
std::string EncodeForTest(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over the bits of their neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += kAlphabet[(v >> 6) & 63];
    text += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: "f" is 0x66, so v is 0x660000 and its top sextets are 25
    // and 32, giving "Zg" and then "==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kAlphabet[v >> 18];
    text += kAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

TEST(Base64DecodeTest, Decodes) {
  struct {
    const char* text;
    std::string bytes;
  } const kCases[] = {
      {"", ""},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zg==", "f"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // Unused bits of a final partial group need not be zero.
      {"QR==", "A"},
      {"QUJ=", "AB"},
      {"Zh==", "f"},
      {"AAAA", std::string(3, '\0')},
      {"////", "\xff\xff\xff"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA==", std::string(1, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Old text here shows that decoding replaces the string rather than appending, even when the
    // result is empty.
    std::string output = "previous";
    ASSERT_TRUE(Base64Decode(c.text, &output));
    EXPECT_EQ(c.bytes, output);
  }
}

// Surplus padding fails through the table, not through a count: "Zm9v====" loses two '=', and the
// two left form a partial group of invalid characters.
TEST(Base64DecodeTest, Rejects) {
  const char* const kCases[] = {
      // Lengths.
      "A",
      "AB",
      "ABC",
      "Zm9vY",
      "Zm9vYmE",
      "Zm9vYmF",
      // Padding in the wrong place or too much of it.
      "A===",
      "====",
      "=AAA",
      "A=AA",
      "AA=A",
      "Zm9v====",
      "Zm=v",
      "Zm8=Zm8=",
      // Whitespace and line breaks anywhere.
      "Zm9v\nYmFy",
      "Zm9v\r\nYmFy",
      " Zm9v",
      "Zm9v ",
      "Zm 9",
      "Zm9\t",
      // Characters outside the alphabet, including the URL-safe ones.
      "Zm9-",
      "Zm9_",
      "Zm9.",
      "Zm9*",
      "Zm9\x80",
      "\xff\xff\xff\xff",
      // The same inside a final partial group.
      "Zm-=",
      "Z_==",
      "*m==",
      "Zm9vZm\n=",
  };
  for (const char* c : kCases) {
    // PrintToString escapes line breaks and non-ASCII bytes, so a failing case stays readable in
    // the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    std::string output = "untouched";
    EXPECT_FALSE(Base64Decode(c, &output));
    EXPECT_EQ("untouched", output);
  }
}

TEST(Base64DecodeTest, RejectsEmbeddedNul) {
  // The explicit length keeps the NUL and the 'v'. Without it the string would end at "Zm" and be
  // rejected for its length instead of its character.
  const std::string text("Zm\0v", 4);
  std::string output = "untouched";
  EXPECT_FALSE(Base64Decode(text, &output));
  EXPECT_EQ("untouched", output);
}

TEST(Base64DecodeTest, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  // Lengths 0 to 3 cover the empty text and each kind of final group. 254, 255 and 256 leave
  // remainders 2, 0 and 1 after long runs, and only 256 includes the byte 0xff.
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254},
                        size_t{255}, size_t{256}}) {
    const std::string input = bytes.substr(0, length);
    SCOPED_TRACE(length);
    std::string output;
    ASSERT_TRUE(Base64Decode(EncodeForTest(input), &output));
    EXPECT_EQ(input, output);
  }
}

TEST(Base64DecodeCoreTest, ReturnsByteCount) {
  struct {
    const char* text;
    ptrdiff_t count;
  } const kCases[] = {
      {"", 0},         {"Zg==", 1},     {"Zm8=", 2}, {"Zm9v", 3},
      {"Zm9vYg==", 4}, {"Zm9vYmE=", 5}, {"Zm9", -1}, {"Zm9v\n", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The longest text has eight characters, which need at most 6 bytes.
    char dest[16];
    EXPECT_EQ(c.count, Base64DecodeCore(dest, c.text, strlen(c.text)));
  }
}

TEST(Base64DecodeCoreTest, WritesOnlyTheDecodedBytes) {
  char dest[8];
  // The filler exposes any write past the two decoded bytes, such as a third byte for the padded
  // position.
  memset(dest, '#', sizeof(dest));
  ASSERT_EQ(2, Base64DecodeCore(dest, "Zm8=", 4));
  EXPECT_EQ("fo######", std::string(dest, sizeof(dest)));
}

}  // namespace
}  // namespace base
