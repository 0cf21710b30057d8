/*
 * Checks the converter against a small in-memory lexicon, and the sanitizer on its own. The
 * fixture builds a pack and initialises a converter before each of its tests, and a table of texts
 * and expected readings then runs through ConvertToPhonemes. Further tests cover words joined from
 * several sources, the prefixed output of Convert, and the failures of setup and of bad arguments.
 * Outputs are often seeded with "stale", so a call that appends instead of clearing is caught.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_g2p.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/english_oov_model.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/frontend_voice.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;

// The small lexicon with weights that predict only words ending in "z".
test::EnglishResourceData Lexicon() {
  // The tensors are replaced before a pack is built from this data, so the converter under test
  // attaches these weights. Readings that come out as letters depend on the model declining every
  // word without a final "z".
  test::EnglishResourceData data = test::SmallEnglishResources();
  data.tensors = test::ToWriterTensors(test::ZWordOovResources());
  return data;
}

// Symbols of an expected reading: "|" separates words (" "), "/" stands
// for an unprefixed punctuation symbol.
std::vector<std::string> Expect(const std::string& spec) {
  // Splits on whitespace, so "K AE1 T | /," becomes {"K", "AE1", "T", " ", ","} and an empty spec
  // becomes an empty list, which is how the table states that a text yields nothing.
  std::vector<std::string> out;
  std::istringstream in(spec);
  std::string s;
  while (in >> s) {
    if (s == "|")
      out.push_back(" ");
    else if (s[0] == '/')
      out.push_back(s.substr(1));
    else
      out.push_back(s);
  }
  return out;
}

class EnglishG2pTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a converter that
    // is only half set up.
    ASSERT_EQ(0, test::LoadEnglishPack(Lexicon(), &pack_));
    ASSERT_EQ(0, g2p_.Initialize(pack_, test::MakeSymbolTable(test::VoiceSymbols())));
  }

  std::vector<std::string> Phonemes(const std::string& text) {
    // The seeded entry must be gone afterwards; without it, the cases that expect no symbols would
    // also pass if the output were never touched.
    std::vector<std::string> symbols = {"stale"};
    EXPECT_EQ(0, g2p_.ConvertToPhonemes(text, &symbols));
    return symbols;
  }

  // Declared before g2p_, so it is constructed first and destroyed last.
  CommonResourcePack pack_;
  EnglishG2p g2p_;
};

TEST_F(EnglishG2pTest, WordReadings) {
  struct Case {
    const char* text;
    const char* symbols;
  };
  // Some rows show more than their group says. NASA gives four one-letter words with " " between
  // them, while the nine capitals of ABCDEFGHI are spelled as one word without separators. In
  // "the, record" the comma hides "the" from the homograph choice, so the reading differs from
  // "the record". In "walk-qoq bye" the unreadable part drops the whole hyphenated word, and its
  // separator with it. "..." stays one symbol at this level.
  const std::vector<Case> cases = {
      // Short capital words are spelled unless the user dictionary has them.
      {"NASA", "EH1 N | EY1 | EH1 S | EY1"},
      {"nasa", "N AE1 S AH0"},
      {"NATO", "N EY1 T OW0"},
      {"ABCDEFGHI",
       "EY1 B IY1 S IY1 D IY1 IY1 EH1 F JH IY1 EY1 CH AY1"},
      // "A" opening a run before a word is the article.
      {"A cat", "AH0 | K AE1 T"},
      {"cat A", "K AE1 T | EY1"},
      {"A", "EY1"},
      {"A, cat", "EY1 | /, | K AE1 T"},
      // One-letter words skip the letter names.
      {"i", "AY2"},
      {"vox", "V AA1 K S"},
      {"Hello", "HH AH0 L OW1"},
      {"doctor", "D AA1 K T ER0"},
      // Homographs by their neighbours.
      {"lead", "L IY1 D"},
      {"to lead", "T UW1 | L IY1 D"},
      {"the lead", "DH AH0 | L EH1 D"},
      {"lead the", "L IY1 D | DH AH0"},
      {"record", "R IH0 K AO1 R D"},
      {"the record", "DH AH0 | R EH1 K ER0 D"},
      {"to record", "T UW1 | R IH0 K AO1 R D"},
      {"perfect", "P ER1 F IH0 K T"},
      {"good perfect", "G UH1 D | P ER0 F EH1 K T"},
      {"to perfect", "T UW1 | P ER1 F IH0 K T"},
      {"the wind", "DH AH0 | W IH1 N D"},
      {"the, record", "DH AH0 | /, | R IH0 K AO1 R D"},
      // The suffix rule on CMU stems, and its two length limits.
      {"walked", "W AO1 K T"},
      {"wanted", "W AA1 N T IH0 D"},
      {"judge's", "JH AH1 JH IH0 Z"},
      {"cats", "K AE1 T S"},
      {"zoos", "Z UW1 Z"},
      {"hoed", "EY1 CH OW1 IY1 D IY1"},
      {"bus", "B IY1 Y UW1 EH1 S"},
      // Unknown words: the model, else the letters, else nothing.
      {"walk-qoq bye", "B AY1"},
      {"qoq", ""},
      {"hello, world.", "HH AH0 L OW1 | /, | W ER1 L D | /."},
      {"Wait...", "D AH1 B AH0 L Y UW0 EY1 AY1 T IY1 | /..."},
      {"\"\"", ""},
      {"cat   \xe2\x80\x9c" "cat\xe2\x80\x9d", "K AE1 T | K AE1 T"},
      {"cat\xe2\x98\x83" "cat", "K AE1 T | K AE1 T"},
      {"caf\xc3\xa9", "S IY1 EY1 EH1 F IY1"},
  };
  for (const Case& c : cases) {
    // Names the input text in a failure, since every row shares the same assertion line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Expect(c.symbols), Phonemes(c.text));
  }
}

TEST_F(EnglishG2pTest, HyphenatedUnknownWordMixesSources) {
  // A second model attached to the converter's own resources supplies the expected symbols for
  // "ozz", so the test does not depend on which phonemes the weights happen to yield.
  EnglishOovModel model;
  ASSERT_EQ(0, model.Attach(g2p_.resources().oov));
  std::vector<uint16_t> ozz;
  bool predicted = false;
  ASSERT_EQ(0, model.Predict("ozz", &ozz, &predicted));
  // Without a real prediction the expected string would hold nothing for the middle part, and the
  // comparisons below would no longer show that the model was used.
  ASSERT_TRUE(predicted);
  std::string predicted_symbols;
  // Each symbol brings its own leading space, so the string can be placed straight after "W AO1 K"
  // and before " B IY1".
  for (uint16_t id : ozz)
    predicted_symbols += std::string(" ") + EnglishPhonemeInventory[id];
  // "walk" comes from a table, "ozz" from the model and "bob" from its letters; the parts join
  // without a " " symbol because they form one word.
  EXPECT_EQ(Expect("W AO1 K" + predicted_symbols + " B IY1 OW1 B IY1"),
            Phonemes("walk-ozz-bob"));
  // A word of its own ending in "z" goes to the model.
  EXPECT_EQ(Expect(predicted_symbols), Phonemes("ozz"));
}

TEST_F(EnglishG2pTest, ConvertPrefixesSymbols) {
  G2pOutput out;
  out.phonemes = {"stale"};
  ASSERT_EQ(0, g2p_.Convert("hi, cat...", &out));
  // "hi" is spelled as letters here. The single "..." symbol leaves Convert as three "EN:."
  // entries with no "EN: " between them, which brings the total to 13 phonemes, and tones and
  // languages must have that same length.
  const std::vector<std::string> expected = {
      "EN:EY1", "EN:CH", "EN:AY1", "EN: ", "EN:,",  "EN: ", "EN:K",
      "EN:AE1", "EN:T",  "EN: ",   "EN:.", "EN:.", "EN:."};
  EXPECT_EQ(expected, out.phonemes);
  EXPECT_EQ(std::vector<int32_t>(expected.size(), 0), out.tones);
  EXPECT_EQ(std::vector<int32_t>(expected.size(), 1), out.languages);
  EXPECT_TRUE(out.word_ends.empty());
  EXPECT_TRUE(out.words.empty());
  EXPECT_EQ(0, ValidateG2pOutput(out, "test"));
}

TEST(EnglishG2pSetupTest, InitializationAndFailures) {
  CommonResourcePack pack;
  ASSERT_EQ(0, test::LoadEnglishPack(Lexicon(), &pack));
  OfflineLogCapture log;
  {
    // One converter goes through all these failures. Initialize returns 0 at once on an
    // initialised converter, so the second missing-symbol check means something only because the
    // first failure left the converter uninitialised.
    EnglishG2p g2p;
    G2pOutput out;
    EXPECT_EQ(-1, g2p.Convert("a", &out));
    EXPECT_TRUE(log.Contains("English G2P is not initialized"));
    EXPECT_EQ(-1, g2p.Convert("a", nullptr));
    EXPECT_TRUE(log.Contains("English G2P result must not be null"));
    // "EN::" is the "EN:" prefix followed by a colon, so this removes a punctuation symbol; the
    // next call removes a phoneme.
    EXPECT_EQ(-1, g2p.Initialize(
                      pack, test::MakeSymbolTable(test::Without(
                                test::VoiceSymbols(), {"EN::"}))));
    EXPECT_TRUE(log.Contains("model has no English G2P token: EN::"));
    EXPECT_FALSE(g2p.initialized());
    EXPECT_EQ(-1, g2p.Initialize(
                      pack, test::MakeSymbolTable(test::Without(
                                test::VoiceSymbols(), {"EN:ZH"}))));
    EXPECT_TRUE(log.Contains("model has no English G2P token: EN:ZH"));
  }
  {
    // Weights that are not finite fail the attach, and the converter stays
    // uninitialised.
    test::EnglishResourceData data = Lexicon();
    // One infinite value is enough. The pack itself still loads, and the failure comes from the
    // model's Attach during Initialize.
    data.tensors[4].data[0] = std::numeric_limits<float>::infinity();
    CommonResourcePack bad;
    ASSERT_EQ(0, test::LoadEnglishPack(data, &bad));
    EnglishG2p g2p;
    EXPECT_EQ(-1, g2p.Initialize(bad, test::MakeSymbolTable(test::VoiceSymbols())));
    EXPECT_TRUE(log.Contains("English OOV tensor contains NaN or infinity"));
    std::vector<std::string> symbols;
    EXPECT_EQ(-1, g2p.ConvertToPhonemes("a", &symbols));
  }
  EnglishG2p g2p;
  ASSERT_EQ(0, g2p.Initialize(pack, test::MakeSymbolTable(test::VoiceSymbols())));
  G2pOutput out;
  out.phonemes = {"stale"};
  // A 41-digit number must be refused, and the stale phonemes must be cleared even though the call
  // fails.
  EXPECT_EQ(-1, g2p.Convert("1" + std::string(40, '0'), &out));
  EXPECT_TRUE(out.phonemes.empty());
  EXPECT_EQ(-1, g2p.ConvertToPhonemes("a", nullptr));
  EXPECT_TRUE(log.Contains("English phoneme output must not be null"));
  std::string sanitized;
  // The output is valid here, so the null resources are what fails; the next call swaps the roles.
  EXPECT_EQ(-1, EnglishInputSanitizer::Sanitize(nullptr, "a", &sanitized));
  EXPECT_TRUE(log.Contains("English G2P resources are not initialized"));
  EXPECT_EQ(-1, EnglishInputSanitizer::Sanitize(&g2p.resources(), "a", nullptr));
  EXPECT_TRUE(log.Contains("sanitized text must not be null"));
}

TEST(EnglishInputSanitizerTest, Cases) {
  test::EnglishResourceData data = Lexicon();
  // Adds a mapping of several characters: U+2460 between "x" and "y" must come out as "xa-by",
  // spliced in with no spaces around it.
  data.unicode_map.push_back({0x2460, "a-b"});
  CommonResourcePack pack;
  ASSERT_EQ(0, test::LoadEnglishPack(data, &pack));
  EnglishG2pResources res;
  ASSERT_EQ(0, LoadEnglishG2pResources(&res, pack));
  struct Case {
    const char* text;
    const char* sanitized;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"  a \t b  ", "a b"},
           {"\"a\"b", "ab"},
           {"a\xe3\x80\x80\xc2\xa0" "b", "a b"},
           {"caf\xc3\xa9!", "cafe!"},
           {"x\xe2\x91\xa0y", "xa-by"},
           {"a1b#c", "a b c"},
           {"\xef\xbc\x82\xe2\x80\x9c", ""},
           {"stra\xc3\x9f" "e", "strasse"},
       }) {
    SCOPED_TRACE(c.text);
    // Even the empty text must replace this value, because Sanitize clears its output before it
    // returns early.
    std::string out = "stale";
    EXPECT_EQ(0, EnglishInputSanitizer::Sanitize(&res, c.text, &out));
    EXPECT_EQ(c.sanitized, out);
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
