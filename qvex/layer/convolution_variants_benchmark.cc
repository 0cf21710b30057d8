// The portable convolution variants as a model calls them (forward through
// the layer, tensors from a pool as the net's are), each beside its
// baseline of the same run:
//   Convolution1D 256 -> 256, kernel 3, 4096 positions, against im2col and
//   OpenBLAS cblas_sgemm (one thread);
//   Deconvolution1D 256 -> 128, kernel 16, stride 8, 512 positions, against
//   cblas_sgemm and col2im;
//   ConvolutionDepthWise 3x3 on 112 x 112 x 32, bytes in and out per
//   second, against memcpy of as many bytes.
// The layers keep one summation order per value, which forbids the
// reassociation a matrix library uses: the figures are the references that
// optimised classes are measured against.
#include <cblas.h>
#include <string.h>

#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/allocator.h"
#include "qvex/layer.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"

// Times three layer types taken from the registry and, next to each, a plain routine that computes
// or moves a comparable amount of data. A layer benchmark builds a LayerRun, which loads generated
// weights and bias once, and then times forward on a fixed input. The sgemm baselines draw their
// data from the same seeds and time the matrix product together with the rearranging around it.
// Both sides are held to one thread: the layers through their Option, the baselines through this
// call, whose setting belongs to the library and therefore has to be made before the timed loop.
extern "C" void openblas_set_num_threads(int num_threads);

