/*
 * Checks the FFT wrappers and the F0 estimator from the bottom up. The transforms are compared
 * with a direct DFT, then the estimator's exposed steps run on small hand-made inputs whose
 * results can be worked out on paper, and finally the whole estimator runs on synthetic signals:
 * silence, a harmonic glide and noise. Random inputs come from fixed seeds, so a failure repeats
 * from run to run. There is no fixture, and the tests do not depend on their order.
 */
#include "sdk/voxcore/tts/offline/internal/vocoder/harvest_f0.h"

#include <math.h>

#include <complex>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"

namespace voxcore {
namespace offline {
namespace {

using namespace harvest_internal;

// The DFT by its definition, in double.
std::vector<std::complex<double>> Dft(const std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  // j * k is reduced modulo n because the factor repeats with that period; the small angle keeps
  // the reference accurate enough to judge the FFT by.
  for (size_t k = 0; k < n; k++)
    for (size_t j = 0; j < n; j++)
      out[k] += x[j] * std::polar(1.0, -2.0 * M_PI * static_cast<double>(j * k % n) / n);
  return out;
}

// Neither direction is scaled, so Forward followed by Inverse must give n times the input.
// EnvelopeFrame relies on this when it divides by the size.
TEST(VocoderFftTest, RealTransformsMatchTheDefinition) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int n : {32, 64, 256}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    ASSERT_TRUE(fft.ready());
    std::vector<double> x(n);
    std::vector<std::complex<double>> xc(n);
    for (int i = 0; i < n; i++)
      xc[i] = x[i] = value(rng);
    Spectrum X;
    ASSERT_TRUE(fft.Forward(x, &X));
    const auto want = Dft(xc);
    ASSERT_EQ(X.size(), static_cast<size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; k++)
      EXPECT_LT(std::abs(X[k] - want[k]), 1e-4 * n) << k;
    std::vector<double> back;
    ASSERT_TRUE(fft.Inverse(X, &back));
    for (int i = 0; i < n; i++)
      EXPECT_NEAR(back[i], n * x[i], 1e-3 * n) << i;
    // An input of the wrong length is refused, not padded.
    EXPECT_FALSE(fft.Forward(std::vector<double>(n - 1), &X));
  }
  // 16 is a power of two but below the smallest real size, 32; 48 is large enough but no power of
  // two. An object that is not ready must refuse Forward too.
  for (int n : {16, 48, 0, -32}) {
    RealFft fft(n);
    EXPECT_FALSE(fft.ready()) << n;
    Spectrum X;
    EXPECT_FALSE(fft.Forward(std::vector<double>(n > 0 ? n : 0), &X));
  }
}

TEST(VocoderFftTest, ComplexTransformsMatchTheDefinition) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  const int n = 16;
  ComplexFft fft(n);
  ASSERT_TRUE(fft.ready());
  // The complex transform goes down to 16, one power of two lower than the real one.
  EXPECT_FALSE(ComplexFft(8).ready());
  EXPECT_FALSE(ComplexFft(24).ready());
  Spectrum z(n);
  for (auto& v : z)
    v = {value(rng), value(rng)};
  Spectrum Z, back;
  ASSERT_TRUE(fft.Forward(z, &Z));
  const auto want = Dft(z);
  for (int k = 0; k < n; k++)
    EXPECT_LT(std::abs(Z[k] - want[k]), 1e-4) << k;
  ASSERT_TRUE(fft.Inverse(Z, &back));
  for (int k = 0; k < n; k++)
    EXPECT_LT(std::abs(back[k] - static_cast<double>(n) * z[k]), 1e-3) << k;
}

