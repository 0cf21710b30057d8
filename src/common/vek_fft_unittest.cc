/*
 * Each test here builds a transform handle, drives it through the public calls and frees it, and
 * the handle carries the window and plans from creation to the transforms. Window shape, forward
 * scaling and the inverse are checked on their own first, against formulas or a directly summed
 * DFT. The overlap-add test then joins all three, and the later ones cover short descriptors and
 * the packing helpers, which need no handle. Where the build has a host FFTW, a last test plans
 * transforms on two threads at once.
 */
#include "src/common/vek_fft.h"

#include <math.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/internal/fft_chirp.h"

#if VEK_FFT_TEST_HOST_FFTW
#include <fftw3.h>
#endif

namespace {

// The fixed seed gives the same samples on every run, so a failure repeats. Amplitudes reach 1000,
// which makes an absolute tolerance of 1e-3 about one part in a million of full range.
std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = dist(rng);
  return v;
}

TEST(VekFftTest, CreateRefusesBadShapes) {
  // The small cases each break one creation rule: a size that is not positive, an odd size, a hop
  // below 0, and a hop one past the size. A hop equal to the size is allowed and is used by later
  // tests.
  struct {
    int size;
    int hop;
  } const kCases[] = {{0, 0}, {-128, 64}, {127, 64}, {481, 240}, {128, -1},
                      {128, 129},
                      // Twice a prime, past the chirp transform's largest
                      // size (its power of two would overflow): refused at
                      // once, not looped on.
                      {2 * 67108879, 0}, {2 * 268435459, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.hop);
    EXPECT_EQ(nullptr, VekFft_Create(c.size, c.hop, 1));
  }
  // Freeing null must simply return; the test passes this point only if it does.
  VekFft_Free(nullptr);
}

TEST(VekFftTest, SquareRootHannSlopesArePowerComplementary) {
  // The pairs cover each layout of the sloped window. 128/64 has two slopes of 64 and no flat top,
  // 512/320 has slopes of 192 around a flat 192..319, and 320/320 has no overlap, so all its
  // coefficients are 1.
  struct {
    int size;
    int hop;
  } const kCases[] = {{128, 64}, {512, 320}, {320, 160}, {480, 240},
                      {1024, 768}, {320, 320}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.hop);
    VekFft* fft = VekFft_Create(c.size, c.hop, 1);
    ASSERT_NE(nullptr, fft);
    const float* w = VekFft_Window(fft);
    const int overlap = c.size - c.hop;
    // Without overlap there is no slope and w[0] is 1, so the zero start is expected only when
    // frames overlap.
    if (overlap > 0) {
      EXPECT_EQ(0.0f, w[0]);
    }
    // Sample i of one frame's rising slope meets sample i + hop of the frame before. The window is
    // applied at analysis and again at synthesis, so it is the squares that must add up to 1.
    for (int i = 0; i < overlap; ++i)
      ASSERT_NEAR(1.0, w[i] * w[i] + w[i + c.hop] * w[i + c.hop], 1e-6) << i;
    for (int i = overlap; i < c.hop; ++i)
      ASSERT_EQ(1.0f, w[i]) << i;
    VekFft_Free(fft);
  }
}

TEST(VekFftTest, LargeOverlapGivesSymmetricHann) {
  // The overlap is 128 - 32 = 96 samples, more than half the frame, which selects the plain Hann
  // window instead of square-root slopes.
  VekFft* fft = VekFft_Create(128, 32, 1);
  ASSERT_NE(nullptr, fft);
  const float* w = VekFft_Window(fft);
  EXPECT_NEAR(0.0f, w[0], 1e-7f);
  EXPECT_NEAR(0.0f, w[127], 1e-7f);
  // Dividing by N - 1 = 127 rather than 128 is what makes the window symmetric, with a zero at
  // both ends.
  for (int i = 0; i < 128; ++i)
    ASSERT_NEAR(0.5 - 0.5 * cos(2.0 * M_PI * i / 127), w[i], 1e-7) << i;
  VekFft_Free(fft);

  fft = VekFft_Create(128, 64, 0);
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(1.0f, VekFft_Window(fft)[i]);
  VekFft_Free(fft);
}

