// The logging pipeline as callers use it (NUVELA_LOG), against spdlog's
// async logger writing a plain file (its usual set-up) and against zlib
// alone doing what the log file format asks.
//
//   out/plain/nuvela_base/logger/nuvela_logger_benchmark
//
// Producer cost: the CPU time of NUVELA_LOG on the calling thread, in
// bursts of kBurst lines the logging thread then catches up with (outside
// the timing), as a component logs; spdlog's producer the same way.
// Throughput: producers log kThroughputLines lines (within the backlog
// bound, so none is dropped) and the clock stops once the logging thread
// wrote them all; the baseline is zlib alone compressing the same lines at
// level 9 with a sync flush per line into a file, which is what the format
// costs. The "InTurns" runs alternate the pipeline and its baseline within
// one run and report ratio: on a shared machine figures taken seconds apart
// drift, the ratio of turns holds. Also: heap allocations per line, a line
// below the level, deflate per line by level, and what a forked child pays
// at the fork and in exit() by the parent's backlog (BM_ForkedChildCost),
// and its first line in a full log directory (BM_ForkedChildFirstLine).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/allocation_counter.h"
#include "base/task_runner.h"
#include "nuvela_base/logger/log_file_writer.h"
#include "nuvela_base/logger/logging.h"
#include "spdlog/async.h"
#include "spdlog/async_logger.h"
#include "spdlog/sinks/basic_file_sink.h"

namespace {

constexpr int kLines = 20000;
// Lines a producer logs before the logging thread catches up.
constexpr int kBurst = 1000;
// Lines of one throughput round: within the backlog bound, so none drops.
constexpr int kThroughputLines = 16000;

// The logging thread writes into it until the program ends.
const base::FilePath& TempDir() {
  return base::ProcessTempDir();
}

int64_t ThreadCpuNs() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void EnsureLogging() {
  static bool done = [] {
    nuvela::SetLogPath(TempDir().Append("nuvela").value());
    nuvela::InitLogging();
    // Measure the pipeline and the file, not the terminal.
    base::SetSystemLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)done;
}

void DrainLogging() {
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  CHECK(nuvela::GetLoggingTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done))));
  done.Wait();
}

// Waits until the logging thread ran everything posted before, without a
// heap allocation on any thread (a closure bound once, a counter to spin
// on), so that allocation counts around it are the lines' own.
void CatchUpWithoutAllocating() {
  static std::atomic<int64_t> reached{0};
  static const base::RepeatingClosure* const mark =
      new base::RepeatingClosure(base::BindRepeating(
          [] { reached.fetch_add(1, std::memory_order_release); }));
  const int64_t before = reached.load(std::memory_order_acquire);
  CHECK(nuvela::GetLoggingTaskRunner()->PostTask(FROM_HERE,
                                                base::OnceClosure(*mark)));
  while (reached.load(std::memory_order_acquire) == before)
    std::this_thread::yield();
}

void RunProducers(int producers,
                  int per_producer,
                  void (*produce)(int thread, int count)) {
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t)
    threads.emplace_back(produce, t, per_producer);
  for (auto& th : threads)
    th.join();
}

void NuvelaProduce(int thread, int count) {
  for (int i = 0; i < count; ++i) {
    NUVELA_LOG(0, "producer %d line %d: audio frame processed, %s", thread, i,
               "level ok");
  }
}

std::shared_ptr<spdlog::async_logger>* g_spdlog;

void SpdlogProduce(int thread, int count) {
  for (int i = 0; i < count; ++i) {
    (*g_spdlog)->info("producer {} line {}: audio frame processed, {}", thread,
                      i, "level ok");
  }
}

struct SpdlogSetup {
  SpdlogSetup() {
    pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        TempDir().Append("spdlog.log").value());
    logger = std::make_shared<spdlog::async_logger>(
        "bench", sink, pool, spdlog::async_overflow_policy::block);
    g_spdlog = &logger;
  }
  // Until the pool thread took every queued line.
  void CatchUp() {
    while (pool->queue_size() != 0)
      std::this_thread::yield();
  }
  // Dropping the pool joins its thread after the queue is written.
  void Drain() {
    logger.reset();
    pool.reset();
  }
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

// The CPU time the logging thread has used, read on it.
int64_t LoggingThreadCpuNs() {
  int64_t ns = 0;
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  CHECK(nuvela::GetLoggingTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](int64_t* ns, base::WaitableEvent* done) {
                       *ns = ThreadCpuNs();
                       done->Signal();
                     },
                     &ns, &done)));
  done.Wait();
  return ns;
}

