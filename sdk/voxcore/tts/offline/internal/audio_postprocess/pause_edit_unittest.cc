/*
 * Checks the two pause edits, trimming long PADs and blending out inserted commas, each alone and
 * then in sequence. The PCM is a ramp of distinct values, so the expected output can be built by
 * slicing the input and a sample from the wrong place shows up. Trims are compared with a separate
 * helper that repeats the cut and fade. The last test feeds the durations rewritten by the trim
 * into the blend, which is the order the two calls need.
 */
#include <stdint.h>

#include <numeric>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pad_blend_processor.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pause_trim_processor.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::OfflineLogCapture;

// kSound stands for any token that is neither a PAD nor punctuation. kComma counts as punctuation
// only in the calls that pass it in the list.
constexpr int32_t kPad = 0;
constexpr int32_t kComma = 9;
constexpr int32_t kSound = 20;

// Distinct samples 1, 2, 3, ... so that any misplaced one shows.
std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

size_t Samples(const std::vector<int32_t>& d, int hop) {
  return static_cast<size_t>(std::accumulate(d.begin(), d.end(), 0)) * hop;
}

// The trim of token j written out from the description: keep [0, h), fade
// n samples of [h, ..) into [l, ..), resume at l + n.
std::vector<float> TrimOne(const std::vector<float>& in, size_t h, size_t l,
                           size_t end) {
  std::vector<float> out(in.begin(), in.begin() + h);
  // The fade may not outrun the kept tail, the span being dropped, or 32 samples.
  const size_t n = std::min({end - l, l - h, size_t{32}});
  for (size_t k = 0; k < n; k++) {
    // A single-sample fade would divide by zero, so it takes weight 0 and keeps the head's sample.
    const double w = n < 2 ? 0.0 : static_cast<double>(k) / (n - 1);
    out.push_back(static_cast<float>(in[h + k] * (1 - w) + in[l + k] * w));
  }
  out.insert(out.end(), in.begin() + l + n, in.end());
  return out;
}

TEST(PauseTrimTest, TrimsOnlyLongPadsAwayFromEdgesAndPunctuation) {
  const int hop = 3, threshold = 6, target = 2;
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> durations;
    int trimmed_token;  // -1: nothing
  };
  // A PAD qualifies from index 2 to count - 3, so with five tokens index 2 is the only candidate.
  // The cases each miss one condition, except "T + 1 frames", which meets them all.
  const Case cases[] = {
      {"exactly T frames", {kSound, kSound, kPad, kSound, kSound}, {1, 2, 6, 2, 1}, -1},
      {"T + 1 frames", {kSound, kSound, kPad, kSound, kSound}, {1, 2, 7, 2, 1}, 2},
      {"index 1", {kSound, kPad, kSound, kSound, kSound}, {1, 9, 2, 2, 1}, -1},
      {"index 0", {kPad, kSound, kSound, kSound, kSound}, {9, 1, 2, 2, 1}, -1},
      {"count - 2", {kSound, kSound, kSound, kPad, kSound}, {1, 1, 2, 9, 1}, -1},
      {"count - 1", {kSound, kSound, kSound, kSound, kPad}, {1, 1, 2, 1, 9}, -1},
      {"after a comma", {kSound, kComma, kPad, kSound, kSound}, {1, 2, 9, 2, 1}, -1},
      {"before a comma", {kSound, kSound, kPad, kComma, kSound}, {1, 2, 9, 2, 1}, -1},
      {"not a PAD", {kSound, kSound, kSound, kSound, kSound}, {1, 2, 9, 2, 1}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trim rewrites the durations in place, so each case works on a copy and keeps the
    // original for the comparisons.
    std::vector<int32_t> d = c.durations;
    const std::vector<float> in = Ramp(Samples(d, hop));
    std::vector<float> pcm = in;
    PauseTrimStatistics stats;
    ASSERT_EQ(PauseTrimProcessor(c.ids, &d, kPad, {kComma}, hop, threshold,
                                 target, &pcm, &stats), 0);
    if (c.trimmed_token < 0) {
      EXPECT_EQ(pcm, in);
      EXPECT_EQ(d, c.durations);
      EXPECT_EQ(stats.trimmed_pauses, 0u);
      continue;
    }
    const int j = c.trimmed_token;
    // For "T + 1 frames" token 2 owns [9, 30), the head ends at 12 and the tail starts at 27. The
    // 3-sample fade has weights 0, 0.5 and 1, which float holds exactly, so the comparison with
    // the double-based helper can be exact.
    const size_t start = Samples({c.durations.begin(), c.durations.begin() + j}, hop);
    const size_t end = start + c.durations[j] * hop;
    // G = 2: one frame kept on each side.
    EXPECT_EQ(pcm, TrimOne(in, start + hop, end - hop, end));
    EXPECT_EQ(pcm.size(), in.size() - (c.durations[j] - target) * hop);
    EXPECT_EQ(d[j], target);
    EXPECT_EQ(stats.trimmed_pauses, 1u);
    EXPECT_EQ(stats.removed_frames, c.durations[j] - target);
  }
}

