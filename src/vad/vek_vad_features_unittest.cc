#include "src/vad/vek_vad_features.h"

#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/vad/test/vad_test_support.h"
#include "src/common/vek_math.h"
#include "src/vad/vek_lpc.h"
#include "src/vad/vek_pitch.h"

namespace {

TEST(VekIirFilterTest, CreateNormalisesByTheFirstDenominatorCoefficient) {
  const float b[3] = {1.0f, 0.0f, 0.0f};
  const float a[3] = {2.0f, -1.0f, 0.5f};
  VekIirFilter* f = VekIirFilter_Create(b, 2, a, 2);
  ASSERT_NE(f, nullptr);
  float nb[3], na[3];
  VekIirFilter_Coefficients(f, nb, na);
  EXPECT_EQ(nb[0], 0.5f);
  EXPECT_EQ(nb[1], 0.0f);
  EXPECT_EQ(nb[2], 0.0f);
  EXPECT_EQ(na[0], 1.0f);
  EXPECT_EQ(na[1], -0.5f);
  EXPECT_EQ(na[2], 0.25f);
  VekIirFilter_Free(f);
}

TEST(VekIirFilterTest, CreateRefusesBadCoefficients) {
  const float c[26] = {1.0f};
  const float zero_first[3] = {0.0f, 1.0f, 1.0f};
  struct Case {
    const char* name;
    const float* b;
    int nb;
    const float* a;
    int na;
  };
  const Case cases[] = {
      {"numerator order 25", c, 25, c, 2},
      {"denominator order 25", c, 2, c, 25},
      {"negative order", c, -1, c, 2},
      {"no numerator", nullptr, 2, c, 2},
      {"no denominator", c, 2, nullptr, 2},
      {"denominator starts with 0", c, 2, zero_first, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(VekIirFilter_Create(k.b, k.nb, k.a, k.na), nullptr);
  }
  VekIirFilter* f = VekIirFilter_Create(c, 24, c, 24);
  EXPECT_NE(f, nullptr);
  VekIirFilter_Free(f);
  VekIirFilter_Free(nullptr);
}

TEST(VekIirFilterTest, OutputDoesNotDependOnCallLengths) {
  // A third-order numerator over a second-order denominator, against a
  // direct double evaluation of the difference equation.
  const float b[4] = {0.5f, -0.3f, 0.2f, 0.1f};
  const float a[3] = {1.0f, -0.6f, 0.2f};
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> x(500);
  for (int16_t& v : x)
    v = static_cast<int16_t>(sample(rng));
  std::vector<double> expected(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double y = 0.0;
    for (int k = 0; k <= 3; ++k)
      if (n >= static_cast<size_t>(k))
        y += static_cast<double>(b[k]) * x[n - k];
    for (int k = 1; k <= 2; ++k)
      if (n >= static_cast<size_t>(k))
        y -= static_cast<double>(a[k]) * expected[n - k];
    expected[n] = y;
  }
  const std::vector<std::vector<int>> splits = {
      {500}, {1, 1, 1, 497}, {2, 1, 3, 160, 1, 333}, {7, 0, 13, 480}};
  for (const std::vector<int>& split : splits) {
    SCOPED_TRACE(testing::Message() << "first call " << split[0]);
    VekIirFilter* f = VekIirFilter_Create(b, 3, a, 2);
    std::vector<float> out(x.size());
    size_t at = 0;
    for (int len : split) {
      if (at >= x.size())
        break;
      const int n = static_cast<int>(std::min<size_t>(len, x.size() - at));
      ASSERT_EQ(VekIirFilter_Filter(f, x.data() + at, n, out.data() + at), 0);
      at += n;
    }
    for (size_t n = 0; n < x.size(); ++n)
      ASSERT_NEAR(out[n], expected[n], 1e-2 + 1e-5 * fabs(expected[n])) << n;
    VekIirFilter_Free(f);
  }
}

TEST(VekIirFilterTest, MissingBuffersChangeNothing) {
  const float b[3] = {1.0f, 1.0f, 1.0f};
  const float a[1] = {1.0f};
  VekIirFilter* f = VekIirFilter_Create(b, 2, a, 0);
  const int16_t x[2] = {100, 200};
  float y[2];
  EXPECT_EQ(VekIirFilter_Filter(f, nullptr, 2, y), -1);
  EXPECT_EQ(VekIirFilter_Filter(f, x, 2, nullptr), -1);
  EXPECT_EQ(VekIirFilter_Filter(nullptr, x, 2, y), -1);
  ASSERT_EQ(VekIirFilter_Filter(f, x, 2, y), 0);
  EXPECT_EQ(y[0], 100.0f);  // history still zero
  EXPECT_EQ(y[1], 300.0f);
  VekIirFilter_Free(f);
}

TEST(VekLpcTest, LevinsonDurbinSolvesTheNormalEquations) {
  // An AR(2) process's autocorrelation gives back its coefficients.
  const double r[3] = {1.0, 0.5, 0.1};
  double a[3], k[2];
  VekLpc_LevinsonDurbin(a, k, r, 2);
  // Normal equations: r[i] + a1 r[|i-1|] + a2 r[|i-2|] = 0, i = 1, 2.
  EXPECT_EQ(a[0], 1.0);
  EXPECT_NEAR(r[1] + a[1] * r[0] + a[2] * r[1], 0.0, 1e-12);
  EXPECT_NEAR(r[2] + a[1] * r[1] + a[2] * r[0], 0.0, 1e-12);
  EXPECT_NEAR(k[0], -0.5, 1e-12);
  EXPECT_NEAR(k[1], a[2], 1e-12);
  const double silent[3] = {1e-11, 0.5, 0.1};
  VekLpc_LevinsonDurbin(a, k, silent, 2);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[2], 0.0);
  EXPECT_EQ(k[0], 0.0);
}

TEST(VekLpcTest, ThreeRecursionsInLockstepEqualOneByOne) {
  // Autocorrelations of order 16 of windowed noise and pulses, and one
  // below the 1e-10 floor (which zeroes its polynomial).
  const std::vector<double> noise = vad_test::WhiteNoise(240, 9);
  const std::vector<int16_t> pulses =
      vad_test::VoicedPulses(57.0, 16000, 240, 9000.0);
  double x[3][240];
  for (int n = 0; n < 240; ++n) {
    x[0][n] = noise[n];
    x[1][n] = pulses[n];
    x[2][n] = 1e-10 * noise[n];
  }
  double r[3][17];
  for (int q = 0; q < 3; ++q)
    VekLpc_AutoCorr(r[q], x[q], 240, 16);
  struct Case {
    const char* name;
    int inputs[3];  // rows of r
  };
  for (const Case& c : {Case{"all above the floor", {0, 1, 0}},
                        Case{"one below", {1, 2, 0}}}) {
    SCOPED_TRACE(c.name);
    const double* rs[3] = {r[c.inputs[0]], r[c.inputs[1]], r[c.inputs[2]]};
    double a[3][17], k[3][16];
    double* as[3] = {a[0], a[1], a[2]};
    double* ks[3] = {k[0], k[1], k[2]};
    VekLpc_LevinsonDurbin3(as, ks, rs, 16);
    for (int q = 0; q < 3; ++q) {
      double a1[17], k1[16];
      VekLpc_LevinsonDurbin(a1, k1, rs[q], 16);
      for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(a[q][i], a1[i]) << q << " a" << i;
      for (int i = 0; i < 16; ++i)
        EXPECT_EQ(k[q][i], k1[i]) << q << " k" << i;
    }
  }
  ASSERT_LT(r[2][0], 1e-10);
  ASSERT_GT(r[0][0], 1e-10);
}

struct Extracted {
  int result;
  double gains[3] = {9, 9, 9}, pitch[3] = {9, 9, 9}, peaks[3] = {9, 9, 9};
};

Extracted Extract(VekVadFeatures* f, const int16_t* frame) {
  Extracted e;
  e.result = VekVadFeatures_Extract(f, frame, e.gains, e.pitch, e.peaks);
  return e;
}

TEST(VekVadFeaturesTest, CreateAcceptsOnlyItsOwnGeometry) {
  EXPECT_EQ(VekVadFeatures_Create(8000, 160, 3), nullptr);
  EXPECT_EQ(VekVadFeatures_Create(16000, 80, 3), nullptr);
  EXPECT_EQ(VekVadFeatures_Create(16000, 160, 2), nullptr);
  VekVadFeatures_Free(nullptr);
  VekVadFeatures_Reset(nullptr);
}

// RMS of each 10 ms of |frame| after the high-pass, from a fresh filter,
// in double.
std::vector<double> FilteredRms(const std::vector<int16_t>& frame) {
  const double b[3] = {0.974827f, -1.949650f, 0.974827f};
  const double a[3] = {1.0f, -1.971999f, 0.972457f};
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::vector<double> rms(3, 0.0);
  for (size_t n = 0; n < frame.size(); ++n) {
    const double y = b[0] * frame[n] + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2;
    x2 = x1;
    x1 = frame[n];
    y2 = y1;
    y1 = y;
    rms[n / 160] += y * y / 160.0;
  }
  for (double& r : rms)
    r = sqrt(r);
  return rms;
}

TEST(VekVadFeaturesTest, AnyQuietSubframeMakesTheFrameSilent) {
  struct Case {
    const char* name;
    double quiet_amplitude;
    int quiet_subframes;  // bit mask of the 10 ms parts at that amplitude
    bool silent;
  };
  // A 4 kHz tone (whole periods per 10 ms) of amplitude 100, low enough
  // that the high-pass's ringing after its onset stays below 1, with some
  // parts at a low amplitude; RMS 4 is a tone of amplitude 5.66.
  const Case cases[] = {
      {"digital silence", 0.0, 7, true},
      {"first 10 ms at RMS 4", 5.66, 1, true},
      {"second 10 ms at RMS 4", 5.66, 2, true},
      {"third 10 ms at RMS 4", 5.66, 4, true},
      {"first 10 ms at RMS 6", 8.49, 1, false},
      {"all loud", 100.0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> frame(480);
    for (int n = 0; n < 480; ++n) {
      const double amplitude = (c.quiet_subframes >> (n / 160)) & 1 ? c.quiet_amplitude : 100.0;
      frame[n] = static_cast<int16_t>(lround(amplitude * sin(2 * M_PI * (n + 0.5) / 4.0)));
    }
    const std::vector<double> rms = FilteredRms(frame);
    const bool quiet = rms[0] < 5.0 || rms[1] < 5.0 || rms[2] < 5.0;
    ASSERT_EQ(quiet, c.silent) << "the fixture's filtered levels";
    VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
    const Extracted e = Extract(f, frame.data());
    EXPECT_EQ(e.result, c.silent ? 1 : 0);
    if (c.silent) {
      EXPECT_EQ(e.gains[0], 9.0) << "outputs untouched";
      EXPECT_EQ(e.peaks[2], 9.0);
    }
    VekVadFeatures_Free(f);
  }
}

TEST(VekVadFeaturesTest, SmallDcOffsetBecomesSilentOnceTheFilterSettles) {
  // The high-pass's rounded coefficients pass DC at about -41 dB
  // (0.0086): an offset of 400 settles to about 3.4, below the threshold;
  // one of 12000 settles to about 103 and keeps every frame analysed.
  for (int16_t dc : {400, 12000}) {
    SCOPED_TRACE(dc);
    VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
    const std::vector<int16_t> frame(480, dc);
    int last = -1;
    for (int n = 0; n < 20; ++n)
      last = Extract(f, frame.data()).result;
    const double b = 2.0 * static_cast<double>(0.974827f) + static_cast<double>(-1.949650f);
    const double a = 1.0 + static_cast<double>(-1.971999f) + static_cast<double>(0.972457f);
    EXPECT_EQ(last, fabs(dc * b / a) < 5.0 ? 1 : 0);
    VekVadFeatures_Free(f);
  }
}

TEST(VekVadFeaturesTest, LagOfFortyGivesTwoHundredHertz) {
  VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
  const std::vector<int16_t> s = vad_test::VoicedPulses(80.0, 16000, 9600, 10000.0);
  Extracted e;
  for (size_t at = 0; at + 480 <= s.size(); at += 480)
    e = Extract(f, s.data() + at);
  ASSERT_EQ(e.result, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(e.pitch[i], 200.0, 0.5) << i;
    EXPECT_NEAR(e.gains[i], log(0.45), 0.05) << i;
    EXPECT_GT(e.peaks[i], 600.0);
    EXPECT_LT(e.peaks[i], 800.0);
  }
  // A reset starts over from the previous log gain of -2 and lag of 50;
  // the buffer restarts from zeros, so the first frame differs.
  VekVadFeatures_Reset(f);
  const Extracted again = Extract(f, s.data() + 4800);
  ASSERT_EQ(again.result, 0);
  EXPECT_LT(again.gains[0], e.gains[0] - 0.1) << "mixes in -2 with weight 1/6";
  VekVadFeatures_Free(f);
}

TEST(VekVadFeaturesTest, PitchFeaturesAreThoseOfTheStagesRunOneByOne) {
  // The extractor runs its high-pass, the half-band split and the pitch
  // analysis's high-pass in one pass; here they run one after the other,
  // through the public stages, with the silence test deciding which frames
  // reach the split and the analysis. Voiced frames, noise, and silence in
  // between (whose states must not advance).
  std::vector<int16_t> s = vad_test::VoicedPulses(93.0, 16000, 4800, 9000.0);
  const std::vector<double> noise = vad_test::WhiteNoise(2400, 5);
  for (double v : noise)
    s.push_back(static_cast<int16_t>(v));
  s.insert(s.end(), 1920, 0);
  const std::vector<int16_t> more =
      vad_test::VoicedPulses(61.0, 16000, 2400, 12000.0);
  s.insert(s.end(), more.begin(), more.end());

  VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
  const float b[3] = {0.974827f, -1.949650f, 0.974827f};
  const float a[3] = {1.0f, -1.971999f, 0.972457f};
  VekIirFilter* highpass = VekIirFilter_Create(b, 2, a, 2);
  VekHalfBandSplit split;
  VekHalfBandSplit_Init(&split);
  VekPitchAnalysis pitch;
  VekPitchAnalysis_Init(&pitch);
  double previous_gain = -2.0;
  double previous_lag = 50.0;
  int silent = 0;
  int analysed = 0;
  for (size_t at = 0; at + 480 <= s.size(); at += 480) {
    SCOPED_TRACE(at / 480);
    float filtered[480];
    bool quiet = false;
    for (int i = 0; i < 3; ++i) {
      VekIirFilter_Filter(highpass, s.data() + at + 160 * i, 160,
                          filtered + 160 * i);
      quiet |= !(VekMath_Rms(filtered + 160 * i, 160) >= 5.0f);
    }
    const Extracted e = Extract(f, s.data() + at);
    if (quiet) {
      EXPECT_EQ(e.result, 1);
      ++silent;
      continue;
    }
    ASSERT_EQ(e.result, 0);
    ++analysed;
    double low[240], lags[4], gains[4];
    VekHalfBandSplit_Split(&split, filtered, low);
    VekPitchAnalysis_Analyze(&pitch, low, lags, gains);
    double g[4];
    for (int k = 0; k < 4; ++k)
      g[k] = log(gains[k] + 1e-12);
    const double expected_gains[3] = {previous_gain / 6.0 + 5.0 / 6.0 * g[0],
                                      5.0 / 6.0 * g[1] + 1.0 / 6.0 * g[2],
                                      0.5 * g[2] + 0.5 * g[3]};
    const double expected_lags[3] = {
        previous_lag / 6.0 + 5.0 / 6.0 * lags[0],
        5.0 / 6.0 * lags[1] + 1.0 / 6.0 * lags[2], 0.5 * lags[2] + 0.5 * lags[3]};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(e.gains[i], expected_gains[i], 1e-9) << i;
      EXPECT_NEAR(e.pitch[i], 8000.0 / expected_lags[i], 1e-9) << i;
    }
    previous_gain = g[3];
    previous_lag = lags[3];
  }
  EXPECT_GE(silent, 1);
  EXPECT_GE(analysed, 20);
  VekIirFilter_Free(highpass);
  VekVadFeatures_Free(f);
}

TEST(VekVadFeaturesTest, SpectralPeakOfKnownEnvelopes) {
  VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
  struct Case {
    const char* name;
    double radius, hz;  // a pole pair; radius 0: flat envelope
    double expected, tolerance;
  };
  const Case cases[] = {
      {"flat: no interior maximum", 0.0, 0.0, 0.0, 0.0},
      {"resonance at 1000 Hz", 0.95, 1000.0, 1000.0, 15.0},
      {"resonance at 437.5 Hz", 0.97, 437.5, 437.5, 10.0},
      // A minimum of |A|^2 at bin 255 is one the scan does not reach.
      {"resonance near bin 255", 0.99, 254.8 * 31.25, 8000.0, 0.0},
      // Falling all the way to the Nyquist bin: no minimum at 255 either.
      {"resonance past bin 255", 0.99, 255.4 * 31.25, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double a[17] = {1.0};
    if (c.radius > 0.0) {
      a[1] = -2.0 * c.radius * cos(2 * M_PI * c.hz / 16000.0);
      a[2] = c.radius * c.radius;
    }
    EXPECT_NEAR(VekVadFeatures_SpectralPeak(f, a), c.expected, c.tolerance);
  }
  VekVadFeatures_Free(f);
}

}  // namespace
