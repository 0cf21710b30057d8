/*
 * The tests drive the meter through its C interface and also read its public fields, so they can
 * check block energies, the partly filled block and the histogram as well as the reported
 * loudness. Sine supplies signals of known level, KWeighting recomputes block energies in double
 * precision, and Lufs turns a mean energy into the expected reading. Calls that should fail are
 * checked by presetting the output and looking for no change. Each test creates and frees its own
 * meter, so no state passes between them.
 */
#include "src/agc/loudness_meter.h"

#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// BS.1770's K-weighting at 48 kHz as its two published biquads, in double:
// an independent check of the single fourth-order filter the meter runs.
struct KWeighting {
  // Runs one sample through both stages in transposed direct form II, where two stored values per
  // stage carry the history. Samples must arrive in order, with one KWeighting per channel.
  double Filter(double x) {
    const double y1 = 1.53512485958697 * x + s1[0];
    // The feedback coefficients are negative, hence the double minus. This line needs the old
    // s1[1], so it must run before the next one overwrites it; the second stage follows the same
    // order.
    s1[0] = -2.69169618940638 * x - -1.69065929318241 * y1 + s1[1];
    s1[1] = 1.19839281085285 * x - 0.73248077421585 * y1;
    const double y2 = 1.0 * y1 + s2[0];
    s2[0] = -2.0 * y1 - -1.99004745483398 * y2 + s2[1];
    s2[1] = 1.0 * y1 - 0.99007225036621 * y2;
    return y2;
  }
  double s1[2] = {0, 0}, s2[2] = {0, 0};
};

// Builds interleaved PCM with each channel one radian further on in phase. The phase restarts at
// zero on every call, so separately built blocks join smoothly only if each holds whole cycles.
std::vector<int16_t> Sine(double hz, double peak, int rate, int frames, int channels) {
  std::vector<int16_t> x(frames * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<int16_t>(lround(peak * 32767 * sin(2 * M_PI * hz * i / rate + c)));
  return x;
}

// Expects the energy already summed over channels. A mean square of 1.0 gives -0.691 LUFS, and
// zero gives minus infinity.
double Lufs(double mean_square) { return -0.691 + 10 * log10(mean_square); }

TEST(LoudnessMeterTest, BlockEnergiesMatchTheTwoStageFilter) {
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  ASSERT_NE(nullptr, meter);
  // The fixed seed makes the noise repeatable. Noise exercises the filter across the whole band,
  // where a sine would test one frequency.
  std::mt19937 rng(3);
  std::vector<int16_t> x(10 * 4800 * 2);
  for (int16_t& s : x)
    s = static_cast<int16_t>(std::normal_distribution<double>(0, 3000)(rng));
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, x.data(), 2, 10 * 4800));
  // Declared outside the block loop because the filter history must run on across block
  // boundaries, as it does in the meter.
  KWeighting k[2];
  for (int block = 0; block < 10; ++block) {
    double energy = 0;
    for (int i = 0; i < 4800; ++i)
      for (int c = 0; c < 2; ++c) {
        const double y = k[c].Filter(x[2 * (block * 4800 + i) + c] / 32767.0);
        energy += y * y;
      }
    // The energy is summed over both channels but divided by frames alone, so channels add rather
    // than average. Ten blocks do not fill the ring of 30, so block n is still in slot n. The
    // tolerance is 0.2 percent of the expected energy.
    EXPECT_NEAR(energy / 4800, meter->recent[block], 2e-3 * energy / 4800) << "block " << block;
  }
  VekLoudnessMeter_Free(meter);
}

