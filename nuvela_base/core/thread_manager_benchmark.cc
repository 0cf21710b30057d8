// PostToMain from another thread — which looks "nuvela_main" up in the
// thread manager on every call — against posting straight to a base::Thread's
// runner, measured side by side in one run:
//
// - post-to-run latency, back to back (p50 and p99 in microseconds, as
//   counters; the iteration time is the mean latency, set by hand);
// - throughput from four posting threads to the one runner
//   (items_per_second).
//
// The poster spins while it waits for a latency task, so its own wake-up is
// not part of the figure.
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "platform/internal/spin.h"

namespace nuvela {
namespace {

int64_t NowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

struct TaskContext {
  std::atomic<int64_t> ran_at{0};
  std::atomic<int64_t> run_count{0};
  int64_t expected = 0;
  std::atomic<bool> done{false};
};

void RecordRunTime(TaskContext* context) {
  context->ran_at.store(NowNanoseconds(), std::memory_order_release);
}

void CountRun(TaskContext* context) {
  const int64_t count = context->run_count.load(std::memory_order_relaxed) + 1;
  context->run_count.store(count, std::memory_order_relaxed);
  if (count == context->expected)
    context->done.store(true, std::memory_order_release);
}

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

// PostToMain: the manager's lookup of "nuvela_main" on every post.
class PostToMainRunner {
 public:
  static const char* Name() { return "PostToMain"; }
  void Post(void (*function)(TaskContext*), TaskContext* context) {
    PostToMain(FROM_HERE, base::BindOnce(function, context));
  }
};

template <typename Runner>
int64_t PostAndWait(Runner* runner, TaskContext* context) {
  context->ran_at.store(0, std::memory_order_relaxed);
  const int64_t posted_at = NowNanoseconds();
  runner->Post(&RecordRunTime, context);
  int64_t ran_at;
  while ((ran_at = context->ran_at.load(std::memory_order_acquire)) == 0)
    platform_internal::CpuRelax();
  return ran_at - posted_at;
}

template <typename Runner>
void BM_PostLatency(benchmark::State& state) {
  Runner runner;
  TaskContext context;
  for (int i = 0; i < 1000; ++i)
    PostAndWait(&runner, &context);
  std::vector<int64_t> samples;
  for (auto _ : state) {
    const int64_t latency = PostAndWait(&runner, &context);
    samples.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2] / 1e3;
  state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1e3;
  state.SetLabel(Runner::Name());
}

constexpr int kPosters = 4;
constexpr int kTasksPerPoster = 25000;

template <typename Runner>
void BM_PostThroughput(benchmark::State& state) {
  Runner runner;
  for (auto _ : state) {
    TaskContext context;
    context.expected = int64_t{kPosters} * kTasksPerPoster;
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        while (!go.load(std::memory_order_acquire))
          platform_internal::CpuRelax();
        for (int i = 0; i < kTasksPerPoster; ++i)
          runner.Post(&CountRun, &context);
      });
    }
    const int64_t start = NowNanoseconds();
    go.store(true, std::memory_order_release);
    for (std::thread& poster : posters)
      poster.join();
    while (!context.done.load(std::memory_order_acquire))
      platform_internal::CpuRelax();
    state.SetIterationTime(static_cast<double>(NowNanoseconds() - start) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kPosters * kTasksPerPoster);
  state.SetLabel(Runner::Name());
}

BENCHMARK_TEMPLATE(BM_PostLatency, BaseThreadRunner)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PostLatency, PostToMainRunner)->UseManualTime();
BENCHMARK_TEMPLATE(BM_PostThroughput, BaseThreadRunner)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PostThroughput, PostToMainRunner)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvela
