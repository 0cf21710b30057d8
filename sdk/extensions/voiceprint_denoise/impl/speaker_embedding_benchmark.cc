// SpeakerEmbeddingExtractor::Extract of one second of 16 kHz speech (98
// frames, a tiny speaker network) against FFTW3 doing the same transforms
// (98 real 512-point FFTs of windowed frames) with a plain 80 x 257 mel
// product and logarithms, in the same run.

#include <fftw3.h>
#include <math.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/files/scoped_temp_dir.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

namespace {

// The same seed each call gives both benchmarks identical samples. The harmonics sum to at most
// 2.45 and the hiss adds under 0.05, so the peak stays below 2.5 * 5000 = 12500 and the int16_t
// cast cannot overflow.
std::vector<int16_t> Speech() {
  std::vector<int16_t> pcm(16000);
  uint32_t state = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    double v = 0;
    for (int h = 1; h <= 6; ++h)
      v += sin(2 * M_PI * 160.0 * h * i / 16000.0) / h;
    // The top 24 bits of the state divided by 2^24 lie in [0, 1), which makes the hiss [-0.05,
    // 0.05).
    v += ((state >> 8) / 16777216.0 - 0.5) * 0.1;
    pcm[i] = static_cast<int16_t>(v * 5000);
  }
  return pcm;
}

void BM_SpeakerEmbeddingOneSecond(benchmark::State& state) {
  base::ScopedTempDir dir;
  if (!dir.CreateUniqueTempDir()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const nuvela::test::InferenceGraphFiles files =
      nuvela::test::WriteSpeakerGraph(dir.GetPath().value(), 192);
  // Loading the network and making the signal stay outside the timed loop, so only Extract is
  // measured.
  nuvela::SpeakerEmbeddingExtractor extractor;
  if (!extractor.Initialize(files.param, files.weights)) {
    state.SkipWithError("load failed");
    return;
  }
  const std::vector<int16_t> pcm = Speech();
  for (auto _ : state) {
    std::vector<float> e = extractor.Extract(pcm.data(), 16000);
    benchmark::DoNotOptimize(e.data());
  }
}

void BM_FftwFbankOneSecond(benchmark::State& state) {
  const std::vector<int16_t> pcm = Speech();
  float* frame = fftwf_alloc_real(512);
  fftwf_complex* spectrum = fftwf_alloc_complex(257);
  // The plan is tied to these two buffers, so they must stay allocated until it is destroyed.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, frame, spectrum, FFTW_ESTIMATE);
  std::vector<float> window(400), mel(80 * 257), power(257), features(98 * 80);
  for (int i = 0; i < 400; ++i)
    window[i] = static_cast<float>(pow(0.5 - 0.5 * cos(2 * M_PI * i / 399), 0.85));
  // The weights are an arbitrary ramp: the dense product costs the same whatever they hold.
  for (size_t i = 0; i < mel.size(); ++i)
    mel[i] = (i % 257) / 257.0f;
  for (auto _ : state) {
    // The last frame starts at 97 * 160 = 15520 and ends at 15920, inside the 16000 samples.
    for (int f = 0; f < 98; ++f) {
      for (int j = 0; j < 400; ++j)
        frame[j] = pcm[f * 160 + j] / 32768.0f * window[j];
      for (int j = 400; j < 512; ++j)
        frame[j] = 0.0f;
      fftwf_execute(plan);
      for (int k = 0; k < 257; ++k)
        power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
      for (int m = 0; m < 80; ++m) {
        float energy = 0.0f;
        for (int k = 0; k < 257; ++k)
          energy += mel[m * 257 + k] * power[k];
        // The added constant keeps the logarithm finite when the energy is zero.
        features[f * 80 + m] = logf(energy + 1.1920929e-7f);
      }
    }
    benchmark::DoNotOptimize(features.data());
  }
  fftwf_destroy_plan(plan);
  fftwf_free(frame);
  fftwf_free(spectrum);
}

BENCHMARK(BM_SpeakerEmbeddingOneSecond)->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FftwFbankOneSecond)->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
