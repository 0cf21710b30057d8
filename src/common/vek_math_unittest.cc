/*
 * Checks the numeric helpers against the C library, hand-worked values and round trips, then
 * drives the noise generator and the DC remover through their state changes. The helper tests
 * share no state. The tests of the two objects create their own instance, read its fields to
 * follow level, gain, pole and clip count, and free it at the end. Results that must be exact,
 * such as the silence level or a clamped sample, are compared for equality or with a zero
 * tolerance; elsewhere the tolerance states the accuracy expected.
 */
#include "src/common/vek_math.h"

#include <math.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Multiplying x by a constant ratio spreads roughly 10,000 points evenly over the exponents while
// the mantissa keeps changing. Only the largest absolute error is kept, so the sweep ends in one
// assertion.
TEST(VekMathTest, FastLog10TracksLog10OverTheFloatRange) {
  float worst = 0.0f;
  for (double x = 1e-30; x < 1e30; x *= 1.0137) {
    const float expected = static_cast<float>(log10(x));
    worst = fmaxf(worst, fabsf(VekMath_FastLog10(static_cast<float>(x)) - expected));
  }
  EXPECT_LT(worst, 2e-5f);
}

TEST(VekMathTest, FastExpTracksExpAndSaturates) {
  for (float x = -80.0f; x < 80.0f; x += 0.37f) {
    SCOPED_TRACE(x);
    const double expected = exp(static_cast<double>(x));
    // The error is measured as a ratio because e^x spans about 70 decades in this loop, far too
    // many for one absolute tolerance.
    EXPECT_NEAR(1.0, VekMath_FastExp(x) / expected, 1e-5);
  }
  // 89 / ln 2 is about 128.4, above the limit of 127. -88 / ln 2 is about -126.96, below -125, so
  // the result is 0 although e^-88 would still fit a subnormal float.
  EXPECT_EQ(std::numeric_limits<float>::infinity(), VekMath_FastExp(89.0f));
  EXPECT_EQ(0.0f, VekMath_FastExp(-88.0f));
  EXPECT_TRUE(isnan(VekMath_FastExp(NAN)));
}

TEST(VekMathTest, LevelConversions) {
  struct {
    const char* name;
    float (*convert)(float);
    float in;
    float out;
    // A tolerance of 0 makes EXPECT_NEAR demand the exact value, as the silence and non-finite
    // rows do.
    float tolerance;
  } const kCases[] = {
      {"LinearToDb 1", VekMath_LinearToDb, 1.0f, 0.0f, 1e-6f},
      {"LinearToDb 0", VekMath_LinearToDb, 0.0f, -90.3f, 0.0f},
      {"LinearToDb 10", VekMath_LinearToDb, 10.0f, 20.0f, 1e-4f},
      {"Int16LevelToDb full", VekMath_Int16LevelToDb, 32768.0f, 0.0f, 1e-6f},
      {"Int16LevelToDb 0", VekMath_Int16LevelToDb, 0.0f, -90.3f, 0.0f},
      {"Int16LevelToDb half", VekMath_Int16LevelToDb, 16384.0f, -6.0206f, 1e-3f},
      {"PowerToDb 100", VekMath_PowerToDb, 100.0f, 20.0f, 1e-4f},
      {"PowerToDb 0", VekMath_PowerToDb, 0.0f, -90.3f, 0.0f},
      {"PowerToDb negative", VekMath_PowerToDb, -1.0f, -90.3f, 0.0f},
      {"DbToLinear -20", VekMath_DbToLinear, -20.0f, 0.1f, 1e-7f},
      {"DbToLinear inf", VekMath_DbToLinear, INFINITY, 0.0f, 0.0f},
      {"DbToLinear nan", VekMath_DbToLinear, NAN, 0.0f, 0.0f},
      {"DbToInt16Level 0", VekMath_DbToInt16Level, 0.0f, 32768.0f, 1e-3f},
      {"DbToInt16Level -inf", VekMath_DbToInt16Level, -INFINITY, 0.0f, 0.0f},
      {"DbToPower 30", VekMath_DbToPower, 30.0f, 1000.0f, 1e-2f},
      {"DbToPower nan", VekMath_DbToPower, NAN, 0.0f, 0.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.out, c.convert(c.in), c.tolerance);
  }
}

