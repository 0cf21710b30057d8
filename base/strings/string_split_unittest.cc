/*
 * Checks the splitters against tables of inputs, options and expected pieces, with views turned
 * into strings so that both result forms compare alike. A separate test compares pointers, since
 * equal text alone would not show that views refer to the input. The key-value checks run in
 * sequence on one shared vector, so each call also has to discard the pairs already in it.
 */
#include "base/strings/string_split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::vector<std::string> ToStrings(const std::vector<StringView>& views) {
  std::vector<std::string> result;
  for (StringView v : views)
    result.push_back(v.as_string());
  return result;
}

TEST(StringSplitTest, SplitAtSeparatorBytes) {
  // The input " a , b ,, " has commas at 3, 7 and 8, giving the raw pieces " a ", " b ", "" and "
  // ". The last one survives the dropping of empty pieces unless it is trimmed first, which is
  // what the four option combinations tell apart.
  struct Case {
    const char* input;
    const char* separators;
    WhitespaceHandling whitespace;
    SplitResult result_type;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {}},
      {"", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY, {}},
      {" a , b ,, ", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {" a , b ,, ",
       ",",
       KEEP_WHITESPACE,
       SPLIT_WANT_ALL,
       {" a ", " b ", "", " "}},
      {" a , b ,, ", ",", TRIM_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "", ""}},
      {" a , b ,, ",
       ",",
       KEEP_WHITESPACE,
       SPLIT_WANT_NONEMPTY,
       {" a ", " b ", " "}},
      {"a,,b", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "", "b"}},
      {"a,,b", ",", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {"a,", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", ""}},
      {",", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"", ""}},
      {"abc", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"abc"}},
      {"a:b;c", ":;", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "c"}},
      {"a\tb c", " \t", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "c"}},
      {"abc", "", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.input << "' at '" << c.separators << "' ws "
                 << c.whitespace << " result " << c.result_type);
    EXPECT_EQ(c.pieces,
              SplitString(c.input, c.separators, c.whitespace, c.result_type));
    EXPECT_EQ(c.pieces,
              ToStrings(SplitStringToViews(c.input, c.separators, c.whitespace,
                                           c.result_type)));
  }
}

TEST(StringSplitTest, ViewsPointIntoInput) {
  const std::string input = "key = value";
  std::vector<StringView> pieces =
      SplitStringToViews(input, "=", TRIM_WHITESPACE, SPLIT_WANT_ALL);
  ASSERT_EQ(2u, pieces.size());
  // Nothing is trimmed in front of "key", so the first view starts at the input's first byte.
  EXPECT_EQ(input.data(), pieces[0].data());
  // The raw piece starts at 5, after the '='; trimming its leading space moves the view to 6.
  EXPECT_EQ(input.data() + 6, pieces[1].data());
}

// Unlike the separator form, an empty input here gives one empty piece, and "a-b--" shows that a
// lone '-' does not cut. In "a---b" the leftmost match wins, so the spare '-' goes to the second
// piece.
TEST(StringSplitTest, SplitBySubstring) {
  struct Case {
    const char* input;
    const char* delimiter;
    WhitespaceHandling whitespace;
    SplitResult result_type;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", "--", KEEP_WHITESPACE, SPLIT_WANT_ALL, {""}},
      {"", "--", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {}},
      {"a--b----c", "--", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b", "", "c"}},
      {"a--b----c",
       "--",
       KEEP_WHITESPACE,
       SPLIT_WANT_NONEMPTY,
       {"a", "b", "c"}},
      {"a-b--", "--", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a-b", ""}},
      {"a---b", "--", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "-b"}},
      {" a -- b ", "--", TRIM_WHITESPACE, SPLIT_WANT_ALL, {"a", "b"}},
      {"a,b", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "b"}},
      // An empty delimiter cannot split: the input stays whole.
      {"a,b", "", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a,b"}},
      {"", "", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.input << "' at '" << c.delimiter << "'");
    EXPECT_EQ(c.pieces,
              ToStrings(SplitStringToViewsBySubstring(
                  c.input, c.delimiter, c.whitespace, c.result_type)));
  }
}

TEST(StringSplitTest, SplitKeyValuePairs) {
  // The stale pair must be gone after the first call; otherwise ElementsAre would see three
  // elements.
  StringPairs pairs = {{"stale", "entry"}};
  EXPECT_TRUE(SplitKeyValuePairs("a=1, b=2", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("b", "2")));

  // A piece without a delimiter leaves an empty pair, one without a value a
  // pair with an empty value; the other pairs are still filled.
  EXPECT_FALSE(SplitKeyValuePairs("a=1,b,c=", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("", ""), Pair("c", "")));

  // The value starts after the whole run of delimiters; later delimiters
  // belong to the value.
  EXPECT_TRUE(SplitKeyValuePairs("a==b,c=d=e", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "b"), Pair("c", "d=e")));

  // Pieces are trimmed and empty ones dropped; key and value are not trimmed
  // again.
  EXPECT_TRUE(SplitKeyValuePairs(" ,, v=1 ,\tvmodule = x ,", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("v", "1"), Pair("vmodule ", " x")));

  // No pieces means nothing malformed, so an empty input succeeds and just clears the vector.
  EXPECT_TRUE(SplitKeyValuePairs("", '=', ',', &pairs));
  EXPECT_TRUE(pairs.empty());

  // The delimiter run reaches the end of the piece, so the key is kept while the call reports
  // failure.
  EXPECT_FALSE(SplitKeyValuePairs("k==", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("k", "")));

  // An empty key is still a key.
  EXPECT_TRUE(SplitKeyValuePairs("=v", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("", "v")));

  // Both delimiters are parameters, so other characters work the same way.
  EXPECT_TRUE(SplitKeyValuePairs("a:1;b:2", ':', ';', &pairs));
  EXPECT_THAT(pairs, ElementsAre(Pair("a", "1"), Pair("b", "2")));
}

}  // namespace
}  // namespace base
