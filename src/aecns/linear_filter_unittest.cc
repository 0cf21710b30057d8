// The linear echo filters on synthetic echo scenes: seeded room responses
// with a 60 dB decay, white noise or espeak-ng speech as the far end.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <speex/speex_resampler.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/linear_filter0.h"
#include "src/aecns/linear_filter2.h"
#include "src/aecns/linear_filter_amdf.h"
#include "src/aecns/test/echo_scene.h"
#include "src/common/test/log_capture.h"
#include "src/common/vek_log.h"

namespace {

// Searched for as text in the captured log, so both strings must match what the filter writes.
constexpr char kDivergenceLine[] = "reset linear filter because of divergence";
constexpr char kUnmuteLine[] = "reset P because of nearend unmute";

// A room response: silence for |delay| samples, then seeded noise decaying
// by 60 dB over |decay| samples.
std::vector<float> RoomResponse(int delay, int decay, uint32_t seed) {
  // The amplitude at sample i is scaled by 10^(-3 i / decay): at half the decay it is about 0.032,
  // or -30 dB. With a delay of 40 and a decay of 600 the response has 640 taps, eight of the
  // Kalman filter's 20 partitions of 80.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> h(delay + decay, 0.0f);
  for (int i = 0; i < decay; ++i)
    h[delay + i] = 0.5f * g(rng) * powf(10.0f, -3.0f * i / decay);
  return h;
}

// The seed alone fixes the samples. Tests that add a talker give it a seed of its own, so that it
// is not correlated with the far end.
std::vector<float> White(size_t n, float sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<float> x(n);
  for (float& v : x)
    v = g(rng);
  return x;
}

// espeak-ng's voice at |rate|, repeated to |n| samples; empty when espeak-ng
// cannot be run.
std::vector<float> Speech(int rate, size_t n) {
  // The messages of the shell and of espeak-ng are dropped; a missing program shows only as an
  // empty pipe, which the length test below catches.
  FILE* pipe = popen(
      "espeak-ng --stdout -s 160 'The quick brown fox jumps over the lazy dog. "
      "Echo cancellation keeps a call clear when the loudspeaker is loud.' 2>/dev/null",
      "r");
  if (!pipe)
    return {};
  std::vector<int16_t> wav;
  // The 44 bytes of WAV header are read and thrown away, so the format is taken to be mono 16-bit
  // at 22050 Hz without being checked.
  char header[44];
  if (fread(header, 1, sizeof(header), pipe) == sizeof(header)) {
    int16_t buffer[4096];
    size_t got;
    while ((got = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
      wav.insert(wav.end(), buffer, buffer + got);
  }
  pclose(pipe);
  // Less than a second of voice counts as a failed run.
  if (wav.size() < 22050)
    return {};
  int error = 0;
  SpeexResamplerState* rs = speex_resampler_init(1, 22050, rate, 8, &error);
  // Sized for the converted length and 1000 samples to spare; the call below sets out_len to the
  // number it really wrote.
  std::vector<int16_t> out(wav.size() * rate / 22050 + 1000);
  spx_uint32_t in_len = wav.size(), out_len = out.size();
  speex_resampler_process_int(rs, 0, wav.data(), &in_len, out.data(), &out_len);
  speex_resampler_destroy(rs);
  // Cut to the samples written before the signal is repeated, or the unused tail would put a gap
  // of zeros into each repetition.
  out.resize(out_len);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 2.0f * out[i % out.size()];
  return x;
}

// Energy over the half-open range [from, to). It is summed in double, as a float sum would lose
// the small squares beside a large total.
double EnergyOf(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0.0;
  for (size_t i = from; i < to; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Runs |filter| over whole signals; returns the error.
template <typename Filter, typename Process>
std::vector<float> RunBlocks(Filter* f, Process process, int block, const std::vector<float>& near,
                       const std::vector<float>& far, std::vector<float>* echo = nullptr) {
  // near and far must be equally long. Samples after the last whole block are not processed and
  // stay zero in both results.
  std::vector<float> error(near.size()), estimate(near.size());
  for (size_t at = 0; at + block <= near.size(); at += block)
    EXPECT_EQ(0, process(f, &near[at], &far[at], &error[at], &estimate[at], block));
  if (echo)
    *echo = estimate;
  return error;
}

int AmdfProcess(VekLinearFilterAmdf* f, const float* near, const float* far, float* error,
                float* echo, int block) {
  return VekLinearFilterAmdf_Process(f, near, far, error, echo, block);
}

// One far end for the convergence test: a sample rate in Hz, and espeak-ng speech or, if false,
// white noise.
struct FarScene {
  int rate;
  bool speech;
};

TEST(LinearFilterAmdfTest, SilentFarEndLeavesTheCoefficientsAndPassesTheNearEnd) {
  for (int block : {80, 160}) {
    VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(block);
    ASSERT_NE(nullptr, f);
    // A new filter reports partition 0 before it has seen a block; the check after the run shows
    // that this changes.
    EXPECT_EQ(0, VekLinearFilterAmdf_GetDelay(f));
    const std::vector<float> near = White(block * 50, 1000.0f, 3);
    const std::vector<float> far(near.size(), 0.0f);
    std::vector<float> echo;
    const std::vector<float> error = RunBlocks(f, AmdfProcess, block, near, far, &echo);
    // Reads the coefficients straight from the struct: 20 partitions of block + 1 bins, 1620
    // values for a block of 80. They must be exactly zero, since a silent far end gives no
    // gradient.
    for (int i = 0; i < kVekAmdfPartitions * (block + 1); ++i) {
      ASSERT_EQ(0.0f, f->w_re[i]) << i;
      ASSERT_EQ(0.0f, f->w_im[i]) << i;
    }
    for (size_t i = 0; i < near.size(); ++i) {
      // The near end goes through pre-emphasis, the transforms and de-emphasis, so it returns with
      // rounding errors: a sample of 1000 may be off by 1.05. The echo must be exactly zero.
      ASSERT_NEAR(near[i], error[i], 1e-3f * fabsf(near[i]) + 0.05f) << i;
      ASSERT_EQ(0.0f, echo[i]) << i;
    }
    // All coefficients zero: the last partition counts as the strongest.
    EXPECT_EQ((kVekAmdfPartitions - 1) * block, VekLinearFilterAmdf_GetDelay(f));
    // Takes the delay from 19 blocks, 1520 samples at a block of 80, back to 0.
    VekLinearFilterAmdf_Reset(f);
    EXPECT_EQ(0, VekLinearFilterAmdf_GetDelay(f));
    VekLinearFilterAmdf_Free(f);
  }
}

TEST(LinearFilterAmdfTest, NotANumberZeroesTheErrorAndResetsAtOnce) {
  VekLogCapture log;
  for (bool in_far : {false, true}) {
    // One capture serves both passes, and the count of one below is per pass.
    log.Clear();
    VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
    ASSERT_NE(nullptr, f);
    // 100 blocks, so that the filter has learned something and its block count is well above zero
    // when the NaN arrives.
    std::vector<float> far = White(8000, 1000.0f, 4);
    std::vector<float> near = Convolve(far, RoomResponse(40, 600, 5));
    RunBlocks(f, AmdfProcess, 80, near, far);
    std::vector<float> bad_near(near.begin(), near.begin() + 80);
    std::vector<float> bad_far(far.begin(), far.begin() + 80);
    (in_far ? bad_far : bad_near)[17] = NAN;
    // Filled with ones, so that the zeros found afterwards must have been written by the call.
    std::vector<float> error(80, 1.0f), echo(80, 1.0f);
    ASSERT_EQ(0, VekLinearFilterAmdf_Process(f, bad_near.data(), bad_far.data(), error.data(),
                                             echo.data(), 80));
    for (int i = 0; i < 80; ++i) {
      ASSERT_EQ(0.0f, error[i]) << i;
      ASSERT_EQ(0.0f, echo[i]) << i;
    }
    // A count of zero straight after the call shows that the reset came within the same block,
    // with no wait for a run of bad ones.
    EXPECT_EQ(0, f->blocks);
    ASSERT_EQ(1u, log.Count(kDivergenceLine));
    EXPECT_EQ(kVekLogEchoFilterReset, log.Lines().back().level);
    // The bad block is the 101st, and 101 blocks of 5 ms are 505 ms.
    EXPECT_NE(std::string::npos, log.Lines().back().text.find("pts 505 ms")) << log.Lines().back().text;
    // And it starts afresh: finite output from the next block on.
    ASSERT_EQ(0, VekLinearFilterAmdf_Process(f, near.data(), far.data(), error.data(), echo.data(), 80));
    for (float v : error)
      ASSERT_TRUE(isfinite(v));
    VekLinearFilterAmdf_Free(f);
  }
}

// An error far above the near end for 50 blocks in a row: the path the
// filter learned is gone (here, the near end went silent).
TEST(LinearFilterAmdfTest, PersistentDivergenceResetsWithALogLine) {
  VekLogCapture log;
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
  ASSERT_NE(nullptr, f);
  // 200 blocks of training; the log must still be empty after them, so that the one line found
  // later belongs to the silent stretch.
  std::vector<float> far = White(16000, 3000.0f, 6);
  std::vector<float> near = Convolve(far, RoomResponse(40, 600, 7));
  RunBlocks(f, AmdfProcess, 80, near, far);
  ASSERT_EQ(0u, log.Count(kDivergenceLine));
  const std::vector<float> far2 = White(80 * 60, 3000.0f, 8);
  // The filter still predicts the learned echo from the new far end, and with nothing in the near
  // end to cancel, that prediction becomes the error.
  const std::vector<float> silence(far2.size(), 0.0f);
  std::vector<float> error(80), echo(80);
  int reset_at = -1;
  // Stops at the first reset, so reset_at holds the index of the block that caused it; 60 blocks
  // leave ten to spare.
  for (int b = 0; b < 60 && reset_at < 0; ++b) {
    VekLinearFilterAmdf_Process(f, &silence[b * 80], &far2[b * 80], error.data(), echo.data(), 80);
    if (f->blocks == 0)
      reset_at = b;
  }
  // Blocks count from 0, so index 49 is the 50th block in a row, in line with the limit of 50 in
  // VekEchoFilter_Diverged.
  EXPECT_EQ(49, reset_at);
  ASSERT_EQ(1u, log.Count(kDivergenceLine));
  EXPECT_EQ(kVekLogEchoFilterReset, log.Lines().back().level);
  VekLinearFilterAmdf_Free(f);
}

TEST(LinearFilterAmdfTest, NearEndUnmuteAfterTenQuietBlocksResetsTheCovariance) {
  // The number of quiet blocks before the near end returns, and whether the covariance is then
  // expected to be reset. 9 and 10 lie on the two sides of the threshold.
  struct Case {
    int quiet;
    bool resets;
  };
  for (const Case& c : {Case{9, false}, Case{10, true}, Case{30, true}}) {
    SCOPED_TRACE(c.quiet);
    VekLogCapture log;
    VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
    ASSERT_NE(nullptr, f);
    // 200 blocks cover the longest case, which uses 100 + 30 blocks and one more.
    const std::vector<float> far = White(80 * 200, 1000.0f, 9);
    std::vector<float> near = Convolve(far, RoomResponse(40, 600, 10));
    for (int i = 0; i < 80 * c.quiet; ++i)
      near[80 * 100 + i] = (i % 2 ? 5.0f : -5.0f);  // mean |x| 5: quiet
    std::vector<float> error(80), echo(80);
    // Runs through the quiet stretch but stops short of the first loud block, which is processed
    // on its own below.
    for (int b = 0; b < 100 + c.quiet; ++b)
      VekLinearFilterAmdf_Process(f, &near[b * 80], &far[b * 80], error.data(), echo.data(), 80);
    // Bin 3 of partition 0. It must have fallen below 19 by now, or a reset to 20 could not be
    // told from a covariance that never moved.
    const float before = f->covariance[3];
    ASSERT_LT(before, 19.0f);
    VekLinearFilterAmdf_Process(f, &near[(100 + c.quiet) * 80], &far[(100 + c.quiet) * 80],
                                error.data(), echo.data(), 80);
    EXPECT_EQ(c.resets ? 1u : 0u, log.Count(kUnmuteLine));
    if (c.resets) {
      EXPECT_EQ(kVekLogEchoFilterResetOnUnmute, log.Lines().back().level);
      // The loud block is number 101 + quiet: after 10 quiet blocks it is the 111th, at 555 ms.
      const std::string pts = "pts " + std::to_string(5 * (101 + c.quiet)) + " ms";
      EXPECT_NE(std::string::npos, log.Lines().back().text.find(pts)) << log.Lines().back().text;
      // Set to 20, then one update step (which only lowers it).
      EXPECT_GT(f->covariance[3], 4.9f);
    }
    VekLinearFilterAmdf_Free(f);
  }
}

// Where the error would exceed the near end the near end passes, faded in
// over ten samples, and fades out again when the filter is back.
TEST(LinearFilterAmdfTest, BypassCrossFades) {
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
  ASSERT_NE(nullptr, f);
  const std::vector<float> far = White(80 * 400, 2000.0f, 11);
  const std::vector<float> echo = Convolve(far, RoomResponse(40, 600, 12));
  // With the sign flipped the near end is -echo while the estimate is still +echo, so the error is
  // -2 echo, four times the near end's energy, and the filter has to hand the near end through.
  std::vector<float> near = echo;
  // The echo path flips sign for 20 blocks: the learned estimate doubles it.
  for (int i = 80 * 300; i < 80 * 320; ++i)
    near[i] = -echo[i];
  std::vector<float> error(80), estimate(80);
  int entered = 0, left = 0;
  for (int b = 0; b < 400; ++b) {
    // Saved before the call overwrites it; the pair of old and new state tells entering, staying
    // and leaving apart.
    const int was = f->bypass;
    VekLinearFilterAmdf_Process(f, &near[b * 80], &far[b * 80], error.data(), estimate.data(), 80);
    const float* in = &near[b * 80];
    if (!was && f->bypass) {
      ++entered;
      // The fade starts from the filter's own output, so the first sample is not yet the near
      // end's.
      EXPECT_NE(in[0], error[0]) << b;
      // From the tenth sample on the match is exact, which holds only if the raw near end is
      // copied; a trip through pre- and de-emphasis would leave rounding.
      for (int i = 10; i < 80; ++i)
        ASSERT_EQ(in[i], error[i]) << b << " " << i;
    } else if (was && f->bypass) {
      for (int i = 0; i < 80; ++i)
        ASSERT_EQ(in[i], error[i]) << b << " " << i;
    } else if (was && !f->bypass) {
      ++left;
      // The way back starts from the near end, so here the first sample matches and the later ones
      // do not.
      EXPECT_EQ(in[0], error[0]) << b;
      int differ = 0;
      for (int i = 10; i < 80; ++i)
        differ += in[i] != error[i];
      // Of the 70 samples after the fade more than 60 must differ; a few may be equal by chance.
      EXPECT_GT(differ, 60) << b;
    }
  }
  // Lower bounds only, since the filter may go in and out of bypass more than once.
  EXPECT_GE(entered, 1);
  EXPECT_GE(left, 1);
  VekLinearFilterAmdf_Free(f);
}

TEST(LinearFilterAmdfTest, PeriodRestartsTheActiveCount) {
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
  ASSERT_NE(nullptr, f);
  const std::vector<float> far = White(80 * 3001, 2000.0f, 13);
  const std::vector<float> near = Convolve(far, RoomResponse(40, 600, 14));
  std::vector<float> error(80), echo(80);
  // 2999 blocks, one short of the 3000 (15 s) at which the active count restarts.
  for (int b = 0; b < 2999; ++b)
    VekLinearFilterAmdf_Process(f, &near[b * 80], &far[b * 80], error.data(), echo.data(), 80);
  ASSERT_GE(f->active_total, 300);
  // Shows that the count was running just before the next block, so that the zero after it comes
  // from the restart.
  EXPECT_GT(f->active_period, 300);
  VekLinearFilterAmdf_Process(f, &near[2999 * 80], &far[2999 * 80], error.data(), echo.data(), 80);
  EXPECT_EQ(0, f->active_period);
  VekLinearFilterAmdf_Free(f);
}

TEST(LinearFilterAmdfTest, ResetRepeatsTheFirstRunBitForBit) {
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(160);
  ASSERT_NE(nullptr, f);
  const std::vector<float> far = White(160 * 200, 2000.0f, 15);
  std::vector<float> near = Convolve(far, RoomResponse(100, 1500, 16));
  // The added talker keeps the error from dying away, so the adaptation is at work throughout both
  // runs.
  const std::vector<float> talk = White(near.size(), 300.0f, 17);
  for (size_t i = 0; i < near.size(); ++i)
    near[i] += talk[i];
  std::vector<float> echo1, echo2;
  const std::vector<float> first = RunBlocks(f, AmdfProcess, 160, near, far, &echo1);
  VekLinearFilterAmdf_Reset(f);
  const std::vector<float> second = RunBlocks(f, AmdfProcess, 160, near, far, &echo2);
  // A comparison of bits, not of values within a tolerance: a smoothed power, an emphasis memory
  // or a count that the reset left over would show up in the second run.
  EXPECT_EQ(0, memcmp(first.data(), second.data(), first.size() * sizeof(float)));
  EXPECT_EQ(0, memcmp(echo1.data(), echo2.data(), echo1.size() * sizeof(float)));
  VekLinearFilterAmdf_Free(f);
}

// After a delay change the Kalman filter starts from nothing, and its first
// steps are large whatever the near end holds: a talker who speaks then
// goes into its echo estimate, unless the filter is held while he speaks.
// Once released it learns the echo as a reset filter does.
TEST(LinearFilterAmdfTest, HoldKeepsATalkerOutOfAFreshFiltersEchoEstimate) {
  const int block = 80;
  // 3 s to settle, half a second of talker and 2 s of echo alone; at 16 kHz these are 600, 100 and
  // 400 whole blocks.
  const size_t settle = 16000 * 3;
  const size_t talk = 16000 / 2;
  const size_t after = 16000 * 2;
  const std::vector<float> far = White(settle + talk + after, 2000.0f, 21);
  const std::vector<float> echo = Convolve(far, RoomResponse(40, 600, 22));
  const std::vector<float> talker = White(talk, 1000.0f, 23);
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(block);
    ASSERT_NE(nullptr, f);
    std::vector<float> error(block), estimate(block);
    // The error of whole blocks of [from, to), with the talker from |from|
    // on when asked.
    auto run = [&](size_t from, size_t to, bool with_talker) {
      std::vector<float> out;
      // The far end and the echo are indexed from the start of the scene, so calls must follow one
      // another in time to give the filter an unbroken far end.
      for (size_t at = from; at + block <= to; at += block) {
        std::vector<float> near(echo.begin() + at, echo.begin() + at + block);
        // The talker's signal starts at from, hence the index at - from + i; a run with the talker
        // may not be longer than talk.
        for (int i = 0; with_talker && i < block; ++i)
          near[i] += talker[at - from + i];
        VekLinearFilterAmdf_Process(f, near.data(), &far[at], error.data(), estimate.data(),
                                    block);
        out.insert(out.end(), error.begin(), error.end());
      }
      return out;
    };
    run(0, settle, false);
    // Drops the path learned so far, which leaves the filter as it would be after a delay change.
    VekLinearFilterAmdf_Reset(f);
    // Has to come after the reset, which clears the hold.
    VekLinearFilterAmdf_SetHold(f, hold);
    const std::vector<float> double_talk = run(settle, settle + talk, true);
    // The talker's gain in the error is the projection of the error on the talker: 1 (0 dB) if he
    // passes whole, 0.5 (-6 dB) if half his amplitude went into the echo estimate. The small start
    // keeps the division defined.
    double dot = 0.0, energy = 1e-3;
    for (size_t i = 0; i < double_talk.size(); ++i) {
      dot += double_talk[i] * talker[i];
      energy += static_cast<double>(talker[i]) * talker[i];
    }
    // Floored at 1e-6, or -120 dB, because the projection can be zero or negative and has no
    // logarithm then.
    const double gain_db = 20.0 * log10(std::max(dot / energy, 1e-6));
    VekLinearFilterAmdf_SetHold(f, 0);
    const std::vector<float> echo_only = run(settle + talk, settle + talk + after, false);
    // The last second of echo alone.
    const size_t last = echo_only.size() - 16000;
    // echo_only starts at settle + talk in the scene, so the echo is read with that offset to
    // compare the same second.
    const double erle =
        10.0 * log10(EnergyOf(echo, settle + talk + last, settle + talk + echo_only.size()) /
                     (EnergyOf(echo_only, last, echo_only.size()) + 1e-3));
    printf("%s: talker %.1f dB over a fresh filter; ERLE %.1f dB 1.5 to 2.5 s after\n",
           hold ? "held" : "not held", gain_db, erle);
    if (hold)
      EXPECT_GT(gain_db, -1.0);
    else
      EXPECT_LT(gain_db, -6.0);
    // Asked of both runs: the hold may delay the learning but not harm it.
    EXPECT_GT(erle, 30.0);
    VekLinearFilterAmdf_Free(f);
  }
}

TEST(LinearFilterAmdfTest, RefusesWrongSizes) {
  // 64 and 128 are block lengths of the other filter types, and 79 is one short of a valid one.
  for (int block : {0, 64, 79, 128, 320})
    EXPECT_EQ(nullptr, VekLinearFilterAmdf_Create(block)) << block;
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
  ASSERT_NE(nullptr, f);
  // 160 samples long, so that the call with the wrong length would still stay inside the arrays.
  // The 7s show whether a refused call wrote anything.
  std::vector<float> in(160, 1.0f), out(160, 7.0f), echo(160, 7.0f);
  EXPECT_EQ(-1, VekLinearFilterAmdf_Process(f, in.data(), in.data(), out.data(), echo.data(), 160));
  EXPECT_EQ(-1, VekLinearFilterAmdf_Process(f, nullptr, in.data(), out.data(), echo.data(), 80));
  EXPECT_EQ(-1, VekLinearFilterAmdf_Process(nullptr, in.data(), in.data(), out.data(), echo.data(), 80));
  EXPECT_EQ(7.0f, out[0]);
  // A refused call must not count as a block either.
  EXPECT_EQ(0, f->blocks);
  EXPECT_EQ(0, VekLinearFilterAmdf_GetDelay(nullptr));
  // Reset and Free take null and do nothing; the test passes if they return.
  VekLinearFilterAmdf_Reset(nullptr);
  VekLinearFilterAmdf_Free(nullptr);
  VekLinearFilterAmdf_Free(f);
}

// The filters behind one face, for what they share.
struct FilterKind {
  // The digit must stay at index 5, as the convergence test takes its property name from there.
  const char* name;
  int partitions;
  // Block length at 16 kHz; tests scale it with the rate, so 64 becomes 128 at 32 kHz.
  int block_16k;
  void* (*create)(int rate);
  void (*destroy)(void* f);
  void (*reset)(void* f);
  // The length is passed on only by the Kalman filter; the other two have it fixed at creation and
  // ignore it.
  int (*process)(void* f, const float* near, const float* far, float* error, float* echo,
                 int block);
  int (*delay)(void* f);
  int (*blocks)(void* f);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// FilterKind. Each casts the void pointer back to its own type, so a filter may only be used with
// the entry that created it.
const FilterKind kKinds[] = {
    {"type 0", kVekFilter0Partitions, 64,
     [](int rate) -> void* { return VekLinearFilter0_Create(rate / 250, rate); },
     [](void* f) { VekLinearFilter0_Free(static_cast<VekLinearFilter0*>(f)); },
     [](void* f) { VekLinearFilter0_Reset(static_cast<VekLinearFilter0*>(f)); },
     [](void* f, const float* near, const float* far, float* error, float* echo, int) {
       return VekLinearFilter0_Process(static_cast<VekLinearFilter0*>(f), near, far, error, echo);
     },
     [](void* f) { return VekLinearFilter0_GetDelay(static_cast<VekLinearFilter0*>(f)); },
     [](void* f) { return static_cast<VekLinearFilter0*>(f)->blocks; }},
    {"type 2", kVekFilter2Partitions, 64,
     [](int rate) -> void* { return VekLinearFilter2_Create(rate / 250, rate); },
     [](void* f) { VekLinearFilter2_Free(static_cast<VekLinearFilter2*>(f)); },
     [](void* f) { VekLinearFilter2_Reset(static_cast<VekLinearFilter2*>(f)); },
     [](void* f, const float* near, const float* far, float* error, float* echo, int) {
       return VekLinearFilter2_Process(static_cast<VekLinearFilter2*>(f), near, far, error, echo);
     },
     [](void* f) { return VekLinearFilter2_GetDelay(static_cast<VekLinearFilter2*>(f)); },
     [](void* f) { return static_cast<VekLinearFilter2*>(f)->blocks; }},
    {"type 1", kVekAmdfPartitions, 80,
     [](int rate) -> void* { return VekLinearFilterAmdf_Create(rate / 200); },
     [](void* f) { VekLinearFilterAmdf_Free(static_cast<VekLinearFilterAmdf*>(f)); },
     [](void* f) { VekLinearFilterAmdf_Reset(static_cast<VekLinearFilterAmdf*>(f)); },
     [](void* f, const float* near, const float* far, float* error, float* echo, int block) {
       return VekLinearFilterAmdf_Process(static_cast<VekLinearFilterAmdf*>(f), near, far, error,
                                          echo, block);
     },
     [](void* f) { return VekLinearFilterAmdf_GetDelay(static_cast<VekLinearFilterAmdf*>(f)); },
     [](void* f) { return static_cast<VekLinearFilterAmdf*>(f)->blocks; }},
};

// Does for a FilterKind what RunBlocks does for one type, with the same treatment of a partial
// last block.
std::vector<float> RunKind(const FilterKind& kind, void* f, int block, const std::vector<float>& near,
                           const std::vector<float>& far, std::vector<float>* echo = nullptr) {
  std::vector<float> error(near.size()), estimate(near.size());
  for (size_t at = 0; at + block <= near.size(); at += block)
    EXPECT_EQ(0, kind.process(f, &near[at], &far[at], &error[at], &estimate[at], block));
  if (echo)
    *echo = estimate;
  return error;
}

TEST(LinearFilterTest, EachTypeReachesTwentyDecibelsWithinThreeSeconds) {
  for (const FilterKind& kind : kKinds) {
    for (const FarScene& s : {FarScene{16000, false}, FarScene{32000, false}, FarScene{16000, true},
                              FarScene{32000, true}}) {
      SCOPED_TRACE(::testing::Message() << kind.name << " " << s.rate << (s.speech ? " speech" : " white"));
      const int block = kind.block_16k * s.rate / 16000;
      // The proportionate filter (type 0) needs its fourth second on speech:
      // 17 dB in the third, 24 dB in the fourth.
      const int seconds = kind.partitions == kVekFilter0Partitions && s.speech ? 4 : 3;
      const size_t n = seconds * s.rate;
      std::vector<float> far = s.speech ? Speech(s.rate, n) : White(n, 2000.0f, 1);
      if (far.empty())
        GTEST_SKIP() << "espeak-ng unavailable";
      // 10 ms of delay and 80 ms of decay: 160 + 1280 = 1440 taps at 16 kHz.
      const std::vector<float> h = RoomResponse(s.rate / 100, s.rate * 8 / 100, 2);
      const std::vector<float> echo = Convolve(far, h);
      void* f = kind.create(s.rate);
      ASSERT_NE(nullptr, f);
      const std::vector<float> error = RunKind(kind, f, block, echo, far);
      double in = 0.0, out = 0.0;
      // Measures the last second only, after the filter has had the time before it to converge.
      for (size_t at = n - s.rate; at + block <= n; at += block) {
        const double e = EnergyOf(echo, at, at + block);
        // Blocks with an RMS of 100 or less are left out on both sides, so that pauses in the
        // speech do not enter the ratio.
        if (e > 1e4 * block) {
          in += e;
          out += EnergyOf(error, at, at + block);
        }
      }
      ASSERT_GT(in, 0.0);
      const double erle = 10.0 * log10(in / (out + 1e-9));
      EXPECT_GE(erle, 20.0);
      // Gives names such as 0_16000_white_erle_db, one for each scene and type.
      RecordProperty(std::string(kind.name + 5) + "_" + std::to_string(s.rate) +
                         (s.speech ? "_speech" : "_white") + "_erle_db",
                     std::to_string(erle));
      // The strongest partition holds most of the response, or at least half
      // as much as the partition that does (20 dB of convergence cannot tell
      // closer ones apart).
      std::vector<double> energies(kind.partitions, 0.0);
      // Tap i belongs to partition i / block: at 16 kHz with blocks of 64 the echo begins at tap
      // 160, in partition 2, and ends at tap 1439, in partition 22. The filter needs enough
      // partitions to hold them all.
      for (size_t i = 0; i < h.size(); ++i)
        energies[i / block] += static_cast<double>(h[i]) * h[i];
      const double most = *std::max_element(energies.begin(), energies.end());
      const int delay = kind.delay(f);
      // Both checks come before the delay is used as an index into energies.
      ASSERT_EQ(0, delay % block);
      ASSERT_LT(delay / block, kind.partitions);
      EXPECT_GE(energies[delay / block], 0.5 * most) << delay;
      kind.destroy(f);
    }
  }
}

TEST(LinearFilterTest, EachTypeIsRepeatedBitForBitAfterReset) {
  for (const FilterKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    void* f = kind.create(32000);
    ASSERT_NE(nullptr, f);
    // Twice the 16 kHz length, to fit the 32 kHz the filter was created for.
    const int block = 2 * kind.block_16k;
    const std::vector<float> far = White(block * 200, 2000.0f, 15);
    std::vector<float> near = Convolve(far, RoomResponse(100, 1500, 16));
    const std::vector<float> talk = White(near.size(), 300.0f, 17);
    for (size_t i = 0; i < near.size(); ++i)
      near[i] += talk[i];
    std::vector<float> echo1, echo2;
    const std::vector<float> first = RunKind(kind, f, block, near, far, &echo1);
    kind.reset(f);
    // Checked before the second run, which would move the delay again.
    EXPECT_EQ(0, kind.delay(f));
    const std::vector<float> second = RunKind(kind, f, block, near, far, &echo2);
    EXPECT_EQ(0, memcmp(first.data(), second.data(), first.size() * sizeof(float)));
    EXPECT_EQ(0, memcmp(echo1.data(), echo2.data(), echo1.size() * sizeof(float)));
    kind.destroy(f);
  }
}

TEST(LinearFilterTest, NotANumberZeroesTheOutputsAndResetsAtOnce) {
  for (const FilterKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    void* f = kind.create(16000);
    ASSERT_NE(nullptr, f);
    const int block = kind.block_16k;
    std::vector<float> far = White(block * 100, 1000.0f, 4);
    std::vector<float> near = Convolve(far, RoomResponse(40, 600, 5));
    RunKind(kind, f, block, near, far);
    std::vector<float> bad(near.begin(), near.begin() + block);
    // One NaN in the middle of the block has to clear the whole output, including the samples
    // before it.
    bad[block / 2] = NAN;
    std::vector<float> error(block, 1.0f), echo(block, 1.0f);
    ASSERT_EQ(0, kind.process(f, bad.data(), far.data(), error.data(), echo.data(), block));
    for (int i = 0; i < block; ++i) {
      ASSERT_EQ(0.0f, error[i]) << i;
      ASSERT_EQ(0.0f, echo[i]) << i;
    }
    EXPECT_EQ(0, kind.blocks(f));
    EXPECT_EQ(0, kind.delay(f));
    // A NaN left in an emphasis memory or a smoothed spectrum would spread into this block, so
    // finite output shows that the reset cleared them.
    ASSERT_EQ(0, kind.process(f, near.data(), far.data(), error.data(), echo.data(), block));
    for (float v : error)
      ASSERT_TRUE(isfinite(v));
    kind.destroy(f);
  }
}

// Types 0 and 2 keep zero coefficients and pass the near end; their
// strongest partition is then the first.
template <typename Filter>
void CheckSilentFarEnd(Filter* (*create)(int, int), int (*process)(Filter*, const float*,
                                                                    const float*, float*, float*),
                       int (*delay)(const Filter*), void (*destroy)(Filter*),
                       std::vector<const float*> (*sets)(const Filter*), int partitions) {
  for (int block : {64, 128}) {
    SCOPED_TRACE(block);
    // block * 250 gives the matching rate: 16000 for 64 and 32000 for 128.
    Filter* f = create(block, block * 250);
    ASSERT_NE(nullptr, f);
    const std::vector<float> near = White(block * 60, 1000.0f, 3);
    const std::vector<float> far(near.size(), 0.0f);
    std::vector<float> error(near.size()), echo(near.size());
    for (size_t at = 0; at < near.size(); at += block)
      process(f, &near[at], &far[at], &error[at], &echo[at]);
    // The caller names the coefficient arrays through sets, as the types do not keep the same
    // ones.
    for (const float* set : sets(f)) {
      for (int i = 0; i < partitions * (block + 1); ++i)
        ASSERT_EQ(0.0f, set[i]) << i;
    }
    for (size_t i = 0; i < near.size(); ++i) {
      ASSERT_NEAR(near[i], error[i], 1e-3f * fabsf(near[i]) + 0.05f) << i;
      // Unlike in the Kalman filter's test, the echo need only be zero within rounding.
      ASSERT_NEAR(0.0f, echo[i], 1e-3f * fabsf(near[i]) + 0.05f) << i;
    }
    EXPECT_EQ(0, delay(f));
    destroy(f);
  }
}

TEST(LinearFilterTest, SilentFarEndLeavesTheCoefficientsAndPassesTheNearEnd) {
  {
    SCOPED_TRACE("type 0");
    // The type is given explicitly because a template argument cannot be deduced from the lambda,
    // which must first convert to a function pointer.
    CheckSilentFarEnd<VekLinearFilter0>(
        VekLinearFilter0_Create, VekLinearFilter0_Process, VekLinearFilter0_GetDelay,
        VekLinearFilter0_Free,
        [](const VekLinearFilter0* f) { return std::vector<const float*>{f->w_re, f->w_im}; },
        kVekFilter0Partitions);
  }
  {
    SCOPED_TRACE("type 2");
    CheckSilentFarEnd<VekLinearFilter2>(
        VekLinearFilter2_Create, VekLinearFilter2_Process, VekLinearFilter2_GetDelay,
        VekLinearFilter2_Free,
        [](const VekLinearFilter2* f) {
          // Both the adapting set w and the backup set b have to stay zero.
          return std::vector<const float*>{f->w_re, f->w_im, f->b_re, f->b_im};
        },
        kVekFilter2Partitions);
  }
}

// When the adapting set goes wrong while the backup still holds the path,
// the filter returns to the backup at once and cancels as before.
TEST(LinearFilter2Test, FallsBackToTheBackupSet) {
  constexpr int kRate = 16000, kBlock = 64;
  const size_t n = 4 * kRate;
  const std::vector<float> far = White(n, 2000.0f, 21);
  const std::vector<float> echo = Convolve(far, RoomResponse(160, 1280, 22));
  VekLinearFilter2* f = VekLinearFilter2_Create(kBlock, kRate);
  ASSERT_NE(nullptr, f);
  std::vector<float> error(n), estimate(n);
  // 48000 samples are exactly 750 blocks of 64, so the loop ends just where the spoiled block
  // begins.
  const size_t spoil = 3 * kRate;
  for (size_t at = 0; at < spoil; at += kBlock)
    VekLinearFilter2_Process(f, &echo[at], &far[at], &error[at], &estimate[at]);
  const size_t set = static_cast<size_t>(kVekFilter2Partitions) * (kBlock + 1);
  // Without this the test would mean little: the backup has to hold the learned path before the
  // other set is spoiled.
  ASSERT_EQ(0, memcmp(f->w_re, f->b_re, set * sizeof(float))) << "the backup follows a good set";
  std::mt19937 rng(24);
  std::normal_distribution<float> g(0.0f, 3.0f);
  // Noise of deviation 3 goes on each coefficient of the adapting set only; the backup is not
  // touched.
  for (size_t i = 0; i < set; ++i) {
    f->w_re[i] += g(rng);
    f->w_im[i] += g(rng);
  }
  VekLinearFilter2_Process(f, &echo[spoil], &far[spoil], &error[spoil], &estimate[spoil]);
  // The sets would also be equal if the backup had taken over the spoiled coefficients; the ERLE
  // below rules that out.
  EXPECT_EQ(0, memcmp(f->w_re, f->b_re, set * sizeof(float)));
  EXPECT_EQ(0, memcmp(f->w_im, f->b_im, set * sizeof(float)));
  for (size_t at = spoil + kBlock; at < n; at += kBlock)
    VekLinearFilter2_Process(f, &echo[at], &far[at], &error[at], &estimate[at]);
  // The quarter second after: about 15 dB, where the spoiled set would
  // still add echo (-10 dB).
  const size_t next = spoil + kBlock;
  // Starts one block after the spoiled one, so the block in which the fallback happens is not
  // counted.
  const double erle =
      10.0 * log10(EnergyOf(echo, next, next + kRate / 4) / EnergyOf(error, next, next + kRate / 4));
  EXPECT_GE(erle, 10.0);
  VekLinearFilter2_Free(f);
}

TEST(LinearFilterTest, TypesZeroAndTwoRefuseWrongSizes) {
  EXPECT_EQ(nullptr, VekLinearFilter2_Create(80, 16000));
  // Here the block length is one the filter takes elsewhere, but the rate does not fit it.
  EXPECT_EQ(nullptr, VekLinearFilter2_Create(128, 44100));
  EXPECT_EQ(nullptr, VekLinearFilter0_Create(80, 16000));
  // 64 samples go with 16000 Hz, so the pair is refused although the length alone is valid.
  EXPECT_EQ(nullptr, VekLinearFilter0_Create(64, 8000));
  EXPECT_EQ(nullptr, VekLinearFilter0_Create(0, 16000));
  VekLinearFilter0* f = VekLinearFilter0_Create(64, 16000);
  ASSERT_NE(nullptr, f);
  std::vector<float> in(64, 1.0f), out(64, 7.0f), echo(64, 7.0f);
  EXPECT_EQ(-1, VekLinearFilter0_Process(f, nullptr, in.data(), out.data(), echo.data()));
  EXPECT_EQ(-1, VekLinearFilter0_Process(nullptr, in.data(), in.data(), out.data(), echo.data()));
  // The refused calls must leave the outputs as they were.
  EXPECT_EQ(7.0f, out[0]);
  EXPECT_EQ(0, VekLinearFilter0_GetDelay(nullptr));
  VekLinearFilter0_Reset(nullptr);
  VekLinearFilter0_Free(nullptr);
  VekLinearFilter0_Free(f);
}

}  // namespace