TEST(VekMathTest, Int16PeakRms) {
  const int16_t silence[4] = {0, 0, 0, 0};
  VekPeakRms level = VekMath_Int16PeakRmsDb(silence, 4);
  EXPECT_EQ(-90.3f, level.peak_db);
  EXPECT_EQ(-90.3f, level.rms_db);

  const int16_t square[4] = {-32768, 32767, -32768, 32767};
  level = VekMath_Int16PeakRmsDb(square, 4);
  // The negative samples have magnitude 32768, exactly full scale. The mean square also contains
  // 32767, giving an RMS near 32767.5, or -0.00013 dB, hence the wider tolerance on the next
  // check.
  EXPECT_NEAR(0.0f, level.peak_db, 1e-5f);
  EXPECT_NEAR(0.0f, level.rms_db, 1e-3f);

  const int16_t half[2] = {16384, -16384};
  level = VekMath_Int16PeakRmsDb(half, 2);
  EXPECT_NEAR(-6.0206f, level.peak_db, 1e-3f);
  EXPECT_NEAR(-6.0206f, level.rms_db, 1e-3f);
}

TEST(VekMathTest, Statistics) {
  const float x[] = {1.0f, -4.0f, 2.0f, 5.0f};
  EXPECT_FLOAT_EQ(1.0f, VekMath_Mean(x, 4));
  EXPECT_FLOAT_EQ(5.0f, VekMath_MaxAbs(x, 4));
  EXPECT_FLOAT_EQ(sqrtf(46.0f / 4.0f), VekMath_Rms(x, 4));
  EXPECT_EQ(0.0f, VekMath_Mean(x, 0));
  EXPECT_EQ(0.0f, VekMath_Rms(x, -1));

  const int16_t y[] = {3, -32768, 100};
  EXPECT_EQ(32768.0f, VekMath_Int16MaxAbs(y, 3));
  // 1073741824 is 32768 squared; two such squares already exceed int32, so a sum of int16 squares
  // needs a wider type.
  EXPECT_FLOAT_EQ((9.0f + 1073741824.0f + 10000.0f) / 3.0f,
                  VekMath_Int16MeanPower(y, 3));
  EXPECT_EQ(0.0f, VekMath_Int16MeanPower(y, 0));

  EXPECT_FLOAT_EQ(2.5f, VekMath_RampStep(4, 2.0f, 4.0f));
  EXPECT_EQ(0.0f, VekMath_RampStep(0, 2.0f, 4.0f));
  EXPECT_FLOAT_EQ(1.0f + (5.0f - 2.0f) * (5.0f - 3.0f),
                  VekMath_WelfordStep(2, 1.0f, 2.0f, 3.0f, 5.0f));
  EXPECT_EQ(0.0f, VekMath_WelfordStep(0, 1.0f, 2.0f, 3.0f, 5.0f));
  // The gap of 1e-4 is above the 1e-5 tolerance and counts as less; the gap of 1e-6 below does
  // not.
  EXPECT_EQ(1, VekMath_LessWithTolerance(1.0f, 1.0001f));
  EXPECT_EQ(0, VekMath_LessWithTolerance(1.0f, 1.000001f));
  EXPECT_EQ(0, VekMath_LessWithTolerance(2.0f, 1.0f));
}

