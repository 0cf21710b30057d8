// Cross-thread posting to a base::Thread (over the CFRunLoop pump, type 0,
// and the kqueue pump, type 3) against boost::asio::io_context posting to
// one thread that runs io_context::run, measured side by side:
//
// - post-to-run latency (p50 and p99, in microseconds, as counters), the
//   next task posted as soon as the previous one ran ("BackToBack"), or one
//   millisecond after it so the runner is asleep ("AfterIdle");
// - throughput from four posting threads to one runner (items_per_second);
// - heap allocations per task in steady state (allocs_per_task), counted by
//   the global operator new; a BindOnce closure is one allocation;
// - in the throughput runs, the CPU time the posting threads spend per post
//   (poster_cpu_ns_per_post) and the runner thread per task
//   (consumer_cpu_ns_per_task), from the threads' CPU clocks;
// - mutex acquisitions per task (locks_per_task), counted by wrapping
//   pthread_mutex_lock in a separate run (BM_LocksPerTask) so that the count
//   does not slow the throughput runs; every pthread mutex of the process
//   counts, the stand-ins' included.
//
// The "InTurns" runs measure a base::Thread and Asio alternately in one run
// and report the ratios (p50_ratio, p99_ratio: base / Asio, lower is
// better; ratio: base throughput / Asio's, higher is better).
//
// The iteration time is the mean latency (or the time of one batch), set
// by hand; the posting thread spins while it waits for the task to run, so
// its own wake-up is not part of the figure.
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/bind.h"
#include "base/compiler_specific.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_pump_type.h"
#include "base/single_thread_task_runner.h"
#include "base/test/allocation_counter.h"
#include "base/test/post_benchmark.h"
#include "base/threading/thread.h"

namespace base {
namespace {

uint64_t Allocations() {
  return test::AllocationCount();
}

// pthread_mutex_lock calls while counting is on.
std::atomic<bool> g_count_locks{false};
std::atomic<uint64_t> g_locks{0};

}  // namespace
}  // namespace base

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using LockFunction = int (*)(pthread_mutex_t*);
  static const LockFunction real_lock =
      reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (base::g_count_locks.load(std::memory_order_relaxed))
    base::g_locks.fetch_add(1, std::memory_order_relaxed);
  return real_lock(mutex);
}

namespace base {
namespace {

using test::ClockNanoseconds;
using test::TaskContext;

// A base::Thread with the pump of type |kPumpType|.
template <MessagePumpType kPumpType>
class BaseThreadRunner {
 public:
  static const char* Name() {
    return kPumpType == MessagePumpType::DEFAULT ? "Thread/CFRunLoopPump"
                                                 : "Thread/KqueuePump";
  }

  BaseThreadRunner() : thread_("post_benchmark") {
    Thread::Options options;
    options.message_pump_type = kPumpType;
    CHECK(thread_.StartWithOptions(std::move(options)));
    thread_.WaitUntilThreadStarted();
    task_runner_ = thread_.GetTaskRunner();
    std::atomic<bool> known{false};
    CHECK(task_runner_->PostTask(
        FROM_HERE, BindOnce(
                       [](clockid_t* clock, std::atomic<bool>* known) {
                         pthread_getcpuclockid(pthread_self(), clock);
                         known->store(true);
                       },
                       &cpu_clock_, &known)));
    while (!known.load())
      std::this_thread::yield();
  }
  BaseThreadRunner(const BaseThreadRunner&) = delete;
  BaseThreadRunner& operator=(const BaseThreadRunner&) = delete;
  ~BaseThreadRunner() { thread_.Stop(); }

  void Post(void (*function)(TaskContext*), TaskContext* context) {
    CHECK(task_runner_->PostTask(FROM_HERE, BindOnce(function, context)));
  }

  // The runner thread's CPU clock.
  clockid_t cpu_clock() const { return cpu_clock_; }

