/*
 * Builds packs in memory from a small set of English data, loads them, and checks either the
 * lookups on the loaded record or the one error that a broken rule logs. Data can be altered at
 * two stages: as structures before they are written, or as section bytes afterwards, for damage
 * that the writer would not produce. Both routes meet in one helper, which assembles the pack and
 * calls the loader. The failure table relies on each case breaking a single rule, since the loader
 * is expected to log just one error.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::Arpabet;
using test::EnglishResourceData;
using test::OfflineLogCapture;
using test::SmallEnglishResources;
using Sections = std::map<uint32_t, std::string>;

// Sorts every list by hand and turns the writer's sorting off, so that a
// test can then put one list out of order.
void SortByHand(EnglishResourceData* d) {
  // Generic because the dictionaries and the homographs hold different entry types; std::string's
  // operator< compares bytes, so uppercase ASCII sorts before lowercase.
  auto by_word = [](const auto& a, const auto& b) { return a.word < b.word; };
  std::sort(d->unicode_map.begin(), d->unicode_map.end());
  std::sort(d->base_dictionary.begin(), d->base_dictionary.end(), by_word);
  std::sort(d->cmu_dictionary.begin(), d->cmu_dictionary.end(), by_word);
  std::sort(d->homographs.begin(), d->homographs.end(), by_word);
  // Turned off only after the sorts above, so those lists are already in order when written. The
  // lists not sorted here, such as the cue words and the normalisation entries, go out in the
  // order they are stored.
  d->sort = false;
}

// Loads a pack made of |data|, then |raw| applied to the section bytes.
int LoadWith(const EnglishResourceData& data,
             const std::function<void(Sections*)>& raw,
             EnglishG2pResources* res,
             CommonResourcePack* pack) {
  // Serialised to a local map keyed by section id, so |raw| can change bytes freely without
  // touching the caller's |data|.
  Sections sections = test::WriteEnglishSections(data);
  // Runs after writing, so it can set a count that disagrees with the entries behind it or append
  // stray bytes.
  if (raw)
    raw(&sections);
  test::ResourcePackBuilder builder;
  // The two optional sections are dropped before the copy below, so they are in the pack only if
  // |data| supplied them. Without this, a test that resets them could still load the builder's
  // own.
  builder.RemoveSection(kEnglishUserDictSection);
  builder.RemoveSection(kEnglishSupplementaryDictSection);
  for (auto& [id, bytes] : sections)
    builder.SetSection(id, std::move(bytes));
  // The container must load even when a section's contents are broken; a later -1 then comes from
  // the English loader and not from the pack. EXPECT is used because gtest's ASSERT macros need a
  // function returning void.
  EXPECT_EQ(0, pack->LoadFromBytes(builder.BuildPlain()));
  return LoadEnglishG2pResources(res, *pack);
}

// Loads the unmodified data and probes each table with words that are present and words that are
// not, then checks that the CMU offsets address the pack's own buffer.
TEST(EnglishResourcesTest, LoadsEveryTable) {
  CommonResourcePack pack;
  EnglishG2pResources res;
  OfflineLogCapture log;
  ASSERT_EQ(0, LoadWith(SmallEnglishResources(), nullptr, &res, &pack));
  EXPECT_TRUE(res.loaded);
  EXPECT_TRUE(log.Contains("Loaded English G2P resources: 18 CMU entries, 4 "
                           "homographs, 1 user entries, 4 text normalization "
                           "rules"))
      << log.Text();
  // ASSERT, not EXPECT, guards the pointer that the next check dereferences.
  ASSERT_NE(nullptr, FindPronunciation(res.base_dictionary, "doctor"));
  EXPECT_EQ(2u, FindPronunciation(res.base_dictionary, "doctor")
                    ->pronunciations.size());
  // A proper prefix of "doctor": the search must compare whole words and not stop at the shorter
  // length.
  EXPECT_EQ(nullptr, FindPronunciation(res.base_dictionary, "doct"));
  EXPECT_NE(nullptr, FindPronunciation(res.user_dictionary, "nato"));
  EXPECT_NE(nullptr, FindPronunciation(res.supplementary_dictionary, "vox"));
  ASSERT_NE(nullptr, FindHomograph(res.homographs, "record"));
  EXPECT_EQ("N", FindHomograph(res.homographs, "record")->pos);
  // 2 selects other_pronunciation, so this noun-tagged entry does not take its tagged reading by
  // default.
  EXPECT_EQ(2, FindHomograph(res.homographs, "record")->default_choice);
  EXPECT_TRUE(ContainsWord(res.verb_cue_words, "will"));
  EXPECT_FALSE(ContainsWord(res.verb_cue_words, "the"));
  EXPECT_TRUE(ContainsWord(res.noun_cue_words, "the"));
  ASSERT_NE(nullptr, FindUnicodeMapping(res.unicode_map, 0x2019));
  EXPECT_EQ("'", FindUnicodeMapping(res.unicode_map, 0x2019)->replacement);
  ASSERT_EQ(4u, res.normalization_entries.size());
  // Entries are ordered by kind and then by key, so an abbreviation (kind 1) comes first.
  EXPECT_EQ(1, res.normalization_entries[0].kind);
  EXPECT_EQ("dr.", res.normalization_entries[0].key);
  EXPECT_EQ(12u, res.oov.tensors.size());
  // One float per element of the shape: 768 * 256 = 196,608 values.
  EXPECT_EQ(768u * 256u, res.oov.tensors[1].data.size());

  // The CMU dictionary is read where it lies in the pack: each offset
  // points at its word's length field inside the shared buffer.
  EXPECT_EQ(pack.data().get(), res.pack_data.get());
  ASSERT_EQ(18u, res.cmu_offsets.size());
  EnglishPronunciation p;
  // "a" is shorter than the two-byte prefix that the CMU index is built on, so it covers the
  // lookup of a one-letter word.
  for (const char* word : {"a", "bye", "judge", "nasa", "zoo", "will"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(FindCmuPronunciation(res, word, &p));
  }
  ASSERT_TRUE(FindCmuPronunciation(res, "walk", &p));
  EXPECT_EQ(Arpabet("W AO1 K"), p);
  // Near misses on each side of real entries: "wal" cuts "walk" short, "walks" extends it, "b" is
  // only the start of "bye", and "zzz" sorts after "zoo". |p| still holds the ids of "walk" when
  // the loop starts, so the first miss also shows that a failed lookup clears its output.
  for (const char* word : {"", "b", "walks", "wal", "zzz", "aa"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(FindCmuPronunciation(res, word, &p));
    EXPECT_TRUE(p.empty());
  }
  const std::string& bytes = *res.pack_data;
  // Leaves room for the four-byte length and at least one byte of the word, and keeps the substr
  // below from being given a position past the end, which would throw.
  for (uint32_t off : res.cmu_offsets)
    ASSERT_LT(off + 4u, bytes.size());
  // The length 4 in little-endian order, then the letters. The explicit size of 8 is needed
  // because the literal contains NULs; without it the string would end after the first byte. Index
  // 14 is the place of "walk" in the sorted list.
  EXPECT_EQ(std::string("\x04\0\0\0walk", 8), bytes.substr(res.cmu_offsets[14], 8));
}

TEST(EnglishResourcesTest, OptionalAndRequiredSections) {
  EnglishResourceData data = SmallEnglishResources();
  data.user_dictionary.reset();
  data.supplementary_dictionary.reset();
  CommonResourcePack pack;
  EnglishG2pResources res;
  // An absent optional section is not an error: the load succeeds and leaves its table empty.
  ASSERT_EQ(0, LoadWith(data, nullptr, &res, &pack));
  EXPECT_TRUE(res.user_dictionary.empty());
  EXPECT_TRUE(res.supplementary_dictionary.empty());
  // Every other section is required. The pack itself requires them too,
  // so the English loader is given a pack that is valid without them only
  // through its own check: an empty view.
  for (uint32_t id : {kEnglishManifestSection, kEnglishUnicodeSection,
                      kEnglishBaseDictSection, kEnglishHomographSection,
                      kEnglishCueWordSection, kEnglishCmuDictSection,
                      kEnglishOovModelSection, kEnglishTextNormSection}) {
    SCOPED_TRACE(id);
    CommonResourcePack empty;
    OfflineLogCapture log;
    EXPECT_EQ(-1, LoadEnglishG2pResources(&res, empty));
    EXPECT_TRUE(log.Contains("invalid common_resources.pack: required English "
                             "section is absent"));
  }
}

// Each failure message of the loader on a pack made by the writers with one
// rule broken.
TEST(EnglishResourcesTest, MalformedSectionsFailWithTheirMessage) {
  using Edit = std::function<void(EnglishResourceData*)>;
  using Raw = std::function<void(Sections*)>;
  // Overwrites four bytes in place, least significant first. The cases use it at offset 0, where a
  // section keeps its entry count.
  auto put_u32 = [](std::string* s, size_t at, uint32_t v) {
    test::PatchLE(s, at, 4, v);
  };
  // A case sets one of |edit| and |raw| and leaves the other null. |message| is the text after the
  // loader's common prefix.
  struct Case {
    const char* message;
    Edit edit;
    Raw raw;
  };
  // Converts a generic lambda to Edit, which fixes its auto* parameter as EnglishResourceData*.
  const auto e = [](Edit f) { return f; };
  // Limits are probed one step outside. Patched counts are the limit plus one, such as 4097 for
  // 4096; code point 127 is just under the minimum of 128; phoneme ids 3 and 74 lie on either side
  // of the valid 4 to 73. The shape {65536, 65536} has 2^32 elements, which wraps to 0 in 32 bits,
  // so the product must not be taken in that width. A byte added at a section's end leaves the
  // counted entries intact, so only the check for leftover data can notice it.
  const std::vector<Case> cases = {
      {"manifest mismatch", e([](auto* d) { d->manifest_name = "g2p-en 2.0"; }),
       nullptr},
      {"manifest mismatch", nullptr,
       [](Sections* s) { (*s)[kEnglishManifestSection] += "x"; }},
      {"invalid Unicode mapping count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishUnicodeSection], 0, 4097); }},
      {"invalid or unsorted Unicode mapping",
       e([](auto* d) { d->unicode_map.push_back({127, "x"}); }), nullptr},
      {"invalid or unsorted Unicode mapping",
       e([](auto* d) {
         // Needed because the writer would otherwise sort 0xE9 before 0x2019 and repair the
         // disorder under test.
         SortByHand(d);
         d->unicode_map = {{0x2019, "'"}, {0xE9, "e"}};
       }),
       nullptr},
      {"Unicode mapping replacement is outside the allowed domain",
       e([](auto* d) { d->unicode_map.push_back({0x300, "a b"}); }), nullptr},
      {"Unicode mapping has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishUnicodeSection] += "z"; }},
      {"invalid pronunciation dictionary count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishBaseDictSection], 0, 500001); }},
      {"truncated pronunciation dictionary entry",
       e([](auto* d) { d->base_dictionary.push_back({"zz", {}}); }), nullptr},
      {"truncated pronunciation dictionary entry",
       e([](auto* d) {
         // 33 readings, one over kMaxPronunciations, each valid in itself. The loader reports a
         // bad reading count with the same message as a cut-off entry.
         d->base_dictionary.push_back(
             {"zz", std::vector<std::vector<uint16_t>>(33, Arpabet("Z"))});
       }),
       nullptr},
      {"invalid pronunciation sequence",
       e([](auto* d) { d->base_dictionary.push_back({"zz", {{}}}); }), nullptr},
      {"invalid pronunciation sequence",
       e([](auto* d) {
         // 129 ids, one over kMaxPronunciationLength. The id 4 is the first valid phoneme, so only
         // the length is wrong.
         d->base_dictionary.push_back({"zz", {std::vector<uint16_t>(129, 4)}});
       }),
       nullptr},
      {"pronunciation dictionary is unsorted or has trailing data",
       e([](auto* d) { d->base_dictionary.push_back({"hello", {Arpabet("HH")}}); }),
       nullptr},
      {"pronunciation dictionary is unsorted or has trailing data",
       e([](auto* d) { d->base_dictionary.push_back({"Upper", {Arpabet("HH")}}); }),
       nullptr},
      {"pronunciation dictionary is unsorted or has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishBaseDictSection] += "z"; }},
      {"pronunciation dictionary is unsorted or has trailing data",
       e([](auto* d) { d->user_dictionary->push_back({"nato", {Arpabet("N")}}); }),
       nullptr},
      {"truncated pronunciation dictionary entry",
       e([](auto* d) { d->supplementary_dictionary->push_back({"", {}}); }),
       nullptr},
      {"invalid homograph count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishHomographSection], 0, 10001); }},
      {"invalid or unsorted homograph entry",
       e([](auto* d) { d->homographs[0].default_choice = 0; }), nullptr},
      {"invalid or unsorted homograph entry",
       e([](auto* d) { d->homographs[0].default_choice = 3; }), nullptr},
      {"invalid or unsorted homograph entry",
       e([](auto* d) { d->homographs.push_back(d->homographs[0]); }), nullptr},
      {"homograph section has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishHomographSection] += "z"; }},
      {"invalid rule word count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishCueWordSection], 0, 10001); }},
      {"invalid or unsorted rule word",
       e([](auto* d) { d->noun_cue_words.push_back("the"); }), nullptr},
      {"invalid or unsorted rule word",
       e([](auto* d) { d->verb_cue_words.push_back("t o"); }), nullptr},
      {"simple rules have trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishCueWordSection] += "z"; }},
      {"invalid CMU dictionary count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishCmuDictSection], 0, 500001); }},
      {"invalid or unsorted CMU entry",
       e([](auto* d) { d->cmu_dictionary.push_back({"zoo", {Arpabet("Z")}}); }),
       nullptr},
      {"invalid or unsorted CMU entry",
       e([](auto* d) { d->cmu_dictionary.push_back({"zzz", {}}); }), nullptr},
      {"invalid CMU pronunciation",
       e([](auto* d) { d->cmu_dictionary.push_back({"zzz", {{}}}); }), nullptr},
      {"CMU dictionary has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishCmuDictSection] += "z"; }},
      {"invalid OOV grapheme count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishOovModelSection], 0, 257); }},
      {"truncated OOV grapheme vocabulary",
       e([](auto* d) { d->graphemes[5] = ""; }), nullptr},
      {"invalid OOV phoneme count",
       e([](auto* d) { d->phonemes.resize(257, "X"); }), nullptr},
      {"truncated OOV phoneme vocabulary",
       e([](auto* d) { d->phonemes[70] = ""; }), nullptr},
      {"invalid OOV tensor count",
       e([](auto* d) { d->tensors.resize(65, d->tensors[3]); }), nullptr},
      {"invalid OOV tensor header",
       e([](auto* d) { d->tensors[3].shape = {}; }), nullptr},
      {"invalid OOV tensor header",
       e([](auto* d) { d->tensors[3].shape = {768, 1, 1, 1, 1}; }), nullptr},
      {"invalid OOV tensor dimensions",
       e([](auto* d) { d->tensors[3].shape = {768, 0}; }), nullptr},
      {"invalid OOV tensor dimensions",
       e([](auto* d) { d->tensors[3].shape = {65536, 65536}; }), nullptr},
      {"invalid OOV tensor element count",
       e([](auto* d) { d->tensors[3].element_count = 767; }), nullptr},
      {"invalid OOV tensor element count",
       e([](auto* d) {
         // One element over kMaxOovTensorElements, in a single dimension.
         d->tensors[3].shape = {2000001};
         // With no data behind the header, the element count must be rejected before the data is
         // read, or the message would be the one for truncated data.
         d->tensors[3].data.clear();
       }),
       nullptr},
      {"truncated OOV tensor data",
       e([](auto* d) { d->tensors.back().data.pop_back(); }), nullptr},
      {"OOV section has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishOovModelSection] += "z"; }},
      {"OOV vocabulary or tensor count mismatch",
       e([](auto* d) { d->graphemes.push_back("-"); }), nullptr},
      {"OOV vocabulary or tensor count mismatch",
       e([](auto* d) { d->tensors.pop_back(); }), nullptr},
      {"OOV grapheme vocabulary mismatch",
       e([](auto* d) { std::swap(d->graphemes[3], d->graphemes[4]); }), nullptr},
      {"OOV phoneme vocabulary mismatch",
       e([](auto* d) { d->phonemes[73] = "ZZ"; }), nullptr},
      {"OOV tensor shape mismatch: enc_emb",
       e([](auto* d) { d->tensors[0].shape = {256, 29}; }), nullptr},
      {"OOV tensor shape mismatch: fc_b",
       e([](auto* d) { d->tensors[11].name = "fc_bias"; }), nullptr},
      {"invalid text normalization entry count", nullptr,
       [&](Sections* s) { put_u32(&(*s)[kEnglishTextNormSection], 0, 4097); }},
      {"invalid text normalization entry",
       e([](auto* d) { d->normalization.push_back({4, "k", "v"}); }), nullptr},
      {"invalid text normalization entry",
       e([](auto* d) { d->normalization.push_back({3, "k", "v1"}); }), nullptr},
      {"invalid text normalization entry",
       e([](auto* d) { d->normalization.push_back({3, "", "v"}); }), nullptr},
      {"unsorted text normalization entries",
       e([](auto* d) { d->normalization.push_back({2, "API", "x"}); }), nullptr},
      {"unsorted text normalization entries",
       e([](auto* d) {
         // Keeps the writer from sorting the next list. Its keys ascend but its kinds go from 2 to
         // 1, so it is rejected only if kind is compared before key.
         SortByHand(d);
         d->normalization = {{2, "a", "x"}, {1, "b", "y"}};
       }),
       nullptr},
      {"text normalization section has trailing data", nullptr,
       [](Sections* s) { (*s)[kEnglishTextNormSection] += "z"; }},
      {"pronunciation contains an invalid phoneme ID",
       e([](auto* d) { d->base_dictionary[0].pronunciations.push_back({3}); }),
       nullptr},
      {"pronunciation contains an invalid phoneme ID",
       e([](auto* d) { d->cmu_dictionary[4].pronunciations.push_back({74}); }),
       nullptr},
      {"pronunciation contains an invalid phoneme ID",
       e([](auto* d) { (*d->user_dictionary)[0].pronunciations[0][0] = 3; }),
       nullptr},
      {"pronunciation contains an invalid phoneme ID",
       e([](auto* d) { (*d->supplementary_dictionary)[0].pronunciations[0][0] = 74; }),
       nullptr},
      {"homograph pronunciation contains an invalid phoneme ID",
       e([](auto* d) { d->homographs[1].other_pronunciation.push_back(74); }),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Fresh data for each case, so that one edit cannot carry over into the next.
    EnglishResourceData data = SmallEnglishResources();
    // Calling an empty std::function throws std::bad_function_call, so cases without an edit skip
    // this.
    if (c.edit)
      c.edit(&data);
    CommonResourcePack pack;
    EnglishG2pResources res;
    // A marker in the record: a loader that cleared or partly filled its output before failing
    // would lose it.
    res.verb_cue_words = {"previous"};
    OfflineLogCapture log;
    EXPECT_EQ(-1, LoadWith(data, c.raw, &res, &pack));
    // Exactly one error: a failure must not be logged again further up the loader.
    EXPECT_EQ(1, log.ErrorCount()) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("invalid English resource: ") +
                             c.message))
        << log.Text();
    // The previous record stays.
    EXPECT_FALSE(res.loaded);
    EXPECT_EQ(std::vector<std::string>{"previous"}, res.verb_cue_words);
    EXPECT_TRUE(res.cmu_offsets.empty());
  }
}

// The small data already has "API" as a term (kind 2). The same key as an exact word (kind 3) is a
// different entry, because order and uniqueness go by the pair of kind and key.
TEST(EnglishResourcesTest, EqualKeysOfTwoKindsPass) {
  EnglishResourceData data = SmallEnglishResources();
  data.normalization.push_back({3, "API", "apple"});
  CommonResourcePack pack;
  EnglishG2pResources res;
  ASSERT_EQ(0, LoadWith(data, nullptr, &res, &pack));
  EXPECT_EQ(5u, res.normalization_entries.size());
  // A second load replaces the record.
  CommonResourcePack other;
  // The count falls from 5 to 4, which shows that a reload replaces the tables and does not append
  // to them.
  ASSERT_EQ(0, LoadWith(SmallEnglishResources(), nullptr, &res, &other));
  EXPECT_EQ(4u, res.normalization_entries.size());
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
