// Ear monitoring per 10 ms of 48 kHz stereo: one capture push and one
// playout request (BM_EarMonitoring, with 0 or 1 filters at 48 kHz and the
// capture at 48 kHz or 16 kHz mono, converted), against BM_PlainLoopBack,
// the same bytes through a RingBuffer and a saturating add (the baseline).
// Counter allocs_per_10ms: heap allocations per capture and request pair.
#include <memory>
#include <vector>

#include "audio/common/audio_util.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/ear_monitoring.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/ring_buffer.h"

namespace nuvela {
namespace {

constexpr size_t kPlayoutBytes = 1920;  // 10 ms of 48 kHz stereo

class NoOpFilter : public AudioFilter {
 public:
  void Process(AudioFrame* frame) override {
    benchmark::DoNotOptimize(frame->data());
  }
};

void BM_EarMonitoring(benchmark::State& state) {
  const bool filter = state.range(0) != 0;
  const bool convert = state.range(1) != 0;
  const int32_t capture_rate = convert ? 16000 : 48000;
  const int32_t capture_channels = convert ? 1 : 2;
  auto ear = EarMonitoring::Create({});
  if (filter)
    ear->AddFilter(1, std::make_shared<NoOpFilter>());
  ear->SetEnabled(true);
  const std::vector<int16_t> capture =
      test::Sine(capture_rate, capture_channels, 10, 440, 8000);
  std::vector<int16_t> out(kPlayoutBytes / 2);
  for (int i = 0; i < 4; ++i) {  // prime, set the format, settle buffers
    ear->OnPlayoutRequest(48000, 2, kPlayoutBytes, out.data());
    ear->OnCaptureData(capture_rate, capture_channels, capture.size() * 2,
                       capture.data());
  }
  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    ear->OnCaptureData(capture_rate, capture_channels, capture.size() * 2,
                       capture.data());
    ear->OnPlayoutRequest(48000, 2, kPlayoutBytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_10ms"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EarMonitoring)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1});

void BM_PlainLoopBack(benchmark::State& state) {
  RingBufferHolder holder;
  holder.Create(EarMonitoring::kBufferBytes);
  const std::vector<int16_t> capture = test::Sine(48000, 2, 10, 440, 8000);
  std::vector<int16_t> voice(kPlayoutBytes / 2);
  std::vector<int16_t> out(kPlayoutBytes / 2);
  for (auto _ : state) {
    holder.Get()->Write(capture.data(), kPlayoutBytes);
    holder.Get()->Read(voice.data(), kPlayoutBytes);
    MixAddSaturate(voice.data(), kPlayoutBytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainLoopBack);

}  // namespace
}  // namespace nuvela