TEST(VekMathTest, FloatToInt16ClampsThenTruncates) {
  // More values than one vector of samples holds, and a tail after it.
  const float in[] = {40000.7f, -40000.0f, -1.9f,     1.9f,      32766.9f,
                      -32768.0f, 0.0f,     NAN,       INFINITY,  -INFINITY,
                      32767.0f,  -32767.9f, -NAN,     -0.0f,     -32768.5f};
  // Limiting comes before truncation: 40000.7 becomes 32767 and -32768.5 becomes -32768, while
  // -32767.9 is in range and only loses its fraction. Both signs of NaN must give 0.
  const int16_t expected[] = {32767, -32768, -1,    1,      32766,
                              -32768, 0,     0,     32767,  -32768,
                              32767,  -32767, 0,    0,      -32768};
  constexpr int kCount = sizeof(in) / sizeof(in[0]);
  static_assert(kCount == sizeof(expected) / sizeof(expected[0]), "one per input");
  int16_t out[kCount];
  VekMath_FloatToInt16(out, in, kCount, 1.0f);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], out[i]);
  }
  const float scaled[] = {0.5f, -0.75f};
  VekMath_FloatToInt16(out, scaled, 2, 32768.0f);
  EXPECT_EQ(16384, out[0]);
  EXPECT_EQ(-24576, out[1]);

  const int16_t back[] = {16384, -32768};
  float f[2];
  // The scale is a power of two, so the products are exact and can be compared for equality.
  VekMath_Int16ToFloat(f, back, 2, 1.0f / 32768.0f);
  EXPECT_EQ(0.5f, f[0]);
  EXPECT_EQ(-1.0f, f[1]);
}

TEST(VekMathTest, ChannelLayouts) {
  const int16_t stereo[] = {-3, 0, 32767, 32767, -32768, -32768, 5, -6};
  int16_t mono[4];
  VekMath_StereoToMono(mono, stereo, 4);
  // Truncation differs from an arithmetic shift for odd negative sums: -3 / 2 is -1 and -1 / 2 is
  // 0, where a shift would give -2 and -1. The full-scale pairs sum to 65534 and -65536, which do
  // not fit in 16 bits.
  const int16_t expected_mono[] = {-1, 32767, -32768, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(expected_mono[i], mono[i]) << i;

  int16_t both[8];
  VekMath_MonoToStereo(both, expected_mono, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expected_mono[i], both[2 * i]);
    EXPECT_EQ(expected_mono[i], both[2 * i + 1]);
  }

  // Unequal channel and frame counts and distinct sample values expose swapped indices. Channel 2
  // of frame 1, for example, is interleaved[5] = -5 and belongs at planes[3841].
  constexpr int kChannels = 3, kFrames = 5;
  int16_t interleaved[kChannels * kFrames];
  for (int i = 0; i < kChannels * kFrames; ++i)
    interleaved[i] = static_cast<int16_t>(i * 7 - 40);
  std::vector<int16_t> planes(kChannels * kVekPlaneStride, 0);
  VekMath_Deinterleave(planes.data(), interleaved, kChannels, kFrames);
  for (int c = 0; c < kChannels; ++c)
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(interleaved[i * kChannels + c], planes[1920 * c + i]);
  int16_t again[kChannels * kFrames] = {};
  VekMath_Interleave(again, planes.data(), kChannels, kFrames);
  for (int i = 0; i < kChannels * kFrames; ++i)
    EXPECT_EQ(interleaved[i], again[i]);

  const float f[] = {1.5f, -2.5f, 3.5f, -4.5f};
  std::vector<int32_t> fplanes(2 * kVekPlaneStride, 0);
  VekMath_Deinterleave32(fplanes.data(), reinterpret_cast<const int32_t*>(f), 2, 2);
  float fback[4] = {};
  VekMath_Interleave32(reinterpret_cast<int32_t*>(fback), fplanes.data(), 2, 2);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(f[i], fback[i]);
}

TEST(VekMathTest, NowMsFollowsTheWallClock) {
  const double a = VekMath_NowMs();
  const double b = VekMath_NowMs();
  EXPECT_GT(a, 1.6e12);  // after 2020
  EXPECT_GE(b, a);
}

