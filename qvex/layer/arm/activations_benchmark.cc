// Generic and optimised activation classes on a 64x64x64 single-precision
// tensor, in place, against memcpy of the same tensor (the memory limit).
// Bytes processed count one read and one write of the tensor for every row,
// so the GB/s figures compare directly.
#include <string.h>

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/layer_registry.h"

namespace qvex {
namespace {

constexpr int kSide = 64;

Tensor MakeTensor() {
  Tensor t;
  t.create_3d(kSide, kSide, kSide, 4u, nullptr);
  for (size_t i = 0; i < t.total(); i++)
    t.ptr<float>()[i] = static_cast<float>(static_cast<int>(i % 97) - 48) * 0.125f;
  return t;
}

void BM_Memcpy(benchmark::State& state) {
  const Tensor src = MakeTensor();
  Tensor dst = src.clone(nullptr);
  const size_t bytes = src.total() * src.elemsize;
  for (auto _ : state) {
    memcpy(dst.data, src.data, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}
BENCHMARK(BM_Memcpy);

// state.range(0): registry index; state.range(1): 1 optimised, 0 generic.
void BM_Activation(benchmark::State& state) {
  const LayerRegistryEntry& e = layer_registry()[state.range(0)];
  std::unique_ptr<Layer> layer((state.range(1) ? e.optimised_creator : e.creator)(nullptr));
  ParamDict pd;
  pd.set_int(0, 1);  // GELU: the tanh form; no effect on the others
  layer->load_param(pd);
  if (layer->create_pipeline(Option()) != 0)
    state.SkipWithError("create_pipeline failed");
  Tensor t = MakeTensor();
  const Tensor fresh = t.clone(nullptr);
  const size_t bytes = t.total() * t.elemsize;
  Option opt;
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(t.data, fresh.data, bytes);
    state.ResumeTiming();
    if (layer->forward_inplace(t, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(e.name) + (state.range(1) ? " optimised" : " generic"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}
BENCHMARK(BM_Activation)
    ->ArgsProduct({{35 /* TanH */, 54 /* Clip */, 71 /* Mish */, 73 /* Swish */, 80 /* GELU */},
                   {0, 1}});

}  // namespace
}  // namespace qvex
