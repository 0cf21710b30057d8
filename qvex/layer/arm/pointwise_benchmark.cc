// ReLU, Sigmoid and Softmax on a 64 x 64 x 64 single-precision tensor:
// generic and optimised classes from the registry, against memcpy of the
// same tensor (the memory limit). Throughput counts the tensor's bytes once
// per run ("bytes_per_second"); the optimised / generic ratio is the ratio
// of those figures.
#include <string.h>

#include "benchmark/benchmark.h"
#include "qvex/layer_registry.h"

namespace qvex {
namespace {

constexpr int kSide = 64;

Tensor MakeTensor() {
  Tensor t;
  t.create_3d(kSide, kSide, kSide, 4u, nullptr);
  for (int q = 0; q < kSide; q++)
    for (int i = 0; i < kSide * kSide; i++)
      t.channel_ptr<float>(q)[i] = static_cast<float>((i * 37 + q) % 200) / 20.f - 5.f;
  return t;
}

void BM_Memcpy(benchmark::State& state) {
  const Tensor src = MakeTensor();
  Tensor dst;
  dst.create_like(src, nullptr);
  const size_t bytes = src.total() * src.elemsize;
  for (auto _ : state) {
    memcpy(dst.data, src.data, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy);

// range(0): registry index; range(1): 1 for the optimised class.
void BM_Layer(benchmark::State& state) {
  const LayerRegistryEntry& e = layer_registry()[state.range(0)];
  Layer* layer = (state.range(1) ? e.optimised_creator : e.creator)(nullptr);
  ParamDict pd;
  layer->load_param(pd);
  const Tensor pristine = MakeTensor();
  Tensor t = pristine.clone(nullptr);
  const size_t bytes = t.total() * t.elemsize;
  Option opt;
  for (auto _ : state) {
    // Fresh input each run so Softmax and Sigmoid see the same values;
    // the copy is excluded from the timing.
    state.PauseTiming();
    memcpy(t.data, pristine.data, bytes);
    state.ResumeTiming();
    if (layer->forward_inplace(t, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(e.name) + (state.range(1) ? " optimised" : " generic"));
  delete layer;
}
BENCHMARK(BM_Layer)
    ->Args({26, 0})->Args({26, 1})    // ReLU
    ->Args({30, 0})->Args({30, 1})    // Sigmoid
    ->Args({32, 0})->Args({32, 1});   // Softmax (axis 0: across channels)

}  // namespace
}  // namespace qvex
