/*
 * Exercises the string functions through their public interface, covering UTF-8 validation,
 * conversion limits, reference counting, constants and the aborting calls. FromUtf8 and ToUtf8
 * wrap creation and read-back for std::string, and the table-driven tests use them for round
 * trips. Strings from the Create functions are released by the test that made them, so a leak
 * checker can run over the suite.
 */
#include "platform/core_foundation/cf_string.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The caller owns the result, which is NULL when the bytes are rejected.
CFStringRef FromUtf8(const std::string& bytes) {
  return CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
      static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8, false);
}

// Reads the whole string back as UTF-8 through a buffer of |buffer_size|.
std::string ToUtf8(CFStringRef str, CFIndex buffer_size, CFIndex* converted) {
  // With a size of 0, &out[0] still points at the terminator, so the call sees a buffer with no
  // room rather than a NULL one, which would mean measuring only.
  std::string out(static_cast<size_t>(buffer_size), '\0');
  CFIndex used = -1;
  *converted = CFStringGetBytes(
      str, CFRangeMake(0, CFStringGetLength(str)), kCFStringEncodingUTF8, 0,
      false, reinterpret_cast<UInt8*>(&out[0]), buffer_size, &used);
  // Trims the unused tail; used is a byte count, whereas *converted counts UTF-16 units.
  out.resize(static_cast<size_t>(used));
  return out;
}

TEST(CFStringTest, CreateWithBytesValidatesUtf8) {
  struct Case {
    std::string bytes;
    CFIndex length;  // -1: rejected.
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},
      {"\xe2\x82\xac", 1},
      {"\xf0\x9f\x98\x80", 2},  // Two UTF-16 units.
      {"\xc0\xaf", -1},         // Overlong.
      {"\xe0\x80\x80", -1},
      {"\xed\xa0\x80", -1},  // Encoded surrogate.
      {"\xf4\x90\x80\x80", -1},
      {"\xf5\x80\x80\x80", -1},
      {"\xe2\x82", -1},  // Truncated.
      {"\x80", -1},
      {"ok\xff", -1},
  };
  for (const Case& c : cases) {
    // Names the failing row, as all rows share the same assertions.
    SCOPED_TRACE(c.bytes);
    CFStringRef str = FromUtf8(c.bytes);
    if (c.length < 0) {
      EXPECT_EQ(nullptr, str);
      continue;
    }
    ASSERT_NE(nullptr, str);
    EXPECT_EQ(c.length, CFStringGetLength(str));
    CFIndex converted;
    // Accepted input must come back byte for byte; 16 bytes hold the longest accepted row.
    EXPECT_EQ(c.bytes, ToUtf8(str, 16, &converted));
    EXPECT_EQ(c.length, converted);
    CFRelease(str);
  }
}

TEST(CFStringTest, UnsupportedArgumentsAreRejected) {
  const UInt8 bytes[] = {'a'};
  EXPECT_EQ(nullptr, CFStringCreateWithBytes(kCFAllocatorDefault, bytes, 1,
                                             0x0100 /* UTF-16 */, false));
  EXPECT_EQ(nullptr, CFStringCreateWithBytes(kCFAllocatorDefault, bytes, 1,
                                             kCFStringEncodingUTF8, true));
  // A negative count is refused before any byte is read, and so is a null pointer with a nonzero
  // count below.
  EXPECT_EQ(nullptr, CFStringCreateWithBytes(kCFAllocatorDefault, bytes, -1,
                                             kCFStringEncodingUTF8, false));
  EXPECT_EQ(nullptr, CFStringCreateWithBytes(kCFAllocatorDefault, nullptr, 1,
                                             kCFStringEncodingUTF8, false));

  CFStringRef str = FromUtf8("abc");
  // Starts at -1 to show that the call resets the byte count to 0 even when it converts nothing.
  CFIndex used = -1;
  EXPECT_EQ(0, CFStringGetBytes(str, CFRangeMake(0, 3), 0x0100, 0, false,
                                nullptr, 0, &used));
  EXPECT_EQ(0, used);
  CFRelease(str);
}

TEST(CFStringTest, GetBytesMeasuresWithoutBuffer) {
  CFStringRef str = FromUtf8("a\xc3\xa9\xf0\x9f\x98\x80");
  CFIndex used = 0;
  // The four units are 'a', U+00E9 and a surrogate pair, taking 1 + 2 + 4 = 7 bytes.
  EXPECT_EQ(4, CFStringGetBytes(str, CFRangeMake(0, 4), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, &used));
  EXPECT_EQ(7, used);
  // A sub-range: the U+00E9 alone.
  EXPECT_EQ(1, CFStringGetBytes(str, CFRangeMake(1, 1), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, &used));
  EXPECT_EQ(2, used);
  CFRelease(str);
}

