/*
 * Tests the pause repair at two levels: detector, inserter and scaler called directly, and the
 * resolver run on a scripted synthesizer that returns chosen frame counts. Group builds tokens
 * with matching metadata, so a test can aim frames at a known tone and PAD. Results are compared
 * with values worked out by hand, and failures by return code and logged message.
 */
#include <math.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"
#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"
#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_token_modifier.h"
#include "sdk/voxcore/tts/offline/internal/inference/test/scripted_preflight.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;
using test::ScriptedPreflight;

constexpr int32_t kPad = 0;
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kTone = 5;
constexpr int32_t kComma = 9;
constexpr int32_t kInitial = 20;
constexpr int32_t kFinal = 21;

// Builds a group the way the front end lays out Chinese syllables:
// initial, final, tone, PAD (in-word except after the word's last one).
class Group {
 public:
  Group& Bos() { return Token(kBos, 0, 0, -1); }
  Group& Eos() { return Token(kEos, 0, 0, -1); }
  // A comma and its PAD outside any word; |separator| marks the comma.
  Group& Comma(bool separator) {
    if (separator)
      out.clause_separators.push_back(out.token_ids.size());
    Token(kComma, 0, 0, -1);
    return Token(kPad, 0, 0, -1);
  }
  // Returns the index of the word's first token through |first|.
  Group& Word(int syllables, bool dictionary, size_t* first = nullptr) {
    const int32_t w = static_cast<int32_t>(out.words.size());
    FrontendWord word;
    word.text = "w" + std::to_string(w);
    word.dictionary_flag = dictionary ? 1 : 0;
    out.words.push_back(word);
    if (first != nullptr)
      *first = out.token_ids.size();
    // Two syllables make eight tokens: the PAD at offset 3 is in-word, the one at offset 7 closes
    // the word and is the boundary PAD the detector wants in front of the next word.
    for (int s = 0; s < syllables; s++) {
      Token(kInitial, 0, 0, w);
      Token(kFinal, 0, 0, w);
      Token(kTone, 0, 1, w);
      Token(kPad, s + 1 < syllables ? 1 : 0, 0, w);
    }
    return *this;
  }
  size_t size() const { return out.token_ids.size(); }

  FrontendOutput out;

 private:
  // Grows the four per-token arrays together; the detector returns -1 if their lengths differ.
  Group& Token(int32_t id, uint8_t inside, uint8_t tone, int32_t word) {
    out.token_ids.push_back(id);
    out.pad_inside_word.push_back(inside);
    out.is_tone.push_back(tone);
    out.word_index.push_back(word);
    return *this;
  }
};

DpPauseRepairSettings Settings() {
  DpPauseRepairSettings s;
  s.comma_id = kComma;
  s.pad_id = kPad;
  return s;
}

// The first preflight answers |first|; later ones 4 frames a token.
ScriptedPreflight::Script FirstThenFours(std::vector<int32_t> first) {
  // The count sits behind a shared pointer so that copies of the script share it and the
  // non-mutable lambda can still raise it. Each FirstThenFours call starts a new count.
  auto calls = std::make_shared<int>(0);
  return [first, calls](const std::vector<int32_t>& ids)
             -> std::optional<std::vector<int32_t>> {
    if ((*calls)++ == 0)
      return first;
    return std::vector<int32_t>(ids.size(), 4);
  };
}

TEST(ScaleFramesTest, RoundsUpAndNeverBelowOne) {
  struct Case {
    int32_t n;
    float f;
    bool ok;
    int32_t want;
  };
  // 11 x 0.7 is 7.7 and gives 8; 3 x 0.01 is 0.03 and gives 1. The refused rows leave |out|
  // unchecked.
  const Case cases[] = {
      {1, 0.7f, true, 1},   {10, 0.7f, true, 7},  {11, 0.7f, true, 8},
      {5, 1.0f, true, 5},   {3, 0.01f, true, 1},  {0, 0.7f, false, 0},
      {-2, 0.7f, false, 0}, {5, 0.0f, false, 0},  {5, 1.5f, false, 0},
      {5, NAN, false, 0},   {5, -0.5f, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " x " << c.f);
    int32_t out = -1;
    EXPECT_EQ(ScaleFrames(c.n, c.f, &out), c.ok);
    if (c.ok)
      EXPECT_EQ(out, c.want);
  }
}

