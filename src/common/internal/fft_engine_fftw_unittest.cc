// FFTW under VekFft: one plan per size for every handle, planned safely
// from many threads at once.
#include <math.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/internal/fft_chirp.h"
#include "src/common/internal/fft_engine.h"
#include "src/common/vek_fft.h"

namespace {

// A size no handle of this process has used yet: plans live as long as the
// process, so a test that is run again (--gtest_repeat) takes new sizes.
// Above 1280, the largest size the other tests of this program use.
// Sizes the engine plans itself (a size with a large prime factor goes
// through the chirp transform, over a power-of-two plan, so powers of two
// may be planned already), below those of vek_fft_unittest.cc's planning
// tests.
int UnplannedSize() {
  static int next = 1280;
  do {
    next += 2;
  } while (vek_fft_internal::FftChirpWanted(next) || (next & (next - 1)) == 0);
  return next;
}

// The largest deviation of |fft|'s forward transform of noise from the
// 1/N-scaled DFT computed here in double.
double ForwardError(VekFft* fft, unsigned seed) {
  const int n = VekFft_Size(fft);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x)
    v = dist(rng);
  std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
  VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
  double worst = 0.0;
  for (int k = 0; k <= n / 2; k += 7) {
    double sr = 0.0, si = 0.0;
    for (int t = 0; t < n; ++t) {
      const long long turn = static_cast<long long>(k) * t % n;
      const double phase = 2.0 * M_PI * static_cast<double>(turn) / n;
      sr += x[t] * cos(phase);
      si -= x[t] * sin(phase);
    }
    worst = fmax(worst, fabs(sr / n - re[k]));
    worst = fmax(worst, fabs(si / n - im[k]));
  }
  return worst;
}

TEST(FftwEngineTest, HandlesOfOneSizeShareOnePlan) {
  const int n = UnplannedSize();
  const int before = vek_fft_internal::FftEnginePlannedSizes();
  std::vector<VekFft*> handles;
  for (int hop : {n, n / 2, n})
    handles.push_back(VekFft_Create(n, hop, 1));
  for (VekFft* fft : handles)
    ASSERT_NE(nullptr, fft);
  EXPECT_EQ(before + 1, vek_fft_internal::FftEnginePlannedSizes());
  // The shared plan outlives the handles: a new one plans nothing.
  for (VekFft* fft : handles)
    VekFft_Free(fft);
  VekFft* again = VekFft_Create(n, n, 0);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(before + 1, vek_fft_internal::FftEnginePlannedSizes());
  EXPECT_LT(ForwardError(again, 1), 1e-5);
  VekFft_Free(again);
}

// FFTW's planner keeps process-wide tables; unguarded, threads planning at
// once corrupt them. Every thread starts at the same moment on sizes nobody
// has planned, each size asked for by several threads.
TEST(FftwEngineTest, ThreadsCreatingHandlesAtOncePlanEachSizeOnce) {
  int sizes[8];
  for (int& n : sizes)
    n = UnplannedSize();
  constexpr int kThreads = 16;
  const int before = vek_fft_internal::FftEnginePlannedSizes();
  std::atomic<int> ready{0};
  std::vector<VekFft*> made(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      const int n = sizes[t % 8];
      made[t] = VekFft_Create(n, n / 2, 0);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(before + 8, vek_fft_internal::FftEnginePlannedSizes());
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(sizes[t % 8]);
    ASSERT_NE(nullptr, made[t]);
    EXPECT_LT(ForwardError(made[t], t), 1e-5);
    VekFft_Free(made[t]);
  }
}

// An input or output that FFTW cannot take directly (misaligned for its
// vector code) goes through the handle's own buffer with the same result.
TEST(FftwEngineTest, MisalignedArraysGiveTheAlignedResult) {
  constexpr int kN = 512;
  VekFft* fft = VekFft_Create(kN, kN, 0);
  ASSERT_NE(nullptr, fft);
  std::vector<float> storage(2 * kN + 64);
  float* aligned = storage.data();
  while ((reinterpret_cast<uintptr_t>(aligned) & 63) != 0)
    ++aligned;
  float* misaligned = aligned + kN + 1;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int i = 0; i < kN; ++i)
    aligned[i] = misaligned[i] = dist(rng);

  std::vector<float> re(kN / 2 + 1), im(kN / 2 + 1);
  std::vector<float> re_shifted(kN / 2 + 1), im_shifted(kN / 2 + 1);
  VekFft_ForwardSplit(fft, aligned, re.data(), im.data(), kN);
  VekFft_ForwardSplit(fft, misaligned, re_shifted.data(), im_shifted.data(),
                      kN);
  for (int k = 0; k <= kN / 2; ++k) {
    ASSERT_EQ(re[k], re_shifted[k]) << k;
    ASSERT_EQ(im[k], im_shifted[k]) << k;
  }
  VekFft_InverseSplit(fft, re.data(), im.data(), aligned, kN);
  VekFft_InverseSplit(fft, re.data(), im.data(), misaligned, kN);
  for (int i = 0; i < kN; ++i)
    ASSERT_EQ(aligned[i], misaligned[i]) << i;
  VekFft_Free(fft);
}

// Whether every prime factor of |n| is one FFTW transforms in place.
bool FftwFactorsOnly(int n) {
  for (int q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 43}) {
    while (n % q == 0)
      n /= q;
  }
  return n == 1;
}

// A size whose factors FFTW transforms without allocating (17 to 31 and 43
// among them) gets FFTW's own plan, not the chirp transform, which costs
// 1.6 to 7 times as much. The chirp's power of two is planned beforehand,
// so only a plan of the size itself adds to the count.
TEST(FftwEngineTest, SizesFftwTakesWithoutAllocatingGetItsOwnPlan) {
  static int next = 6000;  // new sizes each time the test runs
  VekFft* power_of_two = VekFft_Create(16384, 16384, 0);
  ASSERT_NE(nullptr, power_of_two);
  for (int p : {17, 19, 23, 29, 31, 43}) {
    do {
      next += 2;
    } while (next % p != 0 || !FftwFactorsOnly(next));
    const int n = next;
    SCOPED_TRACE(n);
    const int before = vek_fft_internal::FftEnginePlannedSizes();
    VekFft* fft = VekFft_Create(n, n, 0);
    ASSERT_NE(nullptr, fft);
    EXPECT_EQ(before + 1, vek_fft_internal::FftEnginePlannedSizes());
    EXPECT_LT(ForwardError(fft, 3), 1e-5);
    VekFft_Free(fft);
  }
  VekFft_Free(power_of_two);
}

}  // namespace