// Wall time is the throughput; on a loaded machine the logging thread's
// CPU time per line (cpu_ns_per_line) shows what it would reach on a core
// of its own.
void BM_NuvelaThroughput(benchmark::State& state) {
  EnsureLogging();
  const int producers = static_cast<int>(state.range(0));
  int64_t cpu_ns = 0;
  for (auto _ : state) {
    const int64_t before = LoggingThreadCpuNs();
    RunProducers(producers, kThroughputLines / producers, &NuvelaProduce);
    cpu_ns += LoggingThreadCpuNs() - before;
  }
  state.SetItemsProcessed(state.iterations() * kThroughputLines);
  state.counters["cpu_ns_per_line"] =
      static_cast<double>(cpu_ns) /
      static_cast<double>(state.iterations() * kThroughputLines);
}
BENCHMARK(BM_NuvelaThroughput)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same lines as the logging thread writes them (prefix included), run
// through zlib alone as the format asks: level 9, raw, memory level 9, one
// sync flush per line, the output appended to a file.
class ZlibAlone {
 public:
  ZlibAlone() {
    for (int i = 0; i < kThroughputLines; ++i) {
      char line[192];
      int n = snprintf(line, sizeof(line),
                       "[I][12-12/09:52:%02d.%03d+0.0][17535,%d][logging_"
                       "benchmark.cc:88]producer %d line %d: audio frame "
                       "processed, level ok\n",
                       (i / 1000) % 60, i % 1000, 17536 + i % 4, i % 4, i / 4);
      lines_.emplace_back(line, static_cast<size_t>(n));
    }
    file_ = fopen(
        TempDir().Append("zlib_alone.raw").value().c_str(), "a");
    CHECK(file_);
    CHECK_EQ(Z_OK,
             deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY));
  }
  ZlibAlone(const ZlibAlone&) = delete;
  ZlibAlone& operator=(const ZlibAlone&) = delete;
  ~ZlibAlone() {
    deflateEnd(&z_);
    fclose(file_);
  }

  // Compresses and appends kThroughputLines lines.
  void Round() {
    for (const std::string& line : lines_) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
      z_.avail_in = static_cast<uInt>(line.size());
      do {
        z_.next_out = out_;
        z_.avail_out = sizeof(out_);
        CHECK_EQ(Z_OK, deflate(&z_, Z_SYNC_FLUSH));
        fwrite(out_, 1, sizeof(out_) - z_.avail_out, file_);
      } while (z_.avail_out == 0);
    }
    fflush(file_);
  }

 private:
  std::vector<std::string> lines_;
  FILE* file_ = nullptr;
  z_stream z_ = {};
  unsigned char out_[4096];
};

