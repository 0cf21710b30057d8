/*
 * Checks the converter against a small test lexicon, from splitting one reading to whole texts
 * with emoji, quotes and unknown characters. The fixture builds a resource pack and a converter
 * before each test, and a test that needs other data changes a copy of the lexicon and calls Load
 * again. Results are compared list by list, and log capture confirms which characters or failures
 * were reported. The last test feeds hand-made results to ValidateG2pOutput, which the fixture
 * also runs on each conversion.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_g2p.h"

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
using Strings = std::vector<std::string>;
using Ints = std::vector<int32_t>;
using Bytes = std::vector<uint8_t>;

const char kZero[] = "\xC3\x98";  // Ø

// The cases cover the edges of the split: "m2" and "n2" would be left without a final if the
// initial were taken, "ma" has no digit and gets tone 5, and "5" loses its only character as the
// tone and keeps an empty final.
TEST(SplitSyllableTest, InitialFinalAndTone) {
  struct Case {
    const char* reading;
    const char* initial;
    const char* final;
    int32_t tone;
  } cases[] = {
      {"an4", kZero, "an", 4},    {"er2", kZero, "er", 2},
      {"zhong1", "zh", "ong", 1}, {"zi5", "z", "i", 5},
      {"shi4", "sh", "i", 4},     {"m2", kZero, "m", 2},
      {"n2", kZero, "n", 2},      {"ma", "m", "a", 5},
      {"yu2", "y", "u", 2},       {"", kZero, "", 5},
      {"5", kZero, "", 5},        {"wo3", "w", "o", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    ChineseSyllable s = SplitSyllable(c.reading);
    EXPECT_EQ(c.initial, s.initial);
    EXPECT_EQ(c.final, s.final);
    EXPECT_EQ(c.tone, s.tone);
  }
}

class ChineseG2pTest : public testing::Test {
 protected:
  void SetUp() override { Load(test::FrontendLexicon()); }
  // Builds a new pack and a new converter, so nothing loaded before carries over. The ASSERT
  // macros return only from this function, so a test goes on after a failed Load.
  void Load(const ChineseResourceData& data) {
    pack_ = std::make_unique<CommonResourcePack>();
    ASSERT_EQ(0, test::LoadLexiconPack(data, pack_.get()));
    g2p_ = std::make_unique<ChineseG2p>();
    ASSERT_EQ(0, g2p_->Initialize(*pack_));
  }
  // Uses EXPECT because the ASSERT macros need a function returning void; after a failure the
  // caller still gets whatever was converted.
  G2pOutput Convert(const std::string& text) {
    G2pOutput out;
    EXPECT_EQ(0, g2p_->Convert(text, &out));
    EXPECT_EQ(0, ValidateG2pOutput(out, "test"));
    return out;
  }
  // Joins text and dictionary flag, as in "中国/1", so one comparison covers both.
  static Strings Words(const G2pOutput& out) {
    Strings words;
    for (const G2pWord& w : out.words)
      words.push_back(w.text + "/" + std::to_string(w.dictionary_flag));
    return words;
  }

  std::unique_ptr<CommonResourcePack> pack_;
  // Declared after the pack, so it is destroyed before it.
  std::unique_ptr<ChineseG2p> g2p_;
};

TEST_F(ChineseG2pTest, PhraseGivesTwoPhonemesPerSyllableAndOneWord) {
  G2pOutput out = Convert("中国");
  EXPECT_EQ((Strings{"zh", "ong", "g", "uo"}), out.phonemes);
  EXPECT_EQ((Ints{1, 1, 2, 2}), out.tones);
  EXPECT_EQ((Ints{0, 0, 0, 0}), out.languages);
  EXPECT_EQ((Bytes{0, 0, 0, 1}), out.word_ends);
  EXPECT_EQ((Strings{"中国/1"}), Words(out));
  EXPECT_EQ(2, g2p_->segmentation_mode());

  // A phrase that is not a lexicon word has dictionary flag 0.
  out = Convert("行长");
  EXPECT_EQ((Strings{"h", "ang", "zh", "ang"}), out.phonemes);
  EXPECT_EQ((Ints{2, 2, 3, 3}), out.tones);
  EXPECT_EQ((Strings{"行长/0"}), Words(out));
}

TEST_F(ChineseG2pTest, CharacterReadings) {
  struct Case {
    const char* text;
    Strings phonemes;
    Ints tones;
  } cases[] = {
      {"安", {kZero, "an"}, {4, 4}},
      {"呣", {kZero, "m"}, {2, 2}},
      // Polyphone rule by the tag of the lone character: 行 is a noun.
      {"行", {"h", "ang"}, {2, 2}},
      // The first rule for 长 names a reading 长 does not have: the default
      // reading stays and the later rule is not tried.
      {"长", {"zh", "ang"}, {3, 3}},
      // Tone sandhi runs over the converted syllables.
      {"不怕", {"b", "u", "p", "a"}, {2, 2, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    G2pOutput out = Convert(c.text);
    EXPECT_EQ(c.phonemes, out.phonemes);
    EXPECT_EQ(c.tones, out.tones);
  }
}

// With the tag changed to "v", the noun rule no longer applies to 行, and the reading is "xing"
// instead of "hang".
TEST_F(ChineseG2pTest, PolyphoneRuleNeedsItsTag) {
  ChineseResourceData data = test::FrontendLexicon();
  for (auto& w : data.words) {
    if (w.text == "行")
      w.tag = "v";
  }
  Load(data);
  EXPECT_EQ((Strings{"x", "ing"}), Convert("行").phonemes);
}

TEST_F(ChineseG2pTest, SilentTokensAndSkippedCharacters) {
  // Must exist before the conversion to catch its warnings.
  test::OfflineLogCapture log;
  G2pOutput out = Convert("“中国”😀丫 (1)");
  EXPECT_EQ((Strings{"zh", "ong", "g", "uo", "😀", "丫", "1"}), out.phonemes);
  EXPECT_EQ((Ints{1, 1, 2, 2, 0, 0, 0}), out.tones);
  // The two syllables of 中国 take four slots with one word end; each silent token takes one slot
  // and ends its own word. That makes four word ends for the four words below.
  EXPECT_EQ((Bytes{0, 0, 0, 1, 1, 1, 1}), out.word_ends);
  EXPECT_EQ((Strings{"中国/1", "😀/0", "丫/0", "1/0"}), Words(out));
  EXPECT_TRUE(log.Contains("map unsupported emoji to silent token: U+1F600"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("map unknown Chinese character to silent token: U+4E2B"));
  // Three silent tokens but two warnings: the digit 1 is neither an emoji nor an ideograph and is
  // not logged.
  EXPECT_EQ(2, log.Count("silent token"));

  out = Convert(" \t“”\"「」");
  // 「 and 」 are not skipped: they become silent tokens.
  EXPECT_EQ((Strings{"「", "」"}), out.phonemes);
  out = Convert(" \t“”\"(){}[]《》【】（）＂");
  EXPECT_TRUE(out.phonemes.empty());
  EXPECT_TRUE(out.words.empty());
}

TEST_F(ChineseG2pTest, StretchesBetweenOtherCharactersReadAsAlone) {
  test::OfflineLogCapture log;
  // Known stretches at the start, in the middle and at the end, split by an
  // unknown ideograph, a space and a skipped quote.
  G2pOutput out = Convert("中国丫不怕 “中国”");
  EXPECT_EQ((Strings{"zh", "ong", "g", "uo", "丫", "b", "u", "p", "a", "zh",
                     "ong", "g", "uo"}),
            out.phonemes);
  // 丫 takes a single slot, so the syllables of 不怕 start at the odd index 5. Sandhi tones written
  // from the wrong start would show up here.
  EXPECT_EQ((Ints{1, 1, 2, 2, 0, 2, 2, 4, 4, 1, 1, 2, 2}), out.tones);
  EXPECT_EQ((Bytes{0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1}), out.word_ends);
  Strings words = Words(out);
  // Stops the test before words[1] is read from a list that is too short.
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ("中国/1", words.front());
  EXPECT_EQ("丫/0", words[1]);
  EXPECT_EQ("中国/1", words.back());
  EXPECT_EQ(1, log.Count("silent token"));
}

TEST_F(ChineseG2pTest, ExcludedCharacterKeepsThePlainMaxMatchReading) {
  // Max-match reads 春夏|秋, the word segmenter 春|夏秋: the final segments
  // follow the word, so 夏 takes the reading of the phrase 夏秋.
  G2pOutput out = Convert("春夏秋");
  EXPECT_EQ((Ints{1, 1, 2, 2, 1, 1}), out.tones);
  EXPECT_EQ((Strings{"春/0", "夏秋/1"}), Words(out));

  ChineseResourceData data = test::FrontendLexicon();
  data.segmentation_exclude = {"夏"};
  Load(data);
  out = Convert("春夏秋");
  // Only the tone of 夏 changes, from 2 to 4, as in the plain phrase 春夏. The word ends and words
  // still follow the final segments.
  EXPECT_EQ((Ints{1, 1, 4, 4, 1, 1}), out.tones);
  EXPECT_EQ((Bytes{0, 1, 0, 0, 0, 1}), out.word_ends);
  EXPECT_EQ((Strings{"春/0", "夏秋/1"}), Words(out));
}

// Calls SpansToSyllables directly, because Convert makes 丫 a silent token before it could reach
// the dictionary lookup.
TEST_F(ChineseG2pTest, MissingCharacterNamesItsCodePoint) {
  std::string text = "丫";
  std::vector<DecodedCodePoint> cps;
  ASSERT_EQ(0, DecodeUtf8(text, &cps));
  std::vector<ChineseSyllable> syllables;
  std::vector<uint8_t> ends;
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, g2p_->SpansToSyllables(text, cps, 0, {{0, 1}}, {nullptr},
                                       &syllables, &ends));
  EXPECT_TRUE(log.Contains("Chinese G2P dictionary has no entry for U+4E2B"))
      << log.Text();
}

TEST_F(ChineseG2pTest, Failures) {
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, g2p_->Convert("中国", nullptr));
  EXPECT_TRUE(log.Contains("Chinese G2P result must not be null"));

  G2pOutput out;
  // Old content shows that the result is cleared even when the text is not valid UTF-8.
  out.phonemes = {"stale"};
  EXPECT_EQ(-1, g2p_->Convert("中\xff", &out));
  EXPECT_TRUE(out.phonemes.empty());

  ChineseG2p empty;
  EXPECT_EQ(-1, empty.Convert("中国", &out));
  EXPECT_TRUE(log.Contains("Chinese G2P is not initialized"));

  // A pack with nothing loaded has no Chinese data, so Initialize must report the failure.
  CommonResourcePack no_chinese;
  ChineseG2p unloaded;
  EXPECT_NE(0, unloaded.Initialize(no_chinese));
}

// The fields are phonemes, tones, languages, word ends and words, in that order. The set word ends
// must match the number of words: {1, 1} with one word fails, {0, 1} with one word passes. The
// last case shows that a result without word ends and words is accepted.
TEST(ValidateG2pOutputTest, AlignmentMessages) {
  struct Case {
    G2pOutput output;
    const char* message;
  } cases[] = {
      {{{"a", "b"}, {1}, {0, 0}, {}, {}},
       "L returned unaligned output: phonemes=2 tones=1 languages=2"},
      {{{"a", "b"}, {1, 1}, {0, 0}, {1}, {}},
       "L returned unaligned word boundaries: phonemes=2 word_ends=1"},
      {{{"a", "b"}, {1, 1}, {0, 0}, {1, 1}, {{"ab", 0}}},
       "L returned unaligned words: word_ends=2 words=1"},
      {{{"a", "b"}, {1, 1}, {0, 0}, {0, 1}, {{"ab", 0}}}, nullptr},
      {{{"a"}, {1}, {0}, {}, {}}, nullptr},
  };
  for (const Case& c : cases) {
    test::OfflineLogCapture log;
    EXPECT_EQ(c.message ? -1 : 0, ValidateG2pOutput(c.output, "L"));
    if (c.message)
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    else
      EXPECT_EQ(0, log.ErrorCount());
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
