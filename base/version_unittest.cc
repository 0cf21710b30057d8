/*
 * Checks which dotted strings Version accepts, that rejected text leaves no components at all, and
 * that copies hold their own numbers.
 */
#include "base/version.h"

#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(VersionTest, Parses) {
  struct {
    const char* text;
    std::vector<uint32_t> components;
  } const kCases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"1", {1}},
      {"0", {0}},
      {"0.0", {0, 0}},
      {"1.02", {1, 2}},  // Only the first piece must be written plainly.
      {"1.0007.0", {1, 7, 0}},
      {"4294967295.4294967295", {4294967295u, 4294967295u}},
      {"10.20.30.40.50.60", {10, 20, 30, 40, 50, 60}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Version version(c.text);
    EXPECT_TRUE(version.IsValid());
    EXPECT_EQ(c.components, version.components());
  }
}

TEST(VersionTest, Rejects) {
  // Empty pieces are kept by the split, so "1..2" and "1.2." fail on them. "00" fails because its
  // value prints back as "0", and 4294967296 is one more than a uint32 can hold.
  const char* const kCases[] = {
      "",     "1..2", "1.2.",         ".1",           ".",
      "..",   "1.-2", "+1.2",         "1.+2",         "-1",
      "01.2", "00",   "4294967296.1", "1.4294967296", "99999999999",
      " 1.2", "1.2 ", "1. 2",         "1.2\n",        "1,2",
      "1.2a", "a.1",  "0x1.2",        "v1.2",         "1.2.3.4.",
  };
  for (const char* c : kCases) {
    SCOPED_TRACE(c);
    const Version version(c);
    EXPECT_FALSE(version.IsValid());
    EXPECT_TRUE(version.components().empty());
  }
}

TEST(VersionTest, EmbeddedNulIsNotADigit) {
  // The literal is split because "\03" would be read as a single octal escape. The length of 5
  // covers '1', '.', '2', the zero byte and '3'.
  const Version version(
      StringView("1.2\0"
                 "3",
                 5));
  EXPECT_FALSE(version.IsValid());
}

TEST(VersionTest, CopiesKeepComponents) {
  const Version original("5.6.7");
  const Version copy = original;
  // components() returns a const reference; this makes a separate vector, so the push_back below
  // cannot reach either version.
  std::vector<uint32_t> components = copy.components();
  EXPECT_EQ((std::vector<uint32_t>{5, 6, 7}), components);
  components.push_back(8);
  EXPECT_EQ(3u, original.components().size());
}

}  // namespace
}  // namespace base
