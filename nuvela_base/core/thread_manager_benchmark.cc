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
// not part of the figure. On a shared machine read the ratio of
// BM_PostThroughputInTurns, which alternates the two batch by batch.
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

// PostToMain and the plain runner in turns, one batch each, the first of
// each pair alternating: on a shared machine both then see the same load,
// where figures taken seconds apart drift by a third and more.
// items_per_second is PostToMain's; ratio is its throughput over the plain
// runner's (higher is better).
void BM_PostThroughputInTurns(benchmark::State& state) {
  BaseThreadRunner plain;
  PostToMainRunner to_main;
  TaskContext context;
  int64_t poster_cpu_ns = 0;
  auto batch = [&](auto* runner) {
    return base::test::RunPostBatch(runner, &context, kPosters,
                                    kTasksPerPoster, &poster_cpu_ns, [] {},
                                    [] {});
  };
  batch(&plain);
  batch(&to_main);
  int64_t to_main_ns = 0;
  int64_t plain_ns = 0;
  bool to_main_first = true;
  for (auto _ : state) {
    int64_t to_main_batch_ns = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == to_main_first) {
        to_main_batch_ns = batch(&to_main);
        to_main_ns += to_main_batch_ns;
      } else {
        plain_ns += batch(&plain);
      }
    }
    to_main_first = !to_main_first;
    state.SetIterationTime(static_cast<double>(to_main_batch_ns) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kPosters * kTasksPerPoster);
  state.SetLabel("PostToMain / base::Thread runner");
  if (to_main_ns > 0) {
    state.counters["ratio"] =
        static_cast<double>(plain_ns) / static_cast<double>(to_main_ns);
  }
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
BENCHMARK(BM_PostThroughputInTurns)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvela
