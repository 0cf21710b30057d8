// The small runtime on a model the size of the AI noise suppressor's
// (70 features -> conv1d 128 over 3 frames -> GRU 256 -> dense 34): time and
// heap allocations per 10 ms hop after the first.

#include <vector>

#include <benchmark/benchmark.h>

#include "base/test/allocation_counter.h"
#include "kivora/binary_reader.h"
#include "kivora/kivora_inference_engine.h"
#include "kivora/kivora_types.h"
#include "kivora/test/model_writer.h"

namespace kivora {
namespace {

std::vector<uint8_t> NoiseSuppressorSizedModel() {
  test::KivoraModelSpec spec;
  spec.outputs = {2};
  test::KivoraLayerSpec conv;
  conv.type = kLayerTypeConv1d;
  conv.activations = {kActivationTanh};
  conv.data = test::Conv1dData(70, 128, 3, test::RandomValues(3 * 70 * 128, 1),
                               test::RandomValues(128, 2));
  spec.layers.push_back(conv);
  test::KivoraLayerSpec gru;
  gru.type = kLayerTypeGru;
  gru.inputs = {0};
  gru.activations = {kActivationTanh};
  gru.data = test::GruData(128, 256, true, test::RandomValues(128 * 768, 3, 0.1f),
                           test::RandomValues(256 * 768, 4, 0.1f),
                           test::RandomValues(2 * 768, 5));
  spec.layers.push_back(gru);
  test::KivoraLayerSpec dense = test::DenseLayerSpec(
      {1}, 256, 34, test::RandomValues(256 * 34, 6), test::RandomValues(34, 7),
      {kActivationSigmoid});
  spec.layers.push_back(dense);
  return test::WriteKivoraModel(spec);
}

void BM_KivoraHop(benchmark::State& state) {
  const std::vector<uint8_t> bytes = NoiseSuppressorSizedModel();
  BinaryReader reader(bytes.data(), bytes.size());
  KivoraInferenceEngine engine;
  if (!engine.LoadModelInternal(&reader)) {
    state.SkipWithError("model did not load");
    return;
  }
  KivoraTensor features(1, 1, 70);
  features.data = test::RandomValues(70, 9, 1.0f);
  std::vector<KivoraTensor> outputs;
  outputs.reserve(1);
  engine.Inference(features, &outputs);  // the first hop makes the buffers

  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    outputs.clear();
    engine.Inference(features, &outputs);
    benchmark::DoNotOptimize(outputs.data());
  }
  const uint64_t allocations = base::test::AllocationCount() - before;
  state.counters["allocs_per_hop"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  // Share of the 10 ms real-time budget one hop takes.
  state.counters["hops_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_KivoraHop);

}  // namespace
}  // namespace kivora
