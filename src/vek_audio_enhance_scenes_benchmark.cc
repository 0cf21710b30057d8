// The handle against Debian's WebRTC audio processing (0.3) on scenes of
// six noise kinds (none, white, drifting pink, fan, babble, keyboard), in
// the same run:
//  - BM_*DelayJump: far-only speech whose echo path jumps from 12 to 130 ms
//    of bulk delay 10 s in; counters "erle_jump_db" (the 2 s after the
//    jump), "erle_w1_db".."erle_w4_db" (its first four 250 ms windows) and
//    "erle_settled_db" (the 2 s before it). The handle runs each linear
//    filter type and the low-power delay path; WebRTC runs its
//    delay-agnostic extended filter, told the pre-jump delay only.
//  - BM_*NoiseReduction: near speech in noise 10 dB below it, echo
//    cancellation and gain control off; counters "snr_gain_db" (noise
//    attenuation minus speech attenuation), "noise_att_db" (0.5 to 2 s) and
//    "noise_att_0_db", "noise_att_05_db" (the halves of the first second,
//    while the suppressor learns the noise). The handle
//    runs classic levels 0 to 4, WebRTC its four levels.
// Time per iteration is one whole scene.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "src/aecns/test/echo_scene.h"
#include "src/vek_audio_enhance.h"

