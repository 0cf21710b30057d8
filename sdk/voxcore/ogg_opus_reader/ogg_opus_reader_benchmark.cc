// Ogg Opus decoding through the reader against libopus alone, in the same
// run: 60 s of 48 kHz stereo in 20 ms packets, fed to OggOpusReader in
// 4 KiB pieces as the online engine feeds it (BM_ReaderFeed4KiB), against
// opus_decode of the same packets from memory into one buffer
// (BM_RawOpusDecode). Both report audio seconds decoded per second
// (counter audio_x); the reader's figure over the raw one is the ratio.
#include <opus/opus.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr int kChannels = 2;
constexpr int kFrameSamples = 960;
constexpr int kPackets = 3000;  // 60 s
constexpr double kAudioSeconds = kPackets * kFrameSamples / 48000.0;
constexpr size_t kPieceBytes = 4096;

const test::OggOpusTestStream& Stream() {
  static const test::OggOpusTestStream* stream = [] {
    // The reader logs a line per stream; the figure is the decoding.
    base::SetMinLogLevel(base::LOG_WARNING);
    SetLogLevel(kWarning);
    test::OggOpusStreamOptions options;
    options.channels = kChannels;
    options.frame_samples = kFrameSamples;
    options.packets = kPackets;
    options.packets_per_page = 10;
    options.bitrate = 96000;
    return new test::OggOpusTestStream(test::WriteOggOpusStream(options));
  }();
  return *stream;
}

void BM_ReaderFeed4KiB(benchmark::State& state) {
  const std::string& bytes = Stream().bytes;
  OggOpusReader reader;
  size_t samples = 0;
  for (auto _ : state) {
    reader.Reset();
    OggOpusReader::FrameList frames;
    for (size_t offset = 0; offset < bytes.size(); offset += kPieceBytes) {
      const size_t n = std::min(kPieceBytes, bytes.size() - offset);
      if (!reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                       n, &frames)) {
        state.SkipWithError("feed failed");
        return;
      }
    }
    if (!reader.Flush(&frames)) {
      state.SkipWithError("flush failed");
      return;
    }
    samples = 0;
    for (const auto& frame : frames)
      samples += frame->size() / 2;
    benchmark::DoNotOptimize(samples);
  }
  state.counters["audio_x"] = benchmark::Counter(
      kAudioSeconds * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_ReaderFeed4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawOpusDecode(benchmark::State& state) {
  const std::vector<std::string>& packets = Stream().packets;
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, kChannels, &error);
  std::vector<int16_t> pcm(static_cast<size_t>(kPackets) * kFrameSamples *
                           kChannels);
  for (auto _ : state) {
    opus_decoder_ctl(decoder, OPUS_RESET_STATE);
    int16_t* out = pcm.data();
    for (const std::string& packet : packets) {
      const int n = opus_decode(
          decoder, reinterpret_cast<const unsigned char*>(packet.data()),
          static_cast<opus_int32>(packet.size()), out, kFrameSamples, 0);
      if (n != kFrameSamples) {
        state.SkipWithError("decode failed");
        break;
      }
      out += n * kChannels;
    }
    benchmark::DoNotOptimize(pcm.data());
  }
  opus_decoder_destroy(decoder);
  state.counters["audio_x"] = benchmark::Counter(
      kAudioSeconds * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawOpusDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