TEST(HarvestTest, DecimationChannelsAndLimits) {
  // Nearest integer to fs / 8000: 22050 gives 2.76, so 3; 11025 gives 1.38, so 1; 192000 gives 24
  // and is capped at 12.
  EXPECT_EQ(DecimationRatio(16000), 2);
  EXPECT_EQ(DecimationRatio(22050), 3);
  EXPECT_EQ(DecimationRatio(8000), 1);
  EXPECT_EQ(DecimationRatio(11025), 1);
  EXPECT_EQ(DecimationRatio(44100), 6);
  EXPECT_EQ(DecimationRatio(192000), 12);
  // 880 / 63.9 is 13.77, its log2 times 40 is 151.3, and truncating and adding 1 gives 152. The
  // limit is then 15.2 rounded to 15.
  EXPECT_EQ(ChannelCount(71.0, 800.0), 152);
  EXPECT_EQ(CandidateLimit(152), 15);
}

TEST(HarvestTest, DecimationKeepsLowTonesAndDc) {
  for (int fs : {16000, 22050}) {
    SCOPED_TRACE(fs);
    const int r = DecimationRatio(fs);
    std::vector<double> x(3000);
    for (size_t i = 0; i < x.size(); i++)
      x[i] = 0.25 + sin(2.0 * M_PI * 150.0 * i / fs);
    std::vector<double> y;
    ASSERT_TRUE(Decimate(x, r, &y));
    ASSERT_EQ(y.size(), (x.size() + r - 1) / r);
    // Away from the ends, the zero-phase low-pass leaves the last sample
    // of each block of r: x[r i + r - 1].
    for (size_t i = 100; i + 100 < y.size(); i++)
      ASSERT_NEAR(y[i], x[r * i + r - 1], 0.01) << i;
  }
  std::vector<double> y;
  EXPECT_FALSE(Decimate(std::vector<double>(9, 0.5), 2, &y));
}

TEST(HarvestTest, ShortInputsAndOutputLength) {
  std::vector<double> f0;
  EXPECT_FALSE(EstimateF0Harvest(std::vector<double>(9, 0.1), 16000, &f0, 5, 71, 800));
  // At 8000 Hz the ratio is 1, so the nine samples refused at 16000 Hz are accepted here.
  EXPECT_TRUE(EstimateF0Harvest(std::vector<double>(9, 0.1), 8000, &f0, 5, 71, 800));
  EXPECT_FALSE(EstimateF0Harvest(std::vector<double>(400, 0.1), 16000, &f0, 5, 800, 71));
  EXPECT_FALSE(EstimateF0Harvest(std::vector<double>(400, 0.1), 16000, &f0, 0, 71, 800));
  EXPECT_FALSE(EstimateF0Harvest(std::vector<double>(), 16000, &f0, 5, 71, 800));
  ASSERT_TRUE(EstimateF0Harvest(std::vector<double>(4000, 0.0), 16000, &f0, 5, 71, 800));
  // 4000 * 1000 / (16000 * 5) is 50, plus the frame at time 0.
  ASSERT_EQ(f0.size(), 51u);
  for (double v : f0)
    EXPECT_EQ(v, 0.0);
}

TEST(HarvestTest, ShortSectionsDropAndShortGapsFill) {
  // Sections of 6 and 7 frames (frames 1 .. T - 2 only).
  std::vector<double> f0(30, 0.0);
  // Last minus first is 5 here, just short enough to be dropped; 12 .. 18 spans 6 and stays.
  for (int k = 2; k <= 7; k++)
    f0[k] = 100.0;
  for (int k = 12; k <= 18; k++)
    f0[k] = 120.0;
  RemoveShortSections(&f0);
  for (int k = 2; k <= 7; k++)
    EXPECT_EQ(f0[k], 0.0) << k;
  for (int k = 12; k <= 18; k++)
    EXPECT_EQ(f0[k], 120.0) << k;

  for (int gap : {8, 9}) {
    SCOPED_TRACE(gap);
    std::vector<double> g(40, 0.0);
    for (int k = 1; k <= 5; k++)
      g[k] = 100.0;
    // The left section ends at frame 5, so exactly |gap| zeros lie between it and a2.
    const int a2 = 6 + gap;
    for (int k = a2; k <= a2 + 4; k++)
      g[k] = 200.0;
    FillGaps(&g);
    for (int k = 1; k <= gap; k++) {
      // The bridge runs from 101 to 199 in gap + 1 equal steps: with a gap of 8, k = 1 gives 101 +
      // 98 / 9, about 111.9. A gap of 9 stays at zero.
      const double want = gap <= 8 ? 101.0 + (199.0 - 101.0) * k / (gap + 1) : 0.0;
      EXPECT_DOUBLE_EQ(g[5 + k], want) << k;
    }
  }
}