namespace {

// Scenes, handle calls and WebRTC frames share this rate, so a sample index is seconds times
// 16000: the jump at 10 s is sample 160000.
constexpr int kRate = 16000;
constexpr size_t kFrame = 320;  // 20 ms
constexpr size_t kBlock = 160;  // WebRTC's 10 ms
constexpr double kJumpSeconds = 10.0;
constexpr double kJumpSceneSeconds = 14.0;
constexpr double kNoiseSceneSeconds = 12.0;

// The values travel as integer benchmark arguments and index kNoiseNames, so both lists must keep
// the same order. The argument loops also rely on kQuiet being first, kWhite following it and
// kKeys being last.
enum NoiseKind { kQuiet, kWhite, kDriftingPink, kFan, kBabble, kKeys };
const char* const kNoiseNames[] = {"none", "white", "pink", "fan", "babble",
                                   "keys"};

// Loops |x| until |n| samples are filled, starting |offset| samples in: three samples with n = 5
// and offset = 1 give x[1], x[2], x[0], x[1], x[2]. An empty |x| gives |n| zeros, since the loop
// test stops before the modulo could divide by zero.
std::vector<float> Repeat(const std::vector<float>& x, size_t n,
                          size_t offset = 0) {
  std::vector<float> out(n, 0.0f);
  for (size_t i = 0; i < n && !x.empty(); ++i)
    out[i] = x[(i + offset) % x.size()];
  return out;
}

// Returns |n| samples at whatever level the generator yields; both scene builders set the level
// afterwards with ScaleTo. The generator is seeded on each call, so a kind sounds the same at
// every run of a build and both engines meet the same noise.
std::vector<float> MakeNoise(NoiseKind kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> x(n, 0.0f);
  switch (kind) {
    case kQuiet:
      break;
    case kWhite:
      for (float& v : x)
        v = g(rng);
      break;
    case kDriftingPink: {
      // Kellet's pink filter, its level drifting 6 dB either way over 7 s.
      float b0 = 0, b1 = 0, b2 = 0;
      for (size_t i = 0; i < n; ++i) {
        const float w = g(rng);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        // The gain follows a sine of 112000 samples: about 2.0 at 1.75 s, back to 1 at 3.5 s, and
        // about 0.5 at 5.25 s.
        const double drift =
            pow(10.0, 6.0 * sin(2.0 * M_PI * i / (7.0 * kRate)) / 20.0);
        x[i] = static_cast<float>((b0 + b1 + b2 + w * 0.1848f) * drift);
      }
      break;
    }
    case kFan:
      return RoomNoise(kFanNoise, kRate, n, seed);
    case kBabble:
      return RoomNoise(kBabbleNoise, kRate, n, seed);
    case kKeys: {
      // Clicks: 4 ms decaying bursts, 120 ms apart on average, of varying
      // strength.
      std::exponential_distribution<double> gap(1.0 / (0.12 * kRate));
      std::uniform_real_distribution<float> strength(0.3f, 1.0f);
      // The step adds a fixed 480 samples to a random gap averaging 1920, so after the first click
      // the starts lie 2400 samples (150 ms) apart on average. The fixed part exceeds the 64
      // samples of a burst, so bursts never overlap.
      for (double at = gap(rng); at < n; at += gap(rng) + 0.03 * kRate) {
        const float s = strength(rng);
        // |at| is fractional and the index below truncates it, so testing at + j < n keeps the
        // write inside |x| and cuts a burst that runs past the end. By j = 63 the envelope has
        // fallen to about 0.005, so stopping there leaves no audible step.
        for (size_t j = 0; j < 64 && at + j < n; ++j)
          x[static_cast<size_t>(at) + j] +=
              s * g(rng) * expf(-static_cast<float>(j) / 12.0f);
      }
      break;
    }
  }
  return x;
}

// Clamps before the cast, because converting a float outside the int16_t range is undefined. The
// cast drops the fraction towards zero: 1.9 becomes 1 and 40000 becomes 32767.
int16_t Saturate(float v) {
  return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
}

// Both ends have the same length once built, which lets the run loops index |far| with offsets
// checked against the near end. Both stay empty when no speech could be made, and the benchmarks
// test for that.
struct JumpScene {
  std::vector<int16_t> far, near;
};

// Builds the scene at the first request for a kind and returns the cached one after that, so both
// engines and all filter types run on identical samples. The reference stays valid as other kinds
// are added, since std::map does not move its elements.
const JumpScene& DelayJumpScene(NoiseKind kind) {
  static std::map<int, JumpScene> scenes;
  auto found = scenes.find(kind);
  if (found != scenes.end())
    return found->second;
  // The entry exists before it is filled, so the early return below leaves an empty scene in the
  // cache and later calls get that without trying the speech again.
  JumpScene& scene = scenes[kind];
  const size_t n = static_cast<size_t>(kJumpSceneSeconds * kRate);
  const size_t jump = static_cast<size_t>(kJumpSeconds * kRate);
  const std::vector<float> far = Repeat(
      SpeakAt("en-us",
              "The quick brown fox jumps over the lazy dog. Echo cancellation "
              "keeps a call clear when the loudspeaker is loud. Please read "
              "the numbers again slowly, one after the other.",
              kRate, -20.0),
      n);
  // Repeat always returns |n| samples, zeros when there was no speech, so missing speech shows as
  // a level of zero and not as an empty vector.
  if (Rms(far) == 0.0)
    return scene;
  // The same room before and after; only the bulk delay jumps.
  const std::vector<float> early =
      Convolve(far, RoomResponse(kRate, 12.0, 100.0, -6.0, 1));
  const std::vector<float> late =
      Convolve(far, RoomResponse(kRate, 130.0, 100.0, -6.0, 1));
  std::vector<float> noise = MakeNoise(kind, n, 77);
  ScaleTo(&noise, -60.0);
  scene.far.resize(n);
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene.far[i] = Saturate(far[i]);
    scene.near[i] = Saturate((i < jump ? early[i] : late[i]) + noise[i]);
  }
  return scene;
}

// |voice| is the talker alone, unrounded, kept as the reference for the signal-to-noise gain;
// |near| is the same talker with noise, as the microphone delivers it. An empty |near| marks a
// scene without speech.
struct NoiseScene {
  std::vector<int16_t> near;
  std::vector<float> voice;
};

