// What the cross-thread posting benchmarks share: the task a runner runs,
// the clocks, and the latency and throughput measurements over any runner.
//
// A runner is a class with
//   static const char* Name();
//   void Post(void (*function)(TaskContext*), TaskContext* context);
// that runs |function| on its thread, in posting order.
//
// The iteration time is set by hand: the latency of one post (the poster
// spins until its task ran, so its own wake-up is not part of the figure),
// or the time of one batch from the posters' common start until the last
// task ran.
#ifndef BASE_TEST_POST_BENCHMARK_H_
#define BASE_TEST_POST_BENCHMARK_H_

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/internal/spin.h"

namespace base {
namespace test {

inline int64_t ClockNanoseconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

inline int64_t NowNanoseconds() {
  return ClockNanoseconds(CLOCK_MONOTONIC);
}

// What a task touches on the runner thread.
struct TaskContext {
  // Set by the latency task: when it ran.
  std::atomic<int64_t> ran_at{0};
  // Throughput: tasks run so far (written by the runner only) and the
  // number after which |done| is set.
  std::atomic<int64_t> run_count{0};
  int64_t expected = 0;
  std::atomic<bool> done{false};
};

inline void RecordRunTime(TaskContext* context) {
  context->ran_at.store(NowNanoseconds(), std::memory_order_release);
}

inline void CountRun(TaskContext* context) {
  const int64_t count = context->run_count.load(std::memory_order_relaxed) + 1;
  context->run_count.store(count, std::memory_order_relaxed);
  if (count == context->expected)
    context->done.store(true, std::memory_order_release);
}

// Posts one latency task and spins until it ran; returns its latency in ns.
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

// Sets the p50_us and p99_us counters from |samples| (ns; sorted here).
inline void ReportPercentiles(benchmark::State& state,
                              std::vector<int64_t>* samples) {
  if (samples->empty())
    return;
  std::sort(samples->begin(), samples->end());
  auto percentile = [&](size_t p) {
    return static_cast<double>((*samples)[samples->size() * p / 100]) / 1e3;
  };
  state.counters["p50_us"] = percentile(50);
  state.counters["p99_us"] = percentile(99);
}

// One latency sample per iteration after a warm-up; |gap|: how long the
// poster waits after a task ran before posting the next one. With
// |allocation_count| (a process-wide count of heap allocations), adds the
// allocations made around each post to *allocations.
template <typename Runner>
std::vector<int64_t> MeasureLatency(benchmark::State& state,
                                    Runner* runner,
                                    std::chrono::microseconds gap,
                                    uint64_t (*allocation_count)() = nullptr,
                                    uint64_t* allocations = nullptr) {
  TaskContext context;
  // Warm-up: the queues and caches of both sides reach their steady state.
  for (int i = 0; i < 1000; ++i)
    PostAndWait(runner, &context);
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    if (gap.count() > 0)
      std::this_thread::sleep_for(gap);
    const uint64_t before = allocation_count ? allocation_count() : 0;
    const int64_t latency = PostAndWait(runner, &context);
    if (allocation_count)
      *allocations += allocation_count() - before;
    samples.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  state.SetLabel(Runner::Name());
  return samples;
}

// |posters| threads post |tasks_per_poster| tasks each as fast as they can.
// |started|() runs once every poster is ready, just before they start;
// |ended|() once the last task ran. Returns the batch's wall time in ns and
// adds the posters' CPU time to *poster_cpu_ns.
template <typename Runner, typename Started, typename Ended>
int64_t RunPostBatch(Runner* runner,
                     TaskContext* context,
                     int posters,
                     int tasks_per_poster,
                     int64_t* poster_cpu_ns,
                     Started started,
                     Ended ended) {
  context->run_count.store(0, std::memory_order_relaxed);
  context->done.store(false, std::memory_order_relaxed);
  context->expected = int64_t{posters} * tasks_per_poster;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::atomic<int64_t> cpu_ns{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(posters));
  for (int i = 0; i < posters; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1, std::memory_order_acq_rel);
      while (!go.load(std::memory_order_acquire))
        platform_internal::CpuRelax();
      const int64_t cpu_start = ClockNanoseconds(CLOCK_THREAD_CPUTIME_ID);
      for (int j = 0; j < tasks_per_poster; ++j)
        runner->Post(&CountRun, context);
      cpu_ns.fetch_add(ClockNanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start);
    });
  }
  while (ready.load(std::memory_order_acquire) != posters)
    platform_internal::CpuRelax();
  started();
  const int64_t start = NowNanoseconds();
  go.store(true, std::memory_order_release);
  // Polls without taking a core from the posters or the runner; a batch
  // lasts tens of milliseconds, the poll adds at most ~0.1 ms.
  while (!context->done.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const int64_t wall_ns = NowNanoseconds() - start;
  ended();
  for (std::thread& thread : threads)
    thread.join();
  *poster_cpu_ns += cpu_ns.load();
  return wall_ns;
}

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_POST_BENCHMARK_H_
