#include "url/ip_literal.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace url {
namespace {

using IPv4Bytes = std::array<unsigned char, 4>;
using IPv6Bytes = std::array<unsigned char, 16>;

UrlComponent WholeText(const std::string& text) {
  return UrlComponent(0, static_cast<int32_t>(text.size()));
}

std::string IPv4Text(const IPv4Bytes& bytes) {
  std::string text;
  GrowableTextBuffer buffer(&text);
  AppendIPv4Text(bytes.data(), &buffer);
  buffer.Complete();
  return text;
}

std::string IPv6Text(const IPv6Bytes& bytes) {
  std::string text;
  GrowableTextBuffer buffer(&text);
  AppendIPv6Text(bytes.data(), &buffer);
  buffer.Complete();
  return text;
}

// Builds the bytes of eight 16-bit groups.
IPv6Bytes Groups(std::array<uint16_t, 8> groups) {
  IPv6Bytes bytes;
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return bytes;
}

TEST(ParseIPv4LiteralTest, ValidForms) {
  struct {
    const char* host;
    IPv4Bytes bytes;
    int32_t count;
  } const kCases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, 4},
      {"0x7f.1", {127, 0, 0, 1}, 2},
      {"2130706433", {127, 0, 0, 1}, 1},
      {"1.2.3.4.", {1, 2, 3, 4}, 4},
      {"1.", {0, 0, 0, 1}, 1},
      {"0.0.0.0", {0, 0, 0, 0}, 4},
      {"255.255.255.255", {255, 255, 255, 255}, 4},
      {"4294967295", {255, 255, 255, 255}, 1},
      {"0xffffffff", {255, 255, 255, 255}, 1},
      {"037777777777", {255, 255, 255, 255}, 1},
      // Octal, hexadecimal in either case, and leading zeros after a prefix.
      {"010.0X10.0x0000A.00000000000000000000000007", {8, 16, 10, 7}, 4},
      {"0x.0X.0.00", {0, 0, 0, 0}, 4},
      // Three parts: the last fills two bytes.
      {"1.2.65535", {1, 2, 255, 255}, 3},
      {"1.2.0x102", {1, 2, 1, 2}, 3},
      // Two parts: the last fills three bytes.
      {"10.16777215", {10, 255, 255, 255}, 2},
      {"0.0xabcdef", {0, 0xab, 0xcd, 0xef}, 2},
  };
  for (const auto& c : kCases) {
    const std::string host = c.host;
    SCOPED_TRACE(host);
    IPv4Bytes bytes = {9, 9, 9, 9};
    int32_t count = -1;
    EXPECT_EQ(kIPv4Valid, ParseIPv4Literal(host.data(), WholeText(host),
                                           bytes.data(), &count));
    EXPECT_EQ(c.bytes, bytes);
    EXPECT_EQ(c.count, count);
  }
}

TEST(ParseIPv4LiteralTest, Results) {
  struct {
    const char* host;
    IPv4ParseResult result;
  } const kCases[] = {
      // Not written like an address at all.
      {"1.2.3.4.5", kIPv4NotLiteral},
      {"08.1.1.1", kIPv4NotLiteral},  // 8 is no octal digit.
      {"09", kIPv4NotLiteral},
      {"1..2", kIPv4NotLiteral},
      {"1.2.3.4..", kIPv4NotLiteral},
      {".1.2.3", kIPv4NotLiteral},
      {".", kIPv4NotLiteral},
      {"..", kIPv4NotLiteral},
      {"example.com", kIPv4NotLiteral},
      {"1.2.3.g", kIPv4NotLiteral},
      {"1.2.3.-4", kIPv4NotLiteral},
      {"+1.2.3.4", kIPv4NotLiteral},
      {" 1.2.3.4", kIPv4NotLiteral},
      {"1.2.3.4 ", kIPv4NotLiteral},
      {"1.2.3.4:80", kIPv4NotLiteral},
      {"[1.2.3.4]", kIPv4NotLiteral},
      {"abc", kIPv4NotLiteral},  // Hex digits without 0x.
      {"1x2", kIPv4NotLiteral},  // 'x' only after a leading 0.
      {"0x1x", kIPv4NotLiteral},
      {"0xx1", kIPv4NotLiteral},
      {"x", kIPv4NotLiteral},
      {"00x1", kIPv4NotLiteral},  // Octal, so 'x' is no digit.
      {"1.2.3.\xc4\xb1", kIPv4NotLiteral},
      // A name wins over an out-of-range number elsewhere.
      {"99999999999.foo", kIPv4NotLiteral},
      {"4294967296.z", kIPv4NotLiteral},
      // Looks like an address but is out of range.
      {"256.1.1.1", kIPv4Invalid},
      {"1.2.3.256", kIPv4Invalid},  // The last value must fit one byte.
      {"1.256.3.4", kIPv4Invalid},
      {"4294967296", kIPv4Invalid},
      {"0x100000000", kIPv4Invalid},
      {"040000000000", kIPv4Invalid},
      {"1.16777216", kIPv4Invalid},
      {"1.2.65536", kIPv4Invalid},
      {"0xAbC.0", kIPv4Invalid},
      {"1.2.3.99999999999999999999999999999999999999", kIPv4Invalid},
      // Leading zeros do not count towards the range.
      {"0x00000000000000000000000000000000000000001.1.1.1", kIPv4Valid},
      {"000000000000000000000000000000000000000000377.1", kIPv4Valid},
      {"99999999999999999999999999999999999999999999.1", kIPv4Invalid},
  };
  for (const auto& c : kCases) {
    const std::string host = c.host;
    SCOPED_TRACE(host);
    IPv4Bytes bytes = {9, 9, 9, 9};
    int32_t count = -1;
    EXPECT_EQ(c.result, ParseIPv4Literal(host.data(), WholeText(host),
                                         bytes.data(), &count));
    if (c.result != kIPv4Valid) {
      // Outputs are written only on success.
      EXPECT_EQ((IPv4Bytes{9, 9, 9, 9}), bytes);
      EXPECT_EQ(-1, count);
    }
  }
}

