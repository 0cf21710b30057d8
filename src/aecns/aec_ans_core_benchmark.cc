// The one-channel echo and noise chain as its callers run it: one 20 ms
// frame of a 16 kHz echo scene (espeak-ng voices, room response, pink
// noise) after another, reported per 10 ms of audio. Baselines in the same
// run: SpeexDSP's echo canceller (100 ms tail) followed by its
// preprocessor (denoise, linked echo suppression) on the same frames; and,
// for the post-filter alone at 16 and 32 kHz, SpeexDSP's preprocessor
// (denoise) per frame. The ERLE counters are measured on the far-only
// segments after 3 s, outside the timed loop.
#include <math.h>
#include <stdint.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/aecns/aec_ans_core.h"
#include "src/aecns/post_filter.h"
#include "src/aecns/test/echo_scene.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;      // 20 ms
constexpr int kSpeexFrame = 160; // 10 ms
constexpr size_t kLatency = 192; // the post-filter's overlap

const EchoScene& Scene(int rate) {
  static const EchoScene* scenes[2] = {nullptr, nullptr};
  const int index = rate == kRate ? 0 : 1;
  if (!scenes[index]) {
    EchoSceneSettings settings;
    settings.rate = rate;
    settings.segments = {{kFarOnly, 6.0}, {kNearOnly, 2.0}, {kDoubleTalk, 3.0},
                         {kFarOnly, 3.0}};
    settings.noise = kPinkNoise;
    settings.snr_db = 20.0;
    scenes[index] = new EchoScene(MakeEchoScene(settings));
  }
  return *scenes[index];
}

VekAecAnsCore* MakeCore(int type) {
  VekAecAnsCore* core = VekAecAnsCore_Create(0, type);
  VekAecAnsCore_SetAecEnabled(core, 1);
  VekAecAnsCore_SetNlpLevel(core, 1);
  VekAecAnsCore_SetNsLevel(core, 2);
  // No AI noise filter is installed; its holder would only log each frame.
  VekAecAnsCore_SetAinsAdaptive(core, 1);
  return core;
}

void CoreFrame(VekAecAnsCore* core, const EchoScene& s, size_t at, int16_t* out) {
  VekAecAnsCore_CountFrame(core);
  VekAecAnsCore_Process(core, &s.near[at], kRate, 1, kFrame, &s.far[at], kRate, 1, kFrame,
                        out);
}

struct Speex {
  Speex() {
    int rate = kRate;
    echo = speex_echo_state_init(kSpeexFrame, kRate / 10);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pre = speex_preprocess_state_init(kSpeexFrame, kRate);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  }
  ~Speex() {
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
  }
  // One 20 ms frame as two 10 ms frames.
  void Frame(const EchoScene& s, size_t at, int16_t* out) {
    for (int half = 0; half < 2; ++half) {
      const size_t i = at + half * kSpeexFrame;
      speex_echo_cancellation(echo, &s.near[i], &s.far[i], out + half * kSpeexFrame);
      speex_preprocess_run(pre, out + half * kSpeexFrame);
    }
  }
  SpeexEchoState* echo;
  SpeexPreprocessState* pre;
};

template <typename Step>
double MeasureErle(const EchoScene& s, size_t latency, Step step) {
  std::vector<int16_t> out(s.near.size(), 0);
  for (size_t at = 0; at + kFrame <= s.near.size(); at += kFrame)
    step(at, &out[at]);
  return ErleDb(s.near, out, s.Range(kFarOnly, 3.0, true), latency);
}

template <typename Step>
void TimeFrames(benchmark::State& state, const EchoScene& s, int frame, Step step) {
  std::vector<int16_t> out(frame);
  size_t at = 0;
  for (auto _ : state) {
    step(at, out.data());
    benchmark::DoNotOptimize(out.data());
    at += frame;
    if (at + frame > s.near.size())
      at = 0;
  }
  // Items are 10 ms of audio.
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_AecAnsCore(benchmark::State& state) {
  const EchoScene& s = Scene(kRate);
  if (s.empty()) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  const int type = static_cast<int>(state.range(0));
  VekAecAnsCore* measured = MakeCore(type);
  state.counters["erle_db"] = MeasureErle(s, kLatency, [&](size_t at, int16_t* out) {
    CoreFrame(measured, s, at, out);
  });
  VekAecAnsCore_Free(measured);
  VekAecAnsCore* core = MakeCore(type);
  TimeFrames(state, s, kFrame, [&](size_t at, int16_t* out) { CoreFrame(core, s, at, out); });
  VekAecAnsCore_Free(core);
}
BENCHMARK(BM_AecAnsCore)->ArgName("filter_type")->Arg(0)->Arg(1)->Arg(2);

void BM_SpeexEchoAndPreprocess(benchmark::State& state) {
  const EchoScene& s = Scene(kRate);
  if (s.empty()) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  {
    Speex measured;
    state.counters["erle_db"] = MeasureErle(s, 0, [&](size_t at, int16_t* out) {
      measured.Frame(s, at, out);
    });
  }
  Speex speex;
  TimeFrames(state, s, kFrame, [&](size_t at, int16_t* out) { speex.Frame(s, at, out); });
}
BENCHMARK(BM_SpeexEchoAndPreprocess);

// The post-filter per 20 ms frame on the scene's near end, with the far end
// and the true echo standing in for the linear filter's outputs.
void BM_PostFilter(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int hop = rate / 50;
  const EchoScene& s = Scene(rate);
  if (s.empty()) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  std::vector<float> near(s.near.begin(), s.near.end());
  std::vector<float> far(s.far.begin(), s.far.end());
  std::vector<float> error(near.size());
  for (size_t i = 0; i < near.size(); ++i)
    error[i] = near[i] - 0.9f * s.echo[i];
  VekPostFilter* pf = VekPostFilter_Create(hop, rate, 0);
  VekPostFilter_SetAecMode(pf, 1);
  VekPostFilter_SetAnsLevel(pf, 2);
  VekPostFilter_SetAinsAdaptive(pf, 1);
  std::vector<float> out(hop);
  size_t at = 0;
  for (auto _ : state) {
    VekPostFilter_Process(pf, &near[at], &error[at], &far[at], &s.echo[at], out.data(), hop);
    benchmark::DoNotOptimize(out.data());
    at += hop;
    if (at + hop > near.size())
      at = 0;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  VekPostFilter_Free(pf);
}
BENCHMARK(BM_PostFilter)->ArgName("rate")->Arg(16000)->Arg(32000);

void BM_SpeexPreprocess(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int hop = rate / 50;
  const EchoScene& s = Scene(rate);
  if (s.empty()) {
    state.SkipWithError("espeak-ng is missing");
    return;
  }
  SpeexPreprocessState* pre = speex_preprocess_state_init(hop, rate);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  std::vector<int16_t> frame(hop);
  size_t at = 0;
  for (auto _ : state) {
    std::copy(&s.near[at], &s.near[at] + hop, frame.begin());
    speex_preprocess_run(pre, frame.data());
    benchmark::DoNotOptimize(frame.data());
    at += hop;
    if (at + hop > s.near.size())
      at = 0;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  speex_preprocess_state_destroy(pre);
}
BENCHMARK(BM_SpeexPreprocess)->ArgName("rate")->Arg(16000)->Arg(32000);

}  // namespace
