/*
 * Checks Chinese resource loading and lookups against one small data set, SmallChineseResources(),
 * that is written to section bytes, built into a pack and loaded. MakePack is the common path:
 * edits to the data go in before the bytes are written, edits to the bytes after, so a test can
 * break a rule at either level. The fixture loads the unedited data for the lookup tests. The load
 * tests build a new pack per case and read the captured log as well as the return code. Expected
 * numbers depend on each other through that data, so changing it means working them out again.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::ChineseResourceData;
using test::OfflineLogCapture;
using test::ResourcePackBuilder;
using test::SmallChineseResources;
using testing::ElementsAre;

using Sections = std::map<uint32_t, std::string>;
// Used to plant non-finite log probabilities: NaN, and infinity of either sign, must each be
// refused at load.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A loaded pack whose Chinese sections come from |data|, then |raw|.
void MakePack(const ChineseResourceData& data,
              const std::function<void(Sections*)>& raw,
              CommonResourcePack* pack) {
  // The bytes are written first and |raw| changes them afterwards, so it can produce what the data
  // record cannot express, such as trailing bytes or a set reserved byte.
  Sections sections = test::WriteChineseSections(data);
  if (raw)
    raw(&sections);
  ResourcePackBuilder builder;
  // The data may give no polyphone section. Without this removal one already in the builder would
  // stay, and the case for a missing section would not test its absence.
  builder.RemoveSection(kPolyphoneRuleSection);
  for (auto& [id, bytes] : sections)
    builder.SetSection(id, bytes);
  // The container must load even when a Chinese section is broken, so that a later failure comes
  // from ChineseG2pResources::Load. ASSERT_EQ needs a function returning void, hence the output
  // parameter, and it leaves this helper without stopping the caller.
  ASSERT_EQ(0, pack->LoadFromBytes(builder.BuildPlain()));
}

// Holds a loaded record with the text under test and its code points. The lookup tests change just
// the text, through Text().
class ChineseResourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    MakePack(SmallChineseResources(), nullptr, &pack_);
    ASSERT_EQ(0, res_.Load(pack_));
  }

  // Decodes |text| into cps_ and keeps it.
  const std::string& Text(const std::string& text) {
    // The lookups take spans as indices into cps_ but also need the bytes of the same text, so the
    // two members are always replaced together.
    text_ = text;
    EXPECT_EQ(0, DecodeUtf8(text_, &cps_));
    return text_;
  }

  CommonResourcePack pack_;
  ChineseG2pResources res_;
  std::string text_;
  std::vector<DecodedCodePoint> cps_;
};

TEST_F(ChineseResourcesTest, CharactersAndPhrases) {
  ASSERT_TRUE(res_.IsLoaded());
  // The default reading of 0x884C is "xing2", yet the phrases below give it "hang2", which shows
  // that phrase readings come from the phrase entry and not from the character's default.
  const ChineseCharacterEntry* hang = res_.FindCharacter(0x884C);
  ASSERT_TRUE(hang);
  EXPECT_THAT(hang->readings, ElementsAre("xing2", "hang2"));
  EXPECT_FALSE(res_.FindCharacter(0x4E00));
  EXPECT_FALSE(res_.FindCharacter(0x10FFFF));

  // The stale value shows that a hit replaces the output instead of appending to it; the misses
  // below show that a failed lookup empties it.
  std::vector<std::string> readings = {"stale"};
  Text("银行行长吗");
  EXPECT_TRUE(res_.PhraseReadings(text_, cps_, 0, 4, &readings));
  EXPECT_THAT(readings, ElementsAre("yin2", "hang2", "hang2", "zhang3"));
  EXPECT_TRUE(res_.PhraseReadings(text_, cps_, 0, 2, &readings));
  EXPECT_THAT(readings, ElementsAre("yin2", "hang2"));
  // On five code points these are: a pair that is no phrase, a three-character prefix of a longer
  // phrase, an empty span, a reversed span, an end past the text, and a single character without
  // an entry. A prefix of a phrase must not count as a phrase.
  struct Span {
    size_t first, end;
  } misses[] = {{1, 3}, {0, 3}, {2, 2}, {3, 1}, {0, 6}, {4, 5}};
  for (const Span& s : misses) {
    SCOPED_TRACE(testing::Message() << s.first << "," << s.end);
    readings = {"stale"};
    EXPECT_FALSE(res_.PhraseReadings(text_, cps_, s.first, s.end, &readings));
    EXPECT_TRUE(readings.empty());
  }

  // The answer is an end index, not a length, so a miss from 1 gives 1. With the span cut to [0,
  // 3) the four-character phrase no longer fits and the two-character one wins. An end of 3 on a
  // two-character text is refused as a whole and gives 0, although "中国" would fit inside it.
  struct Longest {
    const char* text;
    size_t first, end, expected;
  } longest[] = {{"银行行长吗", 0, 5, 4}, {"银行行长吗", 0, 3, 2},
                 {"银行行长吗", 1, 5, 1}, {"中国", 0, 2, 2},
                 {"中吗", 0, 2, 1},       {"吗中", 0, 2, 0},
                 {"中国", 1, 1, 1},       {"中国", 0, 3, 0}};
  for (const Longest& c : longest) {
    SCOPED_TRACE(testing::Message() << c.text << " " << c.first);
    Text(c.text);
    EXPECT_EQ(c.expected, res_.LongestPhraseEnd(text_, cps_, c.first, c.end));
  }
  EXPECT_EQ(4u, res_.max_phrase_chars());
}

TEST_F(ChineseResourcesTest, TextsStayInThePackAsOffsets) {
  // Comparing the addresses, not the contents, proves that the buffer is shared. The offsets below
  // can therefore be used directly on pack().
  EXPECT_EQ(pack_.data().get(), res_.pack().get());
  ASSERT_EQ(4u, res_.phrases().size());
  std::vector<std::string> texts;
  for (uint32_t offset : res_.phrases()) {
    PhraseEntryInfo info;
    ASSERT_TRUE(res_.ReadPhraseEntry(offset, &info));
    texts.push_back(res_.pack()->substr(offset, info.text_length));
  }
  // Byte order: "中" sorts before "中国" (a prefix first).
  EXPECT_THAT(texts, ElementsAre("中", "中国", "银行", "银行行长"));
  // Five words in byte order: "中", "中国", "国", "银行", "银行行长". Index 1 is therefore "中国", and its
  // character count is 2 although its text is six bytes long.
  ASSERT_EQ(5u, res_.lexicon().size());
  LexiconEntryInfo info;
  ASSERT_TRUE(res_.ReadLexiconEntry(res_.lexicon()[1], &info));
  EXPECT_EQ("中国", res_.pack()->substr(res_.lexicon()[1].word_offset,
                                       info.text_length));
  EXPECT_EQ(2, info.character_count);
  EXPECT_EQ(500u, info.frequency);
  PhraseEntryInfo phrase;
  // Offsets that no entry has must give false without a read outside the buffer. Offset 0 leaves
  // no bytes in front of the text for its length, and UINT32_MAX lies far beyond this small pack.
  EXPECT_FALSE(res_.ReadPhraseEntry(0, &phrase));
  EXPECT_FALSE(res_.ReadPhraseEntry(UINT32_MAX, &phrase));
  // Offset 7 is a near miss at the start of the pack: something precedes it, but still no room for
  // a whole entry head.
  EXPECT_FALSE(res_.ReadLexiconEntry(LexiconWordRef{7, 0}, &info));
  EXPECT_FALSE(res_.ReadLexiconEntry(LexiconWordRef{UINT32_MAX, 0}, &info));
}

TEST_F(ChineseResourcesTest, Lexicon) {
  // The words add up to exactly this: "中" 300, "中国" 500, "银行行长" 20, and 300 for the other two
  // together. A stored total of 1119 is refused below, while one of 5000 loads, so the total may
  // exceed the sum but not fall short of it.
  EXPECT_EQ(1120u, res_.TotalFrequency());
  // The stored maximum must equal the longest word, here the four characters of "银行行长". In the
  // failing cases below, 2 is too small for that word and 5 is reached by no word.
  EXPECT_EQ(4u, res_.max_word_chars());
  Text("中国人");
  // "中" and "中国" match from the start, shortest first; the full three characters are no word, so
  // nothing is reported for them.
  std::vector<LexiconMatch> m = res_.LexiconWordsFrom(text_, cps_, 0, 3);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(1u, m[0].length);
  EXPECT_EQ(300u, m[0].frequency);
  EXPECT_EQ(2u, m[1].length);
  EXPECT_EQ(500u, m[1].frequency);
  EXPECT_TRUE(res_.LexiconWordsFrom(text_, cps_, 2, 3).empty());
  EXPECT_TRUE(res_.LexiconWordsFrom(text_, cps_, 1, 1).empty());
  EXPECT_TRUE(res_.IsLexiconWord(text_, cps_, 0, 2));
  EXPECT_FALSE(res_.IsLexiconWord(text_, cps_, 0, 3));
  // As with phrase readings, the output is overwritten on a hit and emptied on a miss, so a caller
  // cannot pick up the tag of an earlier word.
  std::string tag = "stale";
  EXPECT_TRUE(res_.LexiconWordTag(text_, cps_, 0, 2, &tag));
  EXPECT_EQ("ns", tag);
  EXPECT_TRUE(res_.LexiconWordTag(text_, cps_, 1, 2, &tag));
  EXPECT_EQ("n", tag);
  EXPECT_FALSE(res_.LexiconWordTag(text_, cps_, 1, 3, &tag));
  EXPECT_EQ("", tag);
  Text("银行行长");
  // Words of two and four characters start here but none of one or three. The search has to go on
  // past lengths without a word; stopping at the first gap would lose "银行行长".
  m = res_.LexiconWordsFrom(text_, cps_, 0, 4);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(2u, m[0].length);
  EXPECT_EQ(4u, m[1].length);
  EXPECT_EQ(20u, m[1].frequency);
  EXPECT_EQ(1u, res_.LexiconWordsFrom(text_, cps_, 0, 3).size());
  // Index 0 is a valid answer, so callers must test whether the optional holds a value and not
  // whether the index is non-zero.
  EXPECT_EQ(std::optional<size_t>(0), res_.FindLexiconWord("中"));
  EXPECT_FALSE(res_.FindLexiconWord("中国人"));
  EXPECT_FALSE(res_.FindLexiconWord(""));
}

TEST_F(ChineseResourcesTest, HmmPosAndLists) {
  EXPECT_EQ(-0.5, res_.HmmStartLogProb(0));
  // -0.7 has no exact binary form, so this equality also shows that the value keeps double
  // precision from the writer to the lookup; a pass through float would change it.
  EXPECT_EQ(-0.7, res_.HmmStartLogProb(3));
  // A state above 3 gives 0, which as a log probability means certainty. Callers cannot tell it
  // from a real value and must keep states in range themselves.
  EXPECT_EQ(0, res_.HmmStartLogProb(4));
  // The source state comes first: this is from 1 (E) to 2 (M).
  EXPECT_EQ(-7, res_.HmmTransitionLogProb(1, 2));
  EXPECT_EQ(0, res_.HmmTransitionLogProb(1, 4));
  EXPECT_EQ(std::optional<double>(-5), res_.HmmEmissionLogProb(2, 0x56FD));
  // Emissions return an optional, unlike the start and transition values, because a character may
  // have none in a state. Here 0x5417 has none in state 0; the next line asks for a state that
  // does not exist.
  EXPECT_FALSE(res_.HmmEmissionLogProb(0, 0x5417));
  EXPECT_FALSE(res_.HmmEmissionLogProb(4, 0x4E2D));

  const std::vector<PosState>& states = res_.PosStates();
  ASSERT_EQ(3u, states.size());
  EXPECT_EQ(3, states[2].position);
  EXPECT_EQ("v", states[2].tag);
  EXPECT_EQ(-3.5, states[2].start);
  ASSERT_EQ(1u, states[0].transitions.size());
  // |to| is an index into PosStates(), as are the candidates below; it is not one of the four
  // position codes.
  EXPECT_EQ(1, states[0].transitions[0].to);
  ASSERT_EQ(2u, states[1].emissions.size());
  EXPECT_EQ(0x56FDu, states[1].emissions[1].code_point);
  EXPECT_EQ(-6, states[1].emissions[1].log_prob);
  // Character 0x56FD may take states 1 and 2. A character without an entry gives no slice at all,
  // so absence is not reported as a slice of size 0.
  std::optional<PosCandidateSlice> c = res_.PosCandidates(0x56FD);
  ASSERT_TRUE(c);
  ASSERT_EQ(2u, c->size);
  EXPECT_EQ(1, c->data[0]);
  EXPECT_EQ(2, c->data[1]);
  EXPECT_FALSE(res_.PosCandidates(0x5417));

  EXPECT_TRUE(res_.IsMustNeutralToneWord("东西"));
  EXPECT_FALSE(res_.IsMustNeutralToneWord("男子"));
  EXPECT_TRUE(res_.IsMustNotNeutralToneWord("男子"));
  // The exclude list is separate from the lexicon: "中国人" is excluded though it is no lexicon word,
  // while "中国" is a word and not excluded.
  EXPECT_TRUE(res_.IsSegmentationExcluded("中国人"));
  EXPECT_FALSE(res_.IsSegmentationExcluded("中国"));
  ASSERT_EQ(1u, res_.PolyphoneRules().size());
  EXPECT_EQ("hang2", res_.PolyphoneRules()[0].reading);
  EXPECT_EQ("n", res_.PolyphoneRules()[0].tag_prefix);
}

TEST(ChineseResourcesLoadTest, EdgeCasesThatLoad) {
  // Inputs at the permitted side of a rule. Their counterparts in EveryMessage fail: tone digit 5
  // loads and 6 does not, and the phrase dictionary may be empty while the character dictionary
  // may not.
  struct Case {
    const char* name;
    std::function<void(ChineseResourceData*)> edit;
  } cases[] = {
      {"no polyphone section",
       [](ChineseResourceData* d) { d->has_polyphone_section = false; }},
      {"empty phrase dictionary",
       [](ChineseResourceData* d) { d->phrases.clear(); }},
      {"total above the sum",
       [](ChineseResourceData* d) { d->total_frequency = 5000; }},
      {"neutral-tone reading",
       [](ChineseResourceData* d) { d->characters[4].second = {"ma5"}; }},
      {"no POS transitions, emissions or characters",
       [](ChineseResourceData* d) {
         // Transitions, emissions and characters may all be absent, but not the states: clearing
         // pos_states is an error below.
         d->pos_transitions.clear();
         d->pos_emissions.clear();
         d->pos_characters.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChineseResourceData data = SmallChineseResources();
    c.edit(&data);
    CommonResourcePack pack;
    MakePack(data, nullptr, &pack);
    // Created after MakePack, so that the counts below cover the lines of Load alone.
    OfflineLogCapture log;
    ChineseG2pResources res;
    ASSERT_EQ(0, res.Load(pack)) << log.Text();
    EXPECT_TRUE(res.IsLoaded());
    EXPECT_EQ(0, log.ErrorCount()) << log.Text();
    EXPECT_TRUE(log.Contains("Loaded Chinese G2P resources: 5 characters, " +
                             std::to_string(data.phrases.size()) +
                             " phrases, 5 Jieba words, 3 POS states"))
        << log.Text();
    // A missing polyphone section is reported once, and since the error count above is still 0,
    // not as an error.
    EXPECT_EQ(data.has_polyphone_section ? 0 : 1,
              log.Count("common_resources.pack has no polyphone rule section"));
  }

  ChineseResourceData data = SmallChineseResources();
  data.phrases.clear();
  CommonResourcePack pack;
  MakePack(data, nullptr, &pack);
  ChineseG2pResources res;
  ASSERT_EQ(0, res.Load(pack));
  // With no phrases the maximum length is 0 and the search returns its start, so callers need no
  // special case for an empty dictionary.
  EXPECT_EQ(0u, res.max_phrase_chars());
  std::vector<DecodedCodePoint> cps;
  ASSERT_EQ(0, DecodeUtf8("中国", &cps));
  EXPECT_EQ(0u, res.LongestPhraseEnd("中国", cps, 0, 2));

  // A second Load keeps the first and does not read the pack.
  CommonResourcePack empty;
  // This pack was never loaded and a new record would refuse it with -1, so the 0 shows that the
  // early return comes before any use of the pack.
  EXPECT_EQ(0, res.Load(empty));
  EXPECT_TRUE(res.IsLoaded());
}

// Captures by value because the returned function runs after the argument strings are gone. A
// single byte added to a valid section is enough to break the rule against trailing data.
std::function<void(Sections*)> Append(uint32_t id, const std::string& bytes) {
  return [id, bytes](Sections* s) { (*s)[id] += bytes; };
}

std::function<void(Sections*)> Replace(uint32_t id, const std::string& bytes) {
  return [id, bytes](Sections* s) { (*s)[id] = bytes; };
}

// |at| must lie inside the section as written, since indexing a string past its end is undefined.
// The offsets in the table thus depend on the byte layout of the sections.
std::function<void(Sections*)> Patch(uint32_t id, size_t at, uint8_t value) {
  return [=](Sections* s) { (*s)[id][at] = static_cast<char>(value); };
}

std::string U32(uint32_t v) {
  std::string s;
  test::PutU32(&s, v);
  return s;
}

// Each row breaks one rule of otherwise valid data and names the message expected for it. A new
// check in the loader that runs earlier can change which message a row gets.
TEST(ChineseResourcesLoadTest, EveryMessage) {
  using Data = ChineseResourceData;
  // |edit| changes the data before it is written and |raw| the bytes afterwards; a row sets one
  // and leaves the other empty. The *_count fields change a stored count without adding records:
  // 4097 polyphone rules fail on the count itself, while 2 passes that check and fails on the
  // fields of the second rule, which was never written.
  struct Case {
    const char* message;
    std::function<void(Data*)> edit;
    std::function<void(Sections*)> raw;
  } cases[] = {
      {"manifest mismatch", [](Data* d) { d->manifest_format = "v2"; }, {}},
      {"manifest mismatch", {}, Append(kChineseManifestSection, "x")},
      {"invalid character dictionary count",
       [](Data* d) { d->characters.clear(); }, {}},
      {"invalid character dictionary count", {},
       Replace(kChineseCharacterSection, U32(200001))},
      {"invalid or unsorted character entry",
       [](Data* d) { d->characters[0].first = 0xD800; }, {}},
      {"invalid or unsorted character entry",
       [](Data* d) {
         // Sorting is turned off so that the writer keeps this order; otherwise it would put the
         // changed entry in its place and the pack would be valid.
         d->sort = false;
         d->characters[0].first = 0x9000;
       },
       {}},
      {"invalid or unsorted character entry",
       [](Data* d) { d->characters[0].second.clear(); }, {}},
      {"invalid or unsorted character entry",
       [](Data* d) { d->characters[0].second.assign(33, "a1"); }, {}},
      {"invalid character reading",
       [](Data* d) { d->characters[4].second = {"Ma1"}; }, {}},
      {"invalid character reading",
       [](Data* d) { d->characters[4].second = {"ma"}; }, {}},
      {"invalid character reading",
       [](Data* d) { d->characters[4].second = {"ma6"}; }, {}},
      {"invalid character reading",
       [](Data* d) { d->characters[4].second = {""}; }, {}},
      {"character dictionary has trailing data", {},
       Append(kChineseCharacterSection, "x")},
      {"invalid phrase dictionary count", {},
       Replace(kChinesePhraseSection, U32(1000001))},
      {"invalid phrase dictionary count", {},
       Replace(kChinesePhraseSection, "\1\0\0")},
      {"invalid or unsorted phrase entry",
       [](Data* d) {
         // A prefix sorts before the longer text, so "银行" in second place breaks the order. The
         // next row repeats a phrase and gets the same message: entries must strictly rise, and
         // duplicates are refused too.
         d->sort = false;
         d->phrases = {{"银行行长", {"yin2", "hang2", "hang2", "zhang3"}},
                       {"银行", {"yin2", "hang2"}}};
       },
       {}},
      {"invalid or unsorted phrase entry",
       [](Data* d) { d->phrases.push_back(d->phrases[0]); }, {}},
      {"invalid or unsorted phrase entry",
       [](Data* d) { d->phrases.push_back({"", {}}); }, {}},
      {"invalid or unsorted phrase entry",
       [](Data* d) { d->phrases.push_back({"国", {}}); }, {}},
      {"phrase character count mismatch",
       [](Data* d) { d->phrases.push_back({"国家", {"guo2"}}); }, {}},
      {"phrase character count mismatch",
       [](Data* d) { d->phrases.push_back({"\xff", {"a1"}}); }, {}},
      {"invalid phrase reading",
       [](Data* d) { d->phrases.push_back({"国", {"Guo2"}}); }, {}},
      {"phrase dictionary has trailing data", {},
       Append(kChinesePhraseSection, "x")},
      {"invalid Jieba lexicon header", [](Data* d) { d->words.clear(); }, {}},
      {"invalid Jieba lexicon header",
       [](Data* d) { d->total_frequency = 0; }, {}},
      {"invalid Jieba lexicon header",
       [](Data* d) { d->max_word_chars = 0; }, {}},
      {"invalid Jieba lexicon header", {}, Patch(kJiebaLexiconSection, 14, 1)},
      {"invalid Jieba lexicon entry",
       [](Data* d) { d->words[0].frequency = 0; }, {}},
      {"invalid Jieba lexicon entry",
       [](Data* d) { d->words.push_back({"", 1, "n"}); }, {}},
      // The first entry's reserved byte (after the 16-byte header).
      {"invalid Jieba lexicon entry", {}, Patch(kJiebaLexiconSection, 19, 1)},
      {"unsorted Jieba lexicon entry",
       [](Data* d) {
         // Swapping keeps each word whole, so the frequencies and the total stay right and the
         // order is the one rule broken.
         d->sort = false;
         std::swap(d->words[0], d->words[1]);
       },
       {}},
      {"unsorted Jieba lexicon entry",
       [](Data* d) { d->words.push_back(d->words[0]); }, {}},
      {"invalid Jieba lexicon word",
       [](Data* d) { d->words.push_back({"\xff", 1, "n"}); }, {}},
      {"invalid Jieba lexicon word",
       [](Data* d) { d->max_word_chars = 2; }, {}},
      {"Jieba lexicon totals mismatch",
       [](Data* d) { d->total_frequency = 1119; }, {}},
      {"Jieba lexicon totals mismatch",
       [](Data* d) { d->max_word_chars = 5; }, {}},
      {"Jieba lexicon totals mismatch", {}, Append(kJiebaLexiconSection, "x")},
      {"invalid Jieba HMM start probability",
       [](Data* d) { d->hmm_start[2] = kNaN; }, {}},
      {"invalid Jieba HMM transition probability",
       [](Data* d) { d->hmm_transitions[15] = -kInf; }, {}},
      {"invalid Jieba HMM emission count",
       [](Data* d) { d->hmm_emissions[3].clear(); }, {}},
      {"invalid Jieba HMM emission",
       [](Data* d) { d->hmm_emissions[1].push_back({0x110000, -1}); }, {}},
      {"invalid Jieba HMM emission",
       [](Data* d) { d->hmm_emissions[1].push_back({0x4E2D, -1}); }, {}},
      {"invalid Jieba HMM emission",
       [](Data* d) { d->hmm_emissions[0][0].second = kInf; }, {}},
      {"Jieba HMM has trailing data", {}, Append(kJiebaHmmSection, "x")},
      {"invalid Jieba POS tag count", {}, Patch(kJiebaPosSection, 0, 9)},
      {"invalid Jieba POS tag", [](Data* d) { d->words[2].tag = "N"; }, {}},
      {"invalid Jieba POS tag", [](Data* d) { d->words[2].tag = ""; }, {}},
      {"invalid Jieba POS state count",
       [](Data* d) { d->pos_states.clear(); }, {}},
      {"invalid Jieba POS state",
       [](Data* d) { d->pos_states[1].position = 4; }, {}},
      {"invalid Jieba POS state", [](Data* d) { d->pos_states[1].tag = "V"; },
       {}},
      {"invalid Jieba POS state", [](Data* d) { d->pos_states[1].tag = ""; },
       {}},
      {"invalid Jieba POS state",
       [](Data* d) { d->pos_states[1].start = kNaN; }, {}},
      {"invalid Jieba POS transitions",
       [](Data* d) { d->pos_transition_count = 1000001; }, {}},
      {"invalid Jieba POS transition",
       [](Data* d) { d->pos_transitions.push_back({3, 0, -1}); }, {}},
      {"invalid Jieba POS transition",
       [](Data* d) { d->pos_transitions.push_back({0, 1, -1}); }, {}},
      {"invalid Jieba POS transition",
       [](Data* d) { d->pos_transitions[0].log_prob = kNaN; }, {}},
      {"invalid Jieba POS emissions",
       [](Data* d) { d->pos_emission_count = 1000001; }, {}},
      {"invalid Jieba POS emission",
       [](Data* d) { d->pos_emissions.push_back({3, 0x4E2D, -1}); }, {}},
      {"invalid Jieba POS emission",
       [](Data* d) { d->pos_emissions.push_back({0, 0xDC00, -1}); }, {}},
      {"invalid Jieba POS emission",
       [](Data* d) {
         // The records stay valid one by one; just their order in the stored list is wrong.
         d->sort = false;
         std::swap(d->pos_emissions[1], d->pos_emissions[2]);
       },
       {}},
      {"invalid Jieba POS characters",
       [](Data* d) { d->pos_character_count = 200001; }, {}},
      {"invalid Jieba POS character",
       [](Data* d) { d->pos_characters.push_back({0x110000, {0}}); }, {}},
      {"invalid Jieba POS character",
       [](Data* d) { d->pos_characters.push_back({0x5417, {}}); }, {}},
      {"invalid Jieba POS candidate",
       [](Data* d) { d->pos_characters.push_back({0x5417, {3}}); }, {}},
      {"invalid Jieba POS candidate",
       [](Data* d) { d->pos_characters.push_back({0x5417, {1, 1}}); }, {}},
      {"Jieba POS has trailing data", {}, Append(kJiebaPosSection, "x")},
      {"invalid tone sandhi word count",
       [](Data* d) { d->must_neutral.clear(); }, {}},
      {"invalid tone sandhi word count",
       [](Data* d) { d->must_not_neutral.clear(); }, {}},
      {"invalid tone sandhi word",
       [](Data* d) { d->must_neutral.push_back("东西"); }, {}},
      {"invalid tone sandhi word",
       [](Data* d) { d->must_not_neutral.push_back(""); }, {}},
      {"invalid tone sandhi UTF-8",
       [](Data* d) { d->must_not_neutral.push_back("\xe4\xb8"); }, {}},
      {"tone sandhi has trailing data", {}, Append(kToneSandhiSection, "x")},
      {"invalid polyphone rule count",
       [](Data* d) { d->polyphone_rule_count = 4097; }, {}},
      {"invalid polyphone rule field",
       [](Data* d) { d->polyphone_rules[0].tag_prefix = ""; }, {}},
      {"invalid polyphone rule field",
       [](Data* d) { d->polyphone_rule_count = 2; }, {}},
      {"invalid segmentation exclude count",
       [](Data* d) { d->segmentation_exclude_count = 4097; }, {}},
      {"invalid segmentation exclude entry",
       [](Data* d) { d->segmentation_exclude.push_back("中国人"); }, {}},
      {"invalid segmentation exclude entry",
       [](Data* d) { d->segmentation_exclude.push_back(""); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Data data = SmallChineseResources();
    // Calling an empty std::function throws, so the unused half of a row has to be skipped.
    if (c.edit)
      c.edit(&data);
    CommonResourcePack pack;
    MakePack(data, c.raw, &pack);
    OfflineLogCapture log;
    ChineseG2pResources res;
    EXPECT_EQ(-1, res.Load(pack));
    EXPECT_FALSE(res.IsLoaded());
    // Sections are refused at different stages, many after the characters have parsed well. An
    // empty record in all rows shows that a failed Load keeps nothing of what it had already read.
    EXPECT_TRUE(res.characters().empty());
    EXPECT_FALSE(res.pack());
    // The message must follow the common prefix or come directly after the "]" that closes the log
    // line's head, so a match in the middle of some other message does not count.
    EXPECT_TRUE(log.Contains(std::string("invalid Chinese resource: ") +
                             c.message) ||
                log.Contains(std::string("]") + c.message))
        << log.Text();
    // Exactly one error line: loading stops at the first broken rule, and no outer step reports
    // the same failure again.
    EXPECT_EQ(1, log.ErrorCount()) << log.Text();
  }

  OfflineLogCapture log;
  // A pack that was never loaded has no sections. This is reported as a fault of the pack, with a
  // different prefix from the rows above, and not as a crash or an empty success.
  CommonResourcePack unloaded;
  ChineseG2pResources res;
  EXPECT_EQ(-1, res.Load(unloaded));
  EXPECT_TRUE(
      log.Contains("invalid common_resources.pack: Chinese section is absent"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
