// Lines per second from producers through the logging thread into the
// compressed log files, and the producer's cost per call, against spdlog's
// async logger writing a plain file (its usual set-up).
//
//   out/plain/nuvela_base/logger/nuvela_logger_benchmark
//
// Throughput runs start the producers, log kLines each and stop the clock
// once the logging thread (or spdlog's pool) has written everything. Also:
// heap allocations per line, the cost of a line below the level, and the
// deflate cost per line by level, which bounds the logging thread (the log
// files are written at level 9 with a sync flush per line).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/logging.h"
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

base::ScopedTempDir* TempDir() {
  static base::ScopedTempDir* dir = [] {
    auto* d = new base::ScopedTempDir();
    d->CreateUniqueTempDir();
    return d;
  }();
  return dir;
}

void EnsureLogging() {
  static bool done = [] {
    nuvela::SetLogPath(TempDir()->GetPath().Append("nuvela").value());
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

void RunProducers(int producers, void (*produce)(int thread, int count)) {
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t)
    threads.emplace_back(produce, t, kLines);
  for (auto& th : threads)
    th.join();
}

void NuvelaProduce(int thread, int count) {
  for (int i = 0; i < count; ++i) {
    nuvela::LogPrintPlain(0, __FILE__, __LINE__,
                          "producer %d line %d: audio frame processed, %s",
                          thread, i, "level ok");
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
        TempDir()->GetPath().Append("spdlog.log").value());
    logger = std::make_shared<spdlog::async_logger>(
        "bench", sink, pool, spdlog::async_overflow_policy::block);
    g_spdlog = &logger;
  }
  // Dropping the pool joins its thread after the queue is written.
  void Drain() {
    logger.reset();
    pool.reset();
  }
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

void BM_NuvelaThroughput(benchmark::State& state) {
  EnsureLogging();
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    RunProducers(producers, &NuvelaProduce);
    DrainLogging();
  }
  state.SetItemsProcessed(state.iterations() * producers * kLines);
}
BENCHMARK(BM_NuvelaThroughput)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SpdlogAsyncThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SpdlogSetup setup;
    RunProducers(producers, &SpdlogProduce);
    setup.Drain();
  }
  state.SetItemsProcessed(state.iterations() * producers * kLines);
}
BENCHMARK(BM_SpdlogAsyncThroughput)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Producer side only: the time a call takes on the calling thread.
void BM_NuvelaProducerCall(benchmark::State& state) {
  EnsureLogging();
  int i = 0;
  for (auto _ : state) {
    nuvela::LogPrintPlain(0, __FILE__, __LINE__,
                          "producer %d line %d: audio frame processed, %s", 0,
                          ++i, "level ok");
  }
  DrainLogging();  // after the loop: not timed
}
BENCHMARK(BM_NuvelaProducerCall)->Iterations(100000);

void BM_SpdlogAsyncProducerCall(benchmark::State& state) {
  SpdlogSetup setup;
  int i = 0;
  for (auto _ : state)
    setup.logger->info("producer {} line {}: audio frame processed, {}", 0, ++i,
                       "level ok");
  setup.Drain();
}
BENCHMARK(BM_SpdlogAsyncProducerCall)->Iterations(100000);

// Heap allocations per line on every thread (producer and logging thread),
// with the logging thread keeping up: batches of 64 lines, each followed by
// a wait for the logging thread (whose post and event add a few
// allocations per batch).
void BM_NuvelaAllocationsPerLine(benchmark::State& state) {
  EnsureLogging();
  NuvelaProduce(0, 64);  // warm up: lines to reuse
  DrainLogging();
  uint64_t before = base::test::AllocationCount();
  int64_t lines = 0;
  for (auto _ : state) {
    NuvelaProduce(0, 64);
    DrainLogging();
    lines += 64;
  }
  state.counters["allocs_per_line"] =
      static_cast<double>(base::test::AllocationCount() - before) /
      static_cast<double>(lines);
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
  writer.SetDirectory(TempDir()->GetPath().Append("writer"));
  std::string line =
      "[I][12-12/09:52:36.784+0.0][17535,17536][bench.cc:42]producer 0 line "
      "12345: audio frame processed, level ok\n";
  for (auto _ : state)
    writer.Write(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileWriterOnly);

}  // namespace
