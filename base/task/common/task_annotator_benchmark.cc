// Cost of running one task through the annotator (two clock reads, the stack
// record, the current-task slot), against running the bare closure, and of
// stamping a task posted from inside a running task.
#include <utility>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/pending_task.h"
#include "base/task/common/task_annotator.h"

namespace base {
namespace {

void Accumulate(int* sum) {
  ++*sum;
}

void BM_RunClosureDirectly(benchmark::State& state) {
  int sum = 0;
  for (auto _ : state) {
    OnceClosure closure = BindOnce(&Accumulate, &sum);
    closure.RunOnce();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RunClosureDirectly);

void BM_AnnotatorRunTask(benchmark::State& state) {
  TaskAnnotator annotator;
  int sum = 0;
  for (auto _ : state) {
    PendingTask task(FROM_HERE, BindOnce(&Accumulate, &sum));
    annotator.RunTask("SequenceManager RunTask", &task);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AnnotatorRunTask);

// WillQueueTask for a post made from inside a running task, which copies the
// parent's context.
void BM_AnnotatorWillQueueTaskInsideTask(benchmark::State& state) {
  TaskAnnotator annotator;
  PendingTask parent(FROM_HERE,
                     BindOnce(
                         [](TaskAnnotator* annotator, benchmark::State* state) {
                           for (auto _ : *state) {
                             PendingTask child(FROM_HERE, OnceClosure());
                             annotator->WillQueueTask(
                                 "SequenceManager PostTask", &child);
                             benchmark::DoNotOptimize(child.task_backtrace);
                           }
                         },
                         &annotator, &state));
  annotator.RunTask("SequenceManager RunTask", &parent);
}
BENCHMARK(BM_AnnotatorWillQueueTaskInsideTask);

}  // namespace
}  // namespace base
