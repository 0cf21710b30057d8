#include "sdk/voxcore/tts/offline/internal/frontend/chinese_tone_sandhi.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::ChineseResourceData;
using Tones = std::vector<int32_t>;

class ChineseToneSandhiTest : public testing::Test {
 protected:
  void SetUp() override { Load(test::FrontendLexicon()); }
  void Load(const ChineseResourceData& data) {
    lex_ = std::make_unique<test::LoadedLexicon>();
    ASSERT_EQ(0, lex_->Load(data));
    jieba_ = std::make_unique<JiebaSegmenter>();
    ASSERT_EQ(0, jieba_->Initialize(&lex_->resources));
    sandhi_ = std::make_unique<ChineseToneSandhi>();
    ASSERT_EQ(0, sandhi_->Initialize(&lex_->resources, jieba_.get()));
  }
  std::vector<ChineseSyllable> Syllables(const Tones& tones) {
    std::vector<ChineseSyllable> out;
    for (int32_t t : tones)
      out.push_back({"b", "a", t});
    return out;
  }
  Tones Apply(const std::string& text, const Tones& tones) {
    lex_->SetText(text);
    std::vector<ChineseSyllable> syllables = Syllables(tones);
    EXPECT_EQ(0, sandhi_->Apply(lex_->text, lex_->cps, 0, lex_->cps.size(),
                                &syllables));
    Tones out;
    for (const ChineseSyllable& s : syllables)
      out.push_back(s.tone);
    return out;
  }
  std::vector<std::string> Merged(const std::string& text) {
    lex_->SetText(text);
    std::vector<ChineseSyllable> syllables =
        Syllables(Tones(lex_->cps.size(), 1));
    std::vector<TaggedSpan> words;
    EXPECT_EQ(0, sandhi_->MergedWords(lex_->text, lex_->cps, 0,
                                      lex_->cps.size(), &syllables, &words));
    std::vector<std::string> out;
    for (const TaggedSpan& w : words) {
      size_t from = lex_->cps[w.begin].byte_offset;
      size_t to = w.end < lex_->cps.size() ? lex_->cps[w.end].byte_offset
                                           : lex_->text.size();
      out.push_back(lex_->text.substr(from, to - from) + "/" + w.tag);
    }
    return out;
  }

  std::unique_ptr<test::LoadedLexicon> lex_;
  std::unique_ptr<JiebaSegmenter> jieba_;
  std::unique_ptr<ChineseToneSandhi> sandhi_;
};

TEST_F(ChineseToneSandhiTest, RulesByWord) {
  struct Case {
    const char* text;
    Tones in, out;
  } cases[] = {
      // 不 before a fourth tone; in the middle of three characters.
      {"不怕", {4, 4}, {2, 4}},
      {"来不及", {2, 4, 2}, {2, 5, 2}},
      // 一 before other tones, after 第, among numbers and dates.
      {"一天", {1, 1}, {4, 1}},
      {"一样", {1, 4}, {2, 4}},
      {"第一天", {4, 1, 1}, {4, 1, 1}},
      {"一月", {1, 4}, {1, 4}},
      {"一二三", {1, 4, 1}, {1, 4, 1}},
      // 看 tagged v: 看一看 is merged and its 一 is neutral.
      {"看一看", {4, 1, 4}, {4, 5, 4}},
      // Third tones: two, and four in one word.
      {"你好", {3, 3}, {2, 3}},
      {"甲乙丙丁", {3, 3, 3, 3}, {2, 3, 2, 3}},
      // A repeated character of a noun is neutral, unless the word is in the
      // must-not-neutral list; the third-tone rule still applies to it.
      {"姐姐", {3, 3}, {3, 5}},
      {"妈妈", {1, 1}, {1, 1}},
      {"妈妈", {3, 3}, {2, 3}},
      // 东西 is a must-neutral word ending 坏东西; 好东西 is excluded, its
      // split included.
      {"坏东西", {4, 1, 1}, {4, 1, 5}},
      {"好东西", {3, 1, 1}, {3, 1, 1}},
      // 们 after a pronoun.
      {"我们", {3, 2}, {3, 5}},
      // 个 alone and after a number; not when it starts the word.
      {"个", {4}, {5}},
      {"三个", {1, 4}, {1, 5}},
      {"个人", {4, 2}, {4, 2}},
      // Particles by their tags.
      {"的", {1}, {5}},
      {"吗", {1}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.out, Apply(c.text, c.in));
  }
}

TEST_F(ChineseToneSandhiTest, SuffixRuleFollowsTheTag) {
  ChineseResourceData data = test::FrontendLexicon();
  for (auto& w : data.words) {
    if (w.text == "我们")
      w.tag = "v";
  }
  Load(data);
  EXPECT_EQ((Tones{3, 2}), Apply("我们", {3, 2}));
}

TEST_F(ChineseToneSandhiTest, Merges) {
  // The model tags 不 "v" here: held at the end, it becomes a word of its
  // own tagged "d"; two 不 in a row make one word.
  ChineseResourceData data = test::FrontendLexicon();
  for (auto& c : data.pos_characters) {
    if (c.second == std::vector<uint16_t>{test::kPosSingleD})
      c.second = {test::kPosSingleV};
  }
  Load(data);
  EXPECT_EQ((std::vector<std::string>{"我/n", "不/d"}), Merged("我不"));
  EXPECT_EQ((std::vector<std::string>{"不不/v"}), Merged("不不"));
  // 看一看 merges around 一 only when the first 看 is a verb.
  EXPECT_EQ((std::vector<std::string>{"看一看/v"}), Merged("看一看"));
  // A repeated word merges once; a third repetition starts a new word.
  EXPECT_EQ((std::vector<std::string>{"银行银行/n", "银行/n"}),
            Merged("银行银行银行"));
}

TEST_F(ChineseToneSandhiTest, RejectsBadInput) {
  lex_->SetText("你好");
  test::OfflineLogCapture log;
  std::vector<ChineseSyllable> one = Syllables({3});
  EXPECT_EQ(-1, sandhi_->Apply(lex_->text, lex_->cps, 0, 2, &one));
  EXPECT_EQ(-1, sandhi_->Apply(lex_->text, lex_->cps, 0, 2, nullptr));
  EXPECT_EQ(-1, sandhi_->Apply(lex_->text, lex_->cps, 2, 1, &one));
  EXPECT_EQ(3, log.Count("Chinese tone sandhi input is invalid"));
  ChineseToneSandhi empty;
  EXPECT_EQ(-1, empty.Initialize(&lex_->resources, nullptr));
  EXPECT_EQ(1, log.Count("Chinese tone sandhi resources are invalid"));
}

TEST(IsChineseNumericTest, DigitsAndNumberIdeographs) {
  for (uint32_t cp : {uint32_t{'0'}, uint32_t{'9'}, 0xFF10u, 0xFF19u, 0x4E00u,
                      0x96F6u, 0x3007u, 0x2626Du, 0x5104u}) {
    EXPECT_TRUE(IsChineseNumeric(cp)) << std::hex << cp;
  }
  for (uint32_t cp : {uint32_t{'a'}, 0xFF1Au, 0x4E2Du, 0x5929u, 0x2626Eu}) {
    EXPECT_FALSE(IsChineseNumeric(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
