// A small network of the FFT layers (input w 64, h 512: rfft, then irfft
// with a unit spectrum) run through the wrapper, once with the wrapper's
// pooled runtime hooks and once with plain malloc / free hooks, in the same
// run. Each iteration is one inference with a new extractor, as the AI
// filters make one per frame. "sys_allocs" counts the heap allocations of
// the C library per run after a warm-up (heap_allocation_counter.h).

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files/scoped_temp_dir.h"
#include "qvex/allocator.h"
#include "qvex/testing/model_writer.h"
#include "sdk/common/qvex_inference/inference_impl.h"
#include "sdk/common/qvex_inference/test/heap_allocation_counter.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"

namespace {

void* PlainMalloc(size_t size) { return malloc(size); }
void PlainFree(void* p) { free(p); }

constexpr int kWidth = 64;
constexpr int kHeight = 512;

std::string FftGraphText() {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Input", "in_b", {}, {"b"});
  p.AddLayer("torch.fft.rfft", "rfft", {"data"}, {"spec"});
  p.AddLayer("torch.fft.irfft", "irfft", {"spec", "b"}, {"wave"});
  return p.Text();
}

void RunFftNet(benchmark::State& state, bool pooled) {
  nuvela::InstallInferenceHooks();
  if (!pooled)
    qvex::set_memory_hooks(&PlainMalloc, &PlainFree);
  {
    base::ScopedTempDir dir;
    if (!dir.CreateUniqueTempDir()) {
      state.SkipWithError("no temporary directory");
      return;
    }
    const nuvela::test::InferenceGraphFiles files = nuvela::test::WriteGraph(
        dir.GetPath().value(), "fft", FftGraphText());
    std::unique_ptr<nuvela::QvexInferenceNet> net(nuvela::CreateInferenceNet());
    if (net->LoadModel(files.param.c_str(), files.weights.c_str()) != 0) {
      state.SkipWithError("load failed");
      return;
    }
    std::unique_ptr<InferenceMat> in(net->CreateMat(kWidth, kHeight, 1));
    for (size_t i = 0; i < in->Total(); ++i)
      in->Data()[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    const int bins = kHeight / 2 + 1;
    std::unique_ptr<InferenceMat> b(net->CreateMat(kWidth, bins, 2));
    b->Fill(0.0f);
    for (int i = 0; i < kWidth * bins; ++i)
      b->Channel(0)[i] = 1.0f;
    auto run = [&] {
      std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
      std::unique_ptr<InferenceMat> out(net->CreateMat());
      ex->Input("data", in.get());
      ex->Input("b", b.get());
      const int r = ex->Extract("wave", out.get());
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out->Data());
    };
    for (int i = 0; i < 10; ++i)
      run();
    const uint64_t before = nuvela::test::ThreadHeapAllocations();
    for (auto _ : state)
      run();
    state.counters["sys_allocs"] = benchmark::Counter(
        static_cast<double>(nuvela::test::ThreadHeapAllocations() - before),
        benchmark::Counter::kAvgIterations);
  }
  // Back to the wrapper's hooks once every block of the plain ones is free.
  qvex::set_memory_hooks(&nuvela::InferenceMalloc, &nuvela::InferenceFree);
}

void BM_FftNetPooledHooks(benchmark::State& state) { RunFftNet(state, true); }
void BM_FftNetMallocHooks(benchmark::State& state) { RunFftNet(state, false); }

BENCHMARK(BM_FftNetPooledHooks)->Iterations(10000)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FftNetMallocHooks)->Iterations(10000)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
