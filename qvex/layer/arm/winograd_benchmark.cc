// The Winograd F(6,3) multiply of a 64 -> 64 channel convolution on 56 x 56
// outputs (100 tiles of 6 x 6, 64 transformed elements) by winograd_gemm,
// one thread, tiles from choose_winograd_tiles, against the same 64
// products by OpenBLAS cblas_sgemm (one thread) in the same run. Operands
// are packed beforehand: only the multiplies are timed. Also the F(6,3)
// input transform of the same input (transformed values per second).
#include <cblas.h>

#include <algorithm>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/winograd_kernels.h"
#include "qvex/tensor.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr int kB = 64, kM = 64, kK = 64, kN = 100;

std::vector<float> Values(size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.f - 0.5f;
  }
  return v;
}

qvex::Tensor View(std::vector<float>& v, int w, int h) {
  return qvex::Tensor::create_external(v.data(), 2, w, h, 1, 1, 4u, 1);
}

void BM_WinogradGemmF63(benchmark::State& state) {
  const bool split = state.range(0) != 0;
  int TM = 0, TN = 0, TK = 0;
  qvex::choose_winograd_tiles(kM, kN, kK, TM, TN, TK, 1);
  const int nm = (kM + TM - 1) / TM;
  // One K tile and one N tile cover the problem at these sizes.
  const int Q = std::min(TK, kK), J = std::min(TN, kN);
  std::vector<std::vector<float>> a;
  for (int it = 0; it < nm; it++)
    a.push_back(Values(static_cast<size_t>(kB) * TM * Q, 1 + it));
  std::vector<float> b = Values(static_cast<size_t>(kB) * J * Q, 99);
  std::vector<float> sums(static_cast<size_t>(TM) * kB * J);
  qvex::Tensor bt = View(b, J * Q, kB), st = View(sums, static_cast<int>(sums.size()), 1);
  std::vector<qvex::Tensor> at;
  for (auto& v : a)
    at.push_back(View(v, TM * Q, kB));
  for (auto _ : state) {
    for (int it = 0; it < nm; it++) {
      const int P = std::min(TM, kM - it * TM);
      qvex::winograd_gemm(at[it], bt, st, kB, P, J, 0, Q, split);
      benchmark::DoNotOptimize(sums.data());
    }
  }
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(kB) * kM * kN * kK, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WinogradGemmF63)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SgemmF63Baseline(benchmark::State& state) {
  openblas_set_num_threads(1);
  std::vector<float> a = Values(static_cast<size_t>(kB) * kM * kK, 1);
  std::vector<float> b = Values(static_cast<size_t>(kB) * kK * kN, 2);
  std::vector<float> c(static_cast<size_t>(kB) * kM * kN);
  for (auto _ : state) {
    for (int e = 0; e < kB; e++)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kM, kN, kK, 1.f,
                  a.data() + static_cast<size_t>(e) * kM * kK, kK,
                  b.data() + static_cast<size_t>(e) * kK * kN, kN, 0.f,
                  c.data() + static_cast<size_t>(e) * kM * kN, kN);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(kB) * kM * kN * kK, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SgemmF63Baseline)->Unit(benchmark::kMicrosecond);

void BM_TransformWinograd63Input(benchmark::State& state) {
  // 58 x 58 padded input, 64 channels packed by 4: 100 tiles.
  const int w = 58, h = 58, c = kK;
  qvex::Tensor in;
  in.create_3d_packed(w, h, c / 4, 16u, 4, nullptr);
  std::vector<float> v = Values(in.total() * 4, 5);
  std::copy(v.begin(), v.end(), in.ptr<float>());
  std::vector<float> scratch(static_cast<size_t>(kB) * kN * c);
  qvex::Tensor st = View(scratch, static_cast<int>(scratch.size()), 1);
  for (auto _ : state) {
    qvex::transform_winograd63_input(in, st, 0, kN, 0, c);
    benchmark::DoNotOptimize(scratch.data());
  }
  state.counters["values/s"] = benchmark::Counter(
      static_cast<double>(scratch.size()), benchmark::Counter::kIsIterationInvariantRate);
  in.release();
}
BENCHMARK(BM_TransformWinograd63Input)->Unit(benchmark::kMicrosecond);

}  // namespace