TEST(PauseTrimTest, TargetOneIsAHardCut) {
  const std::vector<int32_t> ids = {kSound, kSound, kPad, kSound, kSound};
  // The PAD owns [8, 40). Target 1 keeps one frame at the head and none at the tail, so the tail
  // starts at the token's end and the fade has length 0.
  std::vector<int32_t> d = {1, 1, 8, 1, 1};
  const std::vector<float> in = Ramp(Samples(d, 4));
  std::vector<float> pcm = in;
  ASSERT_EQ(PauseTrimProcessor(ids, &d, kPad, {}, 4, 5, 1, &pcm, nullptr), 0);
  // The PAD keeps its first frame, then token 3 follows directly.
  std::vector<float> want(in.begin(), in.begin() + 12);
  want.insert(want.end(), in.begin() + 40, in.end());
  EXPECT_EQ(pcm, want);
  EXPECT_EQ(d[2], 1);
}

TEST(PauseTrimTest, Hop256TargetFourKeepsTwoFramesEachSide) {
  const std::vector<int32_t> ids = {kSound, kSound, kPad, kSound, kSound,
                                    kPad, kSound, kSound};
  std::vector<int32_t> d = {2, 3, 10, 2, 1, 12, 2, 1};
  const std::vector<float> in = Ramp(Samples(d, 256));
  std::vector<float> pcm = in;
  PauseTrimStatistics stats;
  ASSERT_EQ(PauseTrimProcessor(ids, &d, kPad, {kComma}, 256, 8, 4, &pcm, &stats), 0);
  // Both PADs in one pass: 6 + 8 frames removed.
  EXPECT_EQ(stats.trimmed_pauses, 2u);
  EXPECT_EQ(stats.removed_frames, 14);
  EXPECT_EQ(pcm.size(), in.size() - 14 * 256);
  EXPECT_EQ(d[2], 4);
  EXPECT_EQ(d[5], 4);
  // First PAD: samples 1280 .. 3840; kept head ends at 1280 + 512, the tail
  // starts 512 before 3840, and 32 samples fade between them.
  const size_t h = 1280 + 512, l = 3840 - 512;
  // Everything up to the end of the kept head must be unmoved, the first two tokens included.
  for (size_t i = 0; i < h; i++)
    ASSERT_EQ(pcm[i], in[i]) << i;
  // k / 31 is rounded differently in float and in double, so the fade is compared with a tolerance
  // and the copied samples exactly.
  for (size_t k = 0; k < 32; k++) {
    const double w = k / 31.0;
    EXPECT_FLOAT_EQ(pcm[h + k], static_cast<float>(in[h + k] * (1 - w) + in[l + k] * w)) << k;
  }
  // The tail's first 32 samples are used up by the fade, so output 1824 continues with input 3360.
  EXPECT_EQ(pcm[h + 32], in[l + 32]);
}

