// Loading and extraction costs. Loading from memory against the bytes the
// weights occupy shows that float and int8 weights are referenced, not
// copied; repeated extraction with the net's pools against a first
// extraction shows that later runs allocate nothing but the output.
#include <stdint.h>
#include <stdlib.h>

#include <string>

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

void BM_RepeatedExtraction(benchmark::State& state) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Padding", "pad", {"data"}, {"p"}, "0=1 1=1 2=1 3=1");
  p.AddLayer("Crop", "crop", {"p"}, {"c"}, "0=1 1=1 3=64 4=64 5=-233");
  p.AddLayer("Flatten", "flat", {"c"}, {"out"});
  Net net;
  net.opt.use_packing_layout = true;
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
  for (auto _ : state) {
    Extractor ex = net.create_extractor();
    ex.input("data", in);
    Tensor out;
    ex.extract("out", out, 0);
    benchmark::DoNotOptimize(out.data);
  }
  set_memory_hooks(malloc, free);
  state.counters["runtime_allocs_per_run"] =
      static_cast<double>(g_hook_allocations) / state.iterations();
  state.counters["runtime_allocs_first_run"] = static_cast<double>(first);
}
BENCHMARK(BM_RepeatedExtraction);

}  // namespace
}  // namespace qvex
