// What the denoise player costs on streams and failing servers, through its
// public header, playing into a virtual device in real time from loopback
// servers of its own. One iteration per case; the counters are the case's
// figures:
// - requests and bytes: what the server was asked and sent (bytes_per_file:
//   bytes sent over the file's size);
// - peak_rss_mb: the process's peak resident size during the case (the
//   peak is reset before each case), and rss_growth_mb that peak less the
//   resident size at the case's start;
// - code: the completion code (-100: none within the case's time);
// - played_s: seconds of sound the device played; duration_ms: what
//   GetDuration answered at the end of the case.
// Cases:
// - an endless stream (internet radio: 200, no length, Range ignored, sent
//   at twice real time; 10 s of it, more than is played) of MP3, Ogg
//   Vorbis, Ogg Opus, ADTS or a live WAV, with a suffix or without, played
//   for 2 s, then Stop;
// - a live WAV of 96 kHz 32-bit stereo (768 kB/s) without a suffix played
//   for 25 s: 19 MB, past the 16 MiB a suffix-less download holds (case
//   10, which the benchmark smoke step skips);
// - a finite WAV without a length under a URL without a suffix, played to
//   its end;
// - a 4 s MP3 whose server is gone after half its bytes;
// - GetDuration after a 404 under a URL without a suffix.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/include/zr_audio_denoise_player.h"

namespace {

nuvela::test::PrivateHome g_private_home;

constexpr int32_t kRate = 48000;

// The resident size ("VmRSS") or its peak since the last reset ("VmHWM"),
// in MB; the reset asks the kernel to start the peak afresh.
void ResetPeakResident() {
  FILE* file = fopen("/proc/self/clear_refs", "w");
  if (!file)
    return;
  fputs("5", file);
  fclose(file);
}
double ResidentMb(const char* field) {
  FILE* file = fopen("/proc/self/status", "r");
  if (!file)
    return -1;
  char line[256];
  long kb = -1;
  const size_t length = strlen(field);
  while (fgets(line, sizeof(line), file)) {
    if (strncmp(line, field, length) == 0 && line[length] == ':' &&
        sscanf(line + length + 1, "%ld", &kb) == 1)
      break;
  }
  fclose(file);
  return kb / 1000.0;
}

class Listener : public IZRAudioDenoisePlayerListener {
 public:
  void OnStarted() override {}
  void OnProgress(int64_t progress, int64_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    progress_ = progress;
    changed_.notify_all();
  }
  void OnCompleted(int32_t code, const char*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (code_ == -100)
      code_ = code;
    changed_.notify_all();
  }
  // Waits up to |seconds| for the progress to reach |ms| or a completion.
  void WaitForProgress(int64_t ms, int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(seconds),
                      [&] { return code_ != -100 || progress_ >= ms; });
  }
  int32_t WaitForCompletion(int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(seconds),
                      [&] { return code_ != -100; });
    return code_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t progress_ = 0;
  int32_t code_ = -100;
};

std::string TempPath(const std::string& name) {
  return "/tmp/denoise_player_stream_benchmark_" + std::to_string(getpid()) +
         "_" + name;
}

std::string Encoded(const std::string& name,
                    nuvela::test::MusicContainer container,
                    int32_t ms) {
  const std::string path = TempPath(name);
  nuvela::test::WriteMusic(path, container, kRate, 2,
                           nuvela::test::Tone(kRate, 2, ms, 440.0));
  const std::vector<uint8_t> bytes = nuvela::test::ReadBytes(path);
  unlink(path.c_str());
  return std::string(bytes.begin(), bytes.end());
}

