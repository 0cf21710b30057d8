/*
 * Exercises the denoise pass bottom up: the mask builder, frame indexing, region finding and
 * blending against hand-computed numbers, then whole Process calls on a synthetic tone with a
 * noise burst. Process results are compared by bits where a sample must come back untouched or two
 * runs must agree. One test sends groups of mixed rates and lengths through a shared object and
 * compares each result with that of a new object. The failure cases check the return code, the
 * input handed back and the logged text.
 */
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using namespace f0_denoise_internal;
using test::OfflineLogCapture;

// Of these ids only kS is in kTargets, so kPad can open only through its right neighbour and
// kVowel stays closed.
constexpr int32_t kPad = 0;
constexpr int32_t kS = 31;
constexpr int32_t kVowel = 40;
const std::vector<int32_t> kTargets = {29, 30, kS, 32, 33, 34};

// Compares the stored bytes, so 0.0f and -0.0f count as different and a NaN equals its own copy;
// == would say the opposite in both cases.
bool SameBits(float a, float b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(F0DenoiseMaskTest, OpensTargetsAndThePadBefore) {
  std::vector<uint8_t> mask;
  // PAD then "s": the PAD opens too.
  ASSERT_TRUE(BuildF0DenoiseMask({kVowel, kPad, kS, kVowel}, {2, 3, 1, 2}, kTargets,
                                 16, 2, kPad, &mask));
  // With hop 2 the tokens own 4, 6, 2 and 4 samples: the PAD is [4, 10) and "s" is [10, 12), so
  // the ones run from 4 to 12.
  const std::vector<uint8_t> want = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(mask, want);
  // A target at index 0 opens only itself.
  ASSERT_TRUE(BuildF0DenoiseMask({kS, kPad, kVowel}, {1, 1, 1}, kTargets, 3, 1, kPad, &mask));
  // The PAD here follows the target instead of preceding it, so it stays closed.
  EXPECT_EQ(mask, (std::vector<uint8_t>{1, 0, 0}));
  // Durations that miss the PCM length, bad arguments.
  EXPECT_FALSE(BuildF0DenoiseMask({kS}, {3}, kTargets, 7, 2, kPad, &mask));
  // Zero frames do add up to zero samples, so this is not refused for a length mismatch.
  EXPECT_FALSE(BuildF0DenoiseMask({kS}, {0}, kTargets, 0, 2, kPad, &mask));
  EXPECT_FALSE(BuildF0DenoiseMask({kS, kS}, {1}, kTargets, 2, 2, kPad, &mask));
  EXPECT_FALSE(BuildF0DenoiseMask({kS}, {1}, kTargets, 2, 0, kPad, &mask));
  // One frame of hop 2 covers the 2 samples, which leaves the negative PAD id as the only fault.
  EXPECT_FALSE(BuildF0DenoiseMask({kS}, {1}, kTargets, 2, 2, -1, &mask));
}

TEST(F0DenoiseTest, FrameIndexesAndRegions) {
  EXPECT_EQ(FrameToSampleIndex(0, 16000, 1000, 5.0), 0u);
  EXPECT_EQ(FrameToSampleIndex(3, 16000, 1000, 5.0), 240u);
  // Rounding to nearest gives 331 where truncation would give 330.
  EXPECT_EQ(FrameToSampleIndex(3, 22050, 100000, 5.0), 331u);  // 330.75
  // Frame 20 would start at 20 * 80 = 1600, past the 1000 samples, so the cap applies.
  EXPECT_EQ(FrameToSampleIndex(20, 16000, 1000, 5.0), 1000u);
  EXPECT_EQ(FrameToSampleIndex(2, 16000, 1000, NAN), 0u);

  // Runs 20 samples apart with margin 10 merge; 21 apart stay two; the
  // ends clip.
  std::vector<uint8_t> mask(200, 0);
  for (int i = 5; i < 30; i++)
    mask[i] = 1;
  for (int i = 50; i < 60; i++)
    mask[i] = 1;
  for (int i = 81; i < 90; i++)
    mask[i] = 1;
  for (int i = 195; i < 200; i++)
    mask[i] = 1;
  const auto regions = Regions(mask, 10);
  ASSERT_EQ(regions.size(), 3u);
  // [5, 30) widens to [0, 40) after clipping at 0 and [50, 60) to [40, 70); they touch at 40 and
  // become one region.
  EXPECT_EQ(regions[0], std::make_pair(size_t{0}, size_t{70}));
  // [81, 90) widens to [71, 100), which leaves sample 70 uncovered, so it stays apart from the
  // region before.
  EXPECT_EQ(regions[1], std::make_pair(size_t{71}, size_t{100}));
  EXPECT_EQ(regions[2], std::make_pair(size_t{185}, size_t{200}));
}

TEST(F0DenoiseTest, BlendRampsOverTheRun) {
  // One flagged 5 ms frame at 16 kHz: 80 samples, R = 40.
  const std::vector<float> x(1600, 0.0f);
  // With x all 0 and y all 1, each output sample is the blend weight itself.
  const std::vector<double> y(1600, 1.0);
  std::vector<uint8_t> mask(1600, 1), flags(21, 0);
  // Frame 3 covers samples [3 * 80, 4 * 80) = [240, 320).
  flags[3] = 1;
  const std::vector<float> out = BlendResynthesizedRuns(x, y, mask, flags, 16000);
  for (size_t i = 0; i < 1600; i++) {
    double want = 0.0;
    if (i >= 240 && i < 320) {
      const size_t k = i - 240;
      // The weight is 0 at k = 0, reaches 1 at k = 39, is still 1 at k = 40 and falls back to 0 at
      // k = 79.
      want = k < 40 ? k / 39.0 : (79 - k) / 39.0;
    }
    ASSERT_NEAR(out[i], want, 1e-6) << i;
  }
  // Cut to 2 samples by the region's end: R = 1.
  const std::vector<float> x2(242, 0.5f);
  std::vector<uint8_t> mask2(242, 1), flags2(4, 0);
  flags2[3] = 1;
  const std::vector<float> out2 =
      BlendResynthesizedRuns(x2, std::vector<double>(242, -1.0), mask2, flags2, 16000);
  // Of the two samples left in the run, the first keeps the input and the second takes the
  // resynthesis in full.
  EXPECT_EQ(out2[240], 0.5f);
  EXPECT_EQ(out2[241], -1.0f);
  // Unmasked or non-finite resynthesis keeps the input.
  mask2[241] = 0;
  // A cleared mask byte wins over the flag of the frame it lies in.
  EXPECT_EQ(BlendResynthesizedRuns(x2, std::vector<double>(242, -1.0), mask2, flags2,
                                   16000)[241], 0.5f);
  mask2[241] = 1;
  EXPECT_EQ(BlendResynthesizedRuns(x2, std::vector<double>(242, NAN), mask2, flags2,
                                   16000)[241], 0.5f);
}

// A 200 Hz voiced tone with a burst of 3.5 .. 7.5 kHz noise in [from, to).
std::vector<float> ToneWithBurst(int fs, size_t n, size_t from, size_t to) {
  // The fixed seed makes the signal depend on the arguments alone.
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  std::vector<double> phases;
  // The 81 partials get random phases because in phase they would add up to a peak of 81 * 0.03 =
  // 2.43. The synthesis loop below must step through the same frequencies, since it takes one
  // phase for each.
  for (double f = 3500.0; f <= 7500.0; f += 50.0)
    phases.push_back(phase(rng));
  std::vector<float> x(n);
  for (size_t i = 0; i < n; i++) {
    double v = 0.0;
    // The burst replaces the tone instead of being added to it, so no voiced energy is left in
    // [from, to).
    if (i >= from && i < to) {
      size_t c = 0;
      for (double f = 3500.0; f <= 7500.0; f += 50.0)
        v += 0.03 * sin(2.0 * M_PI * f * i / fs + phases[c++]);
    } else {
      // The tone's highest harmonic is 1200 Hz, well below the 3500 Hz where the burst begins.
      for (int h = 1; h <= 6; h++)
        v += 0.25 / h * sin(2.0 * M_PI * 200.0 * h * i / fs);
    }
    x[i] = static_cast<float>(v);
  }
  return x;
}

TEST(F0DenoiseTest, ResynthesizesANoiseBurstInsideS) {
  const int fs = 16000, hop = 160;
  // vowel (30 frames), "s" (10), vowel (30): the burst fills the "s".
  const std::vector<int32_t> ids = {kVowel, kS, kVowel};
  const std::vector<int32_t> durations = {30, 10, 30};
  const size_t n = 70 * hop;
  const std::vector<float> pcm = ToneWithBurst(fs, n, 30 * hop, 40 * hop);
  std::vector<uint8_t> mask;
  // "s" owns frames 30 to 39, so the mask opens exactly the burst's samples, [4800, 6400).
  ASSERT_TRUE(BuildF0DenoiseMask(ids, durations, kTargets, n, hop, kPad, &mask));
  F0DenoisePostProcessor post;
  std::vector<float> out;
  ASSERT_EQ(post.Process(pcm, fs, mask, &out), 0);
  ASSERT_EQ(out.size(), n);
  // Counts masked samples whose bits changed. The bound below is well under the 1600 masked ones
  // because a ramp begins at weight 0 and unflagged frames keep the input.
  size_t changed = 0;
  for (size_t i = 0; i < n; i++) {
    if (mask[i] == 0)
      ASSERT_TRUE(SameBits(out[i], pcm[i])) << i;
    else
      changed += !SameBits(out[i], pcm[i]);
  }
  EXPECT_GT(changed, 500u);
  // The same call again gives the same samples.
  std::vector<float> again;
  ASSERT_EQ(post.Process(pcm, fs, mask, &again), 0);
  EXPECT_EQ(0, memcmp(out.data(), again.data(), n * sizeof(float)));
  // In place.
  std::vector<float> in_place = pcm;
  ASSERT_EQ(post.Process(in_place, fs, mask, &in_place), 0);
  EXPECT_EQ(0, memcmp(out.data(), in_place.data(), n * sizeof(float)));
}

TEST(F0DenoiseTest, OneObjectServesGroupsOfEveryRateAndLength) {
  // The object keeps transforms and buffers between calls; what it kept from
  // other rates and lengths never shows in a result.
  struct Group {
    int fs;
    size_t n, from, to;
  };
  // The first two groups have the same length and burst position in time, 0.7 s with the burst
  // from 0.3 to 0.4 s, at two rates. The rate changes at every step, so buffers or transforms left
  // from the previous group would not fit.
  const Group groups[] = {{16000, 11200, 4800, 6400},
                          {22050, 15435, 6615, 8820},
                          {16000, 6000, 1000, 3000},
                          {22050, 4410, 1000, 3000}};
  F0DenoisePostProcessor reused;
  // The second pass puts the longest 16 kHz group right after the shortest 22.05 kHz one, an order
  // the first pass does not reach.
  for (int pass = 0; pass < 2; pass++)
    for (const Group& g : groups) {
      SCOPED_TRACE(testing::Message() << g.fs << " Hz, " << g.n << " samples");
      const std::vector<float> pcm = ToneWithBurst(g.fs, g.n, g.from, g.to);
      std::vector<uint8_t> mask(g.n, 0);
      std::fill(mask.begin() + g.from, mask.begin() + g.to, 1);
      std::vector<float> want, got;
      // A new object has no earlier calls behind it, so its output is the reference.
      F0DenoisePostProcessor fresh;
      ASSERT_EQ(fresh.Process(pcm, g.fs, mask, &want), 0);
      ASSERT_EQ(reused.Process(pcm, g.fs, mask, &got), 0);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(0, memcmp(got.data(), want.data(), got.size() * sizeof(float)));
      // The burst was found and resynthesized.
      EXPECT_NE(0, memcmp(got.data(), pcm.data(), got.size() * sizeof(float)));
    }
}

TEST(F0DenoiseTest, LeavesQuietShortAndUnmaskedAudioAlone) {
  const int fs = 16000;
  const std::vector<float> pcm = ToneWithBurst(fs, 4000, 1000, 2000);
  F0DenoisePostProcessor post;
  std::vector<float> out;
  // All-zero mask: no region.
  ASSERT_EQ(post.Process(pcm, fs, std::vector<uint8_t>(pcm.size(), 0), &out), 0);
  EXPECT_EQ(out, pcm);
  // A region under 25 ms (mask 100 samples, margins 160 each side, PCM 350).
  std::vector<float> short_pcm(pcm.begin() + 1000, pcm.begin() + 1350);
  // All 350 samples come from the burst, so noise is present and the length, 21.9 ms, is what
  // leaves them alone.
  std::vector<uint8_t> short_mask(short_pcm.size(), 0);
  for (int i = 160; i < 260; i++)
    short_mask[i] = 1;
  ASSERT_EQ(post.Process(short_pcm, fs, short_mask, &out), 0);
  EXPECT_EQ(out, short_pcm);
  // A voiced tone in the mask is not noise.
  std::vector<uint8_t> tone_mask(pcm.size(), 0);
  // Even widened by 160 samples the run is [2340, 3660), clear of the burst that ends at 2000.
  for (int i = 2500; i < 3500; i++)
    tone_mask[i] = 1;
  ASSERT_EQ(post.Process(pcm, fs, tone_mask, &out), 0);
  EXPECT_EQ(out, pcm);
}

TEST(F0DenoiseTest, NonFiniteSamplesAndBadArguments) {
  const int fs = 16000;
  std::vector<float> pcm = ToneWithBurst(fs, 4000, 1000, 2000);
  std::vector<uint8_t> mask(pcm.size(), 0);
  for (int i = 1000; i < 2000; i++)
    mask[i] = 1;
  F0DenoisePostProcessor post;
  std::vector<float> out;
  // Outside every region (mask run plus 160 samples): fine.
  pcm[3500] = NAN;
  // The region ends at 2000 + 160 = 2160, so the NaN at 3500 lies outside it.
  EXPECT_EQ(post.Process(pcm, fs, mask, &out), 0);
  pcm[3500] = 0.0f;
  // Inside a region: the call fails and hands back the input.
  pcm[1500] = INFINITY;
  {
    OfflineLogCapture log;
    EXPECT_EQ(post.Process(pcm, fs, mask, &out), -1);
    EXPECT_EQ(out.size(), pcm.size());
    EXPECT_EQ(0, memcmp(out.data(), pcm.data(), pcm.size() * sizeof(float)));
    EXPECT_TRUE(log.Contains("F0 denoise input contains a non-finite sample"));
  }
  // Makes the input finite again, so the failures below come from their arguments alone and == can
  // compare the returned copy.
  pcm[1500] = 0.0f;
  OfflineLogCapture log;
  EXPECT_EQ(post.Process(pcm, 0, mask, &out), -1);
  EXPECT_TRUE(log.Contains("F0 denoise input is invalid"));
  EXPECT_EQ(out, pcm);
  EXPECT_EQ(post.Process(pcm, fs, std::vector<uint8_t>(3, 1), &out), -1);
  EXPECT_TRUE(log.Contains("F0 denoise allowed PCM mask size does not match input"));
  // Without an output vector there is nowhere to copy the input, so the return code is the whole
  // result.
  EXPECT_EQ(post.Process(pcm, fs, mask, nullptr), -1);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
