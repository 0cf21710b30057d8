// The matrix layers against OpenBLAS on one thread, each called as a net
// calls it (inputs in, a fresh output out, one call per iteration):
//   generic Gemm and GemmArm (fp32, NEON through SIMDe on x86), 512^3 and
//     64 x 3136 x 576, against cblas_sgemm;
//   generic MultiHeadAttention and MultiHeadAttentionArm, embed 256, 4 heads,
//     self-attention over 100 positions;
//   generic Convolution 3x3, 64 -> 64 channels, 56 x 56, pad 1, against
//     im2col followed by cblas_sgemm;
//   InnerProductArm, a vector of 1024 -> 1024 outputs (fp32, NEON through
//     SIMDe on x86), against cblas_sgemv;
//   InnerProductArm over a batch against MatMulArm of the same shape.
// The layers take outputs and scratch from pool allocators, as a net's
// extractor gives them. Every benchmark reports "flops" (2 per multiply-add)
// as items per second;
// the ratio of a layer's figure to its baseline's is the one to quote.
// "allocs" counts the tensors each forward takes from its allocators. A
// layer that refuses its set-up or a call fails the benchmark
// (SkipWithError), so an error is never timed as a result.
#include <atomic>
#include <vector>

#include <cblas.h>

#include "benchmark/benchmark.h"
#include "qvex/layer/gemm.h"
#include "qvex/layer/multi_head_attention.h"
#include "qvex/layer_registry.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

// Counts what the layer asks of its allocators.
class CountingAllocator : public Allocator {
 public:
  void* fast_malloc(size_t size) override {
    count++;
    return aligned_malloc(size);
  }
  void fast_free(void* ptr) override { aligned_free(ptr); }
  std::atomic<int64_t> count{0};
};

std::vector<float> Values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 37) % 101) / 50.f - 1.f;
  return v;
}

void OneThread() { openblas_set_num_threads(1); }

// What a net's extractor gives a layer here: outputs and scratch from pool
// allocators, one thread, single precision.
struct NetOption {
  NetOption() {
    blobs.set_size_compare_ratio(0.f);
    scratch.set_size_compare_ratio(0.f);
    opt.num_threads = 1;
    opt.use_fp16_storage = false;
    opt.use_fp16_arithmetic = false;
    opt.use_bf16_storage = false;
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &scratch;
  }
  PoolAllocator blobs, scratch;
  Option opt;
};

// range: M, N, K, arm class (1) or generic (0).
void BM_Gemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  Layer* gemm = state.range(3) ? create_layer_by_index(74) : new Gemm;
  ParamDict pd;
  gemm->load_param(pd);
  PoolAllocator blobs, scratch;
  blobs.set_size_compare_ratio(0.f);
  scratch.set_size_compare_ratio(0.f);
  Option opt;
  opt.num_threads = 1;
  opt.blob_allocator = &blobs;
  opt.workspace_allocator = &scratch;
  if (gemm->create_pipeline(opt) != 0)
    state.SkipWithError("create_pipeline failed");
  const std::vector<Tensor> in = {testing::Floats(2, K, M, 1, 1, Values(size_t(M) * K)),
                                  testing::Floats(2, N, K, 1, 1, Values(size_t(K) * N))};
  std::vector<Tensor> out(1);
  for (auto _ : state) {
    out[0].release();
    if (gemm->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out[0].data);
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(M) * N * K);
  out[0].release();
  gemm->destroy_pipeline(opt);
  delete gemm;
}
BENCHMARK(BM_Gemm)
    ->ArgNames({"M", "N", "K", "arm"})
    ->Args({512, 512, 512, 0})
    ->Args({512, 512, 512, 1})
    ->Args({64, 3136, 576, 0})
    ->Args({64, 3136, 576, 1})
    ->Unit(benchmark::kMillisecond);

