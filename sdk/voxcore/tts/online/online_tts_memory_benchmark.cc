// What a request of the online synthesis engine costs in memory when the
// service sends faster than the engine handles it, and how long a silent
// service keeps it waiting. Each run starts a loopback HTTPS service in
// this process and the engine in a fresh child process (this program run
// with --memory-child), whose peak resident memory (VmHWM of its own
// address space, taken by the child at its end) is what is reported:
//
//   BM_EventFlood/MiB: the service sends MiB mebibytes of small well-formed
//     events of a type the engine ignores, then a short audio stream; the
//     request runs to its completion. Counters: peak_rss_mb, events.
//   BM_FastCompressedStream/minutes: the service sends that many minutes of
//     510 kbit/s stereo Opus as fast as loopback carries it, while a player
//     drains the audio at playback speed (decoding paused while it holds
//     more than two seconds) for kPlaySeconds; then the request is
//     cancelled. Counters: peak_rss_mb, sent_mb (what the service got to
//     send meanwhile).
//   BM_SendTimeoutService/minutes/speed/send_buffer_kib: the service sends
//   that many minutes of 64 kbit/s mono Opus as fast as its reader takes
//   them, and drops the connection once nothing could be sent for
//   kSendTimeoutSeconds / speed (rounded up to whole seconds, as its server
//   counts them); its socket's send buffer is send_buffer_kib (0: the
//   kernel's own, which grows to megabytes on loopback). A player takes the
//   audio at speed times real time until the completion. Counters:
//   completion_code, audio_fraction (the samples played over the stream's),
//   sent_mb (what the service got to send), stream_mb, seconds,
//   peak_rss_mb.
//   BM_SilentService: the service sends its headers and one audio event and
//     then nothing, the connection open; counter last_byte_to_completion_s
//     (from the first audio chunk, which that event carries, to the
//     completion), with the engine's own read time-out. A build without a
//     read time-out ends it after kSilentLimitSeconds as "never".
//
// By default the sizes are small, for a quick run; NUVELA_TTS_MEMORY_FULL=1
// measures 128 MiB of events and an hour of audio. The program uses the
// engine's public interface only, so that the same source measures another
// build of the engine beside this one.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"
#include "sdk/voxcore/tts/online/online_tts_pipeline.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

extern char** environ;

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr int kPlaySeconds = 10;
constexpr int kSendTimeoutSeconds = 30;
constexpr int kSilentLimitSeconds = 60;
constexpr size_t kChunkBytes = 16384;

bool FullSizes() {
  const char* full = getenv("NUVELA_TTS_MEMORY_FULL");
  return full && strcmp(full, "1") == 0;
}

// ---- The child: one request of the engine ----

class ChildListener : public IOnlineTTSListener {
 public:
  void OnOnlinePipelineInitializeCompleted(int) override {
    std::lock_guard<std::mutex> hold(mutex_);
    initialized_ = true;
    changed_.notify_all();
  }
  void OnOnlineAudioChunk(OnlineAudioChunk chunk) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!first_audio_)
      first_audio_ = std::chrono::steady_clock::now();
    const size_t frames =
        chunk.pcm.size() / static_cast<size_t>(std::max(chunk.channels, 1));
    queued_frames_ += frames;
    received_frames_ += frames;
    // A player that holds enough asks for no more for now.
    if (pipeline_ && pacing_ && queued_frames_ > 2 * 48000 && !paused_) {
      paused_ = true;
      pipeline_->PauseDecoding();
    }
  }
  void OnOnlineSynthesizeCompleted(int64_t, int code, std::string) override {
    std::lock_guard<std::mutex> hold(mutex_);
    completed_ = std::chrono::steady_clock::now();
    code_ = code;
    changed_.notify_all();
  }

  void Pace(OnlineTTSPipeline* pipeline) {
    std::lock_guard<std::mutex> hold(mutex_);
    pipeline_ = pipeline;
    pacing_ = true;
  }
  // Plays |ms| of audio; resumes the decoding once less than a second is
  // queued.
  void Play(int ms) {
    std::lock_guard<std::mutex> hold(mutex_);
    queued_frames_ -= std::min<size_t>(queued_frames_, 48 * ms);
    if (paused_ && queued_frames_ < 48000) {
      paused_ = false;
      OnlineTTSPipeline* pipeline = pipeline_;
      PostToMain(
          FROM_HERE,
          base::BindOnce([](OnlineTTSPipeline* p) { p->ResumeDecoding(); },
                         base::Unretained(pipeline)));
    }
  }

  bool WaitInitialized() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [this] { return initialized_; });
  }
  bool WaitCompleted(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [this] { return code_ >= 0; });
  }
  double SecondsFromFirstAudioToCompletion() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!first_audio_ || code_ < 0)
      return -1;
    return std::chrono::duration<double>(completed_ - *first_audio_).count();
  }
  int code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return code_;
  }
  bool completed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return code_ >= 0;
  }
  size_t received_frames() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool initialized_ = false;
  OnlineTTSPipeline* pipeline_ = nullptr;
  bool pacing_ = false;
  bool paused_ = false;
  size_t queued_frames_ = 0;
  size_t received_frames_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_audio_;
  std::chrono::steady_clock::time_point completed_;
  int code_ = -1;
};

