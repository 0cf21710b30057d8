// What a URL without a suffix costs against hostile and ordinary loopback
// servers: each case opens the URL as the player does, seeks when it says
// so, and decodes to the end or an error, once. Its counters are the
// requests the server answered, the body bytes it sent against the file's
// size, the outcome (1 the end, 0 an error, which the player reports as 5)
// and the audio decoded against what the file holds. Peak memory is the
// process's: run one case per process (--benchmark_filter) under
// /usr/bin/time -v to read it.
//   suffixless_fetch_benchmark --benchmark_filter=BM_Suffixless/noise
#import <Foundation/Foundation.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace {

nuvela::test::PrivateHome g_private_home;

constexpr size_t kChunk = 4096;

class Drain : public nuvela::MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<nuvela::AudioFrame> frame) override {
    samples += frame->size() / 2;
  }
  void OnDecodeError(int64_t, const std::string&) override { ++errors; }
  void OnDecodeEnd() override { ++ends; }
  size_t samples = 0;
  int errors = 0;
  int ends = 0;
};

enum Serve { kRanges, kWhole, kWholeUnsized };

struct Case {
  // The file: a 48 kHz stereo WAV of |ms| (of unknown length when
  // |unknown_length|), or |noise_bytes| of noise.
  int32_t ms;
  bool unknown_length;
  size_t noise_bytes;
  Serve serve;
  // Each reply cut after this many bytes (0: never), or at this byte of the
  // file (0: never).
  size_t cut_every;
  double cut_at_fraction;
  int64_t seek_ms;
};

// Counts each chunk as the server sends it. (A functor: gcc's
// Objective-C++ reads a lambda's capture list of several names as a
// message send.)
struct CountSent {
  void operator()(size_t offset) const {
    *sent += std::min(kChunk, size - offset);
  }
  std::atomic<size_t>* sent;
  size_t size;
};

std::string FileFor(const Case& c) {
  if (c.noise_bytes) {
    std::string noise(c.noise_bytes, '\0');
    std::mt19937 random(1);
    for (size_t i = 0; i + 4 <= noise.size(); i += 4) {
      const uint32_t word = random();
      memcpy(&noise[i], &word, 4);
    }
    return noise;
  }
  const std::string path = "/tmp/suffixless_fetch_benchmark.wav";
  nuvela::test::WriteMusic(path, nuvela::test::kWav, 48000, 2,
                           nuvela::test::Ramp(48000, 2, c.ms));
  const std::vector<uint8_t> read = nuvela::test::ReadBytes(path);
  unlink(path.c_str());
  std::string bytes(read.begin(), read.end());
  if (c.unknown_length) {
    const size_t data = bytes.find("data");
    bytes.replace(data + 4, 4, "\xff\xff\xff\xff", 4);
    bytes.replace(4, 4, "\xff\xff\xff\xff", 4);
  }
  return bytes;
}

void BM_Suffixless(benchmark::State& state, Case c) {
  const std::string bytes = FileFor(c);
  for (auto _ : state) {
    NSAutoreleasePool* pool = [NSAutoreleasePool new];
    std::atomic<size_t> sent{0};
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      nuvela::test::TestReply reply;
      size_t first = 0;
      if (c.serve == kRanges) {
        reply = nuvela::test::ByteRangeReply(request, bytes);
        if (reply.status == 206)
          first = bytes.size() - reply.body.size();
      } else {
        reply.body = bytes;
        reply.chunked = c.serve == kWholeUnsized;
      }
      reply.chunk_size = kChunk;
      if (c.cut_every)
        reply.reset_after_bytes = c.cut_every;
      if (c.cut_at_fraction > 0) {
        const size_t cut = static_cast<size_t>(bytes.size() * c.cut_at_fraction);
        reply.reset_after_bytes = cut > first ? cut - first : 0;
      }
      reply.before_chunk = CountSent{&sent, reply.body.size()};
      return reply;
    });
    if (!server.Start()) {
      state.SkipWithError("the loopback server did not start");
      [pool release];
      break;
    }
    int32_t code = 0;
    auto decoder = nuvela::CreateMusicResourceDecoder(server.Url("/music"),
                                                      &code, 10000000);
    Drain drain;
    if (decoder) {
      decoder->SetOutputFormat(48000, 2);
      decoder->SetCallback(&drain);
      if (c.seek_ms > 0)
        decoder->Seek(c.seek_ms);
      while (!drain.ends && !drain.errors)
        decoder->Decode();
      decoder->SetCallback(nullptr);
      decoder.reset();
    }
    server.Stop();
    state.counters["requests"] = static_cast<double>(server.RequestCount());
    state.counters["sent_per_file"] =
        static_cast<double>(sent.load()) / static_cast<double>(bytes.size());
    state.counters["ended"] = drain.ends ? 1 : 0;
    state.counters["audio_per_file"] =
        c.noise_bytes ? 0
                      : static_cast<double>(drain.samples / 2) /
                            (48.0 * static_cast<double>(c.ms - c.seek_ms));
    [pool release];
  }
}

BENCHMARK_CAPTURE(BM_Suffixless, wav_of_unknown_length,
                  Case{2000, true, 0, kWholeUnsized, 0, 0, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, noise,
                  Case{0, false, 48 << 20, kWholeUnsized, 0, 0, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, no_ranges_20mib,
                  Case{112500, false, 0, kWhole, 0, 0, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, no_ranges_20mib_seek,
                  Case{112500, false, 0, kWhole, 0, 0, 100000})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, ranges_20mib_seek,
                  Case{112500, false, 0, kRanges, 0, 0, 100000})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, ranges_cut_every_32kib,
                  Case{3000, false, 0, kRanges, 32768, 0, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suffixless, no_ranges_cut_at_half,
                  Case{3000, false, 0, kWhole, 0, 0.5, 0})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