TEST(VekNoiseGeneratorTest, ExactSequenceAndReset) {
  VekNoiseGenerator* generator = VekNoiseGenerator_Create();
  ASSERT_NE(nullptr, generator);
  EXPECT_FLOAT_EQ(VekMath_DbToInt16Level(-85.0f), generator->level);
  VekNoiseGenerator_SetLevel(generator, 1000.0f);

  float out[64];
  VekNoiseGenerator_Generate(generator, out, 64);
  int64_t state = 13579;
  for (int i = 0; i < 64; ++i) {
    // The first step gives 13579 x 2045 + 1 = 27769056, which leaves 506080 modulo 2^20. Dividing
    // by 2^19 and subtracting 1 yields about -0.0347, so the first output is about -34.7.
    state = (state * 2045 + 1) % 1048576;
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(1000.0f * (static_cast<float>(state) / 524288.0f - 1.0f),
                    out[i]);
    EXPECT_GE(out[i], -1000.0f);
    EXPECT_LT(out[i], 1000.0f);
  }
  // The state carries across calls.
  float next;
  VekNoiseGenerator_Generate(generator, &next, 1);
  state = (state * 2045 + 1) % 1048576;
  EXPECT_FLOAT_EQ(1000.0f * (static_cast<float>(state) / 524288.0f - 1.0f), next);

  VekNoiseGenerator_Reset(generator);
  float again;
  VekNoiseGenerator_Generate(generator, &again, 1);
  // Equality with the first output also shows that the reset keeps the level of 1000 and restores
  // only the sequence.
  EXPECT_EQ(out[0], again);
  VekNoiseGenerator_Free(generator);
}

TEST(VekDcRemoverTest, ConstantInputDecaysToZero) {
  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    VekDcRemover* remover = VekDcRemover_Create(rate);
    ASSERT_NE(nullptr, remover);
    std::vector<float> in(rate, 10000.0f), out(rate);
    VekDcRemover_Process(remover, in.data(), rate, out.data());
    EXPECT_GT(out[0], 5000.0f);  // the step passes at first
    EXPECT_NEAR(0.0f, out[rate - 1], 2.0f);  // -74 dB below the step
    VekDcRemover_Free(remover);
  }
}

TEST(VekDcRemoverTest, TenClippingEventsLowerTheGainOnce) {
  VekDcRemover* remover = VekDcRemover_Create(16000);
  ASSERT_NE(nullptr, remover);
  EXPECT_FLOAT_EQ(0.982f, remover->pole);
  // Settle on +30000, then jump to -30000 for one sample: the high-pass
  // overshoots past -32768 while its input does not.
  int events = 0;
  int switched_at_event = -1;
  for (int burst = 0; burst < 15; ++burst) {
    for (int i = 0; i < 4000; ++i) {
      const float x = i == 3999 ? -30000.0f : 30000.0f;
      // The gain is read before the call because the sample that completes the tenth event also
      // changes it. Feeding one sample per call lets the test follow this exactly.
      const float gain = remover->input_gain;
      float y;
      VekDcRemover_Process(remover, &x, 1, &y);
      const float c = gain * x;
      // A sample counts only if the output reaches full scale while the scaled input stays inside
      // it.
      if ((y <= -32768.0f && c > -32768.0f) || (y >= 32767.0f && c < 32767.0f))
        ++events;
      if (switched_at_event < 0 && remover->input_gain != 1.0f)
        switched_at_event = events;
    }
  }
  EXPECT_GE(events, 10);
  EXPECT_EQ(10, switched_at_event);
  EXPECT_EQ(0.95f, remover->input_gain);
  EXPECT_EQ(10, remover->clip_count);
  EXPECT_FLOAT_EQ(0.998f, remover->pole);
  EXPECT_FLOAT_EQ(0.7f * 0.002f * 0.002f + 0.998f * 0.998f, remover->a);

  VekDcRemover_Reset(remover);
  EXPECT_EQ(1.0f, remover->input_gain);
  EXPECT_EQ(0, remover->clip_count);
  EXPECT_FLOAT_EQ(0.982f, remover->pole);
  VekDcRemover_Free(remover);
}

TEST(VekDcRemoverTest, NullHandlesAreHarmless) {
  float x = 1.0f;
  VekDcRemover_Process(nullptr, &x, 1, &x);
  VekDcRemover_Reset(nullptr);
  VekDcRemover_Free(nullptr);
  VekNoiseGenerator_Generate(nullptr, &x, 1);
  VekNoiseGenerator_Free(nullptr);
  VekFree(nullptr);
  EXPECT_EQ(1.0f, x);
}

}  // namespace