TEST(DpPauseRepairTest, EighteenFramesRepairSeventeenDoNot) {
  size_t second = 0;
  // The start token is 0, the first word 1 to 4, the second 5 to 12, the comma 13 with its PAD 14,
  // the last word 15 to 18 and the end token 19. So |second| is 5.
  Group g;
  g.Bos().Word(1, true).Word(2, true, &second).Comma(true).Word(1, true).Eos();
  // Word 2: tone at second + 2, its in-word PAD at second + 3.
  const size_t tone = second + 2;
  for (int32_t total : {17, 18}) {
    SCOPED_TRACE(total);
    std::vector<int32_t> first(g.size(), 3);
    // 11 + 6 stays one frame under the limit and 12 + 6 just reaches it, which pins the comparison
    // as threshold or more.
    first[tone] = total - 6;
    first[tone + 1] = 6;
    // Together these make 21 frames, over the limit, yet must not trigger in the round of 17: the
    // PAD after a word's last syllable is not in-word.
    first[second - 2] = 10;  // the previous word's tone
    first[second - 1] = 11;  // its boundary PAD
    ScriptedPreflight synth;
    synth.script = FirstThenFours(first);
    Frontend frontend;
    DpAssistedPauseResolver resolver(&frontend, &synth, Settings());
    PreparedSynthesisInput prepared;
    OfflineTtsTimings timings;
    // Resolve consumes its argument, so it gets a copy and |g| stays whole for the comparisons and
    // the next round.
    FrontendOutput group = g.out;
    ASSERT_EQ(resolver.Resolve(std::move(group), &prepared, &timings, 1.5f), 0);
    if (total == 17) {
      EXPECT_EQ(synth.calls.size(), 1u);
      EXPECT_EQ(prepared.token_ids, g.out.token_ids);
      EXPECT_EQ(prepared.durations.durations, first);
      EXPECT_TRUE(prepared.inserted_pause_indices.empty());
      EXPECT_EQ(prepared.clause_separators, g.out.clause_separators);
      continue;
    }
    ASSERT_EQ(synth.calls.size(), 2u);
    // Both predictions have to run at the caller's speed, since the result mixes frames of the
    // two.
    EXPECT_EQ(synth.speeds, (std::vector<float>{1.5f, 1.5f}));
    // "，" "_" in front of the word; everything after moves two places.
    std::vector<int32_t> want = g.out.token_ids;
    want.insert(want.begin() + second, {kComma, kPad});
    EXPECT_EQ(prepared.token_ids, want);
    EXPECT_EQ(synth.calls[1], want);
    ASSERT_EQ(prepared.token_index_map.size(), g.size());
    // The word's own first token moves too: old index 5 becomes 7, because the comma takes place 5
    // and its PAD place 6.
    for (size_t i = 0; i < g.size(); i++)
      EXPECT_EQ(prepared.token_index_map[i], i < second ? i : i + 2) << i;
    EXPECT_EQ(prepared.inserted_pause_indices, std::vector<size_t>{second});
    // The separator moves from 13 to 15; the inserted comma is not added to the list.
    EXPECT_EQ(prepared.clause_separators,
              std::vector<size_t>{g.out.clause_separators[0] + 2});
    // The second prediction (4s) with the tone and PAD before the comma
    // scaled from the first: ceil(10 x 0.7) = 7, ceil(11 x 0.7) = 8.
    std::vector<int32_t> d(want.size(), 4);
    d[second - 2] = 7;
    d[second - 1] = 8;
    EXPECT_EQ(prepared.durations.durations, d);
    EXPECT_EQ(timings.network_us, 2 * ScriptedPreflight::kEncoderMicroseconds);
    EXPECT_GE(timings.inference_us, 0);
  }
}

