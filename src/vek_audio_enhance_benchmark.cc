// The classic chain of the handle (GCC-PHAT alignment, echo filter type 0,
// nlp 1, NS 2, adaptive AGC) over a 16 kHz echo scene, against Debian's
// WebRTC audio processing (echo cancellation, noise suppression, adaptive
// digital gain control) and against SpeexDSP's echo canceller (100 ms tail)
// with its preprocessor (denoise, AGC) on the same frames, in the same run.
// Each reports its time per 10 ms of audio and its ERLE over the far-only
// speech after 3 s ("erle_db"). The handle and WebRTC run the same scene
// again at 48 kHz stereo (identical channels, ERLE of the left one).
#include <stdint.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "src/aecns/test/echo_scene.h"
#include "src/vek_audio_enhance.h"

namespace {

// Runs a synthetic echo scene through three audio chains and measures both their speed and the
// echo they remove. A scene is built once per rate and shared, while every iteration makes a new
// processor and takes a fresh copy of the near end, both off the clock. The timed loop hands over
// far and near blocks that cover the same time, far end first where these are separate calls, and
// writes the cleaned samples back over the copy. What the last iteration leaves there goes to the
// report functions, which derive the ERLE counter and the item rate.
constexpr int kRate = 16000;
constexpr size_t kBlock = 160;  // 10 ms

// The local static is filled on the first call and reused afterwards, also when the benchmark
// library calls a function again with more iterations, so all mono chains hear identical samples.
// Callers test empty() before their loop, because without espeak-ng there is no speech to run.
const EchoScene& Scene() {
  static const EchoScene scene = [] {
    EchoSceneSettings settings;
    settings.rate = kRate;
    settings.echo_delay_ms = 120.0;
    // The double talk is processed and timed like the rest but stays out of the ERLE range:
    // near-end speech that rightly survives would count there as echo left over.
    settings.segments = {{kFarOnly, 6.0}, {kDoubleTalk, 2.0}, {kFarOnly, 4.0}};
    settings.noise = kWhiteNoise;
    settings.snr_db = 20.0;
    return MakeEchoScene(settings);
  }();
  return scene;
}

// The latency is the output's lag in samples, needed to compare each cleaned sample with the input
// it came from. It must be given at the rate of the scene.
void Report(benchmark::State& state,
            const std::vector<int16_t>& out,
            size_t latency) {
  const EchoScene& scene = Scene();
  state.counters["erle_db"] =
      ErleDb(scene.near, out, scene.Range(kFarOnly, 3.0), latency);
  // One item is 10 ms of audio whatever the chain's call size, so the handle's 20 ms calls and the
  // others' 10 ms calls give comparable rates. Twelve seconds of scene make 1200 items per
  // iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scene.near.size() / kBlock));
}

void Silence(void*, int32_t, const char*) {}

void BM_HandleClassicChain(benchmark::State& state) {
  const EchoScene& scene = Scene();
  if (scene.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  // The log sink belongs to the whole process, so it is put back after the loop. The early return
  // above comes before this line and has nothing to undo.
  VekLog_SetDelegate(&Silence, nullptr);
  std::vector<int16_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
    const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
    const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
    const VekAgcConfig agc = {1, 0, 0.0f};
    VekAudioEnhance_SetConfig(h, kVekRequestAgc, &agc);
    // The adaptive AGC needs a voice probability to raise its gain; without a detector it could
    // only lower it. Mode 0 is the classic detector, for which the variant 2 has no effect.
    const VekAiVadConfig vad = {0, 2, nullptr, nullptr};
    VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
    // Process works in place, so without this copy a second iteration would be fed audio that is
    // already cleaned.
    out = scene.near;
    state.ResumeTiming();
    // Each step is 320 samples, the exact 20 ms frame the handle accepts at 16 kHz; a shorter
    // remainder at the end is left as it was.
    for (size_t at = 0; at + 2 * kBlock <= out.size(); at += 2 * kBlock) {
      VekAudioEnhance_PushFarend(h, scene.far.data() + at, kRate, 1, 320);
      VekAudioEnhance_Process(h, out.data() + at, kRate, 1, 320);
    }
    state.PauseTiming();
    VekAudioEnhance_Free(h);
    state.ResumeTiming();
  }
  VekLog_SetDelegate(nullptr, nullptr);
  // 192 samples at 16 kHz are the 12 ms by which the handle's output lags.
  Report(state, out, 192);
}

void BM_WebRtcAudioProcessing(benchmark::State& state) {
  const EchoScene& scene = Scene();
  if (scene.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  std::vector<int16_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
    // With drift compensation on, the caller would have to report a drift figure for each frame.
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    out = scene.near;
    webrtc::AudioFrame far, near;
    state.ResumeTiming();
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
      // An AudioFrame keeps its own copy of the samples, which is why the result has to be copied
      // back out of near.data_ below.
      far.UpdateFrame(0, 0, scene.far.data() + at, kBlock, kRate,
                      webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
      apm->AnalyzeReverseStream(&far);
      near.UpdateFrame(0, 0, out.data() + at, kBlock, kRate,
                       webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, 1);
      // The echo canceller expects the delay to be set anew before each ProcessStream call; 120
      // matches the scene's echo_delay_ms.
      apm->set_stream_delay_ms(120);
      apm->ProcessStream(&near);
      std::copy(near.data_, near.data_ + kBlock, out.begin() + at);
    }
    state.PauseTiming();
    // Create hands over a raw pointer, so each iteration must delete its own instance.
    delete apm;
    state.ResumeTiming();
  }
  Report(state, out, 0);
}

void BM_SpeexEchoAndPreprocess(benchmark::State& state) {
  const EchoScene& scene = Scene();
  if (scene.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  // Its 100 ms tail cannot reach a 120 ms echo: it is given the far end
  // 100 ms late, as a caller that knows the delay would.
  const size_t shift = kRate / 10;
  std::vector<int16_t> far(scene.far.size(), 0);
  // The shift is 1600 samples, so far[1600] holds the scene's first far sample and the echo then
  // trails by only 20 ms, well inside the tail. The first 100 ms stay zero, and the last 100 ms of
  // the far end are dropped to keep the length.
  std::copy(scene.far.begin(), scene.far.end() - shift, far.begin() + shift);
  std::vector<int16_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    // The second argument is the filter length in samples: 1600, or 100 ms.
    SpeexEchoState* echo = speex_echo_state_init(kBlock, kRate / 10);
    int rate = kRate;
    // The init call takes no sampling rate, so the canceller has to be told separately.
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kBlock, kRate);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
    // Links the two states so that the preprocessor can also suppress residual echo. It keeps
    // using the canceller's state, which is why it is destroyed first below.
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    out = scene.near;
    std::vector<int16_t> cleaned(kBlock);
    state.ResumeTiming();
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
      // The canceller writes to a separate buffer; the preprocessor then works on that buffer in
      // place.
      speex_echo_cancellation(echo, out.data() + at, far.data() + at,
                              cleaned.data());
      speex_preprocess_run(pre, cleaned.data());
      std::copy(cleaned.begin(), cleaned.end(), out.begin() + at);
    }
    state.PauseTiming();
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    state.ResumeTiming();
  }
  Report(state, out, 0);
}

