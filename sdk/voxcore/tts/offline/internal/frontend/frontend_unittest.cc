/*
 * Runs the front end mostly over scripted converters, whose answers each test sets, and compares
 * the resulting tokens, flags, word ranges and log messages with expected values. The fixture's
 * Process helper is the usual route: it calls the front end, then checks the shared invariants on
 * success or the emptied output on failure. A converter's answer has to be set after InitScripted,
 * which creates the converters, and before Process. One test loads both real converters from a
 * pack, and another calls the text helpers directly without the fixture.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_frontend_lexicon.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/scripted_g2p.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::ChinesePhonemes;
using test::EnglishPhonemes;
using test::OfflineLogCapture;
using test::ScriptedG2p;

// The byte offset of a word that could not be located in the group text.
constexpr size_t kNone = static_cast<size_t>(-1);

// The invariants every successful output keeps.
void CheckInvariants(const FrontendOutput& out, size_t segments, int32_t pad) {
  // A failed ASSERT here leaves only this helper, and the calling test goes on. The sizes still
  // have to agree before the loops below index one vector with another's position.
  const size_t n = out.token_ids.size();
  ASSERT_EQ(n, out.pad_inside_word.size());
  ASSERT_EQ(n, out.is_tone.size());
  ASSERT_EQ(n, out.word_index.size());
  for (int32_t w : out.word_index)
    EXPECT_TRUE(w == -1 || (w >= 0 && static_cast<size_t>(w) < out.words.size()));
  if (n == 0)
    return;
  EXPECT_EQ(segments - 1, out.clause_separators.size());
  for (size_t i = 0; i < out.clause_separators.size(); ++i) {
    const size_t at = out.clause_separators[i];
    // Fatal rather than EXPECT, because the next check reads the token at this position.
    ASSERT_LT(at + 1, n);
    EXPECT_EQ(pad, out.token_ids[at + 1]);
    if (i > 0)
      EXPECT_LT(out.clause_separators[i - 1], at);
  }
}

// Holds one symbol list, the table made from it and a front end that each test initialises itself,
// so a test can choose its converters.
class FrontendTest : public testing::Test {
 protected:
  void SetUp() override {
    symbols_ = test::VoiceSymbols();
    table_ = test::MakeSymbolTable(symbols_);
  }

  // A front end over two scripted converters.
  void InitScripted() {
    // The front end owns the converters after the move. The raw pointers stay behind so that a
    // test can set the answers and read the log; they must not be used once the front end has been
    // initialised with other converters.
    auto chinese = std::make_unique<ScriptedG2p>();
    auto english = std::make_unique<ScriptedG2p>();
    chinese_ = chinese.get();
    english_ = english.get();
    ASSERT_EQ(0, frontend_.Initialize(table_, std::move(chinese),
                                      std::move(english)));
  }

  // The symbols of the tokens, with "|" for a tone token.
  std::string Symbols(const FrontendOutput& out) const {
    std::string text;
    for (size_t i = 0; i < out.token_ids.size(); ++i) {
      if (!text.empty())
        text += " ";
      // Token IDs are read as positions in symbols_, which relies on the table numbering the
      // symbols in list order. An ID outside the list prints as "?" instead of reading past the
      // end.
      const int32_t id = out.token_ids[i];
      std::string s = id >= 0 && static_cast<size_t>(id) < symbols_.size()
                          ? symbols_[id]
                          : "?";
      // This symbol ends in a space, which would blur the space-separated text, so it is printed
      // with an underscore.
      if (s == "EN: ")
        s = "EN:_";
      text += out.is_tone[i] ? "|" + s : s;
    }
    return text;
  }

  // Runs one group into out_, which is reused between calls, so tokens left over from an earlier
  // call would show up in a later failure. The status is returned for the test to judge.
  int Process(const std::vector<std::string>& segments) {
    int status = frontend_.Process(segments, &out_);
    if (status == 0)
      CheckInvariants(out_, segments.size(), table_.PadId());
    else
      EXPECT_TRUE(out_.token_ids.empty() && out_.words.empty());
    return status;
  }

  std::vector<std::string> symbols_;
  PhonemeSymbolTable table_;
  Frontend frontend_;
  ScriptedG2p* chinese_ = nullptr;
  ScriptedG2p* english_ = nullptr;
  FrontendOutput out_;
};

// In the expected text "^" and "$" are the start and end tokens and "_" is the PAD.
TEST_F(FrontendTest, LeadingTokens) {
  InitScripted();
  chinese_->answer = [](std::string_view, G2pOutput* out) {
    *out = ChinesePhonemes({{"g", 2, 0}, {"uo", 2, 1}}, {"国"});
    return 0;
  };
  english_->answer = [](std::string_view, G2pOutput* out) {
    *out = EnglishPhonemes({"EN:EY1"});
    return 0;
  };
  struct Case {
    std::string segment;
    std::string symbols;
  };
  // A comma and its PAD are put in front when the group starts with Chinese, or with a lone letter
  // A followed by Chinese. The B case and the A with nothing after it show that both conditions
  // are needed.
  for (const Case& c : std::vector<Case>{
           {"国", "^ ， _ g uo |2 _ $"},
           {"A国", "^ ， _ EN:EY1 _ g uo |2 _ $"},
           {" A 国", "^ ， _ EN:EY1 _ g uo |2 _ $"},
           {"B国", "^ EN:EY1 _ g uo |2 _ $"},
           {"A", "^ EN:EY1 _ $"},
       }) {
    SCOPED_TRACE(c.segment);
    ASSERT_EQ(0, Process({c.segment}));
    EXPECT_EQ(c.symbols, Symbols(out_));
  }
  // The runs reach the converters trimmed.
  EXPECT_EQ("A", english_->log->texts[1]);
}

// Follows two segments and three converter runs through every output vector, with Chinese on both
// sides of an English run, so that word numbers and byte offsets have to carry on across runs and
// segments.
TEST_F(FrontendTest, TokenFlagsAndWords) {
  InitScripted();
  chinese_->answer = [](std::string_view text, G2pOutput* out) {
    // Each triple is symbol, tone and word-end flag. "ong" has flag 0 because "中国" goes on, while
    // "uo" has flag 1. The comma has tone 0, so no tone token follows it.
    if (text == "中国，")
      *out = ChinesePhonemes({{"zh", 1, 0}, {"ong", 1, 0}, {"g", 2, 0},
                              {"uo", 2, 1}, {"，", 0, 1}},
                             {"中国", "，"});
    else
      *out = ChinesePhonemes({{"x", 0, 1}, {"j", 3, 0}, {"ia", 3, 1}},
                             {"甲", "乙"});
    return 0;
  };
  english_->answer = [](std::string_view, G2pOutput* out) {
    *out = EnglishPhonemes({"EN:HH", "EN: ", ","});
    return 0;
  };
  ASSERT_EQ(0, Process({"中国，", "hi ab甲乙"}));
  EXPECT_EQ(
      "^ ， _ zh ong |1 _ g uo |2 _ ， _ "
      "EN:HH _ EN:_ _ ， _ x _ j ia |3 _ $",
      Symbols(out_));
  // The PAD after "ong"'s tone is inside the word; after "uo" it is not.
  const std::vector<uint8_t> inside = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(inside, out_.pad_inside_word);
  // A word's tone and PAD tokens carry its index too, so "中国" covers positions 3 to 10. The
  // leading comma, the English tokens and the start and end tokens belong to no word and hold -1.
  const std::vector<int32_t> words = {-1, -1, -1, 0,  0,  0,  0,  0,  0, 0,
                                      0,  1,  1,  -1, -1, -1, -1, -1, -1, 2,
                                      2,  3,  3,  3,  3,  -1};
  EXPECT_EQ(words, out_.word_index);
  // Position 11 is the comma that closes the first segment and 12 is its PAD. The last segment
  // adds no entry.
  EXPECT_EQ(std::vector<size_t>{11}, out_.clause_separators);
  ASSERT_EQ(4u, out_.words.size());
  // "中国" and "，" are found in the group text; so are "甲" and "乙",
  // at their offsets after the first segment.
  const size_t first = std::string("中国，").size();
  // The first segment takes 9 bytes and "hi ab" takes 5, so "甲" covers bytes 14 to 17 and "乙" 17
  // to 20.
  const size_t jia = first + std::string("hi ab").size();
  const std::vector<std::pair<size_t, size_t>> ranges = {
      {0, 6}, {6, 9}, {jia, jia + 3}, {jia + 3, jia + 6}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ranges[i].first, out_.words[i].byte_begin) << i;
    EXPECT_EQ(ranges[i].second, out_.words[i].byte_end) << i;
    EXPECT_EQ(1, out_.words[i].dictionary_flag);
  }
  EXPECT_EQ("乙", out_.words[3].text);
}

// Words are not located once the run's text differs from the segment. "月" occurs unchanged in the
// input and still gets no range, since offsets in the changed run cannot be carried back.
TEST_F(FrontendTest, WordsOfAChangedRunStayUnlocated) {
  InitScripted();
  chinese_->answer = [](std::string_view text, G2pOutput* out) {
    // The run normaliser turned "2" into "二".
    EXPECT_EQ("二月", text);
    *out = ChinesePhonemes({{"x", 4, 0}, {"i", 4, 1}, {"x", 4, 0}, {"i", 4, 1}},
                           {"二", "月"});
    return 0;
  };
  ASSERT_EQ(0, Process({"2月"}));
  ASSERT_EQ(2u, out_.words.size());
  for (const FrontendWord& w : out_.words) {
    EXPECT_EQ(kNone, w.byte_begin);
    EXPECT_EQ(kNone, w.byte_end);
  }
}

// ASCII "," and "." become their full-width symbols. The unknown "EN:nope" becomes a single PAD
// with no second PAD after it, which is why two stand side by side before the full stop.
TEST_F(FrontendTest, SymbolFallbacks) {
  InitScripted();
  english_->answer = [](std::string_view, G2pOutput* out) {
    *out = EnglishPhonemes({"EN:HH", ",", "EN:nope", "."});
    return 0;
  };
  OfflineLogCapture log;
  ASSERT_EQ(0, Process({"hi"}));
  EXPECT_EQ("^ EN:HH _ ， _ _ 。 _ $", Symbols(out_));
  EXPECT_TRUE(log.Contains("map unknown symbol to silent token: EN:nope"));
  // Without an English converter the run is skipped with a warning.
  ASSERT_EQ(0, frontend_.Initialize(table_, std::make_unique<ScriptedG2p>(),
                                    nullptr));
  // A skipped run is no error: the group succeeds with no tokens, as a blank one does.
  ASSERT_EQ(0, Process({"hello"}));
  EXPECT_TRUE(out_.token_ids.empty());
  EXPECT_TRUE(log.Contains(
      "English G2P is not configured; skip English run (5 bytes)"));
}

// Each case must return a failure, leave the output empty and log its own message, so that
// rejections with the same status can be told apart.
TEST_F(FrontendTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::function<int(std::string_view, G2pOutput*)> chinese;
    std::function<int(std::string_view, G2pOutput*)> english;
    // Null when only the failure itself is checked, as for a converter that returns -1.
    const char* message;
  };
  // The script is captured by value, because the returned function is stored in the case table and
  // runs long after this call has ended.
  auto en = [](std::vector<std::string> s) {
    return [s](std::string_view, G2pOutput* out) {
      *out = EnglishPhonemes(s);
      return 0;
    };
  };
  auto zh = [](std::vector<test::ChinesePhoneme> p) {
    return [p](std::string_view, G2pOutput* out) {
      *out = ChinesePhonemes(p, {});
      return 0;
    };
  };
  // The first three cases concern the end of a clause that is not the last. A blank clause yields
  // no token, "EN:K" is a token but no separator, and "EN:nope" turns into a lone PAD with no
  // separator before it. The next five break the pairing of an initial with its final, or the
  // lookup of their tone.
  const std::vector<Case> cases = {
      {"blank clause of two", {"   ", "ab."}, nullptr, en({"EN:."}),
       "frontend clause produced no Token"},
      {"no separator", {"ab", "cd"}, nullptr, en({"EN:K"}),
       "frontend clause does not end with a valid separator Token"},
      {"only PADs", {"ab", "cd"}, nullptr, en({"EN:nope"}),
       "frontend clause does not end with a separator PAD"},
      {"initial without final", {"国"}, zh({{"g", 2, 0}}), nullptr,
       "Chinese G2P returned an incomplete syllable"},
      {"initial then untoned", {"国"}, zh({{"g", 2, 0}, {"，", 0, 1}}), nullptr,
       "Chinese G2P returned an incomplete syllable"},
      {"initial then unknown", {"国"}, zh({{"g", 2, 0}, {"?x", 0, 1}}), nullptr,
       "Chinese G2P returned an incomplete syllable before unknown symbol"},
      {"tones differ", {"国"}, zh({{"g", 2, 0}, {"uo", 3, 1}}), nullptr,
       "Chinese initial and final have different tones"},
      {"unknown tone", {"国"}, zh({{"g", 7, 0}, {"uo", 7, 1}}), nullptr,
       "model has no token ID for Chinese tone: 7"},
      {"unaligned", {"国"},
       [](std::string_view, G2pOutput* out) {
         *out = ChinesePhonemes({{"g", 2, 0}}, {});
         // Leaves one phoneme without a tone, which gives the sizes 1 and 0 in the expected
         // message.
         out->tones.clear();
         return 0;
       },
       nullptr, "frontend G2P returned unaligned output: phonemes=1 tones=0"},
      {"converter fails", {"国"}, [](std::string_view, G2pOutput*) { return -1; },
       nullptr, nullptr},
      {"empty segment", {"a", ""}, nullptr, nullptr,
       "frontend segment must not be empty"},
      {"no segments", {}, nullptr, nullptr, "frontend segments must not be empty"},
      {"invalid UTF-8", {"\xff"}, nullptr, nullptr, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitScripted();
    chinese_->answer = c.chinese;
    english_->answer = c.english;
    OfflineLogCapture log;
    // Seeds a stale token, so the check in Process proves that a failing call clears the output,
    // even when the segments are rejected.
    out_.token_ids = {1};
    EXPECT_NE(0, Process(c.segments));
    if (c.message)
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  // A one-segment group of blanks succeeds empty.
  InitScripted();
  // The same blanks fail as the first clause of two, because there a separator has to follow.
  ASSERT_EQ(0, Process({" \t "}));
  EXPECT_TRUE(out_.token_ids.empty());

  OfflineLogCapture log;
  Frontend uninitialized;
  EXPECT_EQ(-1, uninitialized.Process({"a"}, &out_));
  EXPECT_TRUE(log.Contains("frontend is not initialized"));
  // The front end is still uninitialised here, yet the null output is what gets reported, so that
  // check has to come first.
  EXPECT_EQ(-1, uninitialized.Process({"a"}, nullptr));
  EXPECT_TRUE(log.Contains("frontend output must not be null"));
  EXPECT_EQ(-1, uninitialized.Initialize(table_, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Chinese G2P must not be null"));
  EXPECT_EQ(-1, uninitialized.Initialize(PhonemeSymbolTable(),
                                         std::make_unique<ScriptedG2p>(), nullptr));
  EXPECT_TRUE(log.Contains("phoneme ID map must not be empty"));
  // A table without the full-width comma is accepted by Initialize. The failure comes only when a
  // group starts with Chinese and needs the leading comma.
  Frontend no_comma;
  ASSERT_EQ(0, no_comma.Initialize(
                   test::MakeSymbolTable(test::Without(symbols_, {"，"})),
                   std::make_unique<ScriptedG2p>(), nullptr));
  EXPECT_EQ(-1, no_comma.Process({"国"}, &out_));
  EXPECT_TRUE(log.Contains("model has no token ID for leading Chinese comma"));
}

TEST(FrontendHelpersTest, PunctuationTrimAndLetterA) {
  // Only a whole symbol is mapped: "EN:," contains a comma but is returned unchanged, and so is
  // the empty string.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {",", "，"}, {".", "。"}, {"?", "？"}, {"!", "！"}, {";", "；"},
           {":", "："}, {"-", "—"}, {"EN:,", "EN:,"}, {"", ""}}) {
    EXPECT_EQ(out, ToFullWidthPunctuation(in)) << in;
  }
  EXPECT_EQ("a b", TrimAsciiSpace("\t\n\v\f\r a b \r\n"));
  EXPECT_EQ("", TrimAsciiSpace(" \t"));
  // These three bytes are U+3000, the ideographic space, which is not ASCII and has to survive the
  // trim.
  EXPECT_EQ("\xe3\x80\x80x", TrimAsciiSpace("\xe3\x80\x80x"));
  // The number is the run's language, 1 for English and 0 for Chinese. The letter may have spaces
  // around it, but it must be the whole first run and Chinese must follow.
  EXPECT_TRUE(IsLeadingLetterA({{" A ", 1}, {"股", 0}}));
  EXPECT_FALSE(IsLeadingLetterA({{"A", 1}}));
  EXPECT_FALSE(IsLeadingLetterA({{"An", 1}, {"股", 0}}));
  EXPECT_FALSE(IsLeadingLetterA({{"股", 0}, {"A", 1}}));
}

// Both real converters over one pack.
TEST_F(FrontendTest, MixedGroupThroughBothConverters) {
  test::ResourcePackBuilder builder;
  test::AddChineseSections(test::FrontendLexicon(), &builder);
  test::EnglishResourceData english = test::SmallEnglishResources();
  // The tensors are swapped before the sections are added, so that the pack is built with them.
  english.tensors = test::ToWriterTensors(test::ZWordOovResources());
  test::AddEnglishSections(english, &builder);
  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadFromBytes(builder.BuildPlain()));
  auto chinese = std::make_unique<ChineseG2p>();
  ASSERT_EQ(0, chinese->Initialize(pack));
  auto english_g2p = std::make_unique<EnglishG2p>();
  ASSERT_EQ(0, english_g2p->Initialize(pack, table_));
  ASSERT_EQ(0, frontend_.Initialize(table_, std::move(chinese),
                                    std::move(english_g2p)));
  ASSERT_EQ(0, Process({"中国，", "hello world."}));
  EXPECT_EQ(
      "^ ， _ zh ong |1 _ g uo |2 _ ， _ "
      "EN:HH _ EN:AH0 _ EN:L _ EN:OW1 _ EN:_ _ EN:W _ EN:ER1 _ EN:L _ EN:D _ "
      "EN:_ _ EN:. _ $",
      Symbols(out_));
  // The English full stop "EN:." ends the last segment and therefore adds no separator entry.
  EXPECT_EQ(std::vector<size_t>{11}, out_.clause_separators);
  // Both words come from the Chinese segment, "中国" and its comma; the English one adds none.
  ASSERT_EQ(2u, out_.words.size());
  EXPECT_EQ("中国", out_.words[0].text);
  EXPECT_EQ(0u, out_.words[0].byte_begin);
  EXPECT_EQ(6u, out_.words[0].byte_end);

  std::string document;
  // Full-width letters fold to ASCII and CR LF becomes one line feed.
  ASSERT_EQ(0, frontend_.NormalizeDocument("Ｈｉ\r\n", &document));
  EXPECT_EQ("Hi\n", document);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