TEST(DpPauseRepairTest, WordsWithoutACompletedSyllableBeforeAreLeftAlone) {
  struct Case {
    const char* name;
    bool leading_comma;
    bool dictionary;
  };
  // In the first case the word begins at 1, which leaves no room for a tone and a PAD before it.
  // In the second it begins at 3 behind a PAD, but token 1 is a comma, not a tone. In the third a
  // full syllable comes before it, so the dictionary flag alone rules it out.
  const Case cases[] = {
      {"right after the start token", false, true},
      {"after the leading comma", true, true},
      {"not a dictionary word", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    g.Bos();
    if (c.leading_comma)
      g.Comma(false);
    size_t first_token = 0;
    if (!c.dictionary)
      g.Word(1, true);
    g.Word(2, c.dictionary, &first_token).Eos();
    std::vector<int32_t> d(g.size(), 30);
    // The stale 99 shows that the vector is cleared even when nothing is found.
    std::vector<size_t> positions = {99};
    ASSERT_EQ(DetectDpPauseAnomalies(g.out, d, 18, kPad, &positions), 0);
    EXPECT_TRUE(positions.empty());
  }
}

TEST(DpPauseRepairTest, OneRepairPerWordInOrder) {
  size_t w1 = 0, w2 = 0;
  Group g;
  g.Bos().Word(1, true).Word(3, true, &w1).Word(3, true, &w2).Eos();
  std::vector<int32_t> d(g.size(), 10);  // every tone + PAD is 20 frames
  std::vector<size_t> positions;
  ASSERT_EQ(DetectDpPauseAnomalies(g.out, d, 18, kPad, &positions), 0);
  // Each three-syllable word has two in-word PADs over the limit but is reported once.
  EXPECT_EQ(positions, (std::vector<size_t>{w1, w2}));

  DpPauseTokenModification mod;
  ASSERT_EQ(InsertDpPauseTokens(g.out, d, positions, kComma, kPad, &mod), 0);
  ASSERT_EQ(mod.edits.size(), 2u);
  EXPECT_EQ(mod.edits[0].token_index, w1);
  // The words start at 5 and 17. The second comma lands on 19 because the first repair already
  // added two tokens, and the second word itself on 21.
  EXPECT_EQ(mod.edits[1].token_index, w2 + 2);
  EXPECT_EQ(mod.token_ids.size(), g.size() + 4);
  EXPECT_EQ(mod.index_map[w2], w2 + 4);
}

TEST(DpPauseRepairTest, DisabledKeepsThePreflight) {
  Group g;
  g.Bos().Word(1, true).Word(2, true).Comma(true).Word(1, true).Eos();
  // 80 frames on the in-word pair would call for a repair if the setting were on.
  std::vector<int32_t> first(g.size(), 40);
  ScriptedPreflight synth;
  synth.script = FirstThenFours(first);
  DpPauseRepairSettings settings;  // no comma id: fine when disabled
  settings.enabled = false;
  Frontend frontend;
  DpAssistedPauseResolver resolver(&frontend, &synth, settings);
  PreparedSynthesisInput prepared;
  OfflineTtsTimings timings;
  FrontendOutput group = g.out;
  ASSERT_EQ(resolver.Resolve(std::move(group), &prepared, &timings, 1.0f), 0);
  EXPECT_EQ(prepared.token_ids, g.out.token_ids);
  EXPECT_EQ(prepared.clause_separators, g.out.clause_separators);
  EXPECT_EQ(prepared.durations.durations, first);
  ASSERT_EQ(prepared.token_index_map.size(), g.size());
  for (size_t i = 0; i < g.size(); i++)
    EXPECT_EQ(prepared.token_index_map[i], i);
  EXPECT_TRUE(prepared.inserted_pause_indices.empty());
}

TEST(DpPauseRepairTest, FailuresAreLoggedAndLeaveNothing) {
  Group g;
  g.Bos().Word(1, true).Word(2, true).Eos();
  struct Case {
    const char* name;
    DpPauseRepairSettings settings;
    std::optional<std::vector<int32_t>> first;
    bool empty_group;
    const char* message;
  };
  DpPauseRepairSettings no_comma = Settings();
  no_comma.comma_id = -1;
  DpPauseRepairSettings big_scale = Settings();
  big_scale.first_scale = 1.5f;
  // Counts of 4 make pairs of 8 frames, so the first two rows need no repair and their settings
  // are refused all the same. The last row gives 3 counts for 14 tokens.
  const Case cases[] = {
      {"no comma id", no_comma, std::vector<int32_t>(g.size(), 4), false,
       "DP-assisted prepared input is invalid"},
      {"scale above 1", big_scale, std::vector<int32_t>(g.size(), 4), false,
       "DP-assisted prepared input is invalid"},
      {"empty group", Settings(), std::vector<int32_t>(), true,
       "DP-assisted prepared input is invalid"},
      {"preflight fails", Settings(), std::nullopt, false,
       "ENCDP duration preflight failed"},
      {"preflight miscounts", Settings(), std::vector<int32_t>(3, 4), false,
       "ENCDP duration preflight failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPreflight synth;
    synth.script = [&c](const std::vector<int32_t>&) { return c.first; };
    Frontend frontend;
    DpAssistedPauseResolver resolver(&frontend, &synth, c.settings);
    PreparedSynthesisInput prepared;
    // A leftover token, so that the check below proves a failed Resolve empties the output.
    prepared.token_ids = {1};
    OfflineTtsTimings timings;
    FrontendOutput group = c.empty_group ? FrontendOutput() : g.out;
    OfflineLogCapture log;
    EXPECT_EQ(resolver.Resolve(std::move(group), &prepared, &timings, 1.0f), -1);
    EXPECT_TRUE(prepared.token_ids.empty());
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  OfflineLogCapture log;
  ScriptedPreflight synth;
  Frontend frontend;
  DpAssistedPauseResolver resolver(&frontend, &synth, Settings());
  OfflineTtsTimings timings;
  EXPECT_EQ(resolver.Resolve(FrontendOutput(g.out), nullptr, &timings, 1.0f), -1);
  EXPECT_TRUE(log.Contains("DP-assisted prepared output must not be null"));
}

TEST(DpPauseRepairTest, HelpersRefuseBadInput) {
  Group g;
  g.Bos().Word(1, true).Word(2, true).Eos();
  const std::vector<int32_t> d(g.size(), 4);
  std::vector<size_t> positions;
  OfflineLogCapture log;
  EXPECT_EQ(DetectDpPauseAnomalies(g.out, std::vector<int32_t>(2, 4), 18, kPad,
                                   &positions), -1);
  EXPECT_TRUE(log.Contains("DP pause anomaly token metadata is misaligned"));
  EXPECT_EQ(DetectDpPauseAnomalies(g.out, d, 0, kPad, &positions), -1);
  EXPECT_TRUE(log.Contains("DP pause anomaly detector options are invalid"));

  DpPauseTokenModification mod;
  EXPECT_EQ(InsertDpPauseTokens(g.out, d, {}, kComma, kPad, &mod), -1);
  EXPECT_TRUE(log.Contains("DP pause token modification input is invalid"));
  // Position 1 has only one token before it, while an edit needs the frames of two.
  EXPECT_EQ(InsertDpPauseTokens(g.out, d, {1}, kComma, kPad, &mod), -1);
  EXPECT_TRUE(log.Contains("DP pause anomaly positions are invalid"));
  // The repeated 5 is caught at the same token, right after the first one was handled. The
  // position in the next call is 17, past the last token 13, so the walk ends with it still
  // pending.
  EXPECT_EQ(InsertDpPauseTokens(g.out, d, {5, 5}, kComma, kPad, &mod), -1);
  EXPECT_EQ(InsertDpPauseTokens(g.out, d, {g.size() + 3}, kComma, kPad, &mod), -1);
  EXPECT_TRUE(log.Contains("DP pause anomaly does not map to a Token"));

  std::vector<int32_t> nd(8, 4);
  std::vector<size_t> inserted = {3};
  EXPECT_EQ(ScaleDpPauseDurations({}, &nd, &inserted, 0.7f, 0.7f), -1);
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(log.Contains("DP pause duration scaling input is invalid"));
  // A comma at 7 of 8 tokens leaves no place for its PAD.
  EXPECT_EQ(ScaleDpPauseDurations({{7, 3, 3}}, &nd, &inserted, 0.7f, 0.7f), -1);
  EXPECT_TRUE(log.Contains("DP pause duration edit is invalid"));
  EXPECT_EQ(ScaleDpPauseDurations({{3, 0, 3}}, &nd, &inserted, 0.7f, 0.7f), -1);
  EXPECT_TRUE(log.Contains("DP pause duration scale is invalid"));
  // Index 4 is the PAD after the comma at 3, which is not rescaled and so must already have a
  // frame.
  nd[4] = 0;
  EXPECT_EQ(ScaleDpPauseDurations({{3, 3, 3}}, &nd, &inserted, 0.7f, 0.7f), -1);
  EXPECT_TRUE(log.Contains("DP pause PAD duration is invalid"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
