#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"

#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

// "text|language" per run.
std::vector<std::string> Runs(const std::string& segment) {
  std::vector<LanguageRun> runs = {{"stale", 1}};
  EXPECT_EQ(0, BuildLanguageRuns(segment, &runs));
  std::vector<std::string> out;
  std::string joined;
  for (const LanguageRun& r : runs) {
    out.push_back(r.text + "|" + std::to_string(r.language));
    joined += r.text;
  }
  EXPECT_EQ(ToHalfWidth(segment), joined);
  for (size_t i = 1; i < runs.size(); ++i)
    EXPECT_NE(runs[i - 1].language, runs[i].language);
  return out;
}

TEST(LanguageRunBuilderTest, Runs) {
  using V = std::vector<std::string>;
  struct Case {
    const char* segment;
    V expected;
  } cases[] = {
      // A date with 年月日 is protected and holds Han characters.
      {"今天是2024年3月15日星期五", {"今天是2024年3月15日星期五|0"}},
      // A clock time after an English word and a space is English.
      {"The meeting is at 10:30 tomorrow", {"The meeting is at 10:30 tomorrow|1"}},
      {"会议10:30开始", {"会议10:30开始|0"}},
      // A negative temperature after Chinese stays Chinese.
      {"今天−5℃很冷", {"今天−5℃很冷|0"}},
      {"今天-5℃很冷", {"今天-5℃很冷|0"}},
      // A number, a space and a unit after English: English, unit included.
      {"Speed limit 60 km/h here", {"Speed limit 60 km/h here|1"}},
      {"限速60 km/h", {"限速60 km/h|0"}},
      // A web address inside Chinese: three runs.
      {"请访问www.example.com获取", {"请访问|0", "www.example.com|1", "获取|0"}},
      {"见https://a.b/c?d=1，谢谢", {"见|0", "https://a.b/c?d=1|1", "，谢谢|0"}},
      {"联系a.b@c.com谢谢", {"联系|0", "a.b@c.com|1", "谢谢|0"}},
      // Several addresses and a dotted word without "@" in one segment.
      {"写信给a@b.cn或c.d@e.org谢谢",
       {"写信给|0", "a@b.cn|1", "或|0", "c.d@e.org|1", "谢谢|0"}},
      {"见ab.cd和ef@gh.ij", {"见|0", "ab.cd|1", "和|0", "ef@gh.ij|1"}},
      // Full-width letters read as an English word of half-width letters.
      {"ＨＥＬＬＯ世界", {"HELLO|1", "世界|0"}},
      {"１２３　４５", {"123 45|0"}},
      // Digits alone, and with only neutral characters around them.
      {"12345", {"12345|0"}},
      {"(1, 2)", {"(1, 2)|0"}},
      // Punctuation between the languages: with sentence punctuation the
      // side before decides, otherwise Chinese.
      {"Hello!你好", {"Hello!|1", "你好|0"}},
      {"Hello,你好", {"Hello|1", ",你好|0"}},
      {"你好。Hello", {"你好。|0", "Hello|1"}},
      // English words: hyphens, apostrophes and digits inside.
      {"don't e-mail mp3s now", {"don't e-mail mp3s now|1"}},
      {"我用iPhone 15拍照", {"我用|0", "iPhone 15|1", "拍照|0"}},
      {"3kg的东西", {"3kg的东西|0"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(c.expected, Runs(c.segment));
  }
}

TEST(LanguageRunBuilderTest, Failures) {
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, BuildLanguageRuns("abc", nullptr));
  EXPECT_TRUE(log.Contains("runs must not be null"));
  std::vector<LanguageRun> runs = {{"stale", 1}};
  EXPECT_EQ(-1, BuildLanguageRuns("ab\xff", &runs));
  EXPECT_TRUE(runs.empty());
}

TEST(LanguageRunBuilderTest, MatchUnitTakesTheLongestUnit) {
  struct Case {
    const char* text;
    size_t pos;
    const char* unit;  // null: none
  } cases[] = {
      {"km/h", 0, "km/h"}, {"5km/h", 1, "km/h"}, {"km", 0, "km"},
      {"kmh", 0, nullptr}, {"m/s", 0, "m/s"},    {"ms", 0, "ms"},
      {"m2x", 0, nullptr}, {"m/", 0, nullptr},   {"cm²", 0, "cm²"},
      {"min,", 0, "min"},  {"mg的", 0, "mg"},    {"g_", 0, nullptr},
      {"L", 0, "L"},       {"x", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t end = 0;
    const UnitEntry* u = MatchUnit(c.text, c.pos, &end);
    if (!c.unit) {
      EXPECT_EQ(nullptr, u);
      continue;
    }
    ASSERT_NE(nullptr, u);
    EXPECT_STREQ(c.unit, u->unit);
    EXPECT_EQ(c.pos + strlen(c.unit), end);
  }
}

TEST(LanguageRunBuilderTest, ExpandUnitsAfterNumbers) {
  EXPECT_EQ("5千克", ExpandUnitsAfterNumbers("5kg"));
  EXPECT_EQ("5 千米每小时", ExpandUnitsAfterNumbers("5 km/h"));
  EXPECT_EQ("3毫米和4平方米", ExpandUnitsAfterNumbers("3mm和4m²"));
  EXPECT_EQ("kg", ExpandUnitsAfterNumbers("kg"));
  EXPECT_EQ("a kg", ExpandUnitsAfterNumbers("a kg"));
  EXPECT_EQ("5kgs", ExpandUnitsAfterNumbers("5kgs"));
}

// The numeric-date pattern has a back-reference, which the rule matcher
// refuses; the hand-written matcher must agree with the backtracking one.
TEST(LanguageRunBuilderTest, NumericDateMatchesTheBackReferencePattern) {
  const std::regex reference(
      R"([0-9]{4}([- /.])(1[012]|0?[1-9])\1(3[01]|[12][0-9]|0?[1-9]))");
  const char* const probes[] = {
      "2024-03-05", "2024/3/5", "2024.1.31", "2024 12 9", "2024-3/5",
      "2024-13-05", "2024-1-10x", "2024-10-32", "2024-01-1", "2024-1-3",
      "2024-011-1", "2024--3-5", "202-03-05", "2024-00-05", "2024-1-0",
      "2024-12-", "2024-3-39", "20245-1-1", "2024.10.10.10"};
  for (const char* probe : probes) {
    SCOPED_TRACE(probe);
    std::cmatch m;
    bool found = std::regex_search(probe, probe + strlen(probe), m, reference,
                                   std::regex_constants::match_continuous);
    size_t expected = found ? static_cast<size_t>(m[0].length()) : 0;
    EXPECT_EQ(expected, MatchNumericDateAt(probe, 0));
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
