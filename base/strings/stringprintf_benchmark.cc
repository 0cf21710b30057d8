// StringPrintf against a plain snprintf into std::string, with the number of
// heap allocations per call.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "base/strings/stringprintf.h"
#include "base/test/allocation_counter.h"

namespace {

// A typical log-sized line, longer than the string's inline storage.
constexpr char kFormat[] = "[%s:%d] task %llu posted to %s after %.3f ms";

void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}

void BM_StringPrintfShort(benchmark::State& state) {
  uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    std::string line = base::StringPrintf(kFormat, "sequence_manager.cc", 214,
                                          1234567ULL, "nuvela_main", 0.125);
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StringPrintfShort);

// The common hand-written alternative: measure, size the string, format.
void BM_SnprintfIntoString(benchmark::State& state) {
  uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    int n = snprintf(nullptr, 0, kFormat, "sequence_manager.cc", 214,
                     1234567ULL, "nuvela_main", 0.125);
    std::string line(static_cast<size_t>(n), '\0');
    snprintf(&line[0], line.size() + 1, kFormat, "sequence_manager.cc", 214,
             1234567ULL, "nuvela_main", 0.125);
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_SnprintfIntoString);

// Appending to a string with room: the stack buffer path allocates nothing.
void BM_StringAppendFShortIntoReservedString(benchmark::State& state) {
  std::string line;
  line.reserve(256);
  uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    line.clear();
    base::StringAppendF(&line, kFormat, "sequence_manager.cc", 214, 1234567ULL,
                        "nuvela_main", 0.125);
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StringAppendFShortIntoReservedString);

// Beyond the stack buffer: one heap buffer plus the result.
void BM_StringPrintfLong(benchmark::State& state) {
  const std::string arg(static_cast<size_t>(state.range(0)), 'x');
  uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    std::string line = base::StringPrintf("payload=%s", arg.c_str());
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StringPrintfLong)->Arg(5000)->Arg(100000);

}  // namespace
