// ResampleCoreEx from 48 kHz stereo to 16 kHz mono per 20 ms frame, against
// the same work done on SpeexDSP directly (average the channels, resample
// mono at quality 3): the wrapper's overhead.

#include <speex/speex_resampler.h>

#include <math.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/resample_core_ex.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kFrames = 960;

// The two channels carry different tones, so averaging has real work to do; their peaks average to
// 7000, well inside 16 bits.
std::vector<int16_t> StereoTone() {
  std::vector<int16_t> v(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    v[2 * i] = static_cast<int16_t>(8000 * sin(0.05 * i));
    v[2 * i + 1] = static_cast<int16_t>(6000 * sin(0.031 * i));
  }
  return v;
}

void BM_ResampleCoreEx48kStereoTo16kMono(benchmark::State& state) {
  ResampleCoreEx* core = ResampleCoreEx_Create();
  const std::vector<int16_t> in = StereoTone();
  // 960 / 3 + 1 = 321, the room the converter asks for at this ratio.
  std::vector<int16_t> out(kFrames / 3 + 1);
  // The resampler is created by the first pass through this loop, so its setup falls inside the
  // timed part.
  for (auto _ : state) {
    benchmark::DoNotOptimize(ResampleCoreEx_Process(
        core, in.data(), 48000, 2, kFrames, 16000, 1, out.data()));
  }
  ResampleCoreEx_Free(core);
}

void BM_SpeexDirect48kStereoTo16kMono(benchmark::State& state) {
  int error = 0;
  // One channel at quality 3 matches what the wrapper selects for a falling rate.
  SpeexResamplerState* resampler =
      speex_resampler_init(1, 48000, 16000, 3, &error);
  const std::vector<int16_t> in = StereoTone();
  std::vector<int16_t> mono(kFrames), out(kFrames / 3 + 1);
  for (auto _ : state) {
    VekMath_StereoToMono(mono.data(), in.data(), kFrames);
    // Both lengths are set again on each pass because the call overwrites them with the counts it
    // consumed and produced.
    spx_uint32_t in_length = kFrames;
    spx_uint32_t out_length = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_interleaved_int(resampler, mono.data(), &in_length,
                                            out.data(), &out_length);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(resampler);
}

BENCHMARK(BM_ResampleCoreEx48kStereoTo16kMono);
BENCHMARK(BM_SpeexDirect48kStereoTo16kMono);

}  // namespace