constexpr int kStereoRate = 48000;
constexpr size_t kStereoBlock = 480;  // 10 ms per channel

const EchoScene& StereoScene() {
  static const EchoScene scene = [] {
    EchoSceneSettings settings;
    settings.rate = kStereoRate;
    settings.echo_delay_ms = 120.0;
    settings.segments = {{kFarOnly, 6.0}, {kDoubleTalk, 2.0}, {kFarOnly, 4.0}};
    settings.noise = kWhiteNoise;
    settings.snr_db = 20.0;
    return MakeEchoScene(settings);
  }();
  return scene;
}

// Both channels get the same sample, so {a, b} becomes {a, a, b, b} and either one can be compared
// with the mono scene.
std::vector<int16_t> Interleave(const std::vector<int16_t>& mono) {
  std::vector<int16_t> stereo(2 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i)
    stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  return stereo;
}

// Takes every second sample as the left channel, so that the output has the mono scene's length
// and index again before the ERLE is taken.
void ReportStereo(benchmark::State& state, const std::vector<int16_t>& out,
                  size_t latency) {
  const EchoScene& scene = StereoScene();
  std::vector<int16_t> left(out.size() / 2);
  for (size_t i = 0; i < left.size(); ++i)
    left[i] = out[2 * i];
  state.counters["erle_db"] =
      ErleDb(scene.near, left, scene.Range(kFarOnly, 3.0), latency);
  // Counted from the mono length, so a stereo block is one item and the rates compare with the 16
  // kHz runs.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scene.near.size() / kStereoBlock));
}