void BM_ZlibAloneThroughput(benchmark::State& state) {
  ZlibAlone zlib;
  int64_t cpu_ns = 0;
  for (auto _ : state) {
    const int64_t before = ThreadCpuNs();
    zlib.Round();
    cpu_ns += ThreadCpuNs() - before;
  }
  state.SetItemsProcessed(state.iterations() * kThroughputLines);
  state.counters["cpu_ns_per_line"] =
      static_cast<double>(cpu_ns) /
      static_cast<double>(state.iterations() * kThroughputLines);
}
BENCHMARK(BM_ZlibAloneThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

int64_t WallNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A NUVELA_LOG round (producers log kThroughputLines lines, the clock stops
// once the logging thread wrote them all) and a zlib-alone round in turns,
// which goes first alternating: on a machine shared with other work both
// see the same load, so their ratio holds where figures taken seconds
// apart drift. ratio: zlib's time over the pipeline's (higher is better;
// 1.0 is the file format's own cost).
void BM_NuvelaThroughputInTurns(benchmark::State& state) {
  EnsureLogging();
  ZlibAlone zlib;
  const int producers = static_cast<int>(state.range(0));
  // Returns when the logging thread had written the last line, read on it:
  // the benchmark thread's own wake-up afterwards is not the pipeline's. It
  // waits asleep, so as not to take a processor from the logging thread.
  auto nuvela_round = [producers] {
    RunProducers(producers, kThroughputLines / producers, &NuvelaProduce);
    int64_t written_at = 0;
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    CHECK(nuvela::GetLoggingTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](int64_t* at, base::WaitableEvent* done) {
                         *at = WallNs();
                         done->Signal();
                       },
                       &written_at, &done)));
    done.Wait();
    return written_at;
  };
  // Warm-up: pooled lines, the file and both deflate windows.
  nuvela_round();
  zlib.Round();
  int64_t nuvela_ns = 0;
  int64_t zlib_ns = 0;
  bool nuvela_first = true;
  for (auto _ : state) {
    int64_t own_ns = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const int64_t start = WallNs();
      if ((turn == 0) == nuvela_first) {
        own_ns = nuvela_round() - start;
        nuvela_ns += own_ns;
      } else {
        zlib.Round();
        zlib_ns += WallNs() - start;
      }
    }
    nuvela_first = !nuvela_first;
    state.SetIterationTime(static_cast<double>(own_ns) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kThroughputLines);
  if (nuvela_ns > 0 && zlib_ns > 0) {
    state.counters["zlib_items_per_second"] =
        static_cast<double>(state.iterations() * kThroughputLines) * 1e9 /
        static_cast<double>(zlib_ns);
    state.counters["ratio"] =
        static_cast<double>(zlib_ns) / static_cast<double>(nuvela_ns);
  }
}
BENCHMARK(BM_NuvelaThroughputInTurns)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_SpdlogAsyncThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SpdlogSetup setup;
    RunProducers(producers, kLines, &SpdlogProduce);
    setup.Drain();
  }
  state.SetItemsProcessed(state.iterations() * producers * kLines);
}
BENCHMARK(BM_SpdlogAsyncThroughput)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Producer side only: the CPU time NUVELA_LOG takes on the calling thread.
void BM_NuvelaProducerCall(benchmark::State& state) {
  EnsureLogging();
  DrainLogging();
  int i = 0;
  for (auto _ : state) {
    NUVELA_LOG(0, "producer %d line %d: audio frame processed, %s", 0, ++i,
               "level ok");
    if (i % kBurst == 0) {
      state.PauseTiming();
      DrainLogging();
      state.ResumeTiming();
    }
  }
  DrainLogging();
}
BENCHMARK(BM_NuvelaProducerCall)->Iterations(1000 * kBurst);

void BM_SpdlogAsyncProducerCall(benchmark::State& state) {
  SpdlogSetup setup;
  int i = 0;
  for (auto _ : state) {
    setup.logger->info("producer {} line {}: audio frame processed, {}", 0, ++i,
                       "level ok");
    if (i % kBurst == 0) {
      state.PauseTiming();
      setup.CatchUp();
      state.ResumeTiming();
    }
  }
  setup.Drain();
}
BENCHMARK(BM_SpdlogAsyncProducerCall)->Iterations(1000 * kBurst);

// NUVELA_LOG and spdlog's async logger in turns, a burst of kBurst lines
// each, timed by the calling thread's CPU clock; each side's consumer
// catches up outside the timing. ns_per_line is NUVELA_LOG's, ratio its
// cost over spdlog's (lower is better).
void BM_NuvelaProducerCallInTurns(benchmark::State& state) {
  EnsureLogging();
  SpdlogSetup spdlog;
  int i = 0;
  int64_t nuvela_ns = 0;
  int64_t spdlog_ns = 0;
  bool nuvela_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool nuvela = (turn == 0) == nuvela_first;
      const int64_t start = ThreadCpuNs();
      if (nuvela) {
        for (int n = 0; n < kBurst; ++n) {
          NUVELA_LOG(0, "producer %d line %d: audio frame processed, %s", 0,
                     ++i, "level ok");
        }
      } else {
        for (int n = 0; n < kBurst; ++n) {
          spdlog.logger->info("producer {} line {}: audio frame processed, {}",
                              0, ++i, "level ok");
        }
      }
      const int64_t used = ThreadCpuNs() - start;
      if (nuvela) {
        nuvela_ns += used;
        state.SetIterationTime(static_cast<double>(used) / 1e9);
        CatchUpWithoutAllocating();
      } else {
        spdlog_ns += used;
        spdlog.CatchUp();
      }
    }
    nuvela_first = !nuvela_first;
  }
  spdlog.Drain();
  const double lines = static_cast<double>(state.iterations()) * kBurst;
  state.counters["ns_per_line"] = static_cast<double>(nuvela_ns) / lines;
  state.counters["spdlog_ns_per_line"] = static_cast<double>(spdlog_ns) / lines;
  if (spdlog_ns > 0) {
    state.counters["ratio"] =
        static_cast<double>(nuvela_ns) / static_cast<double>(spdlog_ns);
  }
}
BENCHMARK(BM_NuvelaProducerCallInTurns)->UseManualTime()->Iterations(500);

