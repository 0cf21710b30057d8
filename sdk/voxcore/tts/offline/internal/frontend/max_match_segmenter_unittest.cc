#include "sdk/voxcore/tts/offline/internal/frontend/max_match_segmenter.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans Pairs(const std::vector<CodePointSpan>& spans) {
  Spans out;
  for (const CodePointSpan& s : spans)
    out.emplace_back(s.begin, s.end);
  return out;
}

class MaxMatchSegmenterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, lex_.Load(test::FrontendLexicon()));
    ASSERT_EQ(0, mm_.Initialize(&lex_.resources));
  }
  test::LoadedLexicon lex_;
  MaxMatchSegmenter mm_;
};

TEST_F(MaxMatchSegmenterTest, LongestPhraseWithinTheRange) {
  struct Case {
    const char* text;
    size_t begin, end;
    Spans expected;
  } cases[] = {
      // 中国人 (three characters) beats 中国.
      {"中国人民", 0, 4, {{0, 3}, {3, 4}}},
      // 中国人 would cross the end: 中国 is taken.
      {"中国人民", 0, 2, {{0, 2}}},
      // A range starting inside the text.
      {"民中国人", 1, 4, {{1, 4}}},
      // The four-character phrase, then an unknown character alone.
      {"银行行长吗", 0, 5, {{0, 4}, {4, 5}}},
      // 银行 with 行长 after it: forward matching keeps 银行.
      {"银行长", 0, 3, {{0, 2}, {2, 3}}},
      {"a中b", 0, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {"中国", 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lex_.SetText(c.text);
    std::vector<CodePointSpan> spans = {{7, 9}};
    ASSERT_EQ(0, mm_.Segment(lex_.text, lex_.cps, c.begin, c.end, &spans));
    EXPECT_EQ(c.expected, Pairs(spans));
  }
}

TEST_F(MaxMatchSegmenterTest, RejectsBadRangesAndMissingResources) {
  lex_.SetText("中国");
  test::OfflineLogCapture log;
  std::vector<CodePointSpan> spans = {{7, 9}};
  EXPECT_EQ(-1, mm_.Segment(lex_.text, lex_.cps, 2, 1, &spans));
  EXPECT_EQ(-1, mm_.Segment(lex_.text, lex_.cps, 0, 3, &spans));
  EXPECT_EQ(-1, mm_.Segment(lex_.text, lex_.cps, 0, 1, nullptr));
  EXPECT_EQ(3, log.Count("max-match segmenter input range is invalid"));
  // The output of a rejected range is untouched.
  EXPECT_EQ((Spans{{7, 9}}), Pairs(spans));

  MaxMatchSegmenter empty;
  EXPECT_EQ(-1, empty.Segment(lex_.text, lex_.cps, 0, 2, &spans));
  EXPECT_TRUE(log.Contains("max-match segmenter is not initialized"));
  EXPECT_TRUE(spans.empty());

  ChineseG2pResources unloaded;
  EXPECT_EQ(-1, empty.Initialize(&unloaded));
  EXPECT_EQ(-1, empty.Initialize(nullptr));
  EXPECT_EQ(2, log.Count("max-match segmenter resources are invalid"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