// Cached per kind like DelayJumpScene, with the same stable reference and the same empty entry
// when speech is missing.
const NoiseScene& NoiseReductionScene(NoiseKind kind) {
  static std::map<int, NoiseScene> scenes;
  auto found = scenes.find(kind);
  if (found != scenes.end())
    return found->second;
  NoiseScene& scene = scenes[kind];
  const size_t n = static_cast<size_t>(kNoiseSceneSeconds * kRate);
  // Speech in the middle 8 s; noise alone before and after.
  std::vector<float> speech = SpeakAt(
      "en-gb",
      "Hello, can you hear me now? I am speaking from the kitchen and the "
      "window is open. Let us meet tomorrow at nine in the morning.",
      kRate, -26.0);
  if (speech.empty())
    return scene;
  scene.voice.assign(n, 0.0f);
  const size_t start = 2 * kRate;
  // Fills samples 32000 to 159999 of 192000, looping the sentence if it is shorter than 8 s and
  // cutting it if longer. ReportNoise depends on the first 2 s staying free of speech.
  for (size_t i = 0; i < 8 * static_cast<size_t>(kRate); ++i)
    scene.voice[start + i] = speech[i % speech.size()];
  // kQuiet would leave nothing to suppress, so it is replaced by white noise here; NoiseArgs
  // starts at kWhite and does not ask for it.
  std::vector<float> noise = MakeNoise(kind == kQuiet ? kWhite : kind, n, 91);
  ScaleTo(&noise, -36.0);  // 10 dB below the speech
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i)
    scene.near[i] = Saturate(scene.voice[i] + noise[i]);
  return scene;
}

// Turns a span in seconds into one sample range for ErleDb: 8 to 10 s becomes 128000 to 160000.
// |latency| is in samples. On a span of noise alone the same ratio reads as noise attenuation,
// which is how ReportNoise uses it.
double Erle(const std::vector<int16_t>& in, const std::vector<int16_t>& out,
            double from_s, double to_s, size_t latency) {
  const std::vector<std::pair<size_t, size_t>> range = {
      {static_cast<size_t>(from_s * kRate), static_cast<size_t>(to_s * kRate)}};
  return ErleDb(in, out, range, latency);
}

void ReportJump(benchmark::State& state, const JumpScene& scene,
                const std::vector<int16_t>& out, size_t latency) {
  const double t = kJumpSeconds;
  state.counters["erle_settled_db"] =
      Erle(scene.near, out, t - 2.0, t, latency);
  state.counters["erle_jump_db"] = Erle(scene.near, out, t, t + 2.0, latency);
  // Window w = 2, for example, covers 10.5 to 10.75 s and is stored as "erle_w3_db". Together the
  // four windows span the first half of the "erle_jump_db" range.
  for (int w = 0; w < 4; ++w)
    state.counters["erle_w" + std::to_string(w + 1) + "_db"] =
        Erle(scene.near, out, t + 0.25 * w, t + 0.25 * (w + 1), latency);
}

void Silence(void*, int32_t, const char*) {}