// Heap allocations per line on the producing thread and on every thread
// (the logging thread included), with the logging thread keeping up: bursts
// of 64 lines, each followed by a wait for the logging thread that itself
// allocates nothing. The warm-up fills the line pool and the nodes that
// carry the wake-ups (a thread hands freed nodes on 480 at a time).
void BM_NuvelaAllocationsPerLine(benchmark::State& state) {
  EnsureLogging();
  for (int i = 0; i < 1024; ++i) {
    NuvelaProduce(0, 64);
    CatchUpWithoutAllocating();
  }
  uint64_t before = base::test::AllocationCount();
  uint64_t before_here = base::test::ThreadAllocationCount();
  int64_t lines = 0;
  for (auto _ : state) {
    NuvelaProduce(0, 64);
    CatchUpWithoutAllocating();
    lines += 64;
  }
  // Both read before a counter is set: setting one allocates.
  const uint64_t all = base::test::AllocationCount() - before;
  const uint64_t here = base::test::ThreadAllocationCount() - before_here;
  state.counters["allocs_per_line"] =
      static_cast<double>(all) / static_cast<double>(lines);
  state.counters["producer_allocs_per_line"] =
      static_cast<double>(here) / static_cast<double>(lines);
}
BENCHMARK(BM_NuvelaAllocationsPerLine)->Iterations(200);

void BM_SpdlogAsyncAllocationsPerLine(benchmark::State& state) {
  SpdlogSetup setup;
  uint64_t before = base::test::AllocationCount();
  int64_t lines = 0;
  for (auto _ : state) {
    SpdlogProduce(0, 64);
    lines += 64;
  }
  setup.Drain();  // the pool thread has written every line
  state.counters["allocs_per_line"] =
      static_cast<double>(base::test::AllocationCount() - before) /
      static_cast<double>(lines);
}
BENCHMARK(BM_SpdlogAsyncAllocationsPerLine)->Iterations(200);

// A line below the level: what a disabled log site costs its caller.
void BM_NuvelaDroppedCall(benchmark::State& state) {
  EnsureLogging();
  int i = 0;
  for (auto _ : state) {
    nuvela::LogPrint(-1, __FILE__, __LINE__,
                     "producer %d line %d: audio frame processed, %s", 0, ++i,
                     "level ok");
  }
}
BENCHMARK(BM_NuvelaDroppedCall);

void BM_SpdlogAsyncDroppedCall(benchmark::State& state) {
  SpdlogSetup setup;
  int i = 0;
  for (auto _ : state) {
    setup.logger->debug("producer {} line {}: audio frame processed, {}", 0,
                        ++i, "level ok");
  }
  setup.Drain();
}
BENCHMARK(BM_SpdlogAsyncDroppedCall);

