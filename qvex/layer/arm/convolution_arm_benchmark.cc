// The arm convolution layer on one thread, by path, against the generic
// Convolution and against image columns multiplied by OpenBLAS cblas_sgemm
// (one thread) in the same run: 3x3 64 -> 64 on 56 x 56 (padding 1) and
// 1x1 256 -> 64 on 56 x 56. Inputs are packed by 4 as a net hands them
// over. "allocs" counts the allocations of one forward (output and
// scratch). The layers take their output and scratch either fresh from the
// heap on every request (pool:0) or from pools as a net's extractor gives
// them (pool:1): multi-megabyte scratch that the heap hands back to the
// system between calls costs a page fault per page on every forward.
#include <cblas.h>

#include <atomic>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/allocator.h"
#include "qvex/layer/arm/convolution_arm.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

constexpr int kSize = 56;

class CountingAllocator : public qvex::Allocator {
 public:
  explicit CountingAllocator(bool pooled) : pooled_(pooled) {}
  void* fast_malloc(size_t size) override {
    count++;
    return pooled_ ? pool_.fast_malloc(size) : qvex::aligned_malloc(size);
  }
  void fast_free(void* ptr) override {
    if (pooled_)
      pool_.fast_free(ptr);
    else
      qvex::aligned_free(ptr);
  }
  std::atomic<long> count{0};

 private:
  const bool pooled_;
  qvex::PoolAllocator pool_;
};

std::vector<float> Values(size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.f - 0.5f;
  }
  return v;
}

struct Layer {
  int cin, cout, k;
};

const Layer kLayers[] = {{64, 64, 3}, {256, 64, 1}};

enum Path { kDirect, kIm2col, kF23, kF43, kF63 };

qvex::Option PathOption(int path) {
  qvex::Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = true;
  opt.use_bf16_storage = false;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_sgemm_convolution = path == kIm2col;
  opt.use_winograd_convolution = path >= kF23;
  opt.use_winograd23_convolution = path == kF23;
  opt.use_winograd43_convolution = path == kF43;
  opt.use_winograd63_convolution = path == kF63;
  return opt;
}

void Configure(qvex::Convolution& conv, const Layer& l,
               const qvex::Option& opt) {
  qvex::ParamDict pd;
  pd.set_int(0, l.cout);
  pd.set_int(1, l.k);
  pd.set_int(4, l.k / 2);
  pd.set_int(5, 1);
  pd.set_int(6, l.cin * l.cout * l.k * l.k);
  conv.load_param(pd);
  qvex::Tensor w[2];
  w[0].create_1d(l.cin * l.cout * l.k * l.k, 4u, nullptr);
  w[1].create_1d(l.cout, 4u, nullptr);
  const std::vector<float> wv = Values(w[0].w, 1), bv = Values(l.cout, 2);
  std::copy(wv.begin(), wv.end(), w[0].ptr<float>());
  std::copy(bv.begin(), bv.end(), w[1].ptr<float>());
  qvex::ModelBinFromTensorArray mb(w, 2);
  conv.load_model(mb);
  conv.create_pipeline(opt);
}

qvex::Tensor Input(const Layer& l, int elempack) {
  qvex::Tensor x;
  x.create_3d(kSize, kSize, l.cin, 4u, nullptr);
  const std::vector<float> v = Values(x.total(), 3);
  std::copy(v.begin(), v.end(), x.ptr<float>());
  if (elempack == 1)
    return x;
  qvex::Option opt;
  qvex::Tensor packed;
  qvex::convert_packing(x, packed, elempack, opt);
  return packed;
}

void SetCounters(benchmark::State& state, const Layer& l, long allocs) {
  state.counters["MAC/s"] = benchmark::Counter(
      static_cast<double>(kSize) * kSize * l.cin * l.cout * l.k * l.k,
      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Args: layer, path, pool.
void BM_ConvolutionArm(benchmark::State& state) {
  const Layer& l = kLayers[state.range(0)];
  qvex::Option opt = PathOption(static_cast<int>(state.range(1)));
  qvex::ConvolutionArm conv;
  Configure(conv, l, opt);
  const qvex::Tensor in = Input(l, 4);
  CountingAllocator alloc(state.range(2) != 0);
  opt.blob_allocator = &alloc;
  opt.workspace_allocator = &alloc;
  for (auto _ : state) {
    qvex::Tensor out;
    if (conv.forward(in, out, opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  SetCounters(state, l, alloc.count);
  conv.destroy_pipeline(opt);
}
BENCHMARK(BM_ConvolutionArm)
    ->ArgNames({"layer", "path", "pool"})
    ->ArgsProduct({{0}, {kDirect, kIm2col, kF23, kF43, kF63}, {0, 1}})
    ->ArgsProduct({{1}, {kIm2col}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Args: layer, pool.
void BM_ConvolutionGeneric(benchmark::State& state) {
  const Layer& l = kLayers[state.range(0)];
  qvex::Option opt = PathOption(kDirect);
  opt.use_packing_layout = false;
  qvex::Convolution conv;
  Configure(conv, l, opt);
  const qvex::Tensor in = Input(l, 1);
  CountingAllocator alloc(state.range(1) != 0);
  opt.blob_allocator = &alloc;
  opt.workspace_allocator = &alloc;
  for (auto _ : state) {
    qvex::Tensor out;
    if (conv.forward(in, out, opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  SetCounters(state, l, alloc.count);
}
BENCHMARK(BM_ConvolutionGeneric)
    ->ArgNames({"layer", "pool"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Image columns (K x N, padded input) and one cblas_sgemm, bias first.
void BM_Im2colSgemm(benchmark::State& state) {
  openblas_set_num_threads(1);
  const Layer& l = kLayers[state.range(0)];
  const int pad = l.k / 2, W = kSize + 2 * pad, N = kSize * kSize;
  const int K = l.cin * l.k * l.k;
  const std::vector<float> x = Values(static_cast<size_t>(W) * W * l.cin, 3);
  const std::vector<float> a = Values(static_cast<size_t>(l.cout) * K, 1);
  const std::vector<float> bias = Values(l.cout, 2);
  std::vector<float> cols(static_cast<size_t>(K) * N), out(static_cast<size_t>(l.cout) * N);
  for (auto _ : state) {
    for (int p = 0; p < l.cin; p++)
      for (int ky = 0; ky < l.k; ky++)
        for (int kx = 0; kx < l.k; kx++) {
          float* row = &cols[(static_cast<size_t>(p) * l.k * l.k + ky * l.k + kx) * N];
          for (int y = 0; y < kSize; y++)
            for (int xx = 0; xx < kSize; xx++)
              row[y * kSize + xx] = x[(static_cast<size_t>(p) * W + y + ky) * W + xx + kx];
        }
    for (int q = 0; q < l.cout; q++)
      std::fill(out.begin() + static_cast<size_t>(q) * N,
                out.begin() + static_cast<size_t>(q + 1) * N, bias[q]);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, l.cout, N, K, 1.f,
                a.data(), K, cols.data(), N, 1.f, out.data(), N);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, l, 0);
}
BENCHMARK(BM_Im2colSgemm)
    ->ArgNames({"layer"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
