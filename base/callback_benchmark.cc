// Costs on the posting path: binding, moving a callback through layers (as a
// posted task travels through the task runner, the queue and the annotator)
// and running it.
#include <utility>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace {

void Accumulate(int* sum, int value) {
  *sum += value;
}

void BM_BindOnceAndRun(benchmark::State& state) {
  int sum = 0;
  for (auto _ : state) {
    OnceClosure closure = BindOnce(&Accumulate, &sum, 1);
    closure.RunOnce();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BindOnceAndRun);

// Ten moves of one handle, as a task passes through the posting layers.
void BM_MoveThroughLayers(benchmark::State& state) {
  int sum = 0;
  OnceClosure closure = BindOnce(&Accumulate, &sum, 1);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      OnceClosure next = std::move(closure);
      closure = std::move(next);
    }
    benchmark::DoNotOptimize(closure);
  }
}
BENCHMARK(BM_MoveThroughLayers);

void BM_RepeatingRun(benchmark::State& state) {
  int sum = 0;
  RepeatingClosure closure = BindRepeating(&Accumulate, &sum, 1);
  for (auto _ : state)
    closure.Run();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RepeatingRun);

struct Receiver {
  void Add(int value) { sum += value; }
  int sum = 0;
  WeakPtrFactory<Receiver> weak_factory{this};
};

void BM_WeakMethodRun(benchmark::State& state) {
  Receiver receiver;
  RepeatingClosure closure =
      BindRepeating(&Receiver::Add, receiver.weak_factory.GetWeakPtr(), 1);
  for (auto _ : state)
    closure.Run();
  benchmark::DoNotOptimize(receiver.sum);
}
BENCHMARK(BM_WeakMethodRun);

}  // namespace
}  // namespace base