TEST(HarvestTest, IsolatedCandidatesAreUnreliableExceptAtTheEnds) {
  std::vector<std::vector<std::pair<double, double>>> lists = {
      {{200.0, 5.0}},                  // frame 0: never inspected
      {{150.0, 4.0}},                  // no neighbour near 150
      {{300.0, 9.0}, {201.0, 3.0}},    // 201 is within 5 % of frame 3
      {{205.0, 6.0}},
      {{400.0, 7.0}},                  // frame T - 1: never inspected
  };
  RemoveUnreliable(&lists);
  EXPECT_EQ(lists[0][0].first, 200.0);
  // A rejected candidate is zeroed in its slot, not erased, so 201 is still found at index 1 of
  // frame 2. 201 and 205 differ by about 2 % and keep each other.
  EXPECT_EQ(lists[1][0], std::make_pair(0.0, 0.0));
  EXPECT_EQ(lists[2][0], std::make_pair(0.0, 0.0));
  EXPECT_EQ(lists[2][1].first, 201.0);
  EXPECT_EQ(lists[3][0].first, 205.0);
  EXPECT_EQ(lists[4][0].first, 400.0);
}

// A harmonic tone whose F0 moves linearly from |f_begin| to |f_end|.
std::vector<double> Glide(int fs, double seconds, double f_begin, double f_end) {
  std::vector<double> x(static_cast<size_t>(fs * seconds));
  const double slope = (f_end - f_begin) / seconds;
  for (size_t i = 0; i < x.size(); i++) {
    const double t = static_cast<double>(i) / fs;
    // The phase is the integral of f_begin + slope * t, hence the half; using the momentary F0
    // times t would make the pitch move twice as fast.
    const double phase = 2.0 * M_PI * (f_begin * t + 0.5 * slope * t * t);
    for (int h = 1; h <= 5; h++)
      x[i] += 0.3 / h * sin(h * phase);
  }
  return x;
}

TEST(HarvestTest, TracksAGlide) {
  for (int fs : {16000, 22050}) {
    SCOPED_TRACE(fs);
    const std::vector<double> x = Glide(fs, 0.5, 120.0, 240.0);
    std::vector<double> f0;
    ASSERT_TRUE(EstimateF0Harvest(x, fs, &f0, 5.0, 71.0, 800.0));
    ASSERT_EQ(f0.size(), static_cast<size_t>(x.size() * 1000 / (fs * 5)) + 1);
    // Inside the glide (frames 10 .. size - 10): within 2 %.
    for (size_t m = 10; m + 10 < f0.size(); m++) {
      // The slope is 120 Hz in 0.5 s. Frame 50 is at 0.25 s, so 180 Hz is wanted, give or take 3.6
      // Hz.
      const double want = 120.0 + 240.0 * (m * 0.005);
      EXPECT_NEAR(f0[m], want, 0.02 * want) << m;
    }
  }
}

TEST(HarvestTest, NoiseIsMostlyUnvoiced) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> x(8000);
  for (double& v : x)
    v = noise(rng);
  std::vector<double> f0;
  ASSERT_TRUE(EstimateF0Harvest(x, 16000, &f0, 5.0, 71.0, 800.0));
  int voiced = 0;
  for (double v : f0)
    voiced += v > 0.0;
  // 8000 samples give 101 frames and the integer quarter is 25, so at most 24 may come out voiced.
  EXPECT_LT(voiced, static_cast<int>(f0.size()) / 4);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
