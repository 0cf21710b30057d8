// PostToMain from another thread (the worker's queue observer, task
// statistics and queue-time stamps included) against posting straight to a
// base::Thread's runner, measured side by side in one run:
//
// - post-to-run latency, back to back (p50 and p99 in microseconds, as
//   counters; the iteration time is the mean latency, set by hand);
// - throughput from four posting threads to the one runner
//   (items_per_second).
//
// The poster spins while it waits for a latency task, so its own wake-up is
// not part of the figure. On a shared machine compare medians of runs that
// alternate: --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.
#include <stdint.h>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/single_thread_task_runner.h"
#include "base/test/post_benchmark.h"
#include "base/threading/thread.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {
namespace {

using base::test::TaskContext;

// The baseline: a base::Thread's own runner, fetched once.
class BaseThreadRunner {
 public:
  static const char* Name() { return "base::Thread runner"; }
  BaseThreadRunner() : thread_("post_benchmark") {
    CHECK(thread_.Start());
    thread_.WaitUntilThreadStarted();
    runner_ = thread_.GetTaskRunner();
  }
  ~BaseThreadRunner() { thread_.Stop(); }
  void Post(void (*function)(TaskContext*), TaskContext* context) {
    CHECK(runner_->PostTask(FROM_HERE, base::BindOnce(function, context)));
  }

 private:
  base::Thread thread_;
  base::RefPtr<base::SingleThreadTaskRunner> runner_;
};

// PostToMain, as the voice services call it.
class PostToMainRunner {
 public:
  static const char* Name() { return "PostToMain"; }
  void Post(void (*function)(TaskContext*), TaskContext* context) {
    PostToMain(FROM_HERE, base::BindOnce(function, context));
  }
};

template <typename Runner>
void BM_PostLatency(benchmark::State& state) {
  Runner runner;
  std::vector<int64_t> samples = base::test::MeasureLatency(
      state, &runner, std::chrono::microseconds(0));
  base::test::ReportPercentiles(state, &samples);
}

constexpr int kPosters = 4;
constexpr int kTasksPerPoster = 25000;

template <typename Runner>
void BM_PostThroughput(benchmark::State& state) {
  Runner runner;
  TaskContext context;
  int64_t poster_cpu_ns = 0;
  for (auto _ : state) {
    const int64_t wall_ns = base::test::RunPostBatch(
        &runner, &context, kPosters, kTasksPerPoster, &poster_cpu_ns, [] {},
        [] {});
    state.SetIterationTime(static_cast<double>(wall_ns) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kPosters * kTasksPerPoster);
  state.SetLabel(Runner::Name());
}

BENCHMARK_TEMPLATE(BM_PostLatency, BaseThreadRunner)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PostLatency, PostToMainRunner)->UseManualTime();
// A batch lasts about 0.2 s: two seconds give a figure of several batches.
BENCHMARK_TEMPLATE(BM_PostThroughput, BaseThreadRunner)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PostThroughput, PostToMainRunner)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvela
