// One capture pass of the preprocessor per 20 ms frame: the device thread's
// write into the capture track, then the pass on the processing thread
// (format normalisation, one record filter, one output track), waited for
// with a round trip to that thread. Args: capture at 48 kHz stereo (no
// conversion) or 44.1 kHz stereo (resampled to 48 kHz). BM_RoundTripOnly is
// the baseline: the same wait with nothing written. Counter
// allocs_per_frame: heap allocations per frame, all threads.
#include <memory>
#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"
#include "base/bind.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

class NoOpFilter : public AudioFilter {
 public:
  void Process(AudioFrame* frame) override {
    benchmark::DoNotOptimize(frame->data());
  }
};

// An output track that drops what it gets.
class DiscardingWriter : public AudioTrackWriter {
 public:
  int32_t GetType() const override { return kVoicePublish; }
  std::string GetId() const override { return "bench"; }
  int32_t GetCachedDurationMs() override { return 0; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider>) override {}
  void Clear() override {}
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override {
    return frame ? static_cast<int32_t>(frame->size()) : 0;
  }
  int32_t GetPendingEncodedFrames() override { return 0; }
};

void WaitForProcessingThread() {
  test::RunAndWait(GetDispatchQueue(kAudioPreprocessThreadType, -1, {}).get(),
                   base::BindOnce([] {}));
}

void BM_CapturePass(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  auto pre = AudioPreprocessor2::Create({});
  pre->Init();
  pre->AddRecordFilter(1, std::make_shared<NoOpFilter>());
  pre->AddCaptureTrack(std::make_shared<DiscardingWriter>());
  const AudioFrame source = test::SineFrame(rate, 2, 20, 440, 8000);
  for (int i = 0; i < 10; ++i) {
    pre->ProcessCaptureFrame(std::make_shared<AudioFrame>(source.Clone()));
    WaitForProcessingThread();
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frame = std::make_shared<AudioFrame>(source.Clone());
    state.ResumeTiming();
    const uint64_t before = base::test::AllocationCount();
    pre->ProcessCaptureFrame(std::move(frame));
    WaitForProcessingThread();
    allocations += base::test::AllocationCount() - before;
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CapturePass)->Arg(48000)->Arg(44100);

void BM_RoundTripOnly(benchmark::State& state) {
  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state)
    WaitForProcessingThread();
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RoundTripOnly);

}  // namespace
}  // namespace nuvela
