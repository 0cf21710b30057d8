// VekLoudnessMeter_AddFrames against libebur128's ebur128_add_frames_short
// (integrated mode, and short-term mode) on the same 100 ms blocks of 48 kHz
// speech-like PCM, mono and stereo.
#include <ebur128.h>

#include <math.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/agc/loudness_meter.h"

namespace {

// At 48 kHz this is 100 ms, the block length both libraries are fed per iteration.
constexpr int kFrames = 4800;

// Multiplies a tone by a slower sine so the level rises and falls within the block, peaking at
// 8000 or less. The channel index shifts the tone's phase by one radian, so the two stereo
// channels differ.
std::vector<int16_t> Block(int channels) {
  std::vector<int16_t> x(kFrames * channels);
  for (int i = 0; i < kFrames; ++i)
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<int16_t>(8000 * sin(0.05 * i + c) * sin(0.002 * i));
  return x;
}

void BM_VekLoudnessMeter(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::vector<int16_t> x = Block(channels);
  // Created outside the timed loop, so filter and block state carry over from one iteration to the
  // next and setup is not measured.
  VekLoudnessMeter* meter = VekLoudnessMeter_Create();
  for (auto _ : state)
    benchmark::DoNotOptimize(VekLoudnessMeter_AddFrames(meter, x.data(), channels, kFrames));
  VekLoudnessMeter_Free(meter);
  // Counts frames, not samples, so mono and stereo rates compare directly.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_VekLoudnessMeter)->Arg(1)->Arg(2);

void BM_Ebur128(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  // The second argument picks the mode: {2, 1} runs stereo in short-term mode, {2, 0} stereo in
  // integrated mode.
  const int mode = state.range(1) ? EBUR128_MODE_S : EBUR128_MODE_I;
  state.SetLabel(state.range(1) ? "mode S" : "mode I");
  const std::vector<int16_t> x = Block(channels);
  ebur128_state* st = ebur128_init(channels, 48000, mode);
  for (auto _ : state)
    benchmark::DoNotOptimize(ebur128_add_frames_short(st, x.data(), kFrames));
  ebur128_destroy(&st);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Ebur128)->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1});

}  // namespace