// Every size, power of two or not, gives the 1/N-scaled DFT; so do sizes
// with a large prime factor (2 x 257, 2 x 1009...), which go through the
// chirp transform.
TEST(VekFftTest, ForwardMatchesScaledDft) {
  for (int n : {64, 320, 480, 512, 1280, 2, 38, 74, 514, 1034, 2018}) {
    SCOPED_TRACE(n);
    // With the window off the frame enters the transform unchanged, so the plain DFT sum below is
    // the right reference.
    VekFft* fft = VekFft_Create(n, n, 0);
    ASSERT_NE(nullptr, fft);
    const std::vector<float> x = Noise(n, n);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
    for (int k = 0; k <= n / 2; ++k) {
      // The reference is summed in double so that its own rounding stays far below the tolerance,
      // even over 2018 terms. Subtracting the sine terms fixes the sign convention of the forward
      // transform, exp(-2 pi i k t / n).
      double sr = 0, si = 0;
      for (int t = 0; t < n; ++t) {
        sr += x[t] * cos(2 * M_PI * k * t / n);
        si -= x[t] * sin(2 * M_PI * k * t / n);
      }
      ASSERT_NEAR(sr / n, re[k], 1e-3) << k;
      ASSERT_NEAR(si / n, im[k], 1e-3) << k;
    }
    // These two must be exactly zero, not merely small. At n = 2 they are the only imaginary parts
    // there are.
    EXPECT_EQ(0.0f, im[0]);
    EXPECT_EQ(0.0f, im[n / 2]);
    VekFft_Free(fft);
  }
}

TEST(VekFftTest, ConstantInputHasOnlyDc) {
  VekFft* fft = VekFft_Create(480, 480, 0);
  std::vector<float> x(480, 123.5f), re(241), im(241);
  VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), 480);
  // With the 1/N scaling, bin 0 is the mean of the frame, 123.5, and not the sum 480 x 123.5 =
  // 59280.
  EXPECT_NEAR(123.5f, re[0], 1e-3f);
  for (int k = 1; k < 241; ++k) {
    ASSERT_NEAR(0.0f, re[k], 1e-3f) << k;
    ASSERT_NEAR(0.0f, im[k], 1e-3f) << k;
  }
  VekFft_Free(fft);
}

TEST(VekFftTest, InverseUndoesForwardWithoutWindow) {
  for (int n : {128, 320, 480, 1024, 2, 514, 2018}) {
    SCOPED_TRACE(n);
    VekFft* fft = VekFft_Create(n, n / 2, 0);
    const std::vector<float> x = Noise(n, 7);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1), y(n);
    VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
    // Garbage in the unused imaginary parts must not matter.
    im[0] = 55.0f;
    im[n / 2] = -55.0f;
    VekFft_InverseSplit(fft, re.data(), im.data(), y.data(), n);
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(x[i], y[i], 2e-3f) << i;
    VekFft_Free(fft);
  }
}

// Analysis, synthesis and overlap-add with the same window give the input
// back once the first frame has passed.
TEST(VekFftTest, OverlapAddReconstructsAfterTheFirstFrame) {
  struct {
    int size;
    int hop;
  } const kCases[] = {{128, 64}, {512, 320}, {320, 160}, {480, 240},
                      {640, 320}, {1024, 512}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.hop);
    VekFft* fft = VekFft_Create(c.size, c.hop, 1);
    ASSERT_NE(nullptr, fft);
    // The loop below runs frames + 1 times, and its last frame ends at hop x frames + size,
    // exactly the length of the noise.
    const int frames = 12;
    const std::vector<float> x = Noise(c.hop * frames + c.size, 3);
    std::vector<float> y(x.size(), 0.0f);
    std::vector<float> re(c.size / 2 + 1), im(c.size / 2 + 1), block(c.size);
    for (int f = 0; f <= frames; ++f) {
      VekFft_ForwardSplit(fft, x.data() + f * c.hop, re.data(), im.data(),
                          c.size);
      VekFft_InverseSplit(fft, re.data(), im.data(), block.data(), c.size);
      // Adding instead of assigning lets the tail of one frame and the head of the next combine in
      // |y|.
      for (int i = 0; i < c.size; ++i)
        y[f * c.hop + i] += block[i];
    }
    // The first samples were touched by one frame only and still carry its squared slope, and
    // those from hop x frames on lack a following frame. For 128/64 the checked range is 128..767.
    for (int i = c.size; i < c.hop * frames; ++i)
      ASSERT_NEAR(x[i], y[i], 5e-2f) << i;
    VekFft_Free(fft);
  }
}

TEST(VekFftTest, ShortDescriptorsAreLeftAlone) {
  VekFft* fft = VekFft_Create(128, 64, 1);
  // The 9s are sentinels: a forward transform that ran on the 64-sample input would overwrite
  // them.
  std::vector<float> x(64, 1.0f), re(65, 9.0f), im(65, 9.0f);
  const VekFloatBuffer short_in = {x.data(), 64, 0};
  VekComplexBuffer out = {re.data(), im.data(), 65, 0};
  VekFft_Forward(fft, &short_in, &out);
  EXPECT_EQ(9.0f, re[0]);
  // 64 bins is one short of the 65 that a size of 128 needs, and the output is short too, so the
  // 1s in |x| must survive.
  const VekComplexBuffer short_spectrum = {re.data(), im.data(), 64, 0};
  VekFloatBuffer y = {x.data(), 64, 0};
  VekFft_Inverse(fft, &short_spectrum, &y);
  EXPECT_EQ(1.0f, x[0]);
  VekFft_Free(fft);
}

