// ZRDenoiseProcessor::Process on 20 ms frames on the classic path (the
// meeting model's file missing), mono 16 kHz (320 samples) and stereo
// 48 kHz (1920 samples), against SpeexDSP's speex_preprocess_run with
// denoise on the same frame (the stereo frame's mono mix), in the same run.
// "allocs" counts the C library's malloc calls per frame after the first
// (the benchmark program stands in front of malloc).

#include <math.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/voxcore/denoise/zr_denoise_processor.h"
#include "vek_wrapper/vek_wrapper.h"

extern "C" void* __libc_malloc(size_t size);

namespace {
thread_local uint64_t t_malloc_calls = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
  ++t_malloc_calls;
  return __libc_malloc(size);
}

namespace {

// A tone in hiss, interleaved.
std::vector<int16_t> NoisyTone(int rate, int channels, int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  uint32_t state = 7;
  for (int i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = ((state >> 8) / 16777216.0 - 0.5) * 2000;
    const double v = 3000 * sin(2 * M_PI * 440.0 * i / rate) + noise;
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
  }
  return pcm;
}

// A wrapper whose library does nothing: what is left is the processor's own
// cost (mixing, the upgrade check, the call).
class IdleWrapper : public VekWrapper {
 public:
  IdleWrapper(NetFactory factory) : VekWrapper(true, 0, false, factory, nullptr) {}
  void Process(int16_t* samples, int32_t, int32_t, int32_t, bool) override {
    benchmark::DoNotOptimize(samples);
  }
};

void RunProcessor(benchmark::State& state, bool idle_library) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int per_channel = rate / 50;
  nuvela::voxcore::ZRDenoiseProcessor::Settings settings;
  if (idle_library) {
    settings.create_wrapper = [](bool, int32_t, bool, NetFactory f)
        -> VekWrapper* { return new IdleWrapper(f); };
  }
  settings.request_model_file = [](int32_t,
                                   std::weak_ptr<nuvela::ModelFileObserver>) {};
  settings.path_manager.request =
      [](int32_t, std::weak_ptr<nuvela::ModelFileObserver>) {};
  settings.path_manager.runner =
      std::make_shared<nuvela::test::ManualDispatchQueue>();
  nuvela::voxcore::ZRDenoiseProcessor denoise(std::move(settings));
  if (!denoise.SetStrategy(3, rate, channels)) {
    state.SkipWithError("no wrapper");
    return;
  }
  const std::vector<int16_t> source = NoisyTone(rate, channels, per_channel * 50);
  std::vector<int16_t> frame(static_cast<size_t>(per_channel) * channels);
  size_t at = 0;
  auto next = [&] {
    std::copy(source.begin() + at, source.begin() + at + frame.size(),
              frame.begin());
    at = (at + frame.size()) % source.size();
  };
  next();
  denoise.Process(frame.data(), rate, channels, per_channel);
  const uint64_t before = t_malloc_calls;
  for (auto _ : state) {
    next();
    denoise.Process(frame.data(), rate, channels, per_channel);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(t_malloc_calls - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_DenoiseProcessorClassic(benchmark::State& state) {
  RunProcessor(state, false);
}
void BM_DenoiseProcessorOwnCost(benchmark::State& state) {
  RunProcessor(state, true);
}

void BM_SpeexPreprocessDenoise(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int per_channel = rate / 50;
  SpeexPreprocessState* pre = speex_preprocess_state_init(per_channel, rate);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  // The mono signal the processor hands its library.
  const std::vector<int16_t> source = NoisyTone(rate, 1, per_channel * 50);
  std::vector<int16_t> frame(per_channel);
  size_t at = 0;
  for (auto _ : state) {
    std::copy(source.begin() + at, source.begin() + at + per_channel,
              frame.begin());
    at = (at + per_channel) % source.size();
    speex_preprocess_run(pre, frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
  speex_preprocess_state_destroy(pre);
  state.counters["channels"] = channels;
}

BENCHMARK(BM_DenoiseProcessorClassic)
    ->ArgNames({"rate", "channels"})
    ->Args({16000, 1})
    ->Args({48000, 2})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DenoiseProcessorOwnCost)
    ->ArgNames({"rate", "channels"})
    ->Args({16000, 1})
    ->Args({48000, 2})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SpeexPreprocessDenoise)
    ->ArgNames({"rate", "channels"})
    ->Args({16000, 1})
    ->Args({48000, 2})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
