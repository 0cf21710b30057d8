// First sound from a slow server: an 80 KB file served at 8 KB/s over
// loopback (a WAV also under a URL without a suffix, which goes through
// the suffix-less loader), opened by the music decoder as the player opens
// it, until its first decoded frame; against curl fetching the same file
// from the same server in the same run. Each container is one benchmark
// whose time is the first sound, with the requests and bytes the server
// sent until then, curl's time and their ratio as counters.
//   music_fetch_benchmark [BYTES_PER_SECOND]   (default 8192)
// A run for the shortest time (--benchmark_min_time, as CI's smoke run
// passes) takes the same path at a fast pace, so that it proves it works
// in seconds.
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace {

nuvela::test::PrivateHome g_private_home;

class FirstSound : public nuvela::MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<nuvela::AudioFrame>) override {
    heard = true;
  }
  void OnDecodeError(int64_t, const std::string&) override { failed = true; }
  void OnDecodeEnd() override { failed = true; }
  bool heard = false;
  bool failed = false;
};

// Paces a |size|-byte body at |rate| bytes a second, 1 KiB a chunk, and
// counts what was sent. (A functor: gcc's Objective-C++ reads a lambda's
// capture list of several names as a message send.)
struct Pace {
  void operator()(size_t offset) const {
    const size_t chunk = std::min<size_t>(1024, size - offset);
    usleep(static_cast<useconds_t>(chunk * 1000000.0 / rate));
    *served += chunk;
  }
  std::atomic<size_t>* served;
  int rate;
  size_t size;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Case {
  const char* name;
  nuvela::test::MusicContainer container;
  int channels;
  int sample_rate;
  int ms;
  bool suffix;
};

int g_rate = 8192;
std::string g_dir;

void BM_FirstSound(benchmark::State& state, Case c) {
  const std::string path = g_dir + "/a." + c.name;
  nuvela::test::WriteMusic(path, c.container, c.sample_rate, c.channels,
                           nuvela::test::Tone(c.sample_rate, c.channels, c.ms,
                                              440));
  const std::vector<uint8_t> read = nuvela::test::ReadBytes(path);
  const std::string bytes(read.begin(), read.end());
  unlink(path.c_str());
  for (auto _ : state) {
    std::atomic<size_t> served{0};
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      nuvela::test::TestReply reply =
          nuvela::test::ByteRangeReply(request, bytes);
      reply.chunk_size = 1024;
      reply.before_chunk = Pace{&served, g_rate, reply.body.size()};
      return reply;
    });
    if (!server.Start()) {
      state.SkipWithError("the loopback server did not start");
      break;
    }
    const std::string url =
        server.Url(c.suffix ? std::string("/a.") + c.name : "/music");

    const auto start = std::chrono::steady_clock::now();
    int32_t code = 0;
    auto decoder = nuvela::CreateMusicResourceDecoder(url, &code, 10000000);
    FirstSound sound;
    if (decoder) {
      decoder->SetOutputFormat(48000, 2);
      decoder->SetCallback(&sound);
      while (!sound.heard && !sound.failed)
        decoder->Decode();
    }
    const double first_sound = Since(start);
    const size_t requests = server.Requests().size();
    const size_t sent = served.load();
    if (decoder)
      decoder->SetCallback(nullptr);
    decoder.reset();

    const auto curl_start = std::chrono::steady_clock::now();
    const std::string curl = "curl -s -o /dev/null '" + url + "'";
    const int curl_status = system(curl.c_str());
    const double by_curl = Since(curl_start);
    server.Stop();
    if (!sound.heard) {
      state.SkipWithError("the decoder gave up before its first sound");
      break;
    }
    if (curl_status != 0) {
      state.SkipWithError("curl could not fetch the file");
      break;
    }
    state.SetIterationTime(first_sound);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["curl_s"] = by_curl;
    state.counters["ratio_to_curl"] = first_sound / by_curl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i)
    smoke |= strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  benchmark::Initialize(&argc, argv);
  g_rate = smoke ? 8 << 20 : argc > 1 ? atoi(argv[1]) : 8192;
  if (g_rate < 1024)
    return 2;
  const Case cases[] = {
      // Each about 80 KB.
      {"wav", nuvela::test::kWav, 1, 8000, 5000, true},
      {"wav", nuvela::test::kWav, 1, 8000, 5000, false},
      {"mp3", nuvela::test::kMp3, 2, 44100, 5000, true},
      {"m4a", nuvela::test::kM4a, 2, 44100, 5000, true},
  };
  char dir[] = "/tmp/music_fetch_XXXXXX";
  if (!mkdtemp(dir))
    return 1;
  g_dir = dir;
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(
        (std::string("BM_FirstSound/") + c.name + (c.suffix ? "" : "_no_suffix"))
            .c_str(),
        BM_FirstSound, c)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(dir);
  return 0;
}
