#include "nuvela_base/logger/log_text.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(TextForLogTest, ShortTextIsWholeAndLongTextAPrefixWithItsLength) {
  struct Row {
    std::string text;
    size_t max_bytes;
    std::string logged;
  };
  const std::string chinese =
      "你好，今天天气很好。";  // 10 characters, 30 bytes
  const Row rows[] = {
      {"", 16, ""},
      {"Hello.", 16, "Hello."},
      {"exactly 16 bytes", 16, "exactly 16 bytes"},
      {"The quick brown fox jumps.", 16, "The quick brown ...(26 bytes)"},
      // 16 bytes end inside the sixth character: five are shown.
      {chinese, 16, "你好，今天...(30 bytes)"},
      {chinese, 15, "你好，今天...(30 bytes)"},
      {chinese, 18, "你好，今天天...(30 bytes)"},
      // A four-byte character straddling the cut is left out whole.
      {"abc\xF0\x9F\x98\x80xyz", 5, "abc...(10 bytes)"},
      // Continuation bytes with no start are cut where the limit is.
      {std::string(20, '\x80'), 4, std::string(4, '\x80') + "...(20 bytes)"},
      {"secret", 0, "...(6 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    EXPECT_EQ(row.logged, TextForLog(row.text, row.max_bytes));
  }
  EXPECT_EQ("The quick brown ...(26 bytes)",
            TextForLog("The quick brown fox jumps."));
}

}  // namespace
}  // namespace nuvela