TEST(ParseIPv4LiteralTest, EmptyOrAbsentHostIsNotLiteral) {
  unsigned char bytes[4];
  int32_t count = 0;
  EXPECT_EQ(kIPv4NotLiteral,
            ParseIPv4Literal("", UrlComponent(0, 0), bytes, &count));
  EXPECT_EQ(kIPv4NotLiteral,
            ParseIPv4Literal("1.2.3.4", UrlComponent(), bytes, &count));
}

TEST(ParseIPv4LiteralTest, ReadsOnlyTheHostComponent) {
  const std::string spec = "http://10.0.0.1:80/";
  UrlParsed parsed;
  ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
  IPv4Bytes bytes;
  int32_t count = 0;
  ASSERT_EQ(kIPv4Valid,
            ParseIPv4Literal(spec.data(), parsed.host, bytes.data(), &count));
  EXPECT_EQ((IPv4Bytes{10, 0, 0, 1}), bytes);
}

TEST(ParseIPv6LiteralTest, Valid) {
  struct {
    const char* host;
    std::array<uint16_t, 8> groups;
  } const kCases[] = {
      {"[::]", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"[::1]", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"[1::]", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"[1:2:3:4:5:6:7:8]", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"[1::8]", {1, 0, 0, 0, 0, 0, 0, 8}},
      {"[1:2:3::5:6:7:8]", {1, 2, 3, 0, 5, 6, 7, 8}},  // One group replaced.
      {"[::2:3:4:5:6:7:8]", {0, 2, 3, 4, 5, 6, 7, 8}},
      {"[1:2:3:4:5:6:7::]", {1, 2, 3, 4, 5, 6, 7, 0}},
      {"[2001:DB8:aBcD:0:00:000:0000:ffff]",
       {0x2001, 0xdb8, 0xabcd, 0, 0, 0, 0, 0xffff}},
      // Embedded IPv4 in the last four bytes.
      {"[::ffff:1.2.3.4]", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
      {"[::1.2.3.4]", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
      {"[1:2:3:4:5:6:1.2.3.4]", {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
      {"[1::1.2.3.4]", {1, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
      {"[::0x7f.1]", {0, 0, 0, 0, 0, 0, 0x7f00, 0x0001}},
      {"[::127.1]", {0, 0, 0, 0, 0, 0, 0x7f00, 0x0001}},
      {"[::00001.2.3.4]", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
      // Any form the IPv4 parser accepts.
      {"[::1.2.3]", {0, 0, 0, 0, 0, 0, 0x0102, 0x0003}},
      {"[::1.2.3.4.]", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
  };
  for (const auto& c : kCases) {
    const std::string host = c.host;
    SCOPED_TRACE(host);
    IPv6Bytes bytes;
    bytes.fill(0xee);
    ASSERT_TRUE(ParseIPv6Literal(host.data(), WholeText(host), bytes.data()));
    EXPECT_EQ(Groups(c.groups), bytes);
  }
}

TEST(ParseIPv6LiteralTest, Malformed) {
  const char* const kCases[] = {
      // Brackets.
      "",
      "[",
      "]",
      "[]",
      "::1",
      "[::1",
      "::1]",
      "[::1]]",
      "[[::1]",
      "[:]",
      // Contractions: one at most, and it must stand for a group.
      "[1:2:3:4:5:6:7:8::]",
      "[::1:2:3:4:5:6:7:8]",
      "[1:2:3:4::5:6:7:8]",
      "[1:::2]",
      "[:::]",
      "[:::1]",
      "[1:::]",
      "[::1::]",
      "[1::2::3]",
      "[::::]",
      // Group counts and lengths.
      "[12345::]",
      "[::12345]",
      "[1:2:3:4:5:6:7]",
      "[1:2:3:4:5:6:7:8:9]",
      "[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17]",
      "[0000000000000001::]",
      // Single colons at the ends and empty groups.
      "[:1::]",
      "[:1:2:3:4:5:6:7:8]",
      "[1:2:3:4:5:6:7:8:]",
      "[1::2:]",
      "[1:2:3:4:5:6:7:]",
      // Other characters.
      "[::g]",
      "[ ::1]",
      "[::1 ]",
      "[::1%eth0]",
      "[::-1]",
      "[::1/64]",
      "[\xc4\xb1::]",
      // Embedded IPv4 in the wrong place, malformed or with too many bytes.
      "[::1.2.3.4:1]",
      "[1.2.3.4::]",
      "[::1.2.3.256]",
      "[::1.2.3.4.5]",
      "[::1..2]",
      "[::.1.2.3]",
      "[::1.2.3.4..]",
      "[::256.1]",
      "[1:2:3:4:5:6:7:1.2.3.4]",
      "[1:2:3:4:5:6:7::1.2.3.4]",
      "[1:2:3:4:5:1.2.3.4]",
      "[::ffff:1.2.3.z]",
      "[::ffff:x]",
      "[::x1]",
      "[::1.2.3.4%x]",
  };
  for (const char* c : kCases) {
    const std::string host = c;
    SCOPED_TRACE(host);
    IPv6Bytes bytes;
    bytes.fill(0xee);
    EXPECT_FALSE(ParseIPv6Literal(host.data(), WholeText(host), bytes.data()));
    IPv6Bytes untouched;
    untouched.fill(0xee);
    EXPECT_EQ(untouched, bytes);
  }
}

TEST(ParseIPv6LiteralTest, ReadsOnlyTheHostComponent) {
  const std::string spec = "http://[fe80::2]:8080/x";
  UrlParsed parsed;
  ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
  IPv6Bytes bytes;
  ASSERT_TRUE(ParseIPv6Literal(spec.data(), parsed.host, bytes.data()));
  EXPECT_EQ(Groups({0xfe80, 0, 0, 0, 0, 0, 0, 2}), bytes);
}

TEST(AppendIPv4TextTest, Decimal) {
  EXPECT_EQ("127.0.0.1", IPv4Text({127, 0, 0, 1}));
  EXPECT_EQ("0.0.0.0", IPv4Text({0, 0, 0, 0}));
  EXPECT_EQ("255.10.100.9", IPv4Text({255, 10, 100, 9}));
}

TEST(AppendIPv4TextTest, AppendsAfterExistingText) {
  std::string text = "host=";
  {
    GrowableTextBuffer buffer(&text);
    const unsigned char kBytes[4] = {1, 2, 3, 4};
    AppendIPv4Text(kBytes, &buffer);
  }
  EXPECT_EQ("host=1.2.3.4", text);
}

TEST(AppendIPv6TextTest, Compression) {
  struct {
    std::array<uint16_t, 8> groups;
    const char* text;
  } const kCases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 0, 1, 1, 1, 1, 1, 1}, "1:0:1:1:1:1:1:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
      // The longest run wins; the first of equal runs wins.
      {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
      {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
      {{0xabcd, 0xef01, 0x10, 0x100, 0x1000, 0xffff, 0, 0xa},
       "abcd:ef01:10:100:1000:ffff:0:a"},
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, IPv6Text(Groups(c.groups)));
  }
}

TEST(AppendIPv6TextTest, TextParsesBackToSameBytes) {
  const std::array<uint16_t, 8> kAddresses[] = {
      {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1},
      {1, 0, 0, 0, 0, 0, 0, 0},          {1, 0, 1, 1, 1, 1, 1, 1},
      {0, 0, 0, 0, 0, 0, 0, 0},          {0xffff, 0xffff, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& groups : kAddresses) {
    const IPv6Bytes bytes = Groups(groups);
    const std::string host = "[" + IPv6Text(bytes) + "]";
    SCOPED_TRACE(host);
    IPv6Bytes parsed;
    ASSERT_TRUE(ParseIPv6Literal(host.data(), WholeText(host), parsed.data()));
    EXPECT_EQ(bytes, parsed);
  }
}

}  // namespace
}  // namespace url
