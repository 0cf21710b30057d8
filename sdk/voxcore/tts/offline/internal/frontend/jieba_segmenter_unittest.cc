#include "sdk/voxcore/tts/offline/internal/frontend/jieba_segmenter.h"

#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::ChineseResourceData;

// Words as their texts, for readable expectations.
std::vector<std::string> Texts(const test::LoadedLexicon& lex,
                               const std::vector<CodePointSpan>& spans) {
  std::vector<std::string> out;
  for (const CodePointSpan& s : spans) {
    size_t from = lex.cps[s.begin].byte_offset;
    size_t to = s.end < lex.cps.size() ? lex.cps[s.end].byte_offset
                                       : lex.text.size();
    out.push_back(lex.text.substr(from, to - from));
  }
  return out;
}

std::vector<std::string> Tagged(const test::LoadedLexicon& lex,
                                const std::vector<TaggedSpan>& spans) {
  std::vector<std::string> out;
  for (const TaggedSpan& s : spans) {
    size_t from = lex.cps[s.begin].byte_offset;
    size_t to = s.end < lex.cps.size() ? lex.cps[s.end].byte_offset
                                       : lex.text.size();
    out.push_back(lex.text.substr(from, to - from) + "/" + s.tag);
  }
  return out;
}

class JiebaSegmenterTest : public testing::Test {
 protected:
  void SetUp() override { Load(test::FrontendLexicon()); }
  void Load(const ChineseResourceData& data) {
    lex_ = std::make_unique<test::LoadedLexicon>();
    ASSERT_EQ(0, lex_->Load(data));
    jieba_ = std::make_unique<JiebaSegmenter>();
    ASSERT_EQ(0, jieba_->Initialize(&lex_->resources));
  }
  std::vector<std::string> Words(const std::string& text) {
    lex_->SetText(text);
    std::vector<CodePointSpan> spans;
    EXPECT_EQ(0, jieba_->Segment(lex_->text, lex_->cps, 0, lex_->cps.size(),
                                 &spans));
    return Texts(*lex_, spans);
  }

  std::unique_ptr<test::LoadedLexicon> lex_;
  std::unique_ptr<JiebaSegmenter> jieba_;
};

TEST_F(JiebaSegmenterTest, PlainWords) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"银行行长", {"银行行长"}},
      {"中国人民", {"中国", "人民"}},
      // 甲乙+丙 and 甲+乙丙 score exactly alike: the longer first word wins.
      {"甲乙丙", {"甲乙", "丙"}},
      // Three characters unknown to the lexicon go through the model, whose
      // tie at 寅 (B or M before E) goes to M: one word.
      {"子丑寅", {"子丑寅"}},
      // A single unknown character stays alone.
      {"中国子人民", {"中国", "子", "人民"}},
      // Characters that are not Han come one by one.
      {"a1中国，b", {"a", "1", "中国", "，", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, Words(c.text));
  }
}

TEST_F(JiebaSegmenterTest, SearchModeEmitsInnerWordsBeforeTheWord) {
  lex_->SetText("北京大学x银行");
  std::vector<CodePointSpan> spans;
  ASSERT_EQ(0, jieba_->SegmentForSearch(lex_->text, lex_->cps, 0,
                                        lex_->cps.size(), &spans));
  EXPECT_EQ((std::vector<std::string>{"北京", "大学", "北京大", "北京大学", "x",
                                      "银行"}),
            Texts(*lex_, spans));
}

TEST_F(JiebaSegmenterTest, TagsFromTheLexiconAndTheModel) {
  lex_->SetText("中国看一看a甲");
  std::vector<TaggedSpan> spans;
  ASSERT_EQ(0, jieba_->SegmentWithTags(lex_->text, lex_->cps, 0,
                                       lex_->cps.size(), &spans));
  // 看一看 is a buffer of single characters: the tagging model, restricted
  // by each character's allowed states, tags it; 甲 alone keeps its tag.
  EXPECT_EQ((std::vector<std::string>{"中国/ns", "看/v", "一/m", "看/v", "a/x",
                                      "甲/m"}),
            Tagged(*lex_, spans));
}

TEST_F(JiebaSegmenterTest, TaggingModelTieGoesToTheHigherState) {
  // 子 and 丑 have no allowed states: every state is a candidate and, all
  // scores being equal, the highest-numbered state (a single "q") wins.
  lex_->SetText("子丑");
  std::vector<TaggedSpan> spans;
  ASSERT_EQ(0, jieba_->SegmentWithTags(lex_->text, lex_->cps, 0, 2, &spans));
  EXPECT_EQ((std::vector<std::string>{"子/q", "丑/q"}), Tagged(*lex_, spans));
}

TEST_F(JiebaSegmenterTest, TaggingModelWithoutPathFails) {
  ChineseResourceData data = test::FrontendLexicon();
  data.pos_transitions.clear();
  Load(data);
  lex_->SetText("看一看");
  test::OfflineLogCapture log;
  std::vector<TaggedSpan> spans;
  EXPECT_EQ(-1, jieba_->SegmentWithTags(lex_->text, lex_->cps, 0, 3, &spans));
  EXPECT_TRUE(spans.empty());
  EXPECT_EQ(1, log.ErrorCount()) << log.Text();
}

TEST_F(JiebaSegmenterTest, RejectsBadInput) {
  lex_->SetText("中国");
  test::OfflineLogCapture log;
  std::vector<CodePointSpan> spans;
  std::vector<TaggedSpan> tagged;
  EXPECT_EQ(-1, jieba_->Segment(lex_->text, lex_->cps, 1, 0, &spans));
  EXPECT_EQ(-1, jieba_->Segment(lex_->text, lex_->cps, 0, 3, &spans));
  EXPECT_EQ(-1, jieba_->Segment(lex_->text, lex_->cps, 0, 1, nullptr));
  EXPECT_EQ(3, log.Count("Jieba segmenter input range is invalid"));
  EXPECT_EQ(-1, jieba_->SegmentForSearch(lex_->text, lex_->cps, 0, 1, nullptr));
  EXPECT_EQ(-1, jieba_->SegmentWithTags(lex_->text, lex_->cps, 0, 3, &tagged));
  EXPECT_TRUE(log.Contains("Jieba POS segmenter input range is invalid"));

  JiebaSegmenter empty;
  EXPECT_EQ(-1, empty.Segment(lex_->text, lex_->cps, 0, 2, &spans));
  EXPECT_TRUE(log.Contains("Jieba segmenter is not initialized"));
  EXPECT_EQ(-1, empty.SegmentWithTags(lex_->text, lex_->cps, 0, 2, &tagged));
  EXPECT_TRUE(log.Contains("Jieba POS segmenter is not initialized"));
  EXPECT_EQ(-1, empty.Initialize(nullptr));
  EXPECT_TRUE(log.Contains("Jieba segmenter resources are invalid"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