TEST(LoudnessMeterTest, BlocksAreWholeWhateverTheChunking) {
  // The rate shapes only the test tone; the meter takes no rate and still closes a block every
  // 4800 frames.
  const std::vector<int16_t> x = Sine(440, 0.3, 16000, 30000, 1);
  VekLoudnessMeter* one = VekLoudnessMeter_Create();
  VekLoudnessMeter* chunked = VekLoudnessMeter_Create();
  ASSERT_TRUE(one && chunked);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(one, x.data(), 1, 7000));
  // 7000 frames close one block of 4800 and leave 2200 in the next, which then needs 2600 more.
  EXPECT_EQ(1, one->ring_count);
  EXPECT_EQ(2200u, one->block_frames);
  EXPECT_EQ(2600u, one->frames_needed);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(one, x.data() + 7000, 1, 23000));
  std::mt19937 rng(1);
  for (int at = 0; at < 30000;) {
    // Chunks run from 1 to 1920 frames, so block ends fall inside chunks at irregular places. The
    // minimum makes the last chunk end exactly at 30000.
    const int n = std::min<int>(30000 - at, 1 + rng() % 1920);
    ASSERT_EQ(0, VekLoudnessMeter_AddFrames(chunked, x.data() + at, 1, n));
    at += n;
  }
  // 30000 frames hold six whole blocks (28800) and 1200 frames of a seventh, which is not counted.
  EXPECT_EQ(6, chunked->ring_count);
  EXPECT_EQ(one->ring_count, chunked->ring_count);
  for (int i = 0; i < 6; ++i)
    EXPECT_FLOAT_EQ(one->recent[i], chunked->recent[i]);
  VekLoudnessMeter_Free(one);
  VekLoudnessMeter_Free(chunked);
}

TEST(LoudnessMeterTest, ShortTermFromTheFourthBlock) {
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  ASSERT_NE(nullptr, meter);
  float lufs = -200.0f;
  std::vector<double> energies;
  for (int block = 0; block < 40; ++block) {
    // Five levels from 0.02 to 0.10 take turns, so a window with the wrong blocks in it would give
    // a different mean. At 1 kHz a block is exactly 100 cycles, so the tone has no jump between
    // blocks.
    const std::vector<int16_t> x = Sine(1000, 0.02 * (block % 5 + 1), 48000, 4800, 1);
    ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, x.data(), 1, 4800));
    // The ring has 30 slots, so block 30 overwrites slot 0. The energy is copied straight away to
    // keep the history the ring loses.
    energies.push_back(meter->recent[block % 30]);
    const int have = VekLoudnessMeter_ShortTerm(meter, &lufs);
    if (block < 3) {
      EXPECT_EQ(-1, have);
      EXPECT_EQ(-200.0f, lufs);  // untouched
      continue;
    }
    ASSERT_EQ(0, have);
    // The window grows to 30 blocks and then slides: block 3 averages blocks 0 to 3, block 39
    // averages 10 to 39. Energies are averaged before the logarithm, not the decibel values.
    const int first = std::max(0, block - 29);
    double mean = 0;
    for (int i = first; i <= block; ++i)
      mean += energies[i];
    mean /= block - first + 1;
    EXPECT_NEAR(Lufs(mean), lufs, 1e-3) << "block " << block;
  }
  VekLoudnessMeter_Free(meter);
}

TEST(LoudnessMeterTest, IntegratedSitsOnTheBinGridAndGates) {
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  ASSERT_NE(nullptr, meter);
  // 1 kHz at -20 dBFS peak, 10 s: near -23 LUFS (BS.1770's own check).
  const std::vector<int16_t> x = Sine(1000, 0.1, 48000, 480000, 1);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, x.data(), 1, 480000));
  float integrated = 0.0f, short_term = 0.0f;
  ASSERT_EQ(0, VekLoudnessMeter_Integrated(meter, &integrated));
  ASSERT_EQ(0, VekLoudnessMeter_ShortTerm(meter, &short_term));
  EXPECT_NEAR(-23.0, integrated, 0.1);
  EXPECT_NEAR(-23.0, short_term, 0.1);
  // A bin centre: -70 LUFS + 0.1 i + 0.05.
  const double steps = (integrated + 70.0 - 0.05) / 0.1;
  // A reading of -22.95, for example, gives (-22.95 + 70 - 0.05) / 0.1 = 470, a whole bin number.
  EXPECT_NEAR(round(steps), steps, 0.01);

  // Blocks 20 LU quieter fall under the relative gate and change nothing;
  // blocks under -70 LUFS are not counted at all.
  uint64_t counted = 0;
  for (uint64_t c : meter->histogram)
    counted += c;
  const std::vector<int16_t> quiet = Sine(1000, 0.01, 48000, 48000, 1);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, quiet.data(), 1, 48000));
  float gated = 0.0f;
  ASSERT_EQ(0, VekLoudnessMeter_Integrated(meter, &gated));
  EXPECT_EQ(integrated, gated);
  const std::vector<int16_t> silence(48000, 0);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, silence.data(), 1, 48000));
  uint64_t after = 0;
  for (uint64_t c : meter->histogram)
    after += c;
  // The quiet second is ten blocks near -43 LUFS: above -70, so they enter the histogram, yet too
  // low to move the integrated value. The silent second adds none, which leaves exactly ten more.
  EXPECT_EQ(counted + 10, after);
  VekLoudnessMeter_Free(meter);
}