// Self-attention, embed 256, 4 heads, 100 positions; range: arm class (1)
// or generic (0).
void BM_MultiHeadAttention(benchmark::State& state) {
  constexpr int kEmbed = 256, kPositions = 100;
  Layer* mha = state.range(0) ? create_layer_by_index(79) : new MultiHeadAttention;
  ParamDict pd;
  pd.set_int(0, kEmbed);
  pd.set_int(1, 4);
  pd.set_int(2, kEmbed * kEmbed);
  mha->load_param(pd);
  const size_t square = size_t(kEmbed) * kEmbed;
  const std::vector<Tensor> weights = {
      testing::Floats1d(Values(square)), testing::Floats1d(Values(kEmbed)),
      testing::Floats1d(Values(square)), testing::Floats1d(Values(kEmbed)),
      testing::Floats1d(Values(square)), testing::Floats1d(Values(kEmbed)),
      testing::Floats1d(Values(square)), testing::Floats1d(Values(kEmbed))};
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  PoolAllocator blobs, scratch;
  blobs.set_size_compare_ratio(0.f);
  scratch.set_size_compare_ratio(0.f);
  Option opt;
  opt.num_threads = 1;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.blob_allocator = &blobs;
  opt.workspace_allocator = &scratch;
  if (mha->load_model(mb) != 0 || mha->create_pipeline(opt) != 0)
    state.SkipWithError("set-up failed");
  const std::vector<Tensor> in = {
      testing::Floats(2, kEmbed, kPositions, 1, 1, Values(size_t(kEmbed) * kPositions))};
  std::vector<Tensor> out(1);
  for (auto _ : state) {
    out[0].release();
    if (mha->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out[0].data);
  }
  out[0].release();
  mha->destroy_pipeline(opt);
  delete mha;
}
BENCHMARK(BM_MultiHeadAttention)->ArgNames({"arm"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BlasSgemm(benchmark::State& state) {
  OneThread();
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  const std::vector<float> a = Values(size_t(M) * K), b = Values(size_t(K) * N);
  std::vector<float> c(size_t(M) * N);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, 1.f, a.data(), K,
                b.data(), N, 0.f, c.data(), N);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(M) * N * K);
}
BENCHMARK(BM_BlasSgemm)->Args({512, 512, 512})->Args({64, 3136, 576})->Unit(benchmark::kMillisecond);

constexpr int kConvSide = 56, kConvChannels = 64;

void BM_Convolution3x3(benchmark::State& state) {
  const int c = kConvChannels, s = kConvSide;
  ParamDict pd;
  pd.set_int(0, c);
  pd.set_int(1, 3);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, c * c * 9);
  // One thread, single precision: as the baseline runs.
  NetOption net;
  const Option& opt = net.opt;
  int ret = 0;
  auto conv = testing::CreateLayer(6, pd,
                                   {testing::Floats1d(Values(size_t(c) * c * 9)),
                                    testing::Floats1d(Values(c))},
                                   opt, &ret);
  if (ret != 0)
    state.SkipWithError("set-up failed");
  // As a net feeds it: channels packed by 4 when the layer works packed
  // (it refuses an input packed otherwise than it was prepared for).
  const Tensor plain = testing::Floats(3, s, s, 1, c, Values(size_t(s) * s * c));
  Tensor in = plain;
  if (opt.use_packing_layout && c % 4 == 0)
    convert_packing(plain, in, 4, opt);
  Tensor out;
  for (auto _ : state) {
    out.release();
    if (conv->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  out.release();
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(c) * c * 9 * s * s);
}
BENCHMARK(BM_Convolution3x3)->Unit(benchmark::kMillisecond);

void BM_BlasIm2colConvolution3x3(benchmark::State& state) {
  OneThread();
  const int c = kConvChannels, s = kConvSide, p = s + 2;
  const std::vector<float> weights = Values(size_t(c) * c * 9), bias = Values(c);
  const std::vector<float> input = Values(size_t(s) * s * c);
  std::vector<float> padded(size_t(p) * p * c), columns(size_t(c) * 9 * s * s),
      out(size_t(c) * s * s);
  for (auto _ : state) {
    // Border, im2col (one row per input channel and kernel position), bias,
    // then one matrix product.
    for (int q = 0; q < c; q++)
      for (int y = 0; y < p; y++)
        for (int x = 0; x < p; x++)
          padded[(size_t(q) * p + y) * p + x] =
              (y == 0 || x == 0 || y == p - 1 || x == p - 1)
                  ? 0.f
                  : input[(size_t(q) * s + y - 1) * s + x - 1];
    float* col = columns.data();
    for (int q = 0; q < c; q++)
      for (int ky = 0; ky < 3; ky++)
        for (int kx = 0; kx < 3; kx++)
          for (int y = 0; y < s; y++) {
            const float* row = &padded[(size_t(q) * p + y + ky) * p + kx];
            for (int x = 0; x < s; x++)
              *col++ = row[x];
          }
    for (int o = 0; o < c; o++)
      for (int i = 0; i < s * s; i++)
        out[size_t(o) * s * s + i] = bias[o];
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c, s * s, c * 9, 1.f,
                weights.data(), c * 9, columns.data(), s * s, 1.f, out.data(), s * s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(c) * c * 9 * s * s);
}
BENCHMARK(BM_BlasIm2colConvolution3x3)->Unit(benchmark::kMillisecond);

constexpr int kVector = 1024;

