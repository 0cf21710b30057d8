// One read-only interceptor converting 10 ms of 48 kHz stereo to 16 kHz
// mono per call, against the converter alone.
#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "benchmark/benchmark.h"

namespace nuvela {
namespace {

class Sink : public AudioInterceptorListener {
 public:
  // Passing the data pointer to DoNotOptimize keeps the compiler from treating the delivered frame
  // as unused.
  void OnInterceptedAudioFrame(int32_t, const std::string&, bool,
                               AudioFrame* frame, bool*) override {
    benchmark::DoNotOptimize(frame->data());
  }
};

void BM_ReadOnlyConvertingInterceptor(benchmark::State& state) {
  AudioInterceptorFilter filter(kInterceptor_After3A);
  // This local holds a strong reference for the whole run, because the filter skips listeners that
  // have expired.
  auto sink = std::make_shared<Sink>();
  AudioInterceptorConfig config;
  // 160 samples at 16 kHz are 10 ms, the same span as one input frame.
  config.format = AudioCallbackFormat(16000, 1, 160);
  config.id = kInterceptor_After3A;
  config.read_only = true;
  filter.AddInterceptor(FROM_HERE, config, sink);
  AudioFrame frame = test::SineFrame(48000, 2, 10, 440, 8000);
  // The same frame can be passed again and again, since a read-only listener leaves the stream
  // frame as it was.
  for (auto _ : state)
    benchmark::DoNotOptimize(filter.InterceptFrame(&frame, ""));
}
BENCHMARK(BM_ReadOnlyConvertingInterceptor);

void BM_ConverterAlone(benchmark::State& state) {
  auto converter = CreatePcmFormatConverter();
  AudioFrame frame = test::SineFrame(48000, 2, 10, 440, 8000);
  AudioFrame out;
  for (auto _ : state) {
    // From the second iteration on the values are equal, so SetFormat returns early and the
    // resampler state carries on.
    converter->SetFormat(48000, 2, 16000, 1);
    converter->Convert(frame, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConverterAlone);

}  // namespace
}  // namespace nuvela
