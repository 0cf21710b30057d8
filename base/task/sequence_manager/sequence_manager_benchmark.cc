// Cost of posting and running tasks through one thread's sequence manager,
// and the heap allocations each post makes in steady state. Allocations per
// task are reported next to the time: the goal is
// the closure's own state only (1 per task), the queues reusing their
// storage.
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <new>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/test/test_sequence_manager.h"
#include "base/test/allocation_counter.h"

namespace base {
namespace sequence_manager {
namespace {

// Tasks posted per batch before the thread runs them.
constexpr int kBatch = 1000;

void Accumulate(int* sum) {
  ++*sum;
}

void ReportPerTask(benchmark::State& state, uint64_t allocations) {
  int64_t tasks = state.iterations() * kBatch;
  state.SetItemsProcessed(tasks);
  state.counters["allocs_per_task"] =
      static_cast<double>(allocations) / static_cast<double>(tasks);
}

// The closure alone, for comparison: its bound state is one allocation.
void BM_BindOnceAlone(benchmark::State& state) {
  int sum = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = test::AllocationCount();
    for (int i = 0; i < kBatch; ++i) {
      OnceClosure closure = BindOnce(&Accumulate, &sum);
      std::move(closure).RunOnce();
    }
    allocations += test::AllocationCount() - before;
  }
  benchmark::DoNotOptimize(sum);
  ReportPerTask(state, allocations);
}
BENCHMARK(BM_BindOnceAlone);

// Immediate posts to one queue, run by the counting test controller: the
// queue and manager path without the pump.
void BM_PostAndRunImmediate(benchmark::State& state) {
  TestSequenceManager env;
  RefPtr<TaskQueue> queue = env.CreateTaskQueue();
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  int sum = 0;
  // Warm-up: the deques reach their steady size.
  for (int i = 0; i < kBatch; ++i)
    CHECK(runner->PostTask(FROM_HERE, BindOnce(&Accumulate, &sum)));
  env.controller()->RunUntilIdle();
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = test::AllocationCount();
    for (int i = 0; i < kBatch; ++i)
      CHECK(runner->PostTask(FROM_HERE, BindOnce(&Accumulate, &sum)));
    env.controller()->RunUntilIdle();
    allocations += test::AllocationCount() - before;
  }
  benchmark::DoNotOptimize(sum);
  ReportPerTask(state, allocations);
}
BENCHMARK(BM_PostAndRunImmediate);

// Delayed posts (1 to 8 ms) ripened by moving the manual clock.
void BM_PostAndRunDelayed(benchmark::State& state) {
  TestSequenceManager env;
  RefPtr<TaskQueue> queue = env.CreateTaskQueue();
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  int sum = 0;
  auto post_batch = [&] {
    for (int i = 0; i < kBatch; ++i) {
      CHECK(runner->PostDelayedTask(FROM_HERE, BindOnce(&Accumulate, &sum),
                              TimeDelta::FromMilliseconds(1 + i % 8)));
    }
    env.controller()->FastForwardBy(TimeDelta::FromMilliseconds(8));
  };
  post_batch();
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = test::AllocationCount();
    post_batch();
    allocations += test::AllocationCount() - before;
  }
  benchmark::DoNotOptimize(sum);
  ReportPerTask(state, allocations);
}
BENCHMARK(BM_PostAndRunDelayed);

// The production path: CreateUnboundSequenceManager with the real thread
// controller over the kqueue pump, drained with RunLoop::RunUntilIdle.
void BM_PostAndRunWithMessagePump(benchmark::State& state) {
  std::unique_ptr<SequenceManager> manager =
      CreateUnboundSequenceManager(SequenceManagerSettings::Builder()
                                       .SetMessagePumpType(MessagePumpType::IO)
                                       .Build());
  RefPtr<TaskQueue> queue =
      manager->CreateTaskQueue(TaskQueue::Spec("default_tq"));
  manager->SetDefaultTaskRunner(queue->task_runner());
  manager->BindToMessagePump(MessagePump::Create(MessagePumpType::IO));
  manager->SetWorkBatchSize(static_cast<int>(state.range(0)));
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  int sum = 0;
  for (int i = 0; i < kBatch; ++i)
    CHECK(runner->PostTask(FROM_HERE, BindOnce(&Accumulate, &sum)));
  RunLoop().RunUntilIdle();
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = test::AllocationCount();
    for (int i = 0; i < kBatch; ++i)
      CHECK(runner->PostTask(FROM_HERE, BindOnce(&Accumulate, &sum)));
    RunLoop().RunUntilIdle();
    allocations += test::AllocationCount() - before;
  }
  benchmark::DoNotOptimize(sum);
  ReportPerTask(state, allocations);
  queue = nullptr;
  manager.reset();
}
BENCHMARK(BM_PostAndRunWithMessagePump)->Arg(1)->Arg(16);

}  // namespace
}  // namespace sequence_manager
}  // namespace base
