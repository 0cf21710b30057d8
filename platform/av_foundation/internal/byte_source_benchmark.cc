// First sound from a slow server: an 80 KB WAV served at 8 KB/s over
// loopback, opened as the asset reader does (a probe, then a reader over
// the same resource) until its first decoded chunk, against curl fetching
// the same file from the same server. Prints both times, their ratio, and
// the requests and bytes the server served. A benchmark-library flag (as
// CI's smoke run passes) runs the same path unpaced, in a moment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && strncmp(argv[1], "--benchmark_", 12) == 0;
  const std::string wav = Wav();
  std::atomic<size_t> served{0};
  nuvela::test::TestHttpServer server;
  server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
    nuvela::test::TestReply reply = nuvela::test::ByteRangeReply(request, wav);
    reply.headers.push_back({"Content-Type", "audio/wav"});
    served += reply.body.size();
    // 8 KB/s: 1 KiB every 125 ms.
    reply.chunk_size = 1024;
    reply.chunk_delay_ms = smoke ? 0 : 125;
    return reply;
  });
  if (!server.Start())
    return 1;
  const std::string url = server.Url("/slow.wav");

  auto start = std::chrono::steady_clock::now();
  auto resource = nuvela::av_standin::NewHttpResource(url);
  {
    nuvela::av_standin::MediaDecodeSession probe;
    if (!probe.Open(nuvela::av_standin::HttpByteSource(resource), "", false))
      return 1;
  }
  nuvela::av_standin::MediaDecodeSession reader;
  nuvela::av_standin::PcmChunk chunk;
  if (!reader.Open(nuvela::av_standin::HttpByteSource(resource), "", false) ||
      !reader.Start(reader.audio_streams()[0], 0, -1) ||
      reader.Next(&chunk) != nuvela::av_standin::MediaDecodeSession::kChunk)
    return 1;
  const double first_sound = Seconds(start);
  const size_t requests = server.Requests().size();

  start = std::chrono::steady_clock::now();
  const std::string curl = "curl -s -o /dev/null '" + url + "'";
  if (system(curl.c_str()) != 0)
    return 1;
  const double whole_by_curl = Seconds(start);
  printf("80 KB WAV at 8 KB/s: first sound %.2f s after %zu request(s); curl "
         "fetches the file in %.2f s; ratio %.3f\n",
         first_sound, requests, whole_by_curl, first_sound / whole_by_curl);
  resource.reset();
  server.Stop();
  return 0;
}
