// WriteFrame + ReadFrame of 20 ms of 48 kHz stereo (read as it is, and as
// 16 kHz mono), against the core services' RingBuffer copying the same
// bytes. Counters give heap allocations per frame on each side.
#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/engine2/audio_track.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/ring_buffer.h"

namespace nuvela {
namespace {

// Arg 0 reads the 48 kHz stereo back unchanged and Arg 1 asks for 16 kHz mono, so the gap between
// the two runs is what conversion adds. One 20 ms write and one 20 ms read per iteration keep the
// cache from growing.
void BM_TrackWriteRead(benchmark::State& state) {
  const bool convert = state.range(0) != 0;
  auto track = CreateAudioTrack(kExternalPlayout, "bench");
  auto writer = track->GetWriter();
  auto reader = track->GetReader();
  const std::vector<int16_t> pcm = test::Sine(48000, 2, 20, 440, 8000);
  const AudioStreamFormat out_format =
      convert ? AudioStreamFormat{16000, 1} : AudioStreamFormat{48000, 2};
  uint64_t write_allocations = 0, read_allocations = 0;
  for (auto _ : state) {
    // Building and filling the frame comes before the first count, so its allocations stay out of
    // write_allocations, though the loop's time includes them.
    auto frame = std::make_shared<AudioFrame>(0, 48000, 2);
    frame->SetData(pcm.data(), pcm.size() * 2);
    uint64_t before = base::test::AllocationCount();
    writer->WriteFrame(std::move(frame));
    uint64_t middle = base::test::AllocationCount();
    auto out = reader->ReadFrame(out_format, 20);
    uint64_t after = base::test::AllocationCount();
    benchmark::DoNotOptimize(out.get());
    write_allocations += middle - before;
    read_allocations += after - middle;
  }
  // kAvgIterations divides the sum by the number of iterations; as an iteration handles one frame,
  // the result is per frame.
  state.counters["write_allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(write_allocations),
                         benchmark::Counter::kAvgIterations);
  state.counters["read_allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(read_allocations),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TrackWriteRead)->Arg(0)->Arg(1);

void BM_RingBufferCopy(benchmark::State& state) {
  RingBufferHolder holder;
  // 3840 bytes is 960 sample frames x 2 channels x 2 bytes, the same 20 ms as above. The ring gets
  // room for four of them, and each write is read back before the next.
  holder.Create(3840 * 4);
  const std::vector<int16_t> pcm = test::Sine(48000, 2, 20, 440, 8000);
  std::vector<int16_t> out(pcm.size());
  for (auto _ : state) {
    holder.Get()->Write(pcm.data(), 3840);
    benchmark::DoNotOptimize(holder.Get()->Read(out.data(), 3840));
  }
}
BENCHMARK(BM_RingBufferCopy);

}  // namespace
}  // namespace nuvela