TEST(LoudnessMeterTest, UnavailableValuesLeaveTheOutputAlone) {
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  ASSERT_NE(nullptr, meter);
  float lufs = -200.0f;
  EXPECT_EQ(-1, VekLoudnessMeter_Integrated(meter, &lufs));
  EXPECT_EQ(-1, VekLoudnessMeter_ShortTerm(meter, &lufs));
  const std::vector<int16_t> silence(48000, 0);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, silence.data(), 1, 48000));
  // Ten blocks are now complete, so it is the silence, not a lack of blocks, that makes both
  // readings unavailable.
  EXPECT_EQ(-1, VekLoudnessMeter_Integrated(meter, &lufs));
  EXPECT_EQ(-1, VekLoudnessMeter_ShortTerm(meter, &lufs));
  EXPECT_EQ(-200.0f, lufs);
  EXPECT_EQ(-1, VekLoudnessMeter_ShortTerm(nullptr, &lufs));
  EXPECT_EQ(-1, VekLoudnessMeter_Integrated(meter, nullptr));

  // Reset clears what was metered.
  const std::vector<int16_t> x = Sine(1000, 0.5, 48000, 48000, 2);
  ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, x.data(), 2, 24000));
  EXPECT_EQ(0, VekLoudnessMeter_Integrated(meter, &lufs));
  VekLoudnessMeter_Reset(meter);
  EXPECT_EQ(-1, VekLoudnessMeter_Integrated(meter, &lufs));
  // A full block is due again, so no part of an earlier block survives the reset.
  EXPECT_EQ(4800u, meter->frames_needed);
  VekLoudnessMeter_Free(meter);
}

TEST(LoudnessMeterTest, BadArgumentsMeterNothing) {
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  ASSERT_NE(nullptr, meter);
  std::vector<int16_t> x(9600, 1000);
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(nullptr, x.data(), 1, 100));
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(meter, nullptr, 1, 100));
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(meter, x.data(), 1, 0));
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(meter, x.data(), 1, -4));
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(meter, x.data(), 3, 100));
  EXPECT_EQ(-1, VekLoudnessMeter_AddFrames(meter, x.data(), 0, 100));
  // The rejected calls must leave the block position as it was after Create, with no frames taken
  // in.
  EXPECT_EQ(0u, meter->block_frames);
  EXPECT_EQ(4800u, meter->frames_needed);
  // Full scale in both channels stays finite.
  std::vector<int16_t> full(9600);
  // Both channels flip together on every frame, from -32768 to 32767, which is a full-scale tone
  // at half the sample rate.
  for (size_t i = 0; i < full.size(); ++i)
    full[i] = (i / 2) % 2 ? 32767 : -32768;
  EXPECT_EQ(0, VekLoudnessMeter_AddFrames(meter, full.data(), 2, 4800));
  float lufs = 0.0f;
  EXPECT_EQ(0, VekLoudnessMeter_Integrated(meter, &lufs));
  EXPECT_TRUE(std::isfinite(lufs));
  VekLoudnessMeter_Reset(nullptr);
  VekLoudnessMeter_Free(nullptr);
  VekLoudnessMeter_Free(meter);
}

}  // namespace