namespace {

// Equal seeds give equal sequences, so a layer and its sgemm baseline work on the same numbers:
// seeds 1, 2, 3 for the convolution and 4, 5, 6 for the deconvolution. The state wraps modulo
// 2^32, which unsigned arithmetic defines.
std::vector<float> Values(size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly; dividing by 2^24 gives [0,
    // 1), shifted here to [-0.5, 0.5). With seed 1, s becomes 1015568748, s >> 8 is 3967065 and
    // the value is about -0.2635.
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

// Owns one loaded layer and the pools its forward allocates from. opt keeps the addresses of the
// two pools and the destructor deletes layer, so an instance must not be copied or moved. Outputs
// have to be released before it goes, which the benchmarks ensure by declaring out inside the
// loop.
struct LayerRun {
  qvex::Layer* layer = nullptr;
  qvex::PoolAllocator blobs, workspace;
  qvex::Option opt;

  LayerRun(int index, const std::vector<std::pair<int, int>>& ints,
           const std::vector<float>& weights, const std::vector<float>& bias) {
    opt.num_threads = 1;
    opt.use_packing_layout = false;
    opt.use_fp16_storage = false;
    opt.use_fp16_arithmetic = false;
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &workspace;
    // The generic class: the optimised ones have benchmarks of their own.
    layer = qvex::layer_registry()[index].creator(nullptr);
    layer->typeindex = index;
    qvex::ParamDict pd;
    for (const auto& p : ints)
      pd.set_int(p.first, p.second);
    // Parameters, then weights, then the pipeline: each step relies on what the one before has
    // stored in the layer.
    layer->load_param(pd);
    const qvex::Tensor w[2] = {Flat(weights), Flat(bias)};
    qvex::ModelBinFromTensorArray mb(w, 2);
    layer->load_model(mb);
    layer->create_pipeline(opt);
  }
  ~LayerRun() {
    // The layer goes while opt and the pools still exist; as members they are destroyed after this
    // body.
    layer->destroy_pipeline(opt);
    delete layer;
  }
};

qvex::Tensor Input2d(int w, int h, unsigned seed) {
  const std::vector<float> v = Values(static_cast<size_t>(w) * h, seed);
  qvex::Tensor t;
  t.create_2d(w, h, 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * sizeof(float));
  return t;
}

constexpr int kConvChannels = 256, kConvKernel = 3, kConvPositions = 4096;

void BM_Convolution1D(benchmark::State& state) {
  const int k = kConvKernel, c = kConvChannels, n = kConvPositions;
  // Id 4 = -233 asks for same padding, one position at each end for kernel 3 and stride 1, so 4096
  // positions go in and 4096 come out. Id 6 is the weight count, 256 * 256 * 3 = 196608.
  LayerRun run(81, {{0, c}, {1, k}, {4, -233}, {5, 1}, {6, c * c * k}},
               Values(static_cast<size_t>(c) * c * k, 1), Values(c, 2));
  const qvex::Tensor in = Input2d(n, c, 3);
  for (auto _ : state) {
    qvex::Tensor out;
    if (run.layer->forward(in, out, run.opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Convolution1D)->Unit(benchmark::kMillisecond);

void BM_Convolution1DIm2colSgemm(benchmark::State& state) {
  openblas_set_num_threads(1);
  const int k = kConvKernel, c = kConvChannels, n = kConvPositions;
  const std::vector<float> weights = Values(static_cast<size_t>(c) * c * k, 1);
  const std::vector<float> bias = Values(c, 2);
  const std::vector<float> in = Values(static_cast<size_t>(n) * c, 3);
  // 768 rows, one per input channel and kernel tap, by 4096 output positions.
  std::vector<float> cols(static_cast<size_t>(c) * k * n),
      out(static_cast<size_t>(c) * n);
  for (auto _ : state) {
    // Same padding: one zero position on each side.
    for (int q = 0; q < c; q++)
      for (int m = 0; m < k; m++) {
        float* row = cols.data() + (static_cast<size_t>(q) * k + m) * n;
        const float* src = in.data() + static_cast<size_t>(q) * n;
        for (int x = 0; x < n; x++) {
          // Tap m of output x reads input x + m - 1. Tap 0 at x = 0 gives -1 and tap 2 at x = 4095
          // gives 4096; both lie outside the input and become zero.
          const int ix = x + m - 1;
          row[x] = ix >= 0 && ix < n ? src[ix] : 0.f;
        }
      }
    // sgemm adds to out (beta 1), so the bias has to be written again in each iteration, or the
    // results would pile up.
    for (int o = 0; o < c; o++)
      for (int x = 0; x < n; x++)
        out[static_cast<size_t>(o) * n + x] = bias[o];
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c, n, c * k, 1.f,
                weights.data(), c * k, cols.data(), n, 1.f, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convolution1DIm2colSgemm)->Unit(benchmark::kMillisecond);

constexpr int kUpIn = 256, kUpOut = 128, kUpKernel = 16, kUpStride = 8,
              kUpPositions = 512;

void BM_Deconvolution1D(benchmark::State& state) {
  LayerRun run(88, {{0, kUpOut}, {1, kUpKernel}, {3, kUpStride}, {5, 1},
                    {6, kUpIn * kUpOut * kUpKernel}},
               Values(static_cast<size_t>(kUpIn) * kUpOut * kUpKernel, 4),
               Values(kUpOut, 5));
  const qvex::Tensor in = Input2d(kUpPositions, kUpIn, 6);
  for (auto _ : state) {
    qvex::Tensor out;
    if (run.layer->forward(in, out, run.opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Deconvolution1D)->Unit(benchmark::kMillisecond);

void BM_Deconvolution1DSgemmCol2im(benchmark::State& state) {
  openblas_set_num_threads(1);
  const int c = kUpIn, o = kUpOut, k = kUpKernel, s = kUpStride,
            n = kUpPositions;
  // The last input starts at (512 - 1) * 8 = 4088 and covers 16 positions, so the uncut output is
  // 4104 long.
  const int full = (n - 1) * s + k;
  // Weights as (output, kernel position) rows of input channels.
  const std::vector<float> weights = Values(static_cast<size_t>(o) * k * c, 4);
  const std::vector<float> bias = Values(o, 5);
  const std::vector<float> in = Values(static_cast<size_t>(c) * n, 6);
  std::vector<float> cols(static_cast<size_t>(o) * k * n),
      out(static_cast<size_t>(o) * full);
  for (auto _ : state) {
    // Beta 0 overwrites cols, so nothing carries over from the previous iteration. Each row of the
    // result is one output channel and kernel tap over the 512 inputs.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, o * k, n, c, 1.f,
                weights.data(), c, in.data(), n, 0.f, cols.data(), n);
    for (int p = 0; p < o; p++) {
      float* row = out.data() + static_cast<size_t>(p) * full;
      for (int x = 0; x < full; x++)
        row[x] = bias[p];
      // Adds each tap's row at its stride offset. The kernel is twice the stride, so neighbouring
      // inputs overlap: position 8 receives tap 8 of input 0 and tap 0 of input 1. The bias must
      // already be in row.
      for (int m = 0; m < k; m++) {
        const float* col = cols.data() + (static_cast<size_t>(p) * k + m) * n;
        for (int j = 0; j < n; j++)
          row[j * s + m] += col[j];
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Deconvolution1DSgemmCol2im)->Unit(benchmark::kMillisecond);

constexpr int kDwSize = 112, kDwChannels = 32;
// Input plus output: 2 * 112 * 112 * 32 * 4 = 3211264 bytes. The factor 2 holds because pad 1 with
// a 3x3 kernel keeps the size at 112 x 112.
constexpr size_t kDwBytes =
    2 * static_cast<size_t>(kDwSize) * kDwSize * kDwChannels * sizeof(float);

void BM_ConvolutionDepthWise3x3(benchmark::State& state) {
  LayerRun run(42,
               {{0, kDwChannels},
                {1, 3},
                {4, 1},
                {5, 1},
                {6, kDwChannels * 9},
                {7, kDwChannels}},
               Values(kDwChannels * 9, 7), Values(kDwChannels, 8));
  qvex::Tensor in;
  in.create_3d(kDwSize, kDwSize, kDwChannels, 4u, nullptr);
  const std::vector<float> v =
      Values(static_cast<size_t>(kDwSize) * kDwSize, 9);
  // The channels share one plane of values but are written through their own pointers, so nothing
  // here assumes that they lie back to back.
  for (int q = 0; q < kDwChannels; q++)
    memcpy(in.channel_ptr<float>(q), v.data(), v.size() * sizeof(float));
  for (auto _ : state) {
    qvex::Tensor out;
    if (run.layer->forward(in, out, run.opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDwBytes);
}
BENCHMARK(BM_ConvolutionDepthWise3x3)->Unit(benchmark::kMicrosecond);

void BM_MemcpyDepthWiseBytes(benchmark::State& state) {
  // Half of kDwBytes for each buffer, since the total counts the bytes read as well as the bytes
  // written.
  std::vector<char> src(kDwBytes / 2, 1), dst(kDwBytes / 2);
  for (auto _ : state) {
    // Read the input's bytes and write the output's: as many as the layer.
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped as a
    // dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDwBytes);
}
BENCHMARK(BM_MemcpyDepthWiseBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