// A WAV header for |rate| Hz |bits|-bit stereo claiming 0xFFFFFFFF bytes,
// then |seconds| of a tone.
std::string LiveWav(int32_t rate, int32_t bits, int32_t seconds) {
  const std::string path = TempPath("live.wav");
  nuvela::test::WritePcmWav(
      path, rate, 2, bits, false,
      nuvela::test::SineSamples(rate, 2, seconds * 1000, 440.0, 0.4));
  std::vector<uint8_t> bytes = nuvela::test::ReadBytes(path);
  unlink(path.c_str());
  // The size fields of RIFF and of the chunk just before the samples.
  size_t data = 12;
  while (data + 8 <= bytes.size() && memcmp(&bytes[data], "data", 4) != 0) {
    const uint32_t size = bytes[data + 4] | bytes[data + 5] << 8 |
                          bytes[data + 6] << 16 |
                          static_cast<uint32_t>(bytes[data + 7]) << 24;
    data += 8 + size + (size & 1);
  }
  for (size_t at : {size_t{4}, data + 4}) {
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
      bytes[at + i] = 0xff;
  }
  return std::string(bytes.begin(), bytes.end());
}

struct Served {
  std::atomic<size_t> requests{0};
  std::atomic<size_t> bytes{0};
};

// 200, no length (chunked), Range ignored: |bytes| (|audio_ms| of audio)
// at |speed| times real time, in chunks of at most 100 ms and 16 KiB (the
// server's buffer: a larger one would be sent in parts, each delayed),
// counting what it sends.
nuvela::test::TestReply RadioReply(const std::string& bytes,
                                   int32_t audio_ms,
                                   int32_t speed,
                                   Served* served) {
  nuvela::test::TestReply reply;
  reply.body = bytes;
  reply.chunked = true;
  reply.chunk_size =
      std::clamp<size_t>(bytes.size() * 100 / audio_ms, 1, 16384);
  reply.chunk_delay_ms = static_cast<int>(
      reply.chunk_size * audio_ms / std::max<size_t>(bytes.size(), 1) / speed);
  const size_t step = reply.chunk_size;
  const size_t size = bytes.size();
  reply.before_chunk = [served, step, size](size_t offset) {
    served->bytes += std::min(step, size - offset);
  };
  return reply;
}

// The file's bytes honouring Range; from |cut| on the server is gone.
nuvela::test::TestReply GoneReply(const std::string& bytes,
                                  size_t cut,
                                  const nuvela::test::RecordedRequest& request,
                                  Served* served) {
  nuvela::test::TestReply reply = nuvela::test::ByteRangeReply(request, bytes);
  long long first = 0;
  sscanf(request.Header("Range").c_str(), "bytes=%lld-", &first);
  if (static_cast<size_t>(first) >= cut) {
    nuvela::test::TestReply gone;
    gone.close_abruptly = true;
    return gone;
  }
  const size_t body =
      std::min(reply.body.size(), cut - static_cast<size_t>(first));
  if (body < reply.body.size())
    reply.reset_after_bytes = body;
  reply.chunk_size = 4096;
  reply.before_chunk = [served, body](size_t offset) {
    served->bytes += std::min<size_t>(4096, body - offset);
  };
  return reply;
}

struct Case {
  const char* name;
  enum Kind { kEndless, kFinite, kGone, kMissing } kind;
  std::string bytes;
  std::string path;
  int32_t audio_ms;  // of |bytes|
  int32_t play_ms;   // endless: played before Stop
};

std::vector<Case>& Cases() {
  static std::vector<Case>* cases = [] {
    auto* list = new std::vector<Case>();
    const struct {
      const char* name;
      nuvela::test::MusicContainer container;
      const char* suffix;
    } radio[] = {
        {"mp3", nuvela::test::kMp3Stream, ".mp3"},
        {"ogg", nuvela::test::kOggVorbis, ".ogg"},
        {"opus", nuvela::test::kOggOpus, ".opus"},
        {"adts", nuvela::test::kAdts, ".aac"},
    };
    for (const auto& format : radio) {
      const std::string bytes = Encoded(format.name, format.container, 10000);
      list->push_back({format.name, Case::kEndless, bytes,
                       std::string("/live") + format.suffix, 10000, 2000});
      list->push_back(
          {format.name, Case::kEndless, bytes, "/live", 10000, 2000});
    }
    const std::string wav = LiveWav(kRate, 16, 10);
    list->push_back({"wav", Case::kEndless, wav, "/live.wav", 10000, 2000});
    list->push_back({"wav", Case::kEndless, wav, "/live", 10000, 2000});
    list->push_back({"wav 96 kHz 32-bit, 19 MB", Case::kEndless,
                     LiveWav(96000, 32, 26), "/live", 26000, 25000});
    const std::string finite = Encoded("finite.wav", nuvela::test::kWav, 2000);
    list->push_back({"finite wav", Case::kFinite, finite, "/finite", 2000, 0});
    list->push_back({"mp3 gone half-way", Case::kGone,
                     Encoded("gone.mp3", nuvela::test::kMp3, 4000), "/gone.mp3",
                     4000, 0});
    list->push_back({"404", Case::kMissing, "", "/missing", 0, 0});
    return list;
  }();
  return *cases;
}

