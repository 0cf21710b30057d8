// ProcessFrame on 20 ms of 48 kHz stereo at volume 80 (attenuation) and 150
// (boost and limiter), against a plain Q16 multiply-and-clamp loop.
#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "benchmark/benchmark.h"

namespace nuvela {
namespace {

void BM_ProcessFrame(benchmark::State& state) {
  DecibelVolumeProcessor volume;
  volume.SetVolume(static_cast<int32_t>(state.range(0)));
  const std::vector<int16_t> pcm = test::Sine(48000, 2, 20, 440, 8000);
  AudioFrame frame = test::PcmFrame(48000, 2, pcm);
  for (auto _ : state) {
    state.PauseTiming();
    frame.SetData(pcm.data(), pcm.size() * 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(volume.ProcessFrame(&frame));
  }
}
BENCHMARK(BM_ProcessFrame)->Arg(80)->Arg(150);

void BM_PlainQ16Loop(benchmark::State& state) {
  const int32_t gain = DecibelVolumeProcessor().GainForVolume(80);
  const std::vector<int16_t> pcm = test::Sine(48000, 2, 20, 440, 8000);
  std::vector<int16_t> samples = pcm;
  for (auto _ : state) {
    state.PauseTiming();
    samples = pcm;
    state.ResumeTiming();
    for (int16_t& s : samples) {
      int64_t v = (int64_t{gain} * s) >> 16;
      s = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_PlainQ16Loop);

}  // namespace
}  // namespace nuvela
