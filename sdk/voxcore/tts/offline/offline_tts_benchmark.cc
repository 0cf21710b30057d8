// Speed of offline synthesis with the tiny voice (a plumbing voice whose
// graphs cost next to nothing, so the figures are those of the code around
// the network):
// - one 200-character mixed slice through the engine: real-time factor
//   (wall time over audio time) and the share of its stages (front end,
//   network, the rest of inference) as counters;
// - the F0 denoise of a fully masked 1 s region of noise bursts at 16 and
//   22.05 kHz (every frame flagged: analysis and resynthesis of the whole
//   second), in seconds of audio per second;
// - baseline: FFTW running the same transforms (kinds, sizes, counts) as
//   one steady denoise of that second, and the library's own transform
//   running them (the floor of what the denoise can reach);
// - the long-pause trim plus the pause blend, and the 16-bit conversion,
//   over 10 s of samples.
// Run on one core: taskset -c 0 offline_tts_benchmark.

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <fftw3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pad_blend_processor.h"
#include "sdk/voxcore/tts/offline/internal/audio_postprocess/pause_trim_processor.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"
#include "sdk/voxcore/tts/offline/tts_engine.h"
#include "src/common/vek_fft.h"

namespace voxcore {
namespace offline {
namespace {

void Quiet() {
  base::SetMinLogLevel(base::LOG_FATAL);
}

// The fixture's directory, removed when the process exits.
std::string& FixtureDir() {
  static std::string dir;
  return dir;
}

void RemoveFixture() {
  if (!FixtureDir().empty())
    base::DeleteRecursively(base::FilePath(FixtureDir()));
}

TtsEngineHolder* Engine() {
  static TtsEngineHolder* engine = []() -> TtsEngineHolder* {
    char pattern[] = "/tmp/offline_tts_benchmark.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      return nullptr;
    FixtureDir() = pattern;
    atexit(&RemoveFixture);
    test::EngineVoiceSpec voice;
    // 40 frames of 2 samples a token: about 5 ms of audio each.
    voice.tiny.log_duration = logf(39.5f);
    if (!test::WriteCommonResources(FixtureDir() + "/common") ||
        !test::WriteEngineVoice(FixtureDir() + "/voice", voice, 16000))
      return nullptr;
    auto* holder = new TtsEngineHolder();
    TtsEngineOptions options;
    options.model_dir = FixtureDir() + "/voice";
    options.voice_name = "aurela";
    options.frontend_resource_dir = FixtureDir() + "/common";
    options.model_sample_rate = 16000;
    if (holder->Initialize(options) != 0)
      return nullptr;
    return holder;
  }();
  return engine;
}

// About 200 characters of Chinese and English, one sentence slice.
std::string MixedSlice() {
  std::string text;
  while (text.size() < 420) {
    text += "中国人银行行长你好，";
    text += "hello world，";
  }
  return text + "你好。";
}

void BM_SliceRealTimeFactor(benchmark::State& state) {
  Quiet();
  TtsEngineHolder* engine = Engine();
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  const std::string text = MixedSlice();
  double wall = 0, audio = 0, frontend = 0, network = 0, inference = 0;
  for (auto _ : state) {
    TtsSynthesisResult result;
    if (engine->Synthesize(text, TtsSynthesisOptions(), &result) != 0) {
      state.SkipWithError("synthesis failed");
      return;
    }
    wall += result.timings.total_us;
    audio += 1e6 * result.pcm.size() / result.sample_rate;
    frontend += result.timings.frontend_us;
    network += result.timings.network_us;
    inference += result.timings.inference_us;
  }
  state.counters["rtf"] = wall / audio;
  state.counters["frontend_share"] = frontend / wall;
  state.counters["network_share"] = network / wall;
  state.counters["inference_share"] = inference / wall;
  state.counters["audio_s"] = audio / 1e6 / state.iterations();
}
BENCHMARK(BM_SliceRealTimeFactor)->Unit(benchmark::kMillisecond);

// 1 s of 3.5-7.5 kHz noise, all masked: every frame is flagged.
std::vector<float> NoiseSecond(int fs) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
  std::vector<double> phases;
  for (double f = 3500.0; f <= 7500.0; f += 100.0)
    phases.push_back(phase(rng));
  std::vector<float> pcm(fs);
  for (int i = 0; i < fs; i++) {
    double v = 0.0;
    size_t c = 0;
    for (double f = 3500.0; f <= 7500.0; f += 100.0)
      v += 0.04 * sin(2.0 * M_PI * f * i / fs + phases[c++]);
    pcm[i] = static_cast<float>(v);
  }
  return pcm;
}

void BM_F0DenoiseMaskedSecond(benchmark::State& state) {
  Quiet();
  const int fs = static_cast<int>(state.range(0));
  const std::vector<float> pcm = NoiseSecond(fs);
  const std::vector<uint8_t> mask(pcm.size(), 1);
  F0DenoisePostProcessor post;
  std::vector<float> out;
  for (auto _ : state) {
    if (post.Process(pcm, fs, mask, &out) != 0) {
      state.SkipWithError("denoise failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_F0DenoiseMaskedSecond)->Arg(16000)->Arg(22050)->Unit(benchmark::kMillisecond);

// The transforms (kind, size, count) one steady-state denoise of that second
// runs: once to fill the filter cache, once to count.
VocoderTransformCounts SteadyTransformCounts(int fs) {
  const std::vector<float> pcm = NoiseSecond(fs);
  const std::vector<uint8_t> mask(pcm.size(), 1);
  F0DenoisePostProcessor post;
  std::vector<float> out;
  post.Process(pcm, fs, mask, &out);
  ThreadTransformCounts() = VocoderTransformCounts();
  post.Process(pcm, fs, mask, &out);
  return ThreadTransformCounts();
}

// The baseline: FFTW (single precision, measured plans made once) running
// the transforms one steady-state denoise of that second runs, by kind and
// size. The denoise's time over this is its cost beyond the transforms.
void BM_FftwSameTransforms(benchmark::State& state) {
  Quiet();
  const VocoderTransformCounts counts = SteadyTransformCounts(static_cast<int>(state.range(0)));
  struct Plan {
    fftwf_plan plan;
    long count;
  };
  std::vector<Plan> plans;
  std::vector<float*> buffers;
  auto buffer = [&buffers](size_t floats) {
    float* b = fftwf_alloc_real(floats);
    for (size_t i = 0; i < floats; i++)
      b[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    buffers.push_back(b);
    return b;
  };
  long total = 0;
  for (const auto& [n, count] : counts.real_forward) {
    float* in = buffer(n);
    float* spec = buffer(n + 2);
    plans.push_back({fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(spec),
                                           FFTW_MEASURE), count});
    total += count;
  }
  for (const auto& [n, count] : counts.real_inverse) {
    float* spec = buffer(n + 2);
    float* outb = buffer(n);
    plans.push_back({fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(spec), outb,
                                           FFTW_MEASURE), count});
    total += count;
  }
  for (const auto& [n, count] : counts.complex) {
    float* in = buffer(2 * n);
    float* outc = buffer(2 * n);
    plans.push_back({fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in),
                                       reinterpret_cast<fftwf_complex*>(outc),
                                       FFTW_FORWARD, FFTW_MEASURE), count});
    total += count;
  }
  for (auto _ : state)
    for (const Plan& p : plans)
      for (long i = 0; i < p.count; i++)
        fftwf_execute(p.plan);
  state.counters["transforms"] = static_cast<double>(total);
  for (const Plan& p : plans)
    fftwf_destroy_plan(p.plan);
  for (float* b : buffers)
    fftwf_free(b);
}
BENCHMARK(BM_FftwSameTransforms)->Arg(16000)->Arg(22050)->Unit(benchmark::kMillisecond);

// The floor under the denoise: the same transforms on the library's own
// transform (VekFft over KissFFT) as the adapters call it, a complex one
// being two real forward ones. Its time over FFTW's is the part of the
// ratio above that no change outside the transform can remove.
void BM_VekFftSameTransforms(benchmark::State& state) {
  Quiet();
  const VocoderTransformCounts counts = SteadyTransformCounts(static_cast<int>(state.range(0)));
  struct Work {
    VekFft* fft;
    bool inverse;
    long count;
    std::vector<float> time, re, im;
  };
  std::vector<Work> work;
  auto add = [&work](int n, bool inverse, long count) {
    Work w{VekFft_Create(n, n, 0), inverse, count, std::vector<float>(n),
           std::vector<float>(n / 2 + 1), std::vector<float>(n / 2 + 1)};
    for (int i = 0; i < n; i++)
      w.time[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    for (int i = 0; i <= n / 2; i++)
      w.re[i] = w.im[i] = static_cast<float>((i * 31) % 17) / 17.0f;
    work.push_back(std::move(w));
  };
  for (const auto& [n, count] : counts.real_forward)
    add(n, false, count);
  for (const auto& [n, count] : counts.real_inverse)
    add(n, true, count);
  for (const auto& [n, count] : counts.complex)
    add(n, false, 2 * count);
  for (const Work& w : work)
    if (w.fft == nullptr) {
      state.SkipWithError("no transform");
      return;
    }
  for (auto _ : state)
    for (Work& w : work)
      for (long i = 0; i < w.count; i++) {
        const int n = static_cast<int>(w.time.size());
        if (w.inverse)
          VekFft_InverseSplit(w.fft, w.re.data(), w.im.data(), w.time.data(), n);
        else
          VekFft_ForwardSplit(w.fft, w.time.data(), w.re.data(), w.im.data(), n);
      }
  for (Work& w : work)
    VekFft_Free(w.fft);
}
BENCHMARK(BM_VekFftSameTransforms)->Arg(16000)->Arg(22050)->Unit(benchmark::kMillisecond);

void BM_TrimAndBlend(benchmark::State& state) {
  // 10 s at 16 kHz, hop 256: tokens of 4 frames, a long PAD every 20
  // tokens and an inserted comma every 20.
  constexpr int32_t kPad = 0, kComma = 9, kSound = 20, hop = 256;
  std::vector<int32_t> ids, durations;
  std::vector<size_t> commas;
  size_t frames = 0;
  while (frames * hop < 160000) {
    const size_t i = ids.size();
    if (i % 20 == 10) {
      ids.push_back(kPad);
      durations.push_back(60);
    } else if (i % 20 == 15) {
      ids.push_back(kComma);
      durations.push_back(6);
    } else {
      ids.push_back(kSound);
      durations.push_back(4);
    }
    frames += durations.back();
  }
  ids.push_back(kSound);
  durations.push_back(4);
  frames += 4;
  const std::vector<float> pcm(frames * hop, 0.25f);
  for (auto _ : state) {
    std::vector<float> work = pcm;
    std::vector<int32_t> d = durations;
    PauseTrimProcessor(ids, &d, kPad, {kComma}, hop, 40, 4, &work, nullptr);
    std::vector<size_t> blend;
    for (size_t i = 15; i + 1 < ids.size(); i += 20)
      blend.push_back(i);
    PadBlendProcessor(d, hop, blend, &work, nullptr);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_TrimAndBlend)->Unit(benchmark::kMicrosecond);

void BM_Pcm16(benchmark::State& state) {
  std::vector<float> pcm(160000);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<float>(sin(i * 0.01) * 0.8);
  std::vector<int16_t> out;
  for (auto _ : state) {
    out.clear();
    ConvertToPcm16(pcm, 1.0f, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_Pcm16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace offline
}  // namespace voxcore
