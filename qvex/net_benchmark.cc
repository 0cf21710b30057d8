// Loading and extraction costs. Loading from memory is compared with one
// copy of the weight bytes (the baseline a copying loader cannot beat), and
// its heap bytes with the weight bytes: float and int8 weights are
// referenced, not copied. Repeated extraction with the net's pools is
// compared with the same extraction on the aligned heap (no pools), counting
// the runtime's allocations (memory hooks) and all operator new calls.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "qvex/allocator.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

uint64_t g_hook_allocations = 0;
uint64_t g_hook_bytes = 0;
void* CountingMalloc(size_t size) {
  g_hook_allocations++;
  g_hook_bytes += size;
  return malloc(size);
}

constexpr int kWeights = 1 << 20;

void LoadNet(Net& net, const std::string& param, const std::string& image) {
  const unsigned char* c = reinterpret_cast<const unsigned char*>(param.data());
  DataReaderFromMemory dr(c, param.size());
  net.load_param(dr);
  const unsigned char* w = reinterpret_cast<const unsigned char*>(image.data());
  DataReaderFromMemory wr(w, image.size());
  net.load_model(wr);
}

void BM_LoadFromMemory(benchmark::State& state) {
  testing::ParamWriter p;
  p.AddLayer("MemoryData", "f", {}, {"f"}, "0=" + std::to_string(kWeights) + " 21=0");
  p.AddLayer("MemoryData", "i", {}, {"i"}, "0=" + std::to_string(kWeights) + " 21=0");
  testing::WeightWriter w;
  w.AddFloat32(std::vector<float>(kWeights, 1.f));
  w.AddInt8(std::vector<int8_t>(kWeights, 1));
  const std::string param = p.Text();
  set_memory_hooks(CountingMalloc, free);
  g_hook_bytes = 0;
  for (auto _ : state) {
    Net net;
    LoadNet(net, param, w.Bytes());
  }
  set_memory_hooks(malloc, free);
  state.counters["heap_bytes_per_weight_byte"] =
      static_cast<double>(g_hook_bytes) / state.iterations() / (kWeights * 5.0);
}
BENCHMARK(BM_LoadFromMemory);

void BM_CopyWeightBytes(benchmark::State& state) {
  const std::string image(kWeights * 5 + 8, '\x01');
  for (auto _ : state) {
    std::string copy = image;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyWeightBytes);

void RepeatedExtraction(benchmark::State& state, bool pools) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Padding", "pad", {"data"}, {"p"}, "0=1 1=1 2=1 3=1");
  p.AddLayer("Crop", "crop", {"p"}, {"c"}, "0=1 1=1 3=64 4=64 5=-233");
  p.AddLayer("Flatten", "flat", {"c"}, {"out"});
  Net net;
  net.opt.use_local_pool_allocator = pools;
  LoadNet(net, p.Text(), "");
  Tensor in;
  in.create_3d(64, 64, 8, 4u, nullptr);
  set_memory_hooks(CountingMalloc, free);
  uint64_t first = 0;
  {
    g_hook_allocations = 0;
    Extractor ex = net.create_extractor();
    ex.input("data", in);
    Tensor out;
    ex.extract("out", out, 0);
    first = g_hook_allocations;
  }
  g_hook_allocations = 0;
  const uint64_t news_before = base::test::AllocationCount();
  for (auto _ : state) {
    Extractor ex = net.create_extractor();
    ex.input("data", in);
    Tensor out;
    ex.extract("out", out, 0);
    benchmark::DoNotOptimize(out.data);
  }
  set_memory_hooks(malloc, free);
  state.counters["operator_new_per_run"] =
      static_cast<double>(base::test::AllocationCount() - news_before) / state.iterations();
  state.counters["runtime_allocs_per_run"] =
      static_cast<double>(g_hook_allocations) / state.iterations();
  state.counters["runtime_allocs_first_run"] = static_cast<double>(first);
}
void BM_RepeatedExtraction(benchmark::State& state) {
  RepeatedExtraction(state, true);
}
BENCHMARK(BM_RepeatedExtraction);

void BM_RepeatedExtractionWithoutPools(benchmark::State& state) {
  RepeatedExtraction(state, false);
}
BENCHMARK(BM_RepeatedExtractionWithoutPools);

}  // namespace
}  // namespace qvex
