#import "base/strings/sys_string_conversions_objc.h"

#import <Foundation/Foundation.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The runtime's class tables, and the objects classes make while the
// runtime initialises them (frames of libobjc only), live until the process
// ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:libobjc.so\nleak:libgnustep-base.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace base {
namespace {

// Every test body runs inside its own pool, as a platform thread would.
class NSStringConversionsTest : public testing::Test {
 protected:
  void SetUp() override { pool_ = [NSAutoreleasePool new]; }
  void TearDown() override { [pool_ drain]; }

 private:
  NSAutoreleasePool* pool_ = nil;
};

TEST_F(NSStringConversionsTest, RoundTripsTextWithEveryByteKept) {
  const struct {
    const char* name;
    std::string utf8;
    NSUInteger utf16_units;  // what Foundation counts, not this code
  } kCases[] = {
      {"ascii", "hello", 5},
      {"euro", "\xE2\x82\xAC", 1},
      {"astral", "\xF0\x9F\x98\x80", 2},
      {"mixed", "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80z", 6},
      {"embedded nul", std::string("a\0b", 3), 3},
      {"only nul", std::string("\0", 1), 1},
      {"nul last", std::string("\xE4\xBD\xA0\0", 4), 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NSString* text = Utf8ToNSString(c.utf8.data(), c.utf8.size());
    ASSERT_NE(nil, text);
    EXPECT_EQ(c.utf16_units, [text length]);
    EXPECT_EQ(c.utf8, NSStringToUtf8(text));
  }
}

TEST_F(NSStringConversionsTest, CharactersMatchFoundationsOwnReading) {
  NSString* text = Utf8ToNSString("a\0\xE2\x82\xAC", 5);
  ASSERT_EQ(3u, [text length]);
  EXPECT_EQ(u'a', [text characterAtIndex:0]);
  EXPECT_EQ(0, [text characterAtIndex:1]);
  EXPECT_EQ(0x20AC, [text characterAtIndex:2]);
  // Foundation's own string of the same characters converts to the same
  // bytes.
  const unichar units[] = {u'a', 0, 0x20AC};
  NSString* built = [NSString stringWithCharacters:units length:3];
  EXPECT_EQ(std::string("a\0\xE2\x82\xAC", 5), NSStringToUtf8(built));
  EXPECT_TRUE([text isEqualToString:built]);
}

// U+FEFF is a character like any other here, at the start too: a caller
// that hands a byte-order mark in gets it back, both ways.
TEST_F(NSStringConversionsTest, ByteOrderMarksAreKept) {
  const struct {
    const char* name;
    std::string utf8;
    std::vector<unichar> units;
  } kCases[] = {
      {"leading", "\xEF\xBB\xBFhi", {0xFEFF, u'h', u'i'}},
      {"only", "\xEF\xBB\xBF", {0xFEFF}},
      {"two leading", "\xEF\xBB\xBF\xEF\xBB\xBF", {0xFEFF, 0xFEFF}},
      {"inside", "a\xEF\xBB\xBF", {u'a', 0xFEFF}},
      {"before a nul", std::string("\xEF\xBB\xBF\0", 4), {0xFEFF, 0}},
      {"swapped mark", "\xEF\xBF\xBEx", {0xFFFE, u'x'}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NSString* text = Utf8ToNSString(c.utf8.data(), c.utf8.size());
    ASSERT_NE(nil, text);
    ASSERT_EQ(c.units.size(), [text length]);
    for (size_t i = 0; i < c.units.size(); ++i)
      EXPECT_EQ(c.units[i], [text characterAtIndex:i]) << i;
    // Foundation's own string of the characters, one at a time (its
    // string-from-characters calls drop a leading U+FEFF).
    NSMutableString* built = [NSMutableString string];
    for (unichar unit : c.units)
      [built appendFormat:@"%C", unit];
    ASSERT_EQ(c.units.size(), [built length]);
    EXPECT_TRUE([text isEqualToString:built]);
    EXPECT_EQ(c.utf8, NSStringToUtf8(built));
    EXPECT_EQ(c.utf8, NSStringToUtf8(text));
  }
}

TEST_F(NSStringConversionsTest, InvalidUtf8GivesNil) {
  const std::string kInvalid[] = {
      "\xC0\xAF",          // never a lead byte
      "\xE2\x82\x41",      // a continuation byte missing
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ab\xFF",            // never in UTF-8
      "\xE4\xBD",          // cut short
  };
  for (const std::string& bytes : kInvalid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(nil, Utf8ToNSString(bytes.data(), bytes.size()));
  }
}

TEST_F(NSStringConversionsTest, EmptyAndNil) {
  NSString* empty = Utf8ToNSString("", 0);
  ASSERT_NE(nil, empty);
  EXPECT_EQ(0u, [empty length]);
  // No bytes read: a null pointer with no length is the empty string too.
  EXPECT_NE(nil, Utf8ToNSString(nullptr, 0));
  EXPECT_EQ("", NSStringToUtf8(nil));
  EXPECT_EQ("", NSStringToUtf8(@""));
}

TEST_F(NSStringConversionsTest, LoneSurrogateGivesEmpty) {
  const unichar units[] = {u'a', 0xD83D, u'b'};
  EXPECT_EQ("", NSStringToUtf8([NSString stringWithCharacters:units length:3]));
}

}  // namespace
}  // namespace base
