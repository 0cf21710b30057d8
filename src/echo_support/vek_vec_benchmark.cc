// The two kernels that run over every bin of every partition of the echo
// filters, on 513-bin spectra, in bytes read per second against memcpy of
// the same bytes (the memory limit they can approach). Both rows of the
// variant table: the vector code and its portable twin.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/echo_support/vek_vec.h"
#include "src/echo_support/vek_vec_variants.h"

namespace {

constexpr int kBins = 513;
constexpr int kPartitions = 25;

float* AlignedFloats(int n, float value) {
  float* p = static_cast<float*>(aligned_alloc(kVekVecAlignment, sizeof(float) * ((n + 15) / 16 * 16)));
  for (int i = 0; i < n; ++i)
    p[i] = value + 0.001f * i;
  return p;
}

void BM_MultiplyAccumulate(benchmark::State& state) {
  const VekVecKernels& k = *kVekVecVariants[state.range(0)];
  state.SetLabel(k.name);
  float* d = AlignedFloats(kBins, 0.0f);
  float* a = AlignedFloats(kBins, 1.0f);
  float* b = AlignedFloats(kBins, 0.5f);
  VekFloatBuffer dst{d, kBins, 0}, x{a, kBins, 0}, y{b, kBins, 0};
  for (auto _ : state) {
    k.multiply_accumulate(&dst, &x, &y, kBins);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 3LL * kBins * sizeof(float));
  free(d);
  free(a);
  free(b);
}
BENCHMARK(BM_MultiplyAccumulate)->Arg(0)->Arg(1);

void BM_ComplexMacPartitions(benchmark::State& state) {
  const VekVecKernels& k = *kVekVecVariants[state.range(0)];
  state.SetLabel(k.name);
  std::vector<float*> arrays;
  std::vector<VekComplexBuffer> x(kPartitions), h(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    for (int j = 0; j < 4; ++j)
      arrays.push_back(AlignedFloats(kBins, 0.1f * j));
    x[p] = {arrays[4 * p], arrays[4 * p + 1], kBins, 0};
    h[p] = {arrays[4 * p + 2], arrays[4 * p + 3], kBins, 0};
  }
  float* re = AlignedFloats(kBins, 0.0f);
  float* im = AlignedFloats(kBins, 0.0f);
  VekComplexBuffer out{re, im, kBins, 0};
  for (auto _ : state) {
    k.complex_mac_partitions(x.data(), h.data(), kPartitions, kBins, &out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 4LL * kPartitions * kBins * sizeof(float));
  for (float* p : arrays)
    free(p);
  free(re);
  free(im);
}
BENCHMARK(BM_ComplexMacPartitions)->Arg(0)->Arg(1);

// The baseline: copying as many bytes as the kernel reads.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy)->Arg(3 * kBins * sizeof(float))->Arg(4 * kPartitions * kBins * sizeof(float));

}  // namespace
