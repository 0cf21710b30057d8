// Cost of the clock readings made on every posted task, log line and audio
// frame. Each benchmark also reports the heap allocations per call, which
// must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/test/allocation_counter.h"
#include "base/time/time.h"

namespace base {
namespace {

template <typename Read>
void MeasureReads(benchmark::State& state, Read read) {
  uint64_t allocations_before = test::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(read());
  uint64_t allocations = test::AllocationCount() - allocations_before;
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_TimeNow(benchmark::State& state) {
  MeasureReads(state, [] { return Time::Now(); });
}
BENCHMARK(BM_TimeNow);

void BM_TimeTicksNow(benchmark::State& state) {
  MeasureReads(state, [] { return TimeTicks::Now(); });
}
BENCHMARK(BM_TimeTicksNow);

void BM_TimeTicksNowMilliseconds(benchmark::State& state) {
  MeasureReads(state, [] { return TimeTicks::NowMilliseconds(); });
}
BENCHMARK(BM_TimeTicksNowMilliseconds);

}  // namespace
}  // namespace base