// The peak resident memory of this process's address space, in KiB; -1
// when unknown.
long PeakRssKb() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status)
    return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), status)) {
    if (strncmp(line, "VmHWM:", 6) == 0)
      kb = atol(line + 6);
  }
  fclose(status);
  return kb;
}

// argv: --memory-child SCENARIO HOST CA_FILE. Prints "code=N" and, for the
// silent service, "wait_s=S"; exits 0 when the request went as the
// scenario expects.
int RunChild(const std::string& scenario,
             const std::string& host,
             const std::string& ca_file) {
  // Warnings and errors only: the engine's info lines would cost far more
  // than the engine itself here.
  SetLogLevel(2);
  SetConfigString(kHttpCaFileKey, ca_file, kMemory, std::nullopt);
  OnlineTtsSeams seams = GetOnlineTtsSeams();
  seams.host = host;
  SetOnlineTtsSeamsForTesting(seams);
  auto listener = std::make_shared<ChildListener>();
  std::shared_ptr<OnlineTTSPipeline> pipeline =
      OnlineTTSPipeline::Create(listener);
  OnlineTTSCredential credential;
  credential.app_id = 1400000001;
  credential.user_id = "user";
  credential.user_sig = "sig";
  credential.voice_name = "voice";
  pipeline->Initialize(credential);
  if (!listener->WaitInitialized())
    return 2;
  // "paced:S": played at S times real time until the completion.
  const bool paced = scenario.compare(0, 6, "paced:") == 0;
  const int speed = paced ? std::max(1, atoi(scenario.c_str() + 6)) : 1;
  if (scenario == "fast" || paced)
    listener->Pace(pipeline.get());
  OnlineSynthesisRequest request;
  request.turn = 1;
  request.text_id = "t1";
  request.text = "hello";
  request.speed = 1.0f;
  if (pipeline->Synthesize(request) != 0)
    return 3;
  if (scenario == "fast") {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (next - start < std::chrono::seconds(kPlaySeconds)) {
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      listener->Play(20);
    }
    pipeline->CancelAll();
  }
  if (paced) {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (!listener->completed()) {
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      listener->Play(20 * speed);
    }
    printf("seconds=%.3f\n", std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
    printf("frames=%zu\n", listener->received_frames());
  }
  const bool done = listener->WaitCompleted(
      std::chrono::seconds(scenario == "silent" ? kSilentLimitSeconds : 600));
  printf("code=%d\n", done ? listener->code() : -1);
  printf("peak_rss_kb=%ld\n", PeakRssKb());
  if (scenario == "silent") {
    printf("wait_s=%.3f\n", done ? listener->SecondsFromFirstAudioToCompletion()
                                 : static_cast<double>(kSilentLimitSeconds));
  }
  fflush(stdout);
  // The engine's threads are not wound down: the figures are taken.
  // A paced run reports how it ended, whatever the code.
  _exit(scenario == "silent" || paced || (done && listener->code() == 0) ? 0
                                                                         : 4);
}

// ---- The parent: the service and the measurement ----

// The number after "NAME=" in |output|; -1 when absent.
double Field(const std::string& output, const std::string& name) {
  const size_t at = output.find(name + "=");
  return at == std::string::npos ? -1
                                 : atof(output.c_str() + at + name.size() + 1);
}

struct ChildResult {
  bool ok = false;
  double peak_rss_mb = 0;
  std::string output;
};

ChildResult RunChildProcess(const std::string& scenario,
                            const std::string& host,
                            const std::string& ca_file) {
  ChildResult result;
  int out[2];
  if (pipe(out) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {"online_tts_memory_benchmark",
                                   "--memory-child", scenario, host, ca_file};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    result.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return result;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Not the kernel's per-child maximum: a spawned child shares this
  // process's memory until it runs the program, which that would count.
  result.peak_rss_mb = Field(result.output, "peak_rss_kb") / 1024.0;
  return result;
}

// A loopback HTTPS service answering every request with |reply|.
class Service {
 public:
  bool Start(std::shared_ptr<const test::TestReply> reply,
             unsigned int idle_timeout_s = 0) {
    if (!authority_.IsValid() || !dir_.CreateUniqueTempDir())
      return false;
    server_.SetIdleTimeoutSeconds(idle_timeout_s);
    ca_file_ = dir_.GetPath().Append("ca.pem").value();
    if (!authority_.WriteCertificatePem(ca_file_))
      return false;
    certificate_ = authority_.Issue(std::vector<std::string>{"127.0.0.1"});
    server_.SetHandler(
        [reply](const test::RecordedRequest&) { return *reply; });
    return server_.Start(&certificate_);
  }
  std::string host() const {
    return "127.0.0.1:" + std::to_string(server_.port());
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  test::TestCertificateAuthority authority_{" memory benchmark"};
  base::ScopedTempDir dir_;
  std::string ca_file_;
  test::TestServerCertificate certificate_;
  test::TestHttpServer server_;
};

std::string ShortAudioEvents() {
  test::OggOpusStreamOptions options;
  options.packets = 10;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  std::string events;
  for (const auto& write : test::AudioEventScript(stream.bytes, {500}))
    events += write.bytes;
  return events;
}

void BM_EventFlood(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  auto reply = std::make_shared<test::TestReply>();
  reply->headers = {{"Content-Type", "text/event-stream"}};
  reply->chunked = true;
  reply->chunk_size = kChunkBytes;
  size_t events = 0;
  for (size_t n = 0; reply->body.size() < bytes; ++n, ++events) {
    reply->body +=
        "data: {\"Type\":\"progress\",\"N\":" + std::to_string(n) + "}\n\n";
  }
  reply->body += ShortAudioEvents();
  Service service;
  if (!service.Start(reply)) {
    state.SkipWithError("service did not start");
    return;
  }
  ChildResult child;
  for (auto _ : state) {
    child = RunChildProcess("flood", service.host(), service.ca_file());
    if (!child.ok) {
      state.SkipWithError(("engine run failed: " + child.output).c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = child.peak_rss_mb;
  state.counters["events"] = static_cast<double>(events);
  state.counters["stream_mb"] = static_cast<double>(reply->body.size()) / 1e6;
}

void BM_FastCompressedStream(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  auto reply = std::make_shared<test::TestReply>();
  reply->headers = {{"Content-Type", "text/event-stream"}};
  reply->chunked = true;
  reply->chunk_size = kChunkBytes;
  size_t compressed = 0;
  {
    test::OggOpusStreamOptions options;
    options.channels = 2;
    options.bitrate = 510000;
    options.packets = 50;
    options.packets_per_page = 10;
    options.repeat = minutes * 60;
    test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
    stream.packets.clear();
    stream.packets.shrink_to_fit();
    stream.pages.clear();
    stream.pages.shrink_to_fit();
    compressed = stream.bytes.size();
    std::vector<size_t> cuts;
    for (size_t at = 12288; at < stream.bytes.size(); at += 12288)
      cuts.push_back(at);
    for (const auto& write : test::AudioEventScript(stream.bytes, cuts))
      reply->body += write.bytes;
  }
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  reply->before_chunk = [sent](size_t offset) { *sent = offset; };
  Service service;
  if (!service.Start(reply)) {
    state.SkipWithError("service did not start");
    return;
  }
  ChildResult child;
  for (auto _ : state) {
    *sent = 0;
    child = RunChildProcess("fast", service.host(), service.ca_file());
    if (!child.ok) {
      state.SkipWithError(("engine run failed: " + child.output).c_str());
      return;
    }
  }
  state.counters["peak_rss_mb"] = child.peak_rss_mb;
  state.counters["compressed_mb"] = static_cast<double>(compressed) / 1e6;
  state.counters["sent_mb"] = static_cast<double>(sent->load()) / 1e6;
}

void BM_SendTimeoutService(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const int speed = static_cast<int>(state.range(1));
  auto reply = std::make_shared<test::TestReply>();
  reply->headers = {{"Content-Type", "text/event-stream"}};
  reply->chunked = true;
  reply->chunk_size = kChunkBytes;
  reply->send_buffer_bytes = static_cast<int>(state.range(2)) * 1024;
  size_t frames = 0;
  {
    test::OggOpusStreamOptions options;
    options.channels = 1;
    options.bitrate = 64000;
    options.packets = 50;
    options.packets_per_page = 10;
    options.repeat = minutes * 60;
    test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
    frames =
        static_cast<size_t>(50 * 960) * static_cast<size_t>(minutes * 60) - 312;
    stream.packets.clear();
    stream.packets.shrink_to_fit();
    stream.pages.clear();
    stream.pages.shrink_to_fit();
    std::vector<size_t> cuts;
    for (size_t at = 12288; at < stream.bytes.size(); at += 12288)
      cuts.push_back(at);
    for (const auto& write : test::AudioEventScript(stream.bytes, cuts))
      reply->body += write.bytes;
  }
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  const size_t body_size = reply->body.size();
  reply->before_chunk = [sent, body_size](size_t offset) {
    *sent = std::min(body_size, offset + kChunkBytes);
  };
  Service service;
  if (!service.Start(reply, static_cast<unsigned int>(
                                (kSendTimeoutSeconds + speed - 1) / speed))) {
    state.SkipWithError("service did not start");
    return;
  }
  ChildResult child;
  for (auto _ : state) {
    *sent = 0;
    child = RunChildProcess("paced:" + std::to_string(speed), service.host(),
                            service.ca_file());
    if (!child.ok) {
      state.SkipWithError(("engine run failed: " + child.output).c_str());
      return;
    }
  }
  state.counters["completion_code"] = Field(child.output, "code");
  state.counters["audio_fraction"] =
      Field(child.output, "frames") / static_cast<double>(frames);
  state.counters["sent_mb"] = static_cast<double>(sent->load()) / 1e6;
  state.counters["stream_mb"] = static_cast<double>(body_size) / 1e6;
  state.counters["seconds"] = Field(child.output, "seconds");
  state.counters["peak_rss_mb"] = child.peak_rss_mb;
}

void BM_SilentService(benchmark::State& state) {
  test::OggOpusStreamOptions options;
  options.packets = 10;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  auto reply = std::make_shared<test::TestReply>();
  reply->headers = {{"Content-Type", "text/event-stream"}};
  reply->stream = test::AudioEventScript(
      stream.bytes.substr(0, stream.bytes.size() / 2), {}, false);
  reply->stream_end = test::TestReply::StreamEnd::kHoldOpen;
  Service service;
  if (!service.Start(reply)) {
    state.SkipWithError("service did not start");
    return;
  }
  ChildResult child;
  for (auto _ : state) {
    child = RunChildProcess("silent", service.host(), service.ca_file());
    if (!child.ok) {
      state.SkipWithError(("engine run failed: " + child.output).c_str());
      return;
    }
  }
  state.counters["last_byte_to_completion_s"] = Field(child.output, "wait_s");
  state.counters["completion_code"] = Field(child.output, "code");
}

void Register() {
  const bool full = FullSizes();
  benchmark::RegisterBenchmark("BM_EventFlood", BM_EventFlood)
      ->Arg(full ? 128 : 8)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FastCompressedStream",
                               BM_FastCompressedStream)
      ->Arg(full ? 60 : 2)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // An hour in the full run, played at NUVELA_TTS_PLAY_SPEED times real
  // time (default 1; the service's time-out shrinks alike, so that a run
  // at 10 sends the same bytes per time-out); ten minutes at 20 times real
  // time otherwise. Both with the kernel's send buffer and with a proxy's
  // 64 KiB.
  const char* speed_text = getenv("NUVELA_TTS_PLAY_SPEED");
  const int64_t speed =
      full ? std::max(1, speed_text ? atoi(speed_text) : 1) : 20;
  benchmark::RegisterBenchmark("BM_SendTimeoutService", BM_SendTimeoutService)
      ->Args({full ? 60 : 10, speed, 0})
      ->Args({full ? 60 : 10, speed, 64})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SilentService", BM_SilentService)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--memory-child") == 0)
    return nuvela::voxcore::tts::RunChild(argv[2], argv[3], argv[4]);
  nuvela::voxcore::tts::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
