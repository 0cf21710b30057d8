#import "sdk/voxcore/objc_interface/utf8_string.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// UTF-16 units of |string|.
std::vector<unichar> Units(NSString* string) {
  std::vector<unichar> units([string length]);
  [string getCharacters:units.data()];
  return units;
}

TEST(VoxCoreStringFromUTF8Test, MalformedBytesBecomeReplacementCharacters) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const struct {
    std::string bytes;
    std::vector<unichar> units;  // written by hand from the UTF-8 rules
  } cases[] = {
      {"", {}},
      {"abc", {'a', 'b', 'c'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a\xFFz", {'a', 0xFFFD, 'z'}},
      {"\xC3", {0xFFFD}},                            // truncated
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},    // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // > U+10FFFF
      {"\x80x", {0xFFFD, 'x'}},                      // stray continuation
      {std::string("a\0b", 3), {'a', 0, 'b'}},
      // Past the first eight bytes, inside and after a whole word.
      {"abcdefg\xC3\xA9", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xE9}},
      {"abcdefghijklmno\xFF", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                                'j', 'k', 'l', 'm', 'n', 'o', 0xFFFD}},
      {"abcdefghijklmnopq", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                             'k', 'l', 'm', 'n', 'o', 'p', 'q'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    NSString* string = VoxCoreStringFromUTF8(c.bytes);
    ASSERT_NE(nil, string);
    EXPECT_EQ(c.units, Units(string));
  }
  EXPECT_EQ(0u, [VoxCoreStringFromUTF8(nullptr, 0) length]);
  EXPECT_EQ("", VoxCoreUTF8(nil));
  EXPECT_EQ("\xE2\x82\xAC", VoxCoreUTF8(VoxCoreStringFromUTF8("\xE2\x82\xAC")));
  [pool release];
}

}  // namespace
