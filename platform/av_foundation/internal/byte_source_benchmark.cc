// First sound from a slow server: an 80 KB WAV served at 8 KB/s over
// loopback, opened as the asset reader does (a probe, then a reader over
// the same resource) until its first decoded chunk, against curl fetching
// the same file from the same server. The benchmark's time is the first
// sound, with curl's time, their ratio and the requests the server served
// as counters. A run for the shortest time (--benchmark_min_time, as CI's
// smoke run passes) takes the same path unpaced, in a moment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

namespace {

nuvela::test::PrivateHome g_private_home;

void PutLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

// 5 s of 8 kHz mono 16-bit: 80,044 bytes.
std::string Wav() {
  constexpr int kRate = 8000;
  constexpr int kFrames = 40000;
  std::string out = "RIFF";
  PutLe(&out, 36 + kFrames * 2, 4);
  out += "WAVEfmt ";
  PutLe(&out, 16, 4);
  PutLe(&out, 1, 2);
  PutLe(&out, 1, 2);
  PutLe(&out, kRate, 4);
  PutLe(&out, kRate * 2, 4);
  PutLe(&out, 2, 2);
  PutLe(&out, 16, 2);
  out += "data";
  PutLe(&out, kFrames * 2, 4);
  for (int i = 0; i < kFrames; ++i)
    PutLe(&out, static_cast<uint16_t>(9000 * std::sin(2 * M_PI * 440 * i / kRate)), 2);
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

bool g_unpaced = false;

void BM_FirstSoundFromASlowServer(benchmark::State& state) {
  const std::string wav = Wav();
  for (auto _ : state) {
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      nuvela::test::TestReply reply =
          nuvela::test::ByteRangeReply(request, wav);
      reply.headers.push_back({"Content-Type", "audio/wav"});
      // 8 KB/s: 1 KiB every 125 ms.
      reply.chunk_size = 1024;
      reply.chunk_delay_ms = g_unpaced ? 0 : 125;
      return reply;
    });
    if (!server.Start()) {
      state.SkipWithError("the loopback server did not start");
      break;
    }
    const std::string url = server.Url("/slow.wav");

    auto start = std::chrono::steady_clock::now();
    auto resource = nuvela::av_standin::NewHttpResource(url);
    bool heard = false;
    {
      nuvela::av_standin::MediaDecodeSession probe;
      heard = probe.Open(nuvela::av_standin::HttpByteSource(resource), "",
                         false);
    }
    nuvela::av_standin::MediaDecodeSession reader;
    nuvela::av_standin::PcmChunk chunk;
    heard = heard &&
            reader.Open(nuvela::av_standin::HttpByteSource(resource), "",
                        false) &&
            reader.Start(reader.audio_streams()[0], 0, -1) &&
            reader.Next(&chunk) ==
                nuvela::av_standin::MediaDecodeSession::kChunk;
    const double first_sound = Seconds(start);
    const size_t requests = server.Requests().size();

    start = std::chrono::steady_clock::now();
    const std::string curl = "curl -s -o /dev/null '" + url + "'";
    const int curl_status = system(curl.c_str());
    const double whole_by_curl = Seconds(start);
    resource.reset();
    server.Stop();
    if (!heard) {
      state.SkipWithError("the reader gave no first chunk");
      break;
    }
    if (curl_status != 0) {
      state.SkipWithError("curl could not fetch the file");
      break;
    }
    state.SetIterationTime(first_sound);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["curl_s"] = whole_by_curl;
    state.counters["ratio_to_curl"] = first_sound / whole_by_curl;
  }
}
BENCHMARK(BM_FirstSoundFromASlowServer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    g_unpaced |= strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
