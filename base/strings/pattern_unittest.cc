#include "base/strings/pattern.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PatternTest, MatchPattern) {
  struct Case {
    StringView pattern;
    StringView text;
    bool matches;
  } cases[] = {
      {"*.clog", "a/b.clog", true},  // '*' crosses '/'.
      {"*.clog", "b.clog", true},
      {"*.clog", ".clog", true},  // A leading '.' is not special.
      {"*", ".hidden", true},
      {"Nuvela_*.clog", "Nuvela_3.clog", true},
      {"Nuvela_*.clog", "Nuvela_3.clog.tmp", false},
      {"Nuvela_*.clog", "nuvela_3.clog", false},  // Case matters.
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      // fnmatch would stop at a NUL and judge only the part before it.
      {"*.clog", StringView("a.clog\0.exe", 11), false},
      {StringView("*\0.clog", 7), "a.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.as_string() + " ~ " + c.text.as_string());
    EXPECT_EQ(c.matches, MatchPattern(c.pattern, c.text));
  }
}

}  // namespace
}  // namespace base
