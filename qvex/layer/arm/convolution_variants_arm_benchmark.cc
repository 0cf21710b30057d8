// The optimised convolution variants beside their baselines of the same run
// (one thread, tensors from pools as the net's are):
//   Convolution1DArm fp32, 256 -> 256, kernel 3, 4096 positions, packed by
//   4: the matrix route and the direct route, against im2col and OpenBLAS
//   cblas_sgemm and against the generic class; the matrix route's workspace
//   peak in bytes as a counter;
//   DeconvolutionArm fp32, kernel 4, stride 2, 64 x 64 x 32 -> 32: the
//   matrix route and the gather kernels (packed by 4) against the generic
//   class;
//   ConvolutionDepthWiseArm 3x3, stride 1, pad 1 on 112 x 112 x 32: fp32
//   packed by 4 against the generic class, its input plus output bytes per
//   second against memcpy of as many bytes, and int8 packed by 8 (int8 in
//   and out) against fp32 packed by 4; depthwise_3x3_stride1_pack4 alone on
//   the padded input, and (x86) the floor of the layer's arithmetic: its
//   products as 4-lane fused multiply-adds (the arm kernels through SIMDe)
//   and as 8-lane ones (the generic class's auto-vectorised loops).
#include <cblas.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/allocator.h"
#include "qvex/layer.h"
#include "qvex/layer/arm/convolution_depthwise_kernels.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

std::vector<float> Values(size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.f - 0.5f;
  }
  return v;
}

qvex::Tensor Flat(const std::vector<float>& v) {
  qvex::Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * sizeof(float));
  return t;
}

// Pool-served blocks with the peak of what was held at once.
class PeakPool : public qvex::Allocator {
 public:
  void* fast_malloc(size_t size) override {
    void* p = pool_.fast_malloc(size);
    sizes_[p] = size;
    live_ += size;
    peak_ = std::max(peak_, live_);
    return p;
  }
  void fast_free(void* ptr) override {
    live_ -= sizes_[ptr];
    sizes_.erase(ptr);
    pool_.fast_free(ptr);
  }
  size_t peak() const { return peak_; }

 private:
  qvex::PoolAllocator pool_;
  std::map<void*, size_t> sizes_;
  size_t live_ = 0, peak_ = 0;
};

struct LayerRun {
  qvex::Layer* layer = nullptr;
  qvex::PoolAllocator blobs;
  PeakPool workspace;
  qvex::Option opt;

  LayerRun(bool generic, bool packing, bool sgemm, int index,
           const std::vector<std::pair<int, int>>& ints,
           const std::vector<float>& weights, const std::vector<float>& bias) {
    opt.num_threads = 1;
    opt.use_packing_layout = packing;
    opt.use_sgemm_convolution = sgemm;
    opt.use_fp16_storage = false;
    opt.use_fp16_arithmetic = false;
    opt.use_bf16_storage = false;
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &workspace;
    layer = generic ? qvex::layer_registry()[index].creator(nullptr)
                    : qvex::create_layer_by_index(index);
    layer->typeindex = index;
    qvex::ParamDict pd;
    for (const auto& p : ints)
      pd.set_int(p.first, p.second);
    layer->load_param(pd);
    const qvex::Tensor w[2] = {Flat(weights), Flat(bias)};
    qvex::ModelBinFromTensorArray mb(w, 2);
    layer->load_model(mb);
    layer->create_pipeline(opt);
  }
  ~LayerRun() {
    layer->destroy_pipeline(opt);
    delete layer;
  }
};

constexpr int kChannels = 256, kKernel = 3, kPositions = 4096;

enum Route { kGeneric, kDirect, kMatrix };

