/*
 * Table-driven checks of the number and hex conversions. The parser tables pair an input with both
 * the return value and the stored output, because the output is defined even after a failure. Many
 * rows sit at a type's limits, where the overflow test changes its answer, or try signs,
 * whitespace and prefixes. The strict and the lenient byte decoder have separate tables.
 */
#include "base/strings/string_number_conversions.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <limits>
#include <string>

namespace base {
namespace {

TEST(StringNumberConversionsTest, NumberToString) {
  EXPECT_EQ("0", IntToString(0));
  EXPECT_EQ("-42", IntToString(-42));
  EXPECT_EQ("2147483647", IntToString(std::numeric_limits<int32_t>::max()));
  // The magnitude 2147483648 does not fit int32_t, so this passes only because the digits are
  // taken from an unsigned value.
  EXPECT_EQ("-2147483648", IntToString(std::numeric_limits<int32_t>::min()));
  EXPECT_EQ("4294967295", UintToString(std::numeric_limits<uint32_t>::max()));
  EXPECT_EQ("100", UintToString(100));
  EXPECT_EQ("-9223372036854775808",
            Int64ToString(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("9223372036854775807",
            Int64ToString(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ("18446744073709551615",
            Uint64ToString(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ("0", Uint64ToString(0));
}

// |output| is pre-set to a sentinel so that every case shows what the parser
// stored, including on failure.
TEST(StringNumberConversionsTest, StringToInt) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    // A StringView can carry the row with a NUL inside its four bytes; parsing stops at that NUL
    // with 12 stored.
    StringView input;
    int32_t output;
    bool success;
  } cases[] = {
      {"0", 0, true},
      {"42", 42, true},
      {"+7", 7, true},
      {"-7", -7, true},
      {"007", 7, true},
      {"2147483647", kMax, true},
      {"2147483648", kMax, false},
      {"99999999999", kMax, false},
      {"-2147483648", kMin, true},
      {"-2147483649", kMin, false},
      {"-99999999999", kMin, false},
      {" 42", 42, false},
      {"\t\n42", 42, false},
      {"42 ", 42, false},
      {"4x2", 4, false},
      {"21474836470", kMax, false},
      {"2147483647x", kMax, false},
      {"x", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"  ", 0, false},
      {"", 0, false},
      {"++1", 0, false},
      {"-+1", 0, false},
      {"1.5", 1, false},
      {"1e3", 1, false},
      {StringView("12\0"
                  "3",
                  4),
       12, false},
  };
  // "21474836470" is stopped at its eleventh digit, as 2147483647 already exceeds 214748364.
  // "2147483647x" also leaves the maximum, but there it is the value read before the 'x', not a
  // clamp.
  for (const Case& c : cases) {
    // The quotes make leading and trailing whitespace visible in a failure message.
    SCOPED_TRACE("'" + c.input.as_string() + "'");
    int32_t output = 12345;
    EXPECT_EQ(c.success, StringToInt(c.input, &output));
    EXPECT_EQ(c.output, output);
  }
}

// "-0" fails although its value would fit: an unsigned type rejects the minus sign before it reads
// a digit.
TEST(StringNumberConversionsTest, StringToUint) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* input;
    uint32_t output;
    bool success;
  } cases[] = {
      {"4294967295", kMax, true},
      {"4294967296", kMax, false},
      {"-0", 0, false},
      {"-1", 0, false},
      {"+1", 1, true},
      {" 1", 1, false},
      {"12a", 12, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    uint32_t output = 12345;
    EXPECT_EQ(c.success, StringToUint(c.input, &output));
    EXPECT_EQ(c.output, output);
  }
}

// The signed 64-bit limits end in 7 and 8, so the last digit alone decides: 9223372036854775808 is
// clamped as a positive number but accepted with a minus sign.
TEST(StringNumberConversionsTest, StringToInt64AndUint64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case64 {
    const char* input;
    int64_t output;
    bool success;
  } cases64[] = {
      {"9223372036854775807", kMax, true},
      {"9223372036854775808", kMax, false},
      {"-9223372036854775808", kMin, true},
      {"-9223372036854775809", kMin, false},
      {"-12 ", -12, false},
      {"", 0, false},
  };
  for (const Case64& c : cases64) {
    SCOPED_TRACE(c.input);
    int64_t output = 12345;
    EXPECT_EQ(c.success, StringToInt64(c.input, &output));
    EXPECT_EQ(c.output, output);
  }

  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  // The maximum is 1844674407370955161 times 10 plus 5. A final 6 after that prefix fails on the
  // remainder, "18446744073709551620" on its larger prefix, and the row ending in 'x' returns the
  // prefix itself unclamped.
  struct CaseU64 {
    const char* input;
    uint64_t output;
    bool success;
  } casesu64[] = {
      {"18446744073709551615", kUMax, true},
      {"18446744073709551616", kUMax, false},
      {"18446744073709551620", kUMax, false},
      {"-0", 0, false},
      {"1844674407370955161x", 1844674407370955161ULL, false},
  };
  for (const CaseU64& c : casesu64) {
    SCOPED_TRACE(c.input);
    uint64_t output = 12345;
    EXPECT_EQ(c.success, StringToUint64(c.input, &output));
    EXPECT_EQ(c.output, output);
  }
}

// In base 16 the positive limit splits into 0x7FFFFFF and 15, so "80000000" is caught at its last
// digit by the prefix 0x8000000. The negative limit splits into -0x8000000 and 0, so a final 0
// fits and a final 1 does not. "0x0x1" loses one prefix, reads 0 and stops at the second 'x'.
TEST(StringNumberConversionsTest, HexStringToInt) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* input;
    int32_t output;
    bool success;
  } cases[] = {
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"1F", 31, true},
      {"0x", 0, false},  // Too short to be a prefix: '0' then garbage.
      {"0X", 0, false},
      {"0x1", 1, true},
      {"-0x10", -16, true},
      {"+0x10", 16, true},
      {"7fffffff", kMax, true},
      {"80000000", kMax, false},
      {"100000000", kMax, false},
      {"-80000000", kMin, true},
      {"-80000001", kMin, false},
      {"-800000000", kMin, false},
      {"0041", 0x41, true},  // How a JSON \u escape reads.
      {"+041", 0x41, true},
      {" 41", 0x41, false},
      {"4 1", 4, false},
      {"fg", 15, false},
      {"0x0x1", 0, false},
      {"", 0, false},
      {"-", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int32_t output = 12345;
    EXPECT_EQ(c.success, HexStringToInt(c.input, &output));
    EXPECT_EQ(c.output, output);
  }
}

TEST(StringNumberConversionsTest, HexEncode) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF, 0x10};
  EXPECT_EQ("00ABFF", HexEncode(bytes, 3));
  EXPECT_EQ("00ABFF10", HexEncode(bytes, sizeof(bytes)));
  EXPECT_EQ("", HexEncode(bytes, 0));
  // With size 0 the loop never runs, so the null pointer is not read.
  EXPECT_EQ("", HexEncode(nullptr, 0));
}

TEST(StringNumberConversionsTest, HexStringToBytes) {
  struct Case {
    const char* input;
    // Held as std::string because the first row expects a NUL byte, which would end a C string.
    std::string appended;
    bool success;
  } cases[] = {
      {"00abFF", std::string("\x00\xab\xff", 3), true},
      {"0123456789ABCDEFabcdef", "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef",
       true},
      {"ABC", "", false},  // Odd length: nothing appended.
      {"", "", false},
      {"0G12", "", false},
      {"12GG", "\x12", false},  // Earlier pairs stay appended.
      {"12 3", "\x12", false},
      {"-1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Existing content shows that decoded bytes are appended and that a failure does not clear the
    // output.
    std::string output = "pre";
    EXPECT_EQ(c.success, HexStringToBytes(c.input, &output));
    EXPECT_EQ("pre" + c.appended, output);
  }
}

// Slices are independent: "zz41" gives 0 for "zz" and then 'A', where HexStringToBytes would stop
// at the first pair.
TEST(StringNumberConversionsTest, HexDecodeViaStream) {
  struct Case {
    const char* input;
    std::string output;
  } cases[] = {
      {"", ""},
      {"00abFF", std::string("\x00\xab\xff", 3)},
      {"414", "A\x04"},                 // Last slice of one character.
      {"zz41", std::string("\0A", 2)},  // No number in a slice gives 0.
      {"4z", "\x04"},                   // The number before the garbage.
      {" 1", "\x01"},                   // The stream skips leading space.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.output, HexDecodeViaStream(c.input));
  }
}

}  // namespace
}  // namespace base
