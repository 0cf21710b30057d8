// What a player's pull costs on the real-time audio thread, against the
// copy it cannot avoid, in the same run: BM_ReadAudio pulls 20 ms of
// 48 kHz mono (1920 bytes) at a time from a queue of one-second frames, as
// the player does once per mixer request; BM_Memcpy copies the same bytes
// from the same frames. Both report bytes per second (their ratio is the
// pull's overhead) and heap allocations per pull (allocs_per_pull, goal 0),
// counted with the global operator new.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "sdk/voxcore/tts/internal/tts_play_queue.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr int32_t kRate = 48000;
constexpr int kPullMs = 20;
constexpr size_t kPullBytes = kRate / 1000 * kPullMs * 2;
constexpr size_t kFrameBytes = kRate * 2;  // one second

SynthesizeAudioFrame OneSecond() {
  SynthesizeAudioFrame frame;
  frame.sample_rate = kRate;
  frame.channel_count = 1;
  frame.pcm.assign(kFrameBytes, 0x11);
  return frame;
}

void BM_ReadAudio(benchmark::State& state) {
  TTSPlayQueue queue;
  std::vector<uint8_t> pcm;
  pcm.reserve(kPullBytes);
  TTSPlayQueue::Frames begun;
  uint64_t allocations = 0;
  uint64_t pulls = 0;
  for (auto _ : state) {
    if (queue.size() == 0) {
      // Synthesis delivers a frame and "nuvela_main" frees the used-up
      // ones; not the audio thread's cost.
      state.PauseTiming();
      queue.TakeBegun(&begun);
      begun.clear();
      queue.Push(OneSecond());
      state.ResumeTiming();
    }
    const uint64_t before = base::test::ThreadAllocationCount();
    TTSPlayQueue::Pull pull = queue.ReadAudio(kPullMs, &pcm);
    allocations += base::test::ThreadAllocationCount() - before;
    benchmark::DoNotOptimize(pull.bytes);
    benchmark::DoNotOptimize(pcm.data());
    ++pulls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(pulls * kPullBytes));
  state.counters["allocs_per_pull"] =
      static_cast<double>(allocations) / static_cast<double>(pulls);
}
BENCHMARK(BM_ReadAudio);

void BM_Memcpy(benchmark::State& state) {
  const SynthesizeAudioFrame frame = OneSecond();
  std::vector<uint8_t> pcm(kPullBytes);
  size_t offset = 0;
  uint64_t allocations = 0;
  uint64_t pulls = 0;
  for (auto _ : state) {
    const uint64_t before = base::test::ThreadAllocationCount();
    memcpy(pcm.data(), frame.pcm.data() + offset, kPullBytes);
    allocations += base::test::ThreadAllocationCount() - before;
    benchmark::DoNotOptimize(pcm.data());
    offset = (offset + kPullBytes) % kFrameBytes;
    ++pulls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(pulls * kPullBytes));
  state.counters["allocs_per_pull"] =
      static_cast<double>(allocations) / static_cast<double>(pulls);
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