void BM_Convolution1DArm(benchmark::State& state) {
  const Route route = static_cast<Route>(state.range(0));
  const int k = kKernel, c = kChannels, n = kPositions;
  LayerRun run(route == kGeneric, route != kGeneric, route == kMatrix, 81,
               {{0, c}, {1, k}, {4, -233}, {5, 1}, {6, c * c * k}},
               Values(static_cast<size_t>(c) * c * k, 1), Values(c, 2));
  const std::vector<float> v = Values(static_cast<size_t>(n) * c, 3);
  qvex::Tensor in;
  in.create_2d(n, c, 4u, nullptr);
  memcpy(in.data, v.data(), v.size() * sizeof(float));
  if (route != kGeneric) {
    qvex::Tensor packed;
    qvex::convert_packing(in, packed, 4, run.opt);
    in = packed;
  }
  for (auto _ : state) {
    qvex::Tensor out;
    if (run.layer->forward(in, out, run.opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["workspace_peak_bytes"] =
      static_cast<double>(run.workspace.peak());
  state.SetLabel(route == kGeneric  ? "generic class"
                 : route == kDirect ? "direct route"
                                    : "matrix route");
}
BENCHMARK(BM_Convolution1DArm)
    ->Arg(kGeneric)
    ->Arg(kDirect)
    ->Arg(kMatrix)
    ->Unit(benchmark::kMillisecond);

void BM_Convolution1DIm2colSgemm(benchmark::State& state) {
  openblas_set_num_threads(1);
  const int k = kKernel, c = kChannels, n = kPositions;
  const std::vector<float> weights = Values(static_cast<size_t>(c) * c * k, 1);
  const std::vector<float> bias = Values(c, 2);
  const std::vector<float> in = Values(static_cast<size_t>(n) * c, 3);
  std::vector<float> cols(static_cast<size_t>(c) * k * n),
      out(static_cast<size_t>(c) * n);
  for (auto _ : state) {
    // Same padding: one zero position on each side.
    for (int q = 0; q < c; q++)
      for (int m = 0; m < k; m++) {
        float* row = cols.data() + (static_cast<size_t>(q) * k + m) * n;
        const float* src = in.data() + static_cast<size_t>(q) * n;
        for (int x = 0; x < n; x++) {
          const int ix = x + m - 1;
          row[x] = ix >= 0 && ix < n ? src[ix] : 0.f;
        }
      }
    for (int o = 0; o < c; o++)
      for (int x = 0; x < n; x++)
        out[static_cast<size_t>(o) * n + x] = bias[o];
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c, n, c * k, 1.f,
                weights.data(), c * k, cols.data(), n, 1.f, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convolution1DIm2colSgemm)->Unit(benchmark::kMillisecond);

void BM_DeconvolutionArm(benchmark::State& state) {
  const Route route = static_cast<Route>(state.range(0));
  const int c = 32, k = 4, side = 64;
  LayerRun run(route == kGeneric, route != kGeneric, route == kMatrix, 8,
               {{0, c}, {1, k}, {3, 2}, {4, 1}, {5, 1}, {6, c * c * k * k}},
               Values(static_cast<size_t>(c) * c * k * k, 4), Values(c, 5));
  const std::vector<float> v = Values(static_cast<size_t>(side) * side * c, 6);
  qvex::Tensor in;
  in.create_3d(side, side, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    memcpy(in.channel_ptr<float>(q), v.data() + static_cast<size_t>(q) * side * side,
           static_cast<size_t>(side) * side * sizeof(float));
  if (route != kGeneric) {
    qvex::Tensor packed;
    qvex::convert_packing(in, packed, 4, run.opt);
    in = packed;
  }
  for (auto _ : state) {
    qvex::Tensor out;
    if (run.layer->forward(in, out, run.opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(route == kGeneric  ? "generic class"
                 : route == kDirect ? "gather kernels"
                                    : "matrix route");
}
BENCHMARK(BM_DeconvolutionArm)
    ->Arg(kGeneric)
    ->Arg(kDirect)
    ->Arg(kMatrix)
    ->Unit(benchmark::kMillisecond);

constexpr int kDwSize = 112, kDwChannels = 32;

enum DepthWiseRun { kDwGeneric, kDwFp32Pack4, kDwInt8Pack8 };

void BM_ConvolutionDepthWiseArm(benchmark::State& state) {
  const DepthWiseRun kind = static_cast<DepthWiseRun>(state.range(0));
  qvex::PoolAllocator blobs, workspace;
  qvex::Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = kind != kDwGeneric;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  opt.use_int8_inference = kind == kDwInt8Pack8;
  opt.blob_allocator = &blobs;
  opt.workspace_allocator = &workspace;
  qvex::Layer* layer = kind == kDwGeneric
                           ? qvex::layer_registry()[42].creator(nullptr)
                           : qvex::create_layer_by_index(42);
  layer->typeindex = 42;
  qvex::ParamDict pd;
  pd.set_int(0, kDwChannels);
  pd.set_int(1, 3);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, kDwChannels * 9);
  pd.set_int(7, kDwChannels);
  if (kind == kDwInt8Pack8)
    pd.set_int(8, 101);
  layer->load_param(pd);
  std::vector<qvex::Tensor> model = {Flat(Values(kDwChannels * 9, 7)),
                                     Flat(Values(kDwChannels, 8))};
  if (kind == kDwInt8Pack8) {
    model.push_back(Flat(std::vector<float>(kDwChannels, 200.f)));
    model.push_back(Flat({100.f}));
    model.push_back(Flat({20.f}));
  }
  qvex::ModelBinFromTensorArray mb(model.data(), model.size());
  layer->load_model(mb);
  layer->create_pipeline(opt);

  qvex::Tensor in;
  in.create_3d(kDwSize, kDwSize, kDwChannels, 4u, nullptr);
  const std::vector<float> v =
      Values(static_cast<size_t>(kDwSize) * kDwSize, 9);
  for (int q = 0; q < kDwChannels; q++)
    memcpy(in.channel_ptr<float>(q), v.data(), v.size() * sizeof(float));
  if (kind == kDwFp32Pack4) {
    qvex::Tensor packed;
    qvex::convert_packing(in, packed, 4, opt);
    in = packed;
  } else if (kind == kDwInt8Pack8) {
    // What the previous int8 layer of a network hands on.
    qvex::Tensor scales = Flat(std::vector<float>(kDwChannels, 100.f));
    qvex::Tensor q, packed;
    qvex::Option plain = opt;
    plain.use_packing_layout = false;
    qvex::quantize_to_int8(in, q, scales, plain);
    qvex::convert_packing(q, packed, 8, opt);
    in = packed;
  }
  const size_t bytes = static_cast<size_t>(kDwSize) * kDwSize * kDwChannels *
                       (kind == kDwInt8Pack8 ? 2 : 8);
  {
    // A layer that refused its setup would be timed doing nothing.
    qvex::Tensor out;
    if (layer->forward(in, out, opt) != 0 || out.w != kDwSize ||
        out.h != kDwSize || out.c * out.elempack != kDwChannels) {
      state.SkipWithError("forward failed");
      layer->destroy_pipeline(opt);
      delete layer;
      return;
    }
  }
  for (auto _ : state) {
    qvex::Tensor out;
    if (layer->forward(in, out, opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetLabel(kind == kDwGeneric     ? "generic class fp32"
                 : kind == kDwFp32Pack4 ? "fp32 packed by 4"
                                        : "int8 packed by 8");
  layer->destroy_pipeline(opt);
  delete layer;
}
BENCHMARK(BM_ConvolutionDepthWiseArm)
    ->Arg(kDwGeneric)
    ->Arg(kDwFp32Pack4)
    ->Arg(kDwInt8Pack8)
    ->Unit(benchmark::kMicrosecond);

// Reads and writes as many bytes as the fp32 layer: one input, one output.
void BM_MemcpyDepthWiseArmBytes(benchmark::State& state) {
  const size_t bytes =
      static_cast<size_t>(kDwSize) * kDwSize * kDwChannels * sizeof(float);
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bytes);
}
BENCHMARK(BM_MemcpyDepthWiseArmBytes)->Unit(benchmark::kMicrosecond);

// depthwise_3x3_stride1_pack4 alone on the padded input the layer makes (the
// layer's time less padding and output allocation), counted in the layer's
// bytes.
void BM_DepthWise3x3Stride1Pack4Kernel(benchmark::State& state) {
  const int padded = kDwSize + 2, packs = kDwChannels / 4;
  qvex::Tensor in, out;
  in.create_3d_packed(padded, padded, packs, 16u, 4, nullptr);
  out.create_3d_packed(kDwSize, kDwSize, packs, 16u, 4, nullptr);
  const std::vector<float> v =
      Values(static_cast<size_t>(padded) * padded * 4, 9);
  for (int q = 0; q < packs; q++)
    memcpy(in.channel_ptr<float>(q), v.data(), v.size() * sizeof(float));
  const qvex::Tensor weights = Flat(Values(kDwChannels * 9, 7));
  const qvex::Tensor bias = Flat(Values(kDwChannels, 8));
  for (auto _ : state) {
    qvex::depthwise_3x3_stride1_pack4(in, out, weights, bias);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDwSize *
                          kDwSize * kDwChannels * 8);
}
BENCHMARK(BM_DepthWise3x3Stride1Pack4Kernel)->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__)
// The arithmetic floor of the 3x3 layer on x86: its 112 x 112 x 32 x 9
// products as fused multiply-adds on registers alone (eight independent
// sums, no memory), 4 lanes at a time (what the arm kernels issue through
// SIMDe) or 8 (what the generic class's auto-vectorised loops can use).
// Counted in the layer's bytes, so that the rates compare with the runs
// above.
__attribute__((target("fma"))) float FusedMultiplyAdds4(long steps) {
  __m128 s[8];
  for (int j = 0; j < 8; j++)
    s[j] = _mm_set1_ps(static_cast<float>(j));
  const __m128 k = _mm_set1_ps(0.999f), v = _mm_set1_ps(1e-3f);
  for (long i = 0; i < steps; i++) {
    for (int j = 0; j < 8; j++)
      s[j] = _mm_fmadd_ps(s[j], k, v);
    // Each sum stays a register of its own.
    asm volatile(""
                 : "+x"(s[0]), "+x"(s[1]), "+x"(s[2]), "+x"(s[3]), "+x"(s[4]),
                   "+x"(s[5]), "+x"(s[6]), "+x"(s[7]));
  }
  float total = 0.f;
  for (int j = 0; j < 8; j++)
    total += _mm_cvtss_f32(s[j]);
  return total;
}

__attribute__((target("avx,fma"))) float FusedMultiplyAdds8(long steps) {
  __m256 s[8];
  for (int j = 0; j < 8; j++)
    s[j] = _mm256_set1_ps(static_cast<float>(j));
  const __m256 k = _mm256_set1_ps(0.999f), v = _mm256_set1_ps(1e-3f);
  for (long i = 0; i < steps; i++) {
    for (int j = 0; j < 8; j++)
      s[j] = _mm256_fmadd_ps(s[j], k, v);
    asm volatile(""
                 : "+x"(s[0]), "+x"(s[1]), "+x"(s[2]), "+x"(s[3]), "+x"(s[4]),
                   "+x"(s[5]), "+x"(s[6]), "+x"(s[7]));
  }
  float total = 0.f;
  for (int j = 0; j < 8; j++)
    total += _mm256_cvtss_f32(s[j]);
  return total;
}

void BM_DepthWiseFmaFloor(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const long steps =
      static_cast<long>(kDwSize) * kDwSize * kDwChannels * 9 / (lanes * 8);
  for (auto _ : state)
    benchmark::DoNotOptimize(lanes == 4 ? FusedMultiplyAdds4(steps)
                                        : FusedMultiplyAdds8(steps));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDwSize *
                          kDwSize * kDwChannels * 8);
  state.SetLabel(lanes == 4 ? "4-lane fused multiply-adds"
                            : "8-lane fused multiply-adds");
}
BENCHMARK(BM_DepthWiseFmaFloor)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
#endif  // defined(__x86_64__)

}  // namespace