void BM_HandleClassicChain48kStereo(benchmark::State& state) {
  const EchoScene& scene = StereoScene();
  if (scene.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  VekLog_SetDelegate(&Silence, nullptr);
  const std::vector<int16_t> near = Interleave(scene.near);
  const std::vector<int16_t> far = Interleave(scene.far);
  const size_t frame = 2 * kStereoBlock;  // 20 ms per channel
  std::vector<int16_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
    const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
    const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
    VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
    const VekAgcConfig agc = {1, 0, 0.0f};
    VekAudioEnhance_SetConfig(h, kVekRequestAgc, &agc);
    const VekAiVadConfig vad = {0, 2, nullptr, nullptr};
    VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
    out = near;
    state.ResumeTiming();
    // The position counts interleaved samples, 1920 a step, whereas the calls below take 960, the
    // count per channel.
    for (size_t at = 0; at + 2 * frame <= out.size(); at += 2 * frame) {
      VekAudioEnhance_PushFarend(h, far.data() + at, kStereoRate, 2,
                                 static_cast<int>(frame));
      VekAudioEnhance_Process(h, out.data() + at, kStereoRate, 2,
                              static_cast<int>(frame));
    }
    state.PauseTiming();
    VekAudioEnhance_Free(h);
    state.ResumeTiming();
  }
  VekLog_SetDelegate(nullptr, nullptr);
  // The same 12 ms lag as in the mono run, now 576 samples per channel.
  ReportStereo(state, out, 192 * 3);
}

void BM_WebRtcAudioProcessing48kStereo(benchmark::State& state) {
  const EchoScene& scene = StereoScene();
  if (scene.empty()) {
    state.SkipWithError("espeak-ng is not installed");
    return;
  }
  const std::vector<int16_t> near = Interleave(scene.near);
  const std::vector<int16_t> far_pcm = Interleave(scene.far);
  std::vector<int16_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create();
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    out = near;
    webrtc::AudioFrame far, frame;
    state.ResumeTiming();
    for (size_t at = 0; at + 2 * kStereoBlock <= out.size();
         at += 2 * kStereoBlock) {
      far.UpdateFrame(0, 0, far_pcm.data() + at, kStereoBlock, kStereoRate,
                      webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 2);
      apm->AnalyzeReverseStream(&far);
      frame.UpdateFrame(0, 0, out.data() + at, kStereoBlock, kStereoRate,
                        webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 2);
      apm->set_stream_delay_ms(120);
      apm->ProcessStream(&frame);
      // 480 samples per channel are 960 interleaved values to copy back.
      std::copy(frame.data_, frame.data_ + 2 * kStereoBlock, out.begin() + at);
    }
    state.PauseTiming();
    delete apm;
    state.ResumeTiming();
  }
  ReportStereo(state, out, 0);
}

// The unit changes only how the time of an iteration, one pass over the scene, is displayed; the
// time per 10 ms follows from the item rate.
BENCHMARK(BM_HandleClassicChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleClassicChain48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebRtcAudioProcessing48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebRtcAudioProcessing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeexEchoAndPreprocess)->Unit(benchmark::kMillisecond);

}  // namespace