TEST(CFStringTest, GetBytesWritesWholeCharactersThatFit) {
  CFStringRef str = FromUtf8("a\xc3\xa9\xf0\x9f\x98\x80");
  struct Case {
    CFIndex buffer_size;
    // In units, so it jumps from 2 to 4 when the pair fits: a pair is converted whole or not at
    // all.
    CFIndex converted;
    std::string bytes;
  } cases[] = {
      {0, 0, ""},
      {1, 1, "a"},
      {2, 1, "a"},  // U+00E9 needs two more bytes.
      {3, 2, "a\xc3\xa9"},
      {6, 2, "a\xc3\xa9"},  // The pair needs four.
      {7, 4, "a\xc3\xa9\xf0\x9f\x98\x80"},
      {100, 4, "a\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_size);
    CFIndex converted;
    EXPECT_EQ(c.bytes, ToUtf8(str, c.buffer_size, &converted));
    EXPECT_EQ(c.converted, converted);
  }
  CFRelease(str);
}

TEST(CFStringTest, UnencodableUnitsStopOrUseLossByte) {
  // Neither surrogate has a partner: 0xD800 is followed by 'b', and 0xDC00 cannot start a pair.
  const UniChar units[] = {'a', 0xD800, 'b', 0xDC00};
  CFStringRef str = CFStringCreateWithCharacters(kCFAllocatorDefault, units, 4);
  ASSERT_NE(nullptr, str);
  EXPECT_EQ(4, CFStringGetLength(str));

  CFIndex used = 0;
  // With a loss byte of 0 the conversion ends at 0xD800, leaving only 'a' counted.
  EXPECT_EQ(1, CFStringGetBytes(str, CFRangeMake(0, 4), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, &used));
  EXPECT_EQ(1, used);

  UInt8 buffer[8] = {};
  // Each lone surrogate now costs one '?', so all four units convert into four bytes.
  EXPECT_EQ(4, CFStringGetBytes(str, CFRangeMake(0, 4), kCFStringEncodingUTF8,
                                '?', false, buffer, sizeof(buffer), &used));
  EXPECT_EQ(4, used);
  EXPECT_EQ(0, memcmp("a?b?", buffer, 4));

  // A range that cuts a pair leaves its lead unpaired.
  const UniChar pair[] = {0xD83D, 0xDE00};
  CFStringRef emoji =
      CFStringCreateWithCharacters(kCFAllocatorDefault, pair, 2);
  // The low half exists in the string but lies outside the range, so nothing converts; the full
  // range below yields one four-byte character.
  EXPECT_EQ(0, CFStringGetBytes(emoji, CFRangeMake(0, 1), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, &used));
  EXPECT_EQ(0, used);
  EXPECT_EQ(2, CFStringGetBytes(emoji, CFRangeMake(0, 2), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, &used));
  EXPECT_EQ(4, used);
  CFRelease(emoji);
  CFRelease(str);
}

TEST(CFStringTest, RetainAndRelease) {
  CFStringRef str = FromUtf8("counted");
  EXPECT_EQ(1, CFGetRetainCount(str));
  // CFRetain hands back the same pointer, not a copy.
  EXPECT_EQ(str, CFRetain(str));
  EXPECT_EQ(2, CFGetRetainCount(str));
  CFRelease(str);
  EXPECT_EQ(1, CFGetRetainCount(str));
  EXPECT_EQ(7, CFStringGetLength(str));  // Still alive.
  CFRelease(str);  // Freed here; ASan reports a leak or double free.
}

TEST(CFStringTest, RetainAndReleaseFromManyThreads) {
  CFStringRef str = FromUtf8("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each retain is paired with a release while the test holds its own reference, so the count
    // never reaches zero inside the threads.
    threads.emplace_back([str] {
      for (int i = 0; i < 10000; ++i) {
        CFRetain(str);
        CFRelease(str);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Read after the joins, when no thread can still change the count; a lost update would leave it
  // different from 1.
  EXPECT_EQ(1, CFGetRetainCount(str));
  CFRelease(str);
}

TEST(CFStringTest, ConstantStrings) {
  CFStringRef a = CFSTR("constant \xc3\xa9");
  EXPECT_EQ(a, CFSTR("constant \xc3\xa9"));  // One object per text.
  EXPECT_NE(a, CFSTR("other"));
  // Eight letters, a space and U+00E9 make ten units, though the text takes eleven bytes.
  EXPECT_EQ(10, CFStringGetLength(a));
  // Two releases without a matching retain would destroy a counted string; a constant ignores them
  // and still reads back below.
  CFRelease(a);
  CFRelease(a);
  CFRetain(a);
  CFIndex converted;
  EXPECT_EQ("constant \xc3\xa9", ToUtf8(a, 32, &converted));
  EXPECT_EQ(0, CFStringGetLength(CFSTR("")));
}

TEST(CFStringDeathTest, NullAndBadRangeStop) {
  // Each pattern is matched against the stderr text printed before the abort, which begins with
  // the function's name.
  EXPECT_DEATH(CFRelease(CFTypeRef{nullptr}), "CFRelease");
  EXPECT_DEATH(CFRetain(CFTypeRef{nullptr}), "CFRetain");
  EXPECT_DEATH(CFStringGetLength(nullptr), "CFStringGetLength");
  CFStringRef str = FromUtf8("abc");
  // Location 1 is valid, but only two units follow it, so a length of 3 runs past the end.
  EXPECT_DEATH(CFStringGetBytes(str, CFRangeMake(1, 3), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, nullptr),
               "range out of bounds");
  EXPECT_DEATH(CFStringGetBytes(str, CFRangeMake(-1, 1), kCFStringEncodingUTF8,
                                0, false, nullptr, 0, nullptr),
               "range out of bounds");
  // The death statements run in child processes, so this one still owns its reference.
  CFRelease(str);
}

}  // namespace
