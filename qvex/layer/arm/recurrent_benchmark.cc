// One step of the recurrent layers as a stream runs them: a 100-step
// sequence of 64 inputs through 128 units, one direction, single precision,
// generic and optimised classes from the registry. "items_per_second"
// counts time steps, so the optimised / generic ratio of the same layer is
// the ratio of those figures. recurrent_numpy_step.py times the same GRU
// step in numpy over the system BLAS for comparison.
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/layer/recurrent_testing.h"

namespace qvex {
namespace {

using namespace recurrent_testing;  // NOLINT

constexpr int kUnits = 128;
constexpr int kInputs = 64;
constexpr int kSteps = 100;

// range(0): 0 RNN, 1 LSTM, 2 GRU; range(1): 1 for the optimised class.
void BM_RecurrentStep(benchmark::State& state) {
  const Shape s{static_cast<Kind>(state.range(0)), kUnits, kUnits, kInputs, 0};
  const Weights w = MakeWeights(s, 1);
  LoadedLayer layer = Build(s, WeightImage(s, w), state.range(1) != 0);
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_bf16_storage = false;
  if (!layer || layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const Tensor in = ToTensor(Seq(kSteps * kInputs, 2), kInputs, kSteps);
  Tensor out;
  for (auto _ : state) {
    layer->forward(in, out, opt);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSteps);
  state.SetLabel(std::string(TypeName(s.kind)) + (state.range(1) ? " optimised" : " generic"));
}
BENCHMARK(BM_RecurrentStep)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
}  // namespace qvex
