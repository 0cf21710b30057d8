/*
 * Exercises StringView and StringView16 through construction, ordering, substrings, searches in
 * both directions, copies into std::string and stream output. Larger groups run a table of cases
 * against one fixed subject string, so an expected index is an offset into that subject, and
 * SCOPED_TRACE names the row that failed. Text with an embedded NUL is given an explicit length so
 * that the bytes after the NUL count. The tests share no mutable state and can run in any order.
 */
#include "base/strings/string_view.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace base {
namespace {

constexpr size_t npos = StringView::npos;

TEST(StringViewTest, Construction) {
  // A null pointer counts as empty text, so its length must not be measured by reading through it.
  EXPECT_EQ(0u, StringView(static_cast<const char*>(nullptr)).size());
  EXPECT_TRUE(StringView().empty());
  EXPECT_EQ(3u, StringView("abc").size());

  // Without the length, std::string would stop at the NUL and hold only "a".
  const std::string with_nul("a\0b", 3);
  StringView from_string(with_nul);
  EXPECT_EQ(3u, from_string.size());
  // Equal pointers show that the view refers to the string's own buffer, so the string has to
  // outlive the view.
  EXPECT_EQ(with_nul.data(), from_string.data());

  StringView from_pointer("abcdef", 2);
  EXPECT_EQ("ab", from_pointer.as_string());
}

TEST(StringViewTest, CompareAndEquality) {
  struct Case {
    StringView a;
    StringView b;
    // Expected sign of a.compare(b); the magnitude is left open.
    int sign;
  } cases[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"ab", "abc", -1},  // Equal prefix: shorter first.
      {"abc", "ab", 1},
      {"", "a", -1},
      {"\x80", "a", 1},  // Bytes compare unsigned.
      {StringView("a\0b", 3), StringView("a\0c", 3), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.as_string() + " vs " + c.b.as_string());
    int r = c.a.compare(c.b);
    // Reduces any int to -1, 0 or 1: for r = -7 this is 0 - 1 = -1.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    // The operators are held to the same sign as compare(), so the two cannot drift apart.
    EXPECT_EQ(c.sign == 0, c.a == c.b);
    EXPECT_EQ(c.sign != 0, c.a != c.b);
    EXPECT_EQ(c.sign < 0, c.a < c.b);
    EXPECT_EQ(c.sign >= 0, c.a >= c.b);
  }
}

TEST(StringViewTest, Substr) {
  StringView s("hello");
  struct Case {
    size_t pos;
    size_t n;
    const char* expected;
  } cases[] = {
      {0, npos, "hello"}, {1, 3, "ell"}, {3, 100, "lo"},
      {5, 1, ""},         {9, 2, ""},    {0, 0, ""},
  };
  // A count past the end is cut to what remains: {3, 100} leaves 5 - 3 = 2 bytes, "lo". A start
  // past the end, as in {9, 2}, gives an empty view instead of an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "," << c.n);
    EXPECT_EQ(c.expected, s.substr(c.pos, c.n).as_string());
  }
  // Clamped to the end, not past it.
  EXPECT_EQ(s.data() + 5, s.substr(9).data());
}

// The start position is inclusive: 'a' from 0 is found at 0, but from 1 the search skips that
// match and finds 3. A start at or beyond the length of 6 gives npos.
TEST(StringViewTest, FindByte) {
  StringView s("abcabc");
  struct Case {
    char c;
    size_t pos;
    size_t expected;
  } cases[] = {
      {'a', 0, 0},    {'a', 1, 3},    {'c', 3, 5},
      {'c', 6, npos}, {'x', 0, npos}, {'a', 100, npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << "@" << c.pos);
    EXPECT_EQ(c.expected, s.find(c.c, c.pos));
  }
  EXPECT_EQ(npos, StringView().find('a'));
  // NUL is an ordinary byte to the search and does not end the view.
  EXPECT_EQ(1u, StringView("a\0b", 3).find('\0'));
}

// An empty needle matches at the start position itself up to and including the length, so 6 gives
// 6 but 7 gives npos. "cab" is found at 2, across the seam of the two "abc" runs. The nine-byte
// needle is longer than the subject, where subtracting the lengths as size_t would wrap.
TEST(StringViewTest, FindView) {
  StringView s("abcabc");
  struct Case {
    StringView needle;
    size_t pos;
    size_t expected;
  } cases[] = {
      {"bc", 0, 1},
      {"bc", 2, 4},
      {"abc", 1, 3},
      {"abcd", 0, npos},
      {"cab", 0, 2},
      {"", 0, 0},
      {"", 4, 4},
      {"", 6, 6},
      {"", 7, npos},
      {"c", 6, npos},
      {"abcabcabc", 0, npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle.as_string() + "@" + std::to_string(c.pos));
    EXPECT_EQ(c.expected, s.find(c.needle, c.pos));
  }
  // Position 0 equals the length here, so the empty needle still matches.
  EXPECT_EQ(0u, StringView().find(StringView()));
  EXPECT_EQ(npos, StringView().find("a"));
}

// The position is the last index that may match, and it is inclusive: 'a' up to 3 gives 3, up to 2
// gives 0. Values past the end, npos included, start from the last byte.
TEST(StringViewTest, ReverseFindByte) {
  StringView s("abcabc");
  struct Case {
    char c;
    size_t pos;
    size_t expected;
  } cases[] = {
      {'a', npos, 3}, {'a', 2, 0}, {'a', 3, 3},       {'c', 100, 5},
      {'c', 1, npos}, {'a', 0, 0}, {'x', npos, npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << "@" << c.pos);
    EXPECT_EQ(c.expected, s.rfind(c.c, c.pos));
  }
  EXPECT_EQ(npos, StringView().rfind('a'));
}

