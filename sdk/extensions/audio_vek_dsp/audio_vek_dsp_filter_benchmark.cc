// The audio-processing filter's own cost per 20 ms frame (UpdateConfig,
// ProcessCapture, ProcessPlayout with an unchanged configuration) over a
// wrapper that does no processing, against SpeexDSP's echo canceller and
// preprocessor on the same 16 kHz frames. Reports heap allocations per frame.
//
//   audio_vek_dsp_filter_benchmark
//   # BM_FilterFrame: allocs_per_frame 0; the ratio of the two times is the
//   # filter's share of a classic chain's cost.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/common/audio_frame.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"

namespace nuvela {
namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kSamples = 320;

// Stands in for the library: accepts everything, processes nothing.
class IdleVekWrapper : public VekWrapper {
 public:
  IdleVekWrapper(bool use_32k, int32_t type, bool low_power, NetFactory f)
      : VekWrapper(use_32k, type, low_power, f, nullptr) {}
  void Process(int16_t*, int32_t, int32_t, int32_t, bool) override {}
  void PushFarend(const int16_t*, int32_t, int32_t, int32_t) override {}
  float GetEstimatedDelay() override { return 40.0f; }
  VekStatusSnapshot GetStatusSnapshot() override { return {}; }
  float GetMusicDetectResult() override { return -1.0f; }
};

std::vector<int16_t> Noise(size_t n, uint32_t seed) {
  std::vector<int16_t> v(n);
  for (int16_t& s : v) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(((seed >> 16) & 0x3fff) - 8192);
  }
  return v;
}

void BM_FilterFrame(benchmark::State& state) {
  AudioVekDspFilter::Settings settings;
  settings.create_wrapper = [](bool use_32k, int32_t type, bool low_power,
                               NetFactory factory) -> VekWrapper* {
    return new IdleVekWrapper(use_32k, type, low_power, factory);
  };
  settings.io_service = [] { return nullptr; };
  settings.is_low_performance_device = [] { return false; };
  auto filter = AudioVekDspFilter::Create(settings);
  // Playing and capturing on a wired headset: the direct path.
  AudioDeviceStatus status;
  status.is_capturing = true;
  status.is_playing = true;
  status.play_route = kAudioRouteWiredHeadset;
  const std::vector<int16_t> near = Noise(kSamples, 1);
  const std::vector<int16_t> far = Noise(kSamples, 2);
  AudioFrame capture;
  capture.set_sample_rate(kRate);
  capture.set_channels(1);
  AudioFrame playout;
  playout.set_sample_rate(kRate);
  playout.set_channels(1);
  capture.SetData(near.data(), near.size() * 2);
  playout.SetData(far.data(), far.size() * 2);
  for (int i = 0; i < 200; ++i) {  // settle: wrapper made, delay published
    filter->UpdateDeviceStatus(status);
    filter->Process(&capture);
    filter->OnPlayoutFrame(&playout);
  }
  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    filter->UpdateDeviceStatus(status);
    filter->Process(&capture);
    filter->OnPlayoutFrame(&playout);
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before) /
      static_cast<double>(state.iterations()));
}

void BM_SpeexEchoAndPreprocess(benchmark::State& state) {
  SpeexEchoState* echo = speex_echo_state_init(kSamples, kRate / 10);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kSamples, kRate);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  const std::vector<int16_t> near = Noise(kSamples, 1);
  const std::vector<int16_t> far = Noise(kSamples, 2);
  std::vector<int16_t> out(kSamples);
  for (auto _ : state) {
    speex_echo_cancellation(echo, near.data(), far.data(), out.data());
    speex_preprocess_run(pre, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
}

BENCHMARK(BM_FilterFrame);
BENCHMARK(BM_SpeexEchoAndPreprocess);

}  // namespace
}  // namespace nuvela
