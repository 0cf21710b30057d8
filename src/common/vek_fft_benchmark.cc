// VekFft forward + inverse per frame against FFTW3's single-precision real
// transforms (estimate plans) of the same size, in the same run. 12288 is
// the GCC-PHAT delay estimator's size, three transforms a 20 ms frame.

#include <fftw3.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/vek_fft.h"

namespace {

std::vector<float> Noise(int n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = dist(rng);
  return v;
}

void BM_VekFftForwardInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  VekFft* fft = VekFft_Create(n, n / 2, 1);
  const std::vector<float> x = Noise(n);
  std::vector<float> re(n / 2 + 1), im(n / 2 + 1), y(n);
  for (auto _ : state) {
    VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
    VekFft_InverseSplit(fft, re.data(), im.data(), y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  VekFft_Free(fft);
}

void BM_Fftw3ForwardInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* x = fftwf_alloc_real(n);
  float* y = fftwf_alloc_real(n);
  fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, x, spectrum, FFTW_ESTIMATE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, y, FFTW_ESTIMATE);
  const std::vector<float> noise = Noise(n);
  std::copy(noise.begin(), noise.end(), x);
  for (auto _ : state) {
    fftwf_execute(forward);
    fftwf_execute(inverse);
    benchmark::DoNotOptimize(y);
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(x);
  fftwf_free(y);
  fftwf_free(spectrum);
}

// The library's sizes, then sizes that go through the chirp transform
// (a prime factor on which FFTW would allocate: 37, 257, 1009, 2003, 65537,
// and 3182 = 2 x 37 x 43), against FFTW's own allocating plan.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {256, 320, 512, 1024, 1280, 12288, 74, 514, 2018, 3182, 4006, 131074})
    b->Arg(n);
}

BENCHMARK(BM_VekFftForwardInverse)->Apply(Sizes);
BENCHMARK(BM_Fftw3ForwardInverse)->Apply(Sizes);

}  // namespace
