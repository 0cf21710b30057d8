// One step of the recurrent layers as a stream runs them: a 100-step
// sequence of 64 inputs through 128 units, one direction, single precision,
// generic and optimised classes from the registry. "items_per_second"
// counts time steps, so the optimised / generic ratio of the same layer is
// the ratio of those figures. recurrent_numpy_step.py times the same GRU
// step in numpy over the system BLAS for comparison. On x86,
// BM_GruStepFmaFloor is what any kernel of four-lane fused multiply-adds
// (SIMDe's width) needs for the GRU step's products, the generic / optimised
// ceiling.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    if (layer->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSteps);
  state.SetLabel(std::string(TypeName(s.kind)) + (state.range(1) ? " optimised" : " generic"));
}
BENCHMARK(BM_RecurrentStep)->ArgsProduct({{0, 1, 2}, {0, 1}});

#if defined(__x86_64__)
// The 3 H (I + H) products of a GRU step as four-lane fused multiply-adds
// in the layer's pattern: four values broadcast, each into the sums of
// three gates, twelve sums held in registers, every weight vector read
// once from |w| (|vectors| of them, wrapping) and nothing else.
__attribute__((target("fma"))) float GruStepProducts(const float* w, size_t vectors,
                                                     const float* v, size_t steps) {
  __m128 s[12];
  for (int j = 0; j < 12; j++)
    s[j] = _mm_setzero_ps();
  const float *p = w, *end = w + 4 * vectors;
  const float *x = v, *x_end = v + kInputs + kUnits;
  for (size_t i = 0; i < steps; i++) {
    for (int k = 0; k < 4; k++) {
      const __m128 b = _mm_broadcast_ss(x + k);
      for (int g = 0; g < 3; g++)
        s[3 * k + g] = _mm_fmadd_ps(_mm_loadu_ps(p + 4 * (3 * k + g)), b, s[3 * k + g]);
    }
    p += 48;
    x += 4;
    if (p == end)
      p = w;
    if (x == x_end)
      x = v;
  }
  for (int j = 1; j < 12; j++)
    s[0] = _mm_add_ps(s[0], s[j]);
  return _mm_cvtss_f32(s[0]);
}

// range(0): 1 to stream a whole step's weights (3 H (I + H) floats, beyond
// the first-level cache, as the layer does), 0 to cycle over 12 KB of them
// (the multiply-add rate alone). Time per step, as BM_RecurrentStep counts.
void BM_GruStepFmaFloor(benchmark::State& state) {
  const size_t products = static_cast<size_t>(3) * kUnits * (kInputs + kUnits);
  const size_t vectors = state.range(0) ? products / 4 : 768;
  const std::vector<float> w(4 * vectors, 0.001f), v(kInputs + kUnits, 0.5f);
  for (auto _ : state) {
    for (int t = 0; t < kSteps; t++)
      benchmark::DoNotOptimize(GruStepProducts(w.data(), vectors, v.data(), products / 48));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSteps);
  state.SetLabel(state.range(0) ? "step's weights streamed" : "12 KB of weights");
}
BENCHMARK(BM_GruStepFmaFloor)->Arg(1)->Arg(0);
#endif  // defined(__x86_64__)

}  // namespace
}  // namespace qvex
