// Cost of the clock readings made on every posted task, log line and audio
// frame. Each benchmark also reports the heap allocations per call, which
// must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/time/time.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// The replacements forward to malloc and free; GCC cannot see that they pair
// up and warns about free() of memory from operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace base {
namespace {

template <typename Read>
void MeasureReads(benchmark::State& state, Read read) {
  long allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state)
    benchmark::DoNotOptimize(read());
  long allocations =
      g_allocations.load(std::memory_order_relaxed) - allocations_before;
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