// Arguments: noise kind, filter type, low-power delay estimation.
void BM_HandleDelayJump(benchmark::State& state) {
  const NoiseKind kind = static_cast<NoiseKind>(state.range(0));
  const JumpScene& scene = DelayJumpScene(kind);
  if (scene.far.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  state.SetLabel(std::string(kNoiseNames[kind]) + " filter " +
                 std::to_string(state.range(1)) +
                 (state.range(2) ? " low-power" : ""));
  // Set before the handle is made, so that its creation lines are dropped too.
  VekLog_SetDelegate(&Silence, nullptr);
  std::vector<int16_t> out;
  for (auto _ : state) {
    VekAudioEnhance* h = VekAudioEnhance_Create(
        0, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    // Echo cancellation on, suppression level 1 and soundcard mode -1, with exact compensation,
    // convergence mute and comfort noise off.
    const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
    const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
    // Process works in place, so each iteration takes a new copy and the cached scene stays as it
    // was.
    out = scene.near;
    for (size_t at = 0; at + kFrame <= out.size(); at += kFrame) {
      // The far frame goes in before the near frame of the same 20 ms, so the handle holds the
      // reference when it processes the echo. The 224000 samples make exactly 700 frames.
      VekAudioEnhance_PushFarend(h, scene.far.data() + at, kRate, 1, kFrame);
      VekAudioEnhance_Process(h, out.data() + at, kRate, 1, kFrame);
    }
    VekAudioEnhance_Free(h);
  }
  // The delegate belongs to no handle and would otherwise stay in force for the benchmarks that
  // follow.
  VekLog_SetDelegate(nullptr, nullptr);
  // 12 ms of handle latency is 192 samples at 16 kHz; the WebRTC runs pass 0.
  ReportJump(state, scene, out, kRate * 12 / 1000);
}

// Returns a new instance with noise suppression always on, in the echo runs too; |aec| switches
// echo cancellation. |ns_level| indexes the table below unchecked and must be 0 to 3.
std::unique_ptr<webrtc::AudioProcessing> MakeWebRtc(bool aec, int ns_level) {
  webrtc::Config config;
  // The config takes ownership of the options passed to Set, so they are not deleted here.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(
      webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(aec);
  const webrtc::NoiseSuppression::Level levels[] = {
      webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
      webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};
  apm->noise_suppression()->set_level(levels[ns_level]);
  apm->noise_suppression()->Enable(true);
  return apm;
}

// Processes |out| in place in 10 ms blocks; a tail shorter than a block is left as it was. A null
// |far| skips the reverse stream, as the noise runs need. Otherwise |far| must be at least as long
// as |out|, because only the length of |out| is checked.
void RunWebRtc(webrtc::AudioProcessing* apm, const std::vector<int16_t>* far,
               std::vector<int16_t>* out) {
  webrtc::AudioFrame far_frame, near_frame;
  for (size_t at = 0; at + kBlock <= out->size(); at += kBlock) {
    if (far) {
      far_frame.UpdateFrame(0, 0, far->data() + at, kBlock, kRate,
                            webrtc::AudioFrame::kNormalSpeech,
                            webrtc::AudioFrame::kVadUnknown, 1);
      apm->AnalyzeReverseStream(&far_frame);
      // WebRTC wants the delay before each ProcessStream call while echo cancellation is on. The
      // value stays at 12 ms after the path has moved to 130 ms, so the canceller has to find the
      // change itself.
      apm->set_stream_delay_ms(12);
    }
    near_frame.UpdateFrame(0, 0, out->data() + at, kBlock, kRate,
                           webrtc::AudioFrame::kNormalSpeech,
                           webrtc::AudioFrame::kVadUnknown, 1);
    apm->ProcessStream(&near_frame);
    // The frame holds its own copy of the samples, so the result must be written back.
    std::copy(near_frame.data_, near_frame.data_ + kBlock, out->begin() + at);
  }
}

void BM_WebRtcDelayJump(benchmark::State& state) {
  const NoiseKind kind = static_cast<NoiseKind>(state.range(0));
  const JumpScene& scene = DelayJumpScene(kind);
  if (scene.far.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  state.SetLabel(kNoiseNames[kind]);
  std::vector<int16_t> out;
  for (auto _ : state) {
    auto apm = MakeWebRtc(true, 1);
    out = scene.near;
    RunWebRtc(apm.get(), &scene.far, &out);
  }
  ReportJump(state, scene, out, 0);
}

// The first 2 s hold noise alone, so all three attenuation spans end by then. "noise_att_05_db"
// covers the first third of the "noise_att_db" span, so the two are not independent.
void ReportNoise(benchmark::State& state, const NoiseScene& scene,
                 const std::vector<int16_t>& out, size_t latency) {
  state.counters["snr_gain_db"] =
      SnrImprovementDb(scene.voice, scene.near, out, kRate, latency);
  // Noise alone in the first 2 s, after the first half second; and in each
  // half of the first second, while the suppressor learns it.
  state.counters["noise_att_db"] = Erle(scene.near, out, 0.5, 2.0, latency);
  state.counters["noise_att_0_db"] = Erle(scene.near, out, 0.0, 0.5, latency);
  state.counters["noise_att_05_db"] = Erle(scene.near, out, 0.5, 1.0, latency);
}

// Arguments: noise kind, classic level.
void BM_HandleNoiseReduction(benchmark::State& state) {
  const NoiseKind kind = static_cast<NoiseKind>(state.range(0));
  const NoiseScene& scene = NoiseReductionScene(kind);
  if (scene.near.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  state.SetLabel(std::string(kNoiseNames[kind]) + " level " +
                 std::to_string(state.range(1)));
  VekLog_SetDelegate(&Silence, nullptr);
  std::vector<int16_t> out;
  for (auto _ : state) {
    // Only the noise request is sent and no far end is pushed, so the counters show the
    // suppressor's work.
    VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
    const VekAnsConfig ans = {static_cast<int32_t>(state.range(1)), 1, nullptr,
                              nullptr, 0.0f, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
    out = scene.near;
    for (size_t at = 0; at + kFrame <= out.size(); at += kFrame)
      VekAudioEnhance_Process(h, out.data() + at, kRate, 1, kFrame);
    VekAudioEnhance_Free(h);
  }
  VekLog_SetDelegate(nullptr, nullptr);
  ReportNoise(state, scene, out, kRate * 12 / 1000);
}

// Arguments: noise kind, WebRTC level 0 (low) to 3 (very high).
void BM_WebRtcNoiseReduction(benchmark::State& state) {
  const NoiseKind kind = static_cast<NoiseKind>(state.range(0));
  const NoiseScene& scene = NoiseReductionScene(kind);
  if (scene.near.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  state.SetLabel(std::string(kNoiseNames[kind]) + " level " +
                 std::to_string(state.range(1)));
  std::vector<int16_t> out;
  for (auto _ : state) {
    auto apm = MakeWebRtc(false, static_cast<int>(state.range(1)));
    out = scene.near;
    RunWebRtc(apm.get(), nullptr, &out);
  }
  ReportNoise(state, scene, out, 0);
}

// Gives four runs per noise kind, 24 in all: filter types 0 to 2 with the normal delay path, then
// type 0 once more with the low-power one.
void JumpArgs(benchmark::internal::Benchmark* b) {
  for (int kind = kQuiet; kind <= kKeys; ++kind) {
    for (int type = 0; type < 3; ++type)
      b->Args({kind, type, 0});
    b->Args({kind, 0, 1});
  }
}

void WebRtcJumpArgs(benchmark::internal::Benchmark* b) {
  for (int kind = kQuiet; kind <= kKeys; ++kind)
    b->Args({kind});
}

// Leaves out kQuiet, so five kinds remain: 25 runs for the handle's five levels and 20 for
// WebRTC's four.
void NoiseArgs(benchmark::internal::Benchmark* b, int levels) {
  for (int kind = kWhite; kind <= kKeys; ++kind)
    for (int level = 0; level < levels; ++level)
      b->Args({kind, level});
}

}  // namespace

// The fixed count stops the library from repeating a 14 s scene to reach its minimum measuring
// time.
BENCHMARK(BM_HandleDelayJump)->Apply(JumpArgs)->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_WebRtcDelayJump)->Apply(WebRtcJumpArgs)->Iterations(1)->Unit(
    benchmark::kMillisecond);
// Apply passes only the benchmark, so a lambda supplies the number of levels. It must not exceed 4
// for WebRTC below, whose levels index a table of four.
BENCHMARK(BM_HandleNoiseReduction)
    ->Apply([](benchmark::internal::Benchmark* b) { NoiseArgs(b, 5); })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebRtcNoiseReduction)
    ->Apply([](benchmark::internal::Benchmark* b) { NoiseArgs(b, 4); })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