TEST(VekFftTest, PackAndUnpackRoundTrip) {
  constexpr int kBins = 65;
  std::vector<float> re(kBins), im(kBins);
  for (int k = 0; k < kBins; ++k) {
    re[k] = static_cast<float>(k);
    // Negating the imaginary part makes a swap of the two arrays visible.
    im[k] = static_cast<float>(-k);
  }
  const VekComplexBuffer spectrum = {re.data(), im.data(), kBins, 0};
  std::vector<float> packed(2 * kBins, -1.0f);
  VekFft_PackSplitComplex(packed.data(), &spectrum, 3, 40);
  // Bin k sits at 2k and 2k + 1. Packing bins 3 to 39 therefore fills 6..79, and the entries on
  // either side, 5 and 80, must keep their -1.
  EXPECT_EQ(-1.0f, packed[5]);
  EXPECT_EQ(3.0f, packed[6]);
  EXPECT_EQ(-3.0f, packed[7]);
  EXPECT_EQ(39.0f, packed[78]);
  EXPECT_EQ(-1.0f, packed[80]);

  // Scaling by 2 and then by 0.5 is exact in binary floating point, so the round trip can be
  // compared for equality.
  VekFft_PackSplitComplexScaled(packed.data(), &spectrum, 0, kBins, 2.0f);
  std::vector<float> re2(kBins, 0.0f), im2(kBins, 0.0f);
  VekComplexBuffer back = {re2.data(), im2.data(), kBins, 0};
  VekFft_UnpackSplitComplexScaled(&back, packed.data(), 0, kBins, 0.5f);
  for (int k = 0; k < kBins; ++k) {
    ASSERT_EQ(re[k], re2[k]);
    ASSERT_EQ(im[k], im2[k]);
  }
}

#if VEK_FFT_TEST_HOST_FFTW
// A host program that plans and runs FFTW transforms of its own on one
// thread while handles of sizes new to the process are made on another:
// FFTW's planner is process-wide, so the library's lock alone left the two
// planners racing (crashes in fftwf_execute).
TEST(VekFftTest, HostPlanningFftwBesideNewSizes) {
  std::atomic<bool> done{false};
  std::atomic<int> host_plans{0};
  std::atomic<int> host_errors{0};
  std::thread host([&] {
    // The host goes on until it is told to stop and has made at least 20 plans, so there is real
    // planning even if the other thread finishes early.
    for (int i = 0; !done.load() || host_plans.load() < 20; ++i) {
      // Even sizes from 96 to 494, repeating after 200 plans.
      const int n = 96 + 2 * (i % 200);
      float* in = fftwf_alloc_real(n);
      fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
      fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
      for (int t = 0; t < n; ++t)
        in[t] = static_cast<float>(t % 7);
      fftwf_execute(plan);
      double sum = 0;
      for (int t = 0; t < n; ++t)
        sum += t % 7;
      // FFTW's forward transform is unscaled, so bin 0 must equal the plain sum of the input.
      if (fabs(out[0][0] - sum) > 1e-3 * sum)
        host_errors.fetch_add(1);
      fftwf_destroy_plan(plan);
      fftwf_free(in);
      fftwf_free(out);
      host_plans.fetch_add(1);
    }
  });
  // The host is planning already when the first handle plans.
  while (host_plans.load() == 0)
    std::this_thread::yield();
  // Sizes no other test makes and the engine plans itself, so every one is
  // planned here (the first time the test runs in the process).
  int n = 8000;
  // The search starts at 8002 and steps over sizes that would take the chirp transform.
  for (int i = 0; i < 40; ++i) {
    do {
      n += 2;
    } while (vek_fft_internal::FftChirpWanted(n));
    SCOPED_TRACE(n);
    VekFft* fft = VekFft_Create(n, n, 0);
    ASSERT_NE(nullptr, fft);
    std::vector<float> x(n, 2.5f), re(n / 2 + 1), im(n / 2 + 1);
    VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
    EXPECT_NEAR(2.5f, re[0], 1e-4f);
    EXPECT_NEAR(0.0f, re[n / 4], 1e-4f);
    VekFft_Free(fft);
  }
  // The flag must be set before the join, since the host loop ends only once it sees it.
  done.store(true);
  host.join();
  EXPECT_EQ(0, host_errors.load());
}
#endif

}  // namespace
