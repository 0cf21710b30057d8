/*
 * Checks the CFString conversions in both directions: round trips, lengths, empty input, malformed
 * UTF-8 and lone surrogates. Most created strings go straight into ScopedCFString, which releases
 * them when the test or loop pass ends.
 */
#include "base/strings/sys_string_conversions.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Owns one reference for the length of a test.
class ScopedCFString {
 public:
  // Takes over the caller's reference without retaining it; null is accepted and skipped on
  // destruction.
  explicit ScopedCFString(CFStringRef str) : str_(str) {}
  ScopedCFString(const ScopedCFString&) = delete;
  ScopedCFString& operator=(const ScopedCFString&) = delete;
  ~ScopedCFString() {
    if (str_)
      CFRelease(str_);
  }
  CFStringRef get() const { return str_; }

 private:
  CFStringRef str_;
};

TEST(SysStringConversionsTest, RoundTrip) {
  const std::string texts[] = {
      "a",
      "plain ascii",
      std::string("nul\0inside", 10),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      std::string(5000, 'x') + "\xf4\x8f\xbf\xbf",
  };
  // The inputs cover UTF-8 lengths of one to four bytes, an embedded NUL kept by the explicit
  // length 10, and a long text ending in U+10FFFF.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    ScopedCFString cf(Utf8ToCFString(text.data(), text.size()));
    ASSERT_TRUE(cf.get());
    EXPECT_EQ(text, CFStringToUtf8(cf.get()));
  }
}

TEST(SysStringConversionsTest, LengthIsInUtf16Units) {
  const std::string text = "\xc3\xa9\xf0\x9f\x98\x80";  // U+00E9 U+1F600
  ScopedCFString cf(Utf8ToCFString(text.data(), text.size()));
  ASSERT_TRUE(cf.get());
  // U+00E9 is one unit and U+1F600 a surrogate pair, so six bytes of UTF-8 become 1 + 2 = 3 units.
  EXPECT_EQ(3, CFStringGetLength(cf.get()));
}

TEST(SysStringConversionsTest, EmptyInputGivesConstantEmptyString) {
  CFStringRef empty = Utf8ToCFString("", 0);
  ASSERT_TRUE(empty);
  // Compares pointers, not text: the result must be the constant object itself.
  EXPECT_EQ(CFSTR(""), empty);
  EXPECT_EQ(0, CFStringGetLength(empty));
  EXPECT_EQ("", CFStringToUtf8(empty));
  CFRelease(empty);  // The caller owns it like any other result.
  EXPECT_EQ(0, CFStringGetLength(CFSTR("")));
}

TEST(SysStringConversionsTest, InvalidUtf8GivesNull) {
  // In order: an overlong slash, a stray 0xFF after good text, an encoded surrogate, and a
  // three-byte sequence cut short. A valid prefix does not rescue the input.
  const std::string bad[] = {"\xc0\xaf", "ok\xff", "\xed\xa0\x80", "\xe2\x82"};
  for (const std::string& bytes : bad) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(nullptr, Utf8ToCFString(bytes.data(), bytes.size()));
  }
}

TEST(SysStringConversionsTest, CFStringToUtf8EdgeCases) {
  EXPECT_EQ("", CFStringToUtf8(nullptr));

  // A non-null string of length zero, which takes the length check rather than the null check.
  ScopedCFString empty(
      CFStringCreateWithCharacters(kCFAllocatorDefault, nullptr, 0));
  ASSERT_TRUE(empty.get());
  EXPECT_EQ("", CFStringToUtf8(empty.get()));

  // A lone surrogate cannot be encoded; without a loss byte the platform
  // stops there and the result is the text before it.
  const UniChar with_lone_surrogate[] = {'a', 'b', 0xD800, 'c'};
  ScopedCFString broken(CFStringCreateWithCharacters(kCFAllocatorDefault,
                                                     with_lone_surrogate, 4));
  EXPECT_EQ("ab", CFStringToUtf8(broken.get()));

  // With the surrogate in front, nothing precedes the stopping point, so the measured size is
  // zero.
  const UniChar starts_broken[] = {0xDC00, 'x'};
  ScopedCFString nothing(
      CFStringCreateWithCharacters(kCFAllocatorDefault, starts_broken, 2));
  EXPECT_EQ("", CFStringToUtf8(nothing.get()));
}

}  // namespace
}  // namespace base