// range(0): 1 for the optimised class, 0 for the generic one; range(1):
// the input's dims (1: the vector itself; 3: 16 channels of 8 x 8, which
// the optimised class flattens first).
void BM_InnerProductVector(benchmark::State& state) {
  const LayerRegistryEntry& e = layer_registry()[15];
  ParamDict pd;
  pd.set_int(0, kVector);
  pd.set_int(1, 1);
  pd.set_int(2, kVector * kVector);
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_bf16_storage = false;
  CountingAllocator counting;
  opt.blob_allocator = &counting;
  opt.workspace_allocator = &counting;
  int ret = 0;
  auto ip = testing::ConfigureLayer(
      (state.range(0) ? e.optimised_creator : e.creator)(nullptr), pd,
      {testing::Floats1d(Values(size_t(kVector) * kVector)),
       testing::Floats1d(Values(kVector))},
      opt, &ret);
  if (ret != 0)
    state.SkipWithError("set-up failed");
  const Tensor in = state.range(1) == 1
                        ? testing::Floats1d(Values(kVector))
                        : testing::Floats(3, 8, 8, 1, kVector / 64, Values(kVector));
  Tensor out;
  counting.count = 0;
  for (auto _ : state) {
    out.release();
    if (ip->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  out.release();
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(counting.count.load()) / state.iterations());
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(kVector) * kVector);
  state.SetLabel(state.range(0) ? "optimised" : "generic");
}
BENCHMARK(BM_InnerProductVector)->Args({0, 1})->Args({1, 1})->Args({1, 3});

// A batch through InnerProductArm (bias on, rows packed by 4 as a net
// packs them) against MatMulArm of the same shape (A the batch, B the
// weights stored N x K, no bias), both on the same tiled multiplication.
// range: rows, inputs, outputs.
void BM_InnerProductBatch(benchmark::State& state) {
  const int rows = state.range(0), n_in = state.range(1), n_out = state.range(2);
  ParamDict pd;
  pd.set_int(0, n_out);
  pd.set_int(1, 1);
  pd.set_int(2, n_in * n_out);
  NetOption net;
  const Option& opt = net.opt;
  int ret = 0;
  auto ip = testing::ConfigureLayer(
      layer_registry()[15].optimised_creator(nullptr), pd,
      {testing::Floats1d(Values(size_t(n_in) * n_out)),
       testing::Floats1d(Values(n_out))},
      opt, &ret);
  if (ret != 0)
    state.SkipWithError("set-up failed");
  const Tensor plain = testing::Floats(2, n_in, rows, 1, 1, Values(size_t(rows) * n_in));
  Tensor in = plain;
  if (rows % 4 == 0)
    convert_packing(plain, in, 4, opt);
  Tensor out;
  for (auto _ : state) {
    out.release();
    if (ip->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  out.release();
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(rows) * n_in * n_out);
}

void BM_MatMulSameShape(benchmark::State& state) {
  const int rows = state.range(0), n_in = state.range(1), n_out = state.range(2);
  ParamDict pd;
  pd.set_int(0, 1);  // transB: B stored N x K, as the weights are
  NetOption net;
  const Option& opt = net.opt;
  int ret = 0;
  auto matmul = testing::ConfigureLayer(create_layer_by_name("MatMul"), pd, {}, opt, &ret);
  if (ret != 0)
    state.SkipWithError("set-up failed");
  const std::vector<Tensor> in = {
      testing::Floats(2, n_in, rows, 1, 1, Values(size_t(rows) * n_in)),
      testing::Floats(2, n_in, n_out, 1, 1, Values(size_t(n_in) * n_out))};
  std::vector<Tensor> out(1);
  for (auto _ : state) {
    out[0].release();
    if (matmul->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out[0].data);
  }
  out[0].release();
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(rows) * n_in * n_out);
}
void BatchShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "in", "out"})
      ->Args({64, 1024, 1024})
      ->Args({100, 256, 256})
      ->Args({16, 512, 512})
      ->Args({36, 300, 70})
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_InnerProductBatch)->Apply(BatchShapes);
BENCHMARK(BM_MatMulSameShape)->Apply(BatchShapes);

void BM_BlasSgemv(benchmark::State& state) {
  OneThread();
  const std::vector<float> w = Values(size_t(kVector) * kVector), x = Values(kVector),
                           bias = Values(kVector);
  std::vector<float> y(kVector);
  for (auto _ : state) {
    y = bias;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kVector, kVector, 1.f, w.data(), kVector,
                x.data(), 1, 1.f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t(kVector) * kVector);
}
BENCHMARK(BM_BlasSgemv);

}  // namespace
}  // namespace qvex
