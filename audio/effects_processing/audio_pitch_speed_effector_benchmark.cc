// AudioPitchSpeedEffector (+0.5 octave, tempo 1.25) on 60 s of 48 kHz
// stereo in 20 ms pushes and pulls, against SoundTouch's own API on the
// same audio and blocks (16-bit in and out, as the effector's callers).
#include <soundtouch/SoundTouch.h>

#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/effects_processing/audio_pitch_speed_effector.h"
#include "audio/effects_processing/soundtouch_samples.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kFrames = 3000;  // 60 s of 20 ms

const std::vector<nuvela::AudioFrame>& Music() {
  // Built on the first call and never deleted. Both benchmarks call Music before their timed loop,
  // so making the tones is not measured. The step of i * 960 frames, 20 ms at 48 kHz, keeps the
  // sine continuous across blocks.
  static const auto* frames = [] {
    auto* list = new std::vector<nuvela::AudioFrame>();
    for (int i = 0; i < kFrames; ++i)
      list->push_back(nuvela::test::SineFrame(48000, 2, 20, 440, 12000, i * 960));
    return list;
  }();
  return *frames;
}

void BM_AudioPitchSpeedEffector(benchmark::State& state) {
  const auto& music = Music();
  for (auto _ : state) {
    // A new effector per iteration starts with no buffered audio, so each run does the same work,
    // engine setup included.
    nuvela::AudioPitchSpeedEffector effector;
    effector.SetPitch(0.5f);
    effector.SetSpeed(1.25f);
    int64_t out = 0;
    for (const nuvela::AudioFrame& frame : music) {
      effector.PushFrame(frame);
      // At tempo 1.25 a 20 ms push yields about 16 ms on average, so some pushes are followed by
      // no successful pull.
      while (auto pulled = effector.PullFrame20ms())
        out += static_cast<int64_t>(pulled->size());
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AudioPitchSpeedEffector)->Unit(benchmark::kMillisecond);

void BM_SoundTouchDirect(benchmark::State& state) {
  const auto& music = Music();
  // 960 stereo frames hold 1920 values.
  std::vector<float> in(1920), out(1920);
  std::vector<int16_t> pcm(1920);
  for (auto _ : state) {
    soundtouch::SoundTouch engine;
    engine.setSampleRate(48000);
    engine.setChannels(2);
    engine.setPitchOctaves(0.5f);
    engine.setTempo(1.25f);
    // These four settings must match the constants in the effector, or the two benchmarks would
    // time different work.
    engine.setSetting(SETTING_SEQUENCE_MS, 40);
    engine.setSetting(SETTING_SEEKWINDOW_MS, 16);
    engine.setSetting(SETTING_OVERLAP_MS, 8);
    engine.setSetting(SETTING_USE_QUICKSEEK, 1);
    int64_t got = 0;
    for (const nuvela::AudioFrame& frame : music) {
      nuvela::Int16ToSoundTouch(frame.data(), 1920, in.data());
      engine.putSamples(in.data(), 960);
      unsigned n;
      while ((n = engine.receiveSamples(out.data(), 960)) > 0) {
        nuvela::SoundTouchToInt16(out.data(), n * 2, pcm.data());
        // Counts sample frames, whereas the effector's benchmark adds up bytes, so the two totals
        // are not comparable.
        got += n;
      }
    }
    // Keeps the compiler from dropping the work whose results are otherwise unused.
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_SoundTouchDirect)->Unit(benchmark::kMillisecond);

}  // namespace