TEST(StringViewTest, SetSearches) {
  // Offsets for the table: a=0, b=1, comma=2, space=3, c=4, d=5, semicolon=6, 0xFF=7, so the
  // length is 8.
  StringView s("ab, cd;\xff");
  enum Op { kFirstOf, kFirstNotOf, kLastOf, kLastNotOf };
  struct Case {
    Op op;
    StringView set;
    size_t pos;
    size_t expected;
  } cases[] = {
      {kFirstOf, ",;", 0, 2},
      {kFirstOf, ",;", 3, 6},
      {kFirstOf, ";", 0, 6},         // One-byte set.
      {kFirstOf, "\xff\x80", 0, 7},  // Bytes above 0x7F in the set.
      {kFirstOf, "xyz", 0, npos},
      {kFirstOf, "", 0, npos},
      {kFirstOf, "ab", 8, npos},
      {kFirstNotOf, "ab", 0, 2},
      {kFirstNotOf, "a", 0, 1},
      {kFirstNotOf, "", 3, 3},
      {kFirstNotOf, "ab, cd;\xff", 0, npos},
      {kFirstNotOf, "ab", 100, npos},
      {kLastOf, "abc", npos, 4},
      {kLastOf, "abc", 3, 1},
      {kLastOf, "a", 100, 0},
      {kLastOf, "\xff", npos, 7},
      {kLastOf, "", npos, npos},
      {kLastOf, "xyz", npos, npos},
      {kLastNotOf, "\xff;", npos, 5},
      {kLastNotOf, "b", 1, 0},
      {kLastNotOf, "", npos, 7},  // Empty set: min(pos, length - 1).
      {kLastNotOf, "", 3, 3},
      {kLastNotOf, "ab, cd;\xff", npos, npos},
  };
  // For the backward searches the position is the highest index looked at: the last of "abc" up to
  // 3 passes the space and the comma and stops at b, index 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "op " << c.op << " set '" << c.set << "' pos " << c.pos);
    size_t r = 0;
    switch (c.op) {
      case kFirstOf:
        r = s.find_first_of(c.set, c.pos);
        break;
      case kFirstNotOf:
        r = s.find_first_not_of(c.set, c.pos);
        break;
      case kLastOf:
        r = s.find_last_of(c.set, c.pos);
        break;
      case kLastNotOf:
        r = s.find_last_not_of(c.set, c.pos);
        break;
    }
    EXPECT_EQ(c.expected, r);
  }
  StringView empty;
  EXPECT_EQ(npos, empty.find_first_of("a"));
  EXPECT_EQ(npos, empty.find_first_not_of("a"));
  EXPECT_EQ(npos, empty.find_last_of("a"));
  // Even the empty set finds nothing here: an empty view has no last byte, and length - 1 would
  // wrap.
  EXPECT_EQ(npos, empty.find_last_not_of(""));
  EXPECT_EQ(3u, StringView("aaab").find_first_not_of('a'));
}

// The suffix comes with its own length, so a length of 0 matches whatever the pointer holds. A
// suffix longer than the view must fail before any bytes are compared, or the comparison would
// start ahead of the view.
TEST(StringViewTest, EndsWith) {
  StringView s("file.clog");
  EXPECT_TRUE(s.EndsWith(".clog", 5));
  EXPECT_TRUE(s.EndsWith("x", 0));
  EXPECT_FALSE(s.EndsWith(".log2", 5));
  EXPECT_FALSE(StringView("og").EndsWith("clog", 4));
}

TEST(StringViewTest, CopyAndAppend) {
  std::string target = "old";
  StringView("new").CopyToString(&target);
  EXPECT_EQ("new", target);
  // Copying replaces the target, so an empty view clears it; appending one, as below, leaves the
  // target alone.
  StringView().CopyToString(&target);
  EXPECT_EQ("", target);

  target = "x";
  StringView("yz").AppendToString(&target);
  EXPECT_EQ("xyz", target);
  StringView().AppendToString(&target);
  EXPECT_EQ("xyz", target);
}

TEST(StringViewTest, StreamWritesEmbeddedNul) {
  std::ostringstream out;
  out << StringView("a\0b", 3) << StringView();
  EXPECT_EQ(std::string("a\0b", 3), out.str());
}

TEST(StringView16Test, ConstructionCompareSubstr) {
  EXPECT_EQ(0u, StringView16(static_cast<const char16*>(nullptr)).size());
  StringView16 s(u"h\u00e9llo");
  // Length counts 16-bit units, and U+00E9 takes one of them, unlike its two bytes in UTF-8.
  EXPECT_EQ(5u, s.size());
  EXPECT_EQ(u'\u00e9', s[1]);
  String16 owned(u"h\u00e9llo");
  EXPECT_TRUE(s == StringView16(owned));

  EXPECT_TRUE(StringView16(u"llo") == s.substr(2));
  EXPECT_TRUE(StringView16(u"\u00e9l") == s.substr(1, 2));
  EXPECT_TRUE(s.substr(9).empty());

  EXPECT_LT(StringView16(u"ab").compare(StringView16(u"abc")), 0);
  // Units compare unsigned; as a signed 16-bit value 0xFFFF would be -1 and sort before 'a'.
  EXPECT_GT(StringView16(u"\uffff").compare(StringView16(u"a")), 0);
  EXPECT_EQ(0, StringView16(u"ab").compare(StringView16(u"ab")));
  EXPECT_TRUE(StringView16(u"ab") != StringView16(u"aB"));
}

}  // namespace
}  // namespace base