 private:
  Thread thread_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  clockid_t cpu_clock_;
};

// boost::asio::io_context run by one thread, kept running by a work guard.
class AsioRunner {
 public:
  static const char* Name() { return "Asio/io_context"; }

  AsioRunner()
      : work_guard_(boost::asio::make_work_guard(io_context_)),
        thread_([this] { io_context_.run(); }) {}
  AsioRunner(const AsioRunner&) = delete;
  AsioRunner& operator=(const AsioRunner&) = delete;
  ~AsioRunner() {
    work_guard_.reset();
    thread_.join();
  }

  void Post(void (*function)(TaskContext*), TaskContext* context) {
    boost::asio::post(io_context_, [function, context] { function(context); });
  }

  clockid_t cpu_clock() {
    clockid_t clock;
    pthread_getcpuclockid(thread_.native_handle(), &clock);
    return clock;
  }

 private:
  boost::asio::io_context io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      work_guard_;
  std::thread thread_;
};

// |gap|: how long the poster waits after a task ran before posting the
// next one.
template <typename Runner>
void RunLatency(benchmark::State& state, std::chrono::microseconds gap) {
  Runner runner;
  uint64_t allocations = 0;
  std::vector<int64_t> samples = test::MeasureLatency(
      state, &runner, gap, &test::AllocationCount, &allocations);
  test::ReportPercentiles(state, &samples);
  if (!samples.empty()) {
    state.counters["allocs_per_task"] = static_cast<double>(allocations) /
                                        static_cast<double>(samples.size());
  }
}

template <typename Runner>
void BM_PostLatencyBackToBack(benchmark::State& state) {
  RunLatency<Runner>(state, std::chrono::microseconds(0));
}

template <typename Runner>
void BM_PostLatencyAfterIdle(benchmark::State& state) {
  RunLatency<Runner>(state, std::chrono::microseconds(1000));
}

// A base::Thread runner and Asio measured in turns, one sample (or one
// batch) each: on a machine shared with other work both see the same load,
// so their ratio holds where figures taken seconds apart drift by 2x and
// more. The Asio figures and the ratios (base / Asio) are counters beside
// the runner's own.
template <typename Runner>
void BM_PostLatencyAfterIdleInTurns(benchmark::State& state) {
  Runner runner;
  AsioRunner asio;
  TaskContext context;
  const std::chrono::microseconds gap(1000);
  for (int i = 0; i < 1000; ++i) {
    test::PostAndWait(&runner, &context);
    test::PostAndWait(&asio, &context);
  }
  std::vector<int64_t> samples;
  std::vector<int64_t> asio_samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  asio_samples.reserve(static_cast<size_t>(state.max_iterations));
  bool runner_first = true;
  const clockid_t runner_clock = runner.cpu_clock();
  const clockid_t asio_clock = asio.cpu_clock();
  const int64_t runner_cpu_start = ClockNanoseconds(runner_clock);
  const int64_t asio_cpu_start = ClockNanoseconds(asio_clock);
  for (auto _ : state) {
    // Which goes first alternates, so that neither always follows the
    // other's wake-up.
    int64_t latency = 0;
    for (int turn = 0; turn < 2; ++turn) {
      std::this_thread::sleep_for(gap);
      if ((turn == 0) == runner_first) {
        latency = test::PostAndWait(&runner, &context);
        samples.push_back(latency);
      } else {
        asio_samples.push_back(test::PostAndWait(&asio, &context));
      }
    }
    runner_first = !runner_first;
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  state.SetLabel(Runner::Name());
  if (samples.empty())
    return;
  // What a wake-up and its task cost the runner thread, sleep included.
  state.counters["runner_cpu_ns_per_task"] =
      static_cast<double>(ClockNanoseconds(runner_clock) - runner_cpu_start) /
      static_cast<double>(samples.size());
  state.counters["asio_cpu_ns_per_task"] =
      static_cast<double>(ClockNanoseconds(asio_clock) - asio_cpu_start) /
      static_cast<double>(asio_samples.size());
  std::sort(samples.begin(), samples.end());
  std::sort(asio_samples.begin(), asio_samples.end());
  // The |percent|th percentile of sorted |values| (ns), in microseconds.
  auto percentile_us = [](const std::vector<int64_t>& values, size_t percent) {
    return static_cast<double>(values[values.size() * percent / 100]) / 1e3;
  };
  for (size_t percent : {50, 99}) {
    const std::string name = "p" + std::to_string(percent);
    const double own = percentile_us(samples, percent);
    const double asio_us = percentile_us(asio_samples, percent);
    state.counters[name + "_us"] = own;
    state.counters["asio_" + name + "_us"] = asio_us;
    state.counters[name + "_ratio"] = own / asio_us;
  }
}

constexpr int kPosters = 4;
constexpr int kTasksPerPoster = 25000;

// What one batch cost.
struct BatchCost {
  int64_t wall_ns = 0;
  int64_t poster_cpu_ns = 0;
  int64_t consumer_cpu_ns = 0;
  uint64_t allocations = 0;
  uint64_t locks = 0;
};

// Four threads post kTasksPerPoster tasks each as fast as they can; the
// time runs from their common start until the runner ran the last task.
template <typename Runner>
BatchCost RunBatch(Runner* runner, TaskContext* context, bool count_locks) {
  BatchCost cost;
  const clockid_t consumer_clock = runner->cpu_clock();
  uint64_t allocations_before = 0;
  int64_t consumer_start = 0;
  cost.wall_ns = test::RunPostBatch(
      runner, context, kPosters, kTasksPerPoster, &cost.poster_cpu_ns,
      [&] {
        allocations_before = Allocations();
        g_locks.store(0, std::memory_order_relaxed);
        g_count_locks.store(count_locks, std::memory_order_relaxed);
        consumer_start = ClockNanoseconds(consumer_clock);
      },
      [&] {
        cost.consumer_cpu_ns =
            ClockNanoseconds(consumer_clock) - consumer_start;
        g_count_locks.store(false, std::memory_order_relaxed);
        cost.locks = g_locks.load(std::memory_order_relaxed);
        cost.allocations = Allocations() - allocations_before;
      });
  return cost;
}

template <typename Runner>
void BM_PostThroughput(benchmark::State& state) {
  Runner runner;
  TaskContext context;
  // Warm-up: the queues, node pools and caches of both sides reach their
  // steady state.
  RunBatch(&runner, &context, /*count_locks=*/false);
  BatchCost total;
  int64_t tasks = 0;
  for (auto _ : state) {
    BatchCost cost = RunBatch(&runner, &context, /*count_locks=*/false);
    total.poster_cpu_ns += cost.poster_cpu_ns;
    total.consumer_cpu_ns += cost.consumer_cpu_ns;
    total.allocations += cost.allocations;
    tasks += context.expected;
    state.SetIterationTime(static_cast<double>(cost.wall_ns) / 1e9);
  }
  state.SetLabel(Runner::Name());
  state.SetItemsProcessed(tasks);
  const double count = static_cast<double>(tasks);
  state.counters["allocs_per_task"] =
      static_cast<double>(total.allocations) / count;
  state.counters["poster_cpu_ns_per_post"] =
      static_cast<double>(total.poster_cpu_ns) / count;
  state.counters["consumer_cpu_ns_per_task"] =
      static_cast<double>(total.consumer_cpu_ns) / count;
}

// Batches of the runner and of Asio in turns (see
// BM_PostLatencyAfterIdleInTurns); items_per_second is the runner's, the
// ratio its throughput over Asio's.
template <typename Runner>
void BM_PostThroughputInTurns(benchmark::State& state) {
  Runner runner;
  AsioRunner asio;
  TaskContext context;
  RunBatch(&runner, &context, /*count_locks=*/false);
  RunBatch(&asio, &context, /*count_locks=*/false);
  int64_t wall_ns = 0;
  int64_t asio_wall_ns = 0;
  int64_t tasks = 0;
  bool runner_first = true;
  for (auto _ : state) {
    int64_t batch_ns = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == runner_first) {
        batch_ns = RunBatch(&runner, &context, /*count_locks=*/false).wall_ns;
        wall_ns += batch_ns;
      } else {
        asio_wall_ns +=
            RunBatch(&asio, &context, /*count_locks=*/false).wall_ns;
      }
    }
    runner_first = !runner_first;
    tasks += context.expected;
    state.SetIterationTime(static_cast<double>(batch_ns) / 1e9);
  }
  state.SetLabel(Runner::Name());
  state.SetItemsProcessed(tasks);
  if (wall_ns > 0 && asio_wall_ns > 0) {
    state.counters["asio_items_per_second"] =
        static_cast<double>(tasks) * 1e9 / static_cast<double>(asio_wall_ns);
    state.counters["ratio"] =
        static_cast<double>(asio_wall_ns) / static_cast<double>(wall_ns);
  }
}

// One warm-up batch, then one counted batch.
template <typename Runner>
void BM_LocksPerTask(benchmark::State& state) {
  Runner runner;
  TaskContext context;
  RunBatch(&runner, &context, /*count_locks=*/false);
  uint64_t locks = 0;
  int64_t tasks = 0;
  for (auto _ : state) {
    locks += RunBatch(&runner, &context, /*count_locks=*/true).locks;
    tasks += context.expected;
  }
  state.SetLabel(Runner::Name());
  state.counters["locks_per_task"] =
      static_cast<double>(locks) / static_cast<double>(tasks);
}

using CFRunLoopThread = BaseThreadRunner<MessagePumpType::DEFAULT>;
using KqueueThread = BaseThreadRunner<MessagePumpType::IO>;

BENCHMARK_TEMPLATE(BM_PostLatencyBackToBack, CFRunLoopThread)
    ->UseManualTime()
    ->Iterations(20000);
BENCHMARK_TEMPLATE(BM_PostLatencyBackToBack, KqueueThread)
    ->UseManualTime()
    ->Iterations(20000);
BENCHMARK_TEMPLATE(BM_PostLatencyBackToBack, AsioRunner)
    ->UseManualTime()
    ->Iterations(20000);

BENCHMARK_TEMPLATE(BM_PostLatencyAfterIdle, CFRunLoopThread)
    ->UseManualTime()
    ->Iterations(2000);
BENCHMARK_TEMPLATE(BM_PostLatencyAfterIdle, KqueueThread)
    ->UseManualTime()
    ->Iterations(2000);
BENCHMARK_TEMPLATE(BM_PostLatencyAfterIdle, AsioRunner)
    ->UseManualTime()
    ->Iterations(2000);

BENCHMARK_TEMPLATE(BM_PostThroughput, CFRunLoopThread)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_PostThroughput, KqueueThread)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_PostThroughput, AsioRunner)
    ->UseManualTime()
    ->MinTime(1.0);

BENCHMARK_TEMPLATE(BM_PostLatencyAfterIdleInTurns, CFRunLoopThread)
    ->UseManualTime()
    ->Iterations(2000);
BENCHMARK_TEMPLATE(BM_PostLatencyAfterIdleInTurns, KqueueThread)
    ->UseManualTime()
    ->Iterations(2000);

BENCHMARK_TEMPLATE(BM_PostThroughputInTurns, CFRunLoopThread)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_PostThroughputInTurns, KqueueThread)
    ->UseManualTime()
    ->MinTime(1.0);

BENCHMARK_TEMPLATE(BM_LocksPerTask, CFRunLoopThread)->Iterations(1);
BENCHMARK_TEMPLATE(BM_LocksPerTask, KqueueThread)->Iterations(1);
BENCHMARK_TEMPLATE(BM_LocksPerTask, AsioRunner)->Iterations(1);

}  // namespace
}  // namespace base