// What the compression alone costs per line at a given deflate level (raw
// stream, sync flush per line, as the log files are written), in memory:
// the floor under the logging thread's cost per line.
void BM_DeflatePerLine(benchmark::State& state) {
  z_stream z = {};
  CHECK_EQ(Z_OK, deflateInit2(&z, static_cast<int>(state.range(0)), Z_DEFLATED,
                               -15, 9, Z_DEFAULT_STRATEGY));
  unsigned char out[4096];
  char line[160];
  int i = 0;
  for (auto _ : state) {
    int n = snprintf(line, sizeof(line),
                     "[I][12-12/09:52:%02d.%03d+0.0][17535,17536][bench.cc:42]"
                     "producer %d line %d: audio frame processed, level ok\n",
                     (i / 1000) % 60, i % 1000, i % 4, i);
    ++i;
    z.next_in = reinterpret_cast<Bytef*>(line);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out;
      z.avail_out = sizeof(out);
      CHECK_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
      benchmark::DoNotOptimize(out[0]);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeflatePerLine)->Arg(1)->Arg(6)->Arg(9);

// The file writer alone (compression, sync flush, stdio) on this thread,
// to show what the pipeline adds.
void BM_FileWriterOnly(benchmark::State& state) {
  nuvela::LogFileWriter writer;
  writer.SetDirectory(TempDir().Append("writer"));
  std::string line =
      "[I][12-12/09:52:36.784+0.0][17535,17536][bench.cc:42]producer 0 line "
      "12345: audio frame processed, level ok\n";
  for (auto _ : state)
    writer.Write(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileWriterOnly);

// A child forked after logging started logs a line and calls exit(0): the
// time from just before exit() (the child's clock reading, sent through a
// pipe) until the parent has reaped it, and the child's whole life from
// fork. The child has no logging thread, and its exit must not wait for one.
void BM_ForkedChildExit(benchmark::State& state) {
  EnsureLogging();
  DrainLogging();
  double in_exit_s = 0;
  double life_s = 0;
  for (auto _ : state) {
    int times[2];
    CHECK(pipe(times) == 0);
    const auto forked = std::chrono::steady_clock::now();
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
      NUVELA_LOG(0, "forked child line %d", 1);
      const int64_t before_exit =
          std::chrono::steady_clock::now().time_since_epoch().count();
      if (write(times[1], &before_exit, sizeof(before_exit)) !=
          sizeof(before_exit))
        _exit(2);
      exit(0);
    }
    int64_t before_exit = 0;
    CHECK(read(times[0], &before_exit, sizeof(before_exit)) ==
          sizeof(before_exit));
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    const auto reaped = std::chrono::steady_clock::now();
    close(times[0]);
    close(times[1]);
    const double in_exit =
        std::chrono::duration<double>(
            reaped.time_since_epoch() -
            std::chrono::steady_clock::duration(before_exit))
            .count();
    in_exit_s += in_exit;
    life_s += std::chrono::duration<double>(reaped - forked).count();
    state.SetIterationTime(in_exit);
  }
  state.counters["exit_ms"] = benchmark::Counter(
      in_exit_s * 1000, benchmark::Counter::kAvgIterations);
  state.counters["life_ms"] = benchmark::Counter(
      life_s * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ForkedChildExit)->UseManualTime()->Iterations(30)->Unit(
    benchmark::kMillisecond);

int64_t ClockNs(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// What a forked child reports through a pipe.
struct ChildFigures {
  int64_t first_wall_ns;  // CLOCK_MONOTONIC at its first instruction
  int64_t first_cpu_ns;   // its CPU time then (counted from the fork)
  int64_t first_faults;   // its minor page faults then
  int64_t exit_wall_ns;   // CLOCK_MONOTONIC just before exit()
  int64_t exit_cpu_ns;    // its CPU time then
};

// A child forked while range(0) lines wait for the logging thread (held
// busy, so the backlog is exactly that): its CPU time, minor page faults
// and the wall time from fork() until its first instruction (what the fork
// handlers cost it, which a program that forks only to exec a helper pays
// too), then, after it logged one line, its CPU and wall time in exit(0)
// (the parent's clock once it reaped it, and the child's total CPU from
// wait4).
void BM_ForkedChildCost(benchmark::State& state) {
  EnsureLogging();
  DrainLogging();
  const int queued = static_cast<int>(state.range(0));
  double first_cpu = 0, first_wall = 0, first_faults = 0;
  double exit_cpu = 0, exit_wall = 0;
  for (auto _ : state) {
    base::WaitableEvent busy(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    base::WaitableEvent release(
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED);
    CHECK(nuvela::GetLoggingTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::WaitableEvent* busy,
                          base::WaitableEvent* release) {
                         busy->Signal();
                         release->Wait();
                       },
                       &busy, &release)));
    busy.Wait();
    for (int i = 0; i < queued; ++i)
      NUVELA_LOG(0, "queued line %d of the parent, waiting at the fork", i);
    int report[2];
    CHECK(pipe(report) == 0);
    const int64_t before_fork = ClockNs(CLOCK_MONOTONIC);
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
      ChildFigures f = {};
      f.first_wall_ns = ClockNs(CLOCK_MONOTONIC);
      f.first_cpu_ns = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
      struct rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      f.first_faults = usage.ru_minflt;
      NUVELA_LOG(0, "forked child line %d", 1);
      f.exit_cpu_ns = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
      f.exit_wall_ns = ClockNs(CLOCK_MONOTONIC);
      if (write(report[1], &f, sizeof(f)) != sizeof(f))
        _exit(2);
      exit(0);
    }
    ChildFigures f = {};
    CHECK(read(report[0], &f, sizeof(f)) == sizeof(f));
    int status = 0;
    struct rusage usage;
    CHECK(wait4(child, &status, 0, &usage) == child);
    const int64_t reaped = ClockNs(CLOCK_MONOTONIC);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report[0]);
    close(report[1]);
    release.Signal();
    DrainLogging();
    const int64_t total_cpu_ns =
        (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) *
            1000000000 +
        (int64_t{usage.ru_utime.tv_usec} + usage.ru_stime.tv_usec) * 1000;
    first_cpu += f.first_cpu_ns / 1e6;
    first_wall += (f.first_wall_ns - before_fork) / 1e6;
    first_faults += static_cast<double>(f.first_faults);
    exit_cpu += (total_cpu_ns - f.exit_cpu_ns) / 1e6;
    exit_wall += (reaped - f.exit_wall_ns) / 1e6;
    state.SetIterationTime((f.first_wall_ns - before_fork) / 1e9);
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["first_cpu_ms"] = benchmark::Counter(first_cpu, avg);
  state.counters["first_wall_ms"] = benchmark::Counter(first_wall, avg);
  state.counters["first_faults"] = benchmark::Counter(first_faults, avg);
  state.counters["exit_cpu_ms"] = benchmark::Counter(exit_cpu, avg);
  state.counters["exit_wall_ms"] = benchmark::Counter(exit_wall, avg);
}
BENCHMARK(BM_ForkedChildCost)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(32768)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// A child's first line in a log directory that already holds range(0)
// files of other processes, beside the parent's next line and the child's
// second: the CPU time of each (the child's process clock around its call;
// the parent's logging thread's clock around a line served on it). The
// parent's writer has done its directory checks, as a running parent has.
void BM_ForkedChildFirstLine(benchmark::State& state) {
  EnsureLogging();
  const int files = static_cast<int>(state.range(0));
  const base::FilePath dir =
      TempDir().Append("full_" + std::to_string(files));
  CHECK(base::CreateDirectoryWithParents(dir));
  for (int i = 0; i < files; ++i) {
    const std::string name =
        base::StringPrintf("Nuvela_C_20260101-%d.clog", 1000000 + i);
    FILE* f = fopen(dir.Append(name).value().c_str(), "w");
    CHECK(f);
    fputc('x', f);
    fclose(f);
  }
  nuvela::SetLogPath(dir.value());
  NUVELA_LOG(0, "parent's line in a full directory %d", files);
  DrainLogging();
  double first_us = 0, second_us = 0, parent_us = 0;
  for (auto _ : state) {
    // The parent's next line, served on its logging thread.
    std::atomic<int64_t> parent_ns{0};
    base::WaitableEvent served(base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED);
    CHECK(nuvela::GetLoggingTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](std::atomic<int64_t>* ns, base::WaitableEvent* done) {
                         const int64_t before = ThreadCpuNs();
                         NUVELA_LOG(0, "parent's next line %lld",
                                    static_cast<long long>(before));
                         ns->store(ThreadCpuNs() - before);
                         done->Signal();
                       },
                       &parent_ns, &served)));
    served.Wait();
    int report[2];
    CHECK(pipe(report) == 0);
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
      int64_t figures[2];
      const int64_t start = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
      NUVELA_LOG(0, "child's first line %d", 1);
      const int64_t first = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
      NUVELA_LOG(0, "child's second line %d", 2);
      figures[0] = first - start;
      figures[1] = ClockNs(CLOCK_PROCESS_CPUTIME_ID) - first;
      if (write(report[1], figures, sizeof(figures)) != sizeof(figures))
        _exit(2);
      exit(0);
    }
    int64_t figures[2] = {};
    CHECK(read(report[0], figures, sizeof(figures)) == sizeof(figures));
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report[0]);
    close(report[1]);
    first_us += figures[0] / 1e3;
    second_us += figures[1] / 1e3;
    parent_us += parent_ns.load() / 1e3;
    state.SetIterationTime(figures[0] / 1e9);
  }
  nuvela::SetLogPath(TempDir().Append("nuvela").value());
  DrainLogging();
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["child_first_us"] = benchmark::Counter(first_us, avg);
  state.counters["child_second_us"] = benchmark::Counter(second_us, avg);
  state.counters["parent_next_us"] = benchmark::Counter(parent_us, avg);
}
BENCHMARK(BM_ForkedChildFirstLine)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