void BM_DenoisePlayerStream(benchmark::State& state) {
  static const bool warm = (nuvela::test::WarmGnustepClassCaches(), true);
  (void)warm;
  const Case& c = Cases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(c.name) + " " + c.path);
  for (auto _ : state) {
    nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
    nuvela::test::UnitDevices::Options options;
    options.stepped = false;
    auto devices = std::make_unique<nuvela::test::UnitDevices>(options);
    Served served;
    // The first reply is made before the case is measured: the server's
    // copy of a stream is no cost of the player's.
    nuvela::test::TestReply first;
    if (c.kind == Case::kEndless)
      first = RadioReply(c.bytes, c.audio_ms, 2, &served);
    else if (c.kind == Case::kFinite)
      first = RadioReply(c.bytes, c.audio_ms, 2, &served);
    bool first_taken = false;
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      ++served.requests;
      switch (c.kind) {
        case Case::kEndless:
        case Case::kFinite:
          if (!first_taken) {
            first_taken = true;
            return std::move(first);
          }
          return RadioReply(c.bytes, c.audio_ms, 2, &served);
        case Case::kGone:
          return GoneReply(c.bytes, c.bytes.size() / 2, request, &served);
        case Case::kMissing:
          break;
      }
      nuvela::test::TestReply reply;
      reply.status = 404;
      return reply;
    });
    if (!server.Start()) {
      state.SkipWithError("no loopback server");
      return;
    }
    const double before_mb = ResidentMb("VmRSS");
    ResetPeakResident();
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    const std::string url = server.Url(c.path);
    ZRAudioDenoisePlayerStartParams params = {url.c_str(), 0};
    player->Start(&params);
    int32_t code = -100;
    if (c.kind == Case::kEndless) {
      listener.WaitForProgress(c.play_ms, c.play_ms / 1000 + 10);
      player->Stop();
      code = listener.WaitForCompletion(10);
    } else {
      code = listener.WaitForCompletion(60);
    }
    const int64_t duration = player->GetDuration();
    ZRAudioDenoisePlayerDestroy(player);
    const double peak_mb = ResidentMb("VmHWM");
    const std::vector<int16_t> played = devices->TakePlayedSamples();
    size_t sounding = 0;
    for (size_t i = 0; i + 1 < played.size(); i += 2)
      sounding += played[i] != 0 || played[i + 1] != 0;
    devices->Shutdown();
    devices.reset();
    server.Stop();
    nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
    state.counters["requests"] = static_cast<double>(served.requests.load());
    state.counters["bytes"] = static_cast<double>(served.bytes.load());
    state.counters["bytes_per_file"] =
        c.bytes.empty()
            ? 0
            : static_cast<double>(served.bytes.load()) / c.bytes.size();
    state.counters["peak_rss_mb"] = peak_mb;
    state.counters["rss_growth_mb"] = peak_mb - before_mb;
    state.counters["code"] = code;
    state.counters["played_s"] = static_cast<double>(sounding) / kRate;
    state.counters["duration_ms"] = static_cast<double>(duration);
  }
}
BENCHMARK(BM_DenoisePlayerStream)
    ->DenseRange(0, 13)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
