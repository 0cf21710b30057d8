// The typing emitter's step against what waits behind it: one message being
// typed, and |pending| messages of |bytes| each (words of five letters and a
// space) queued behind it, on a virtual-time queue. A step should cost what
// it emits, not what waits. Messages arrive 5 ms apart on the emitter's
// clock, which then stands 1 ms after the last: the next is due, so steps
// are sized to empty what is pending.
//   BM_TypingStep/pending/bytes: one step; "delivered" counts the messages
//     that step handed over whole, "bytes_out" the text it emitted.
//   BM_TypingDrain/pending/bytes: the same messages arriving at once, steps
//     run until every one is delivered; "virtual_ms" is how long that took on
//     the steps' clock (150 ms steps).
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/voxcore/asr/zr_typing_emitter.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr int32_t kStepMs = 150;

struct Bench {
  Bench()
      : queue(std::make_shared<test::ManualDispatchQueue>()),
        emitter(std::make_shared<TypingEmitter>(
            queue,
            [this](const std::shared_ptr<const TypingEmitter::Entry>&,
                   size_t length, bool completed) {
              bytes_out += length;
              completed_count += completed;
            },
            [this] { return now_ms; })) {
    emitter->SetStepInterval(kStepMs);
  }

  static std::string Words(size_t bytes) {
    std::string text;
    text.reserve(bytes + 5);
    while (text.size() < bytes)
      text += "words ";
    text.resize(bytes);
    return text;
  }

  static ASRMessage Message(int segment, const std::string& text) {
    ASRMessage m;
    m.segment_id = std::to_string(segment);
    m.source_text = text;
    m.is_completed = true;
    return m;
  }

  // Runs the tasks of the next |ms| of virtual time.
  void AdvanceMs(int64_t ms) {
    const int64_t until = queue->now_us() + ms * 1000;
    auto marker = std::make_shared<bool>(false);
    queue->PostDelayedTask(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<bool> m) { *m = true; }, marker),
        base::TimeDelta::FromMicroseconds(until - queue->now_us()));
    while (!*marker && queue->RunNext()) {
    }
    queue->RunUntilIdle();
  }

  // Hands |message| over at the next arrival time.
  void Arrive(const ASRMessage& message) {
    now_ms += kArrivalGapMs;
    emitter->OnMessage(message);
  }
  void StandAfterLastArrival() { now_ms += 1; }

  static constexpr int64_t kArrivalGapMs = 5;
  std::shared_ptr<test::ManualDispatchQueue> queue;
  int64_t now_ms = 0;
  size_t bytes_out = 0;
  int64_t completed_count = 0;
  std::shared_ptr<TypingEmitter> emitter;
};

void BM_TypingStep(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  const std::string text = Bench::Words(static_cast<size_t>(state.range(1)));
  const std::string typed = Bench::Words(6000);
  int64_t delivered = 0;
  size_t bytes_out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bench bench;
    bench.Arrive(Bench::Message(0, typed));
    for (int i = 1; i <= pending; ++i)
      bench.Arrive(Bench::Message(i, text));
    bench.StandAfterLastArrival();
    state.ResumeTiming();
    bench.AdvanceMs(kStepMs);
    state.PauseTiming();
    delivered += bench.completed_count;
    bytes_out += bench.bytes_out;
    bench.emitter->Reset();
    state.ResumeTiming();
  }
  state.counters["delivered"] = benchmark::Counter(
      static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
  state.counters["bytes_out"] = benchmark::Counter(
      static_cast<double>(bytes_out), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TypingStep)
    ->Args({0, 1024})
    ->Args({16, 1024})
    ->Args({256, 1024})
    ->Args({4096, 1024})
    ->Args({4, 900 * 1024})
    ->Args({32, 900 * 1024})
    ->Unit(benchmark::kMicrosecond);

void BM_TypingDrain(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  const std::string text = Bench::Words(static_cast<size_t>(state.range(1)));
  int64_t virtual_ms = 0;
  for (auto _ : state) {
    Bench bench;
    for (int i = 0; i < pending; ++i)
      bench.Arrive(Bench::Message(i, text));
    bench.StandAfterLastArrival();
    const int64_t start = bench.queue->now_us();
    while (bench.completed_count < pending && bench.queue->RunNext()) {
    }
    virtual_ms += (bench.queue->now_us() - start) / 1000;
    if (bench.completed_count != pending)
      state.SkipWithError("not every message was delivered");
  }
  state.counters["virtual_ms"] = benchmark::Counter(
      static_cast<double>(virtual_ms), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TypingDrain)
    ->Args({16, 64})
    ->Args({256, 64})
    ->Args({64, 4096})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
