// Convert of 20 ms frames to 16 kHz mono against SpeexDSP called directly
// with the same quality after a plain down-mix loop.
#include <speex/speex_resampler.h>

#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "benchmark/benchmark.h"

namespace nuvela {
namespace {

void BM_Convert(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  auto converter = CreatePcmFormatConverter();
  AudioFrame in = test::SineFrame(rate, 2, 20, 440, 8000);
  AudioFrame out;
  for (auto _ : state) {
    // The state carries over between iterations. After 100 frames of 20 ms the anti-phase vote is
    // closed, so later iterations measure only mixing and resampling.
    converter->SetFormat(rate, 2, 16000, 1);
    converter->Convert(in, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convert)->Arg(48000)->Arg(44100);

void BM_SpeexDirectWithDownmix(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  // A fiftieth of a second is 20 ms: 960 samples per channel at 48000 Hz, 882 at 44100 Hz.
  const int32_t frames = rate / 50;
  int error = 0;
  // One channel is enough because the down-mix comes first; 3 is the quality argument.
  SpeexResamplerState* resampler =
      speex_resampler_init(1, rate, 16000, 3, &error);
  const std::vector<int16_t> in = test::Sine(rate, 2, 20, 440, 8000);
  // Both rates need 320 output samples, and the extra one gives room for 321.
  std::vector<int16_t> mono(frames), out(frames * 16000 / rate + 1);
  for (auto _ : state) {
    for (int32_t i = 0; i < frames; ++i)
      mono[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
    // Speex overwrites both lengths with the counts consumed and produced, so they must be set
    // again before each call.
    spx_uint32_t in_length = frames;
    spx_uint32_t out_length = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(resampler, 0, mono.data(), &in_length,
                                out.data(), &out_length);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(resampler);
}
BENCHMARK(BM_SpeexDirectWithDownmix)->Arg(48000)->Arg(44100);

}  // namespace
}  // namespace nuvela
