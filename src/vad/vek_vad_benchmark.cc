// The detector per 10 ms at the pace its callers use it, against WebRTC's
// frame decision alone on the same audio; and, once, the accuracy of both
// on labelled espeak speech in white noise.
#include <math.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/vad/test/vad_accuracy.h"
#include "src/vad/test/vad_test_support.h"
#include "src/vad/vek_vad.h"
#include "src/vad/webrtc_vad.h"

namespace {

// Ten seconds at |rate| and |channels|: alternating seconds of a vowel
// and of white noise, so that every frame is analysed.
std::vector<int16_t> Audio(int rate, int channels) {
  const size_t n = static_cast<size_t>(rate) * 10;
  const std::vector<int16_t> vowel =
      vad_test::VoicedPulses(rate / 150.0, rate, n, 8000.0);
  const std::vector<double> noise = vad_test::WhiteNoise(n, 1);
  std::vector<int16_t> out(n * channels);
  for (size_t i = 0; i < n; ++i) {
    const double v = (i / rate) % 2 ? noise[i] : vowel[i] + 0.1 * noise[i];
    for (int c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<int16_t>(fmax(-32768.0, fmin(32767.0, v)));
  }
  return out;
}

void BM_VekVadProcess(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::vector<int16_t> audio = Audio(rate, channels);
  const size_t chunk = static_cast<size_t>(rate / 100);
  VekVad* vad = VekVad_Create(1);
  size_t at = 0;
  for (auto _ : state) {
    if ((at + chunk) * channels > audio.size())
      at = 0;
    benchmark::DoNotOptimize(
        VekVad_Process(vad, audio.data() + at * channels, rate, channels,
                       static_cast<int>(chunk)));
    at += chunk;
  }
  state.SetLabel("per 10 ms chunk");
  VekVad_Free(vad);
}
BENCHMARK(BM_VekVadProcess)->Args({16000, 1})->Args({48000, 2});

// One 30 ms frame every third 10 ms, as the detector runs it. At 48 kHz
// the frame decision gets the first channel of the detector's stereo input
// at its own rate.
void BM_WebRtcVadProcess(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::vector<int16_t> interleaved = Audio(rate, channels);
  std::vector<int16_t> audio(interleaved.size() / channels);
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = interleaved[i * channels];
  const size_t frame = static_cast<size_t>(rate / 100) * 3;
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, 1);
  size_t at = 0;
  int call = 0;
  for (auto _ : state) {
    if (++call == 3) {
      call = 0;
      if (at + frame > audio.size())
        at = 0;
      benchmark::DoNotOptimize(
          WebRtcVad_Process(vad, rate, audio.data() + at, frame));
      at += frame;
    }
  }
  state.SetLabel("per 10 ms chunk");
  WebRtcVad_Free(vad);
}
BENCHMARK(BM_WebRtcVadProcess)->Args({16000, 1})->Args({48000, 2});

void BM_Accuracy(benchmark::State& state) {
  std::vector<int16_t> clean;
  std::vector<int> labels;
  vad_test::SpeechFixture(&clean, &labels);
  if (clean.empty()) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  const double snr = static_cast<double>(state.range(0));
  const std::vector<int16_t> mixed =
      vad_test::Mix(clean, labels, vad_test::WhiteNoise(clean.size(), 17), snr);
  vad_test::Scores ours = {0, 0, 0}, frame = {0, 0, 0};
  for (auto _ : state) {
    ours = vad_test::ScoreDetector(mixed, labels, 1);
    frame = vad_test::ScoreFrameDecision(mixed, labels, 1);
  }
  state.counters["accuracy"] = ours.accuracy;
  state.counters["frame_decision_accuracy"] = frame.accuracy;
}
BENCHMARK(BM_Accuracy)->Arg(10)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