TEST(PauseTrimTest, RefusesBadInput) {
  const std::vector<int32_t> ids = {kSound, kSound, kPad, kSound, kSound};
  struct Case {
    const char* name;
    std::vector<int32_t> durations;
    size_t samples;
    int threshold, target;
    const char* message;
  };
  // Hop is 1, so the sample count equals the sum of the frames wherever length is not the fault:
  // 13 for the first two cases, 12 for the next two. Each case thus reaches the one check it
  // names.
  const Case cases[] = {
      {"target above threshold", {1, 1, 9, 1, 1}, 13, 3, 4, "long PAD trim input is invalid"},
      {"target 0", {1, 1, 9, 1, 1}, 13, 3, 0, "long PAD trim input is invalid"},
      {"count differs", {1, 1, 9, 1}, 12, 3, 2, "long PAD trim input is invalid"},
      {"zero duration", {1, 0, 9, 1, 1}, 12, 3, 2, "long PAD trim duration is invalid"},
      {"PCM too short", {1, 1, 9, 1, 1}, 12, 3, 2,
       "long PAD trim duration does not align with PCM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> d = c.durations;
    std::vector<float> pcm = Ramp(c.samples);
    const std::vector<float> before = pcm;
    OfflineLogCapture log;
    EXPECT_EQ(PauseTrimProcessor(ids, &d, kPad, {}, 1, c.threshold, c.target, &pcm, nullptr), -1);
    // A refused call must leave both the PCM and the durations as they were.
    EXPECT_EQ(pcm, before);
    EXPECT_EQ(d, c.durations);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

TEST(PadBlendTest, MixesTheNeighboursOverTheShorterOne) {
  const int hop = 2;
  // Token 2 is the inserted comma; its neighbours last 4 and 2 frames.
  const std::vector<int32_t> d = {1, 4, 3, 2, 1};
  const std::vector<float> in = Ramp(Samples(d, hop));  // 22 samples
  std::vector<float> pcm = in;
  std::vector<uint8_t> mask(in.size(), 0);
  // Samples 6 and 16 are the first of the two mixed stretches and meet in output sample 6.
  // Different bits, 1 and 4, show that the OR keeps both.
  mask[6] = 1;   // inside token 1's tail
  mask[16] = 4;  // inside token 3's head
  ASSERT_EQ(PadBlendProcessor(d, hop, {2}, &pcm, &mask), 0);
  // Removed: hop * (3 + 2) = 10 samples; the mix is 2 * hop = 4 long.
  ASSERT_EQ(pcm.size(), in.size() - 10);
  // Token 1 is [2, 10), the comma [10, 16), token 3 [16, 20).
  std::vector<float> want(in.begin(), in.begin() + 6);
  std::vector<uint8_t> want_mask(6, 0);
  for (int k = 0; k < 4; k++) {
    want.push_back((in[6 + k] + in[16 + k]) * 0.5f);
    want_mask.push_back(k == 0 ? (1 | 4) : 0);
  }
  // Token 3 lasts 2 frames, so the mix uses it up and only token 4's two samples, [20, 22), are
  // left to copy.
  want.insert(want.end(), in.begin() + 20, in.end());
  want_mask.insert(want_mask.end(), 2, 0);
  EXPECT_EQ(pcm, want);
  EXPECT_EQ(mask, want_mask);
}

TEST(PadBlendTest, ChecksItsIndexesAndSizes) {
  // Nine one-frame tokens: at hop 1 each blend removes its own sample and one more for the
  // averaged pair.
  const std::vector<int32_t> d(9, 1);
  struct Case {
    const char* name;
    std::vector<size_t> indices;
    int32_t hop;
    size_t samples;
    size_t mask;
    const char* message;  // null: accepted
  };
  // 3 and 6 is the closest spacing allowed; 3 and 5 would share token 4 as a neighbour. Indexes 0
  // and 8 lack a token on one side.
  const Case cases[] = {
      {"3 and 6", {3, 6}, 1, 9, 9, nullptr},
      {"3 and 5", {3, 5}, 1, 9, 9, "PAD blend boundary is invalid"},
      {"index 0", {0}, 1, 9, 9, "PAD blend boundary is invalid"},
      {"count - 1", {8}, 1, 9, 9, "PAD blend boundary is invalid"},
      {"hop 0", {3}, 0, 9, 9, "PAD blend input is invalid"},
      {"mask size", {3}, 1, 9, 8, "PAD blend PCM and mask sizes differ"},
      {"PCM size", {3}, 1, 10, 10, "PAD blend duration does not align with PCM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> pcm = Ramp(c.samples);
    std::vector<uint8_t> mask(c.mask, 0);
    const std::vector<float> before = pcm;
    OfflineLogCapture log;
    const int32_t ret = PadBlendProcessor(d, c.hop, c.indices, &pcm, &mask);
    if (c.message == nullptr) {
      EXPECT_EQ(ret, 0);
      // Two blends at 2 samples each leave 5 of the 9.
      EXPECT_EQ(pcm.size(), 9u - 2 * 2);
      EXPECT_EQ(mask.size(), pcm.size());
      continue;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(pcm, before);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  std::vector<float> pcm = Ramp(9);
  EXPECT_EQ(PadBlendProcessor(d, 1, {}, &pcm, nullptr), 0);
  EXPECT_EQ(pcm, Ramp(9));
}

TEST(PauseEditTest, BlendAfterTrimFollowsTheTrimmedDurations) {
  const int hop = 2;
  // A long PAD at 3, the inserted comma at 6 (between 5 and 7).
  const std::vector<int32_t> ids = {kSound, kSound, kSound, kPad, kSound,
                                    kSound, kComma, kSound, kSound};
  // 24 frames, of which the trim takes 8 from the PAD. The comma moves from frame 21 to frame 13.
  std::vector<int32_t> d = {1, 1, 2, 10, 2, 3, 2, 2, 1};
  std::vector<float> pcm = Ramp(Samples(d, hop));
  ASSERT_EQ(PauseTrimProcessor(ids, &d, kPad, {}, hop, 4, 2, &pcm, nullptr), 0);
  EXPECT_EQ(d[3], 2);
  // The blend refuses durations that do not add up to the PCM, so the trim has to leave the two in
  // step.
  EXPECT_EQ(pcm.size(), Samples(d, hop));
  const std::vector<float> trimmed = pcm;
  ASSERT_EQ(PadBlendProcessor(d, hop, {6}, &pcm, nullptr), 0);
  // Offsets now: token 5 ends at (1+1+2+2+2+3) * 2 = 22, the comma at 26.
  ASSERT_EQ(pcm.size(), trimmed.size() - hop * (2 + 2));
  // The shorter neighbour has 2 frames, so 4 samples are mixed: [18, 22) with [26, 30). Output
  // then resumes at trimmed sample 30.
  EXPECT_EQ(pcm[18], (trimmed[18] + trimmed[26]) * 0.5f);
  EXPECT_EQ(pcm[21], (trimmed[21] + trimmed[29]) * 0.5f);
  EXPECT_EQ(pcm[22], trimmed[30]);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
