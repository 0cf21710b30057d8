// CPU and thread wake-ups of a recognition session fed in real time (one
// 20 ms chunk of 48 kHz stereo every 20 ms, as a microphone or a player
// delivers it), against a plain pipeline doing the same work at the same
// pace on one thread: convert the chunk to 16 kHz mono with the same
// converter and write each 1280-byte frame as a WebSocket message over TLS
// to the same local server. Both run in the same process, one after the
// other; a burst would hide the wake-ups, so both are paced.
//
// Counters, per chunk: plain_cpu_us and session_cpu_us (CPU time: the
// plain pipeline's thread; the session's "nuvela_main", WebSocket client and
// main-queue threads plus the feeding thread's calls), plain_wakeups and
// session_wakeups (voluntary context switches of those threads, the feeding
// thread's own sleeps excepted), cpu_ratio and wakeup_ratio (session over
// plain), and the session's wake-ups by thread. Each run feeds kChunks
// chunks (10 s); --benchmark_repetitions gives more runs. Report with
// `uptime`'s load beside the figures.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/private_home.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace voxcore {
namespace {

test::PrivateHome g_home;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kChunks = 500;
constexpr char kMainQueueThread[] = "bench_mainq";
// Thread names as the kernel keeps them (15 characters at most).
const char* const kPerThread[3] = {"nuvela_main", "websockets_clie",
                                   kMainQueueThread};
const std::set<std::string> kSessionThreads = {kPerThread[0], kPerThread[1],
                                               kPerThread[2]};

struct ThreadFigures {
  int64_t cpu_ns = 0;
  int64_t wakeups = 0;  // voluntary context switches
};

ThreadFigures ReadTask(const std::string& task) {
  ThreadFigures f;
  std::ifstream schedstat(task + "/schedstat");
  long long ns = 0;
  if (schedstat >> ns)
    f.cpu_ns = ns;
  std::ifstream status(task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      f.wakeups = std::stoll(line.substr(line.find(':') + 1));
  }
  return f;
}

// Sums over the threads named in |names| (dead threads drop out, so the
// session's threads must outlive the measured span: they do).
ThreadFigures NamedThreads(const std::set<std::string>& names) {
  ThreadFigures total;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return total;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (!std::getline(comm, name) || !names.count(name))
      continue;
    ThreadFigures f = ReadTask(task);
    total.cpu_ns += f.cpu_ns;
    total.wakeups += f.wakeups;
  }
  closedir(dir);
  return total;
}

ThreadFigures ThisThread() {
  return ReadTask("/proc/thread-self");
}

int64_t ThreadCpuNs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The main dispatch queue, served by a thread of its own with a name the
// figures can find.
void ServeMainQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      pthread_setname_np(pthread_self(), kMainQueueThread);
      dispatch_main();
    }).detach();
  });
}

class CountingListener : public IRealtimeASRListener {
 public:
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++stopped; }
  void OnError(int32_t, const std::string&) override {}
  void OnVolume(int32_t) override { ++volumes; }
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> volumes{0};
};

// A minimal WebSocket writer over a blocking TLS socket: the upgrade, then
// masked binary frames. The server's messages are never read.
class PlainWebSocket {
 public:
  ~PlainWebSocket() {
    if (ssl_) {
      SSL_free(ssl_);
    }
    if (ctx_)
      SSL_CTX_free(ctx_);
    if (fd_ >= 0)
      close(fd_);
  }

  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd_ < 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
      return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      return false;
    const std::string request =
        "GET /asr/v2/1400000001?voice_id=plain HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0)
      return false;
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read(ssl_, &c, 1) != 1)
        return false;
      reply += c;
    }
    return reply.find(" 101 ") != std::string::npos;
  }

  bool SendBinary(const uint8_t* data, size_t length) {
    frame_.assign({0x82, static_cast<uint8_t>(0x80 | 126),
                   static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length), 0x11, 0x22, 0x33, 0x44});
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < length; ++i)
      frame_.push_back(data[i] ^ mask[i % 4]);
    return SSL_write(ssl_, frame_.data(), static_cast<int>(frame_.size())) > 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> frame_;
};

void BM_RealTimeSessionVsPlainPipeline(benchmark::State& state) {
  ServeMainQueue();
  test::AsrTestServer server;
  if (!test::RouteQualityReportsToLoopback() || !server.Start()) {
    state.SkipWithError("the local server did not start");
    return;
  }
  server.ConfigureSessions();
  const std::vector<int16_t> chunk = test::MakeSine(kRate, kChannels, 20);
  const auto interval = std::chrono::milliseconds(20);

  double plain_cpu = 0, plain_wakeups = 0, session_cpu = 0, session_wakeups = 0;
  double per_thread_wakeups[3] = {0, 0, 0};
  int64_t chunks = 0;
  for (auto _ : state) {
    // The plain pipeline, on a thread of its own.
    ThreadFigures plain;
    bool plain_ok = true;
    std::thread pipeline([&] {
      PlainWebSocket socket;
      if (!socket.Connect(server.port())) {
        plain_ok = false;
        return;
      }
      std::unique_ptr<PcmFormatConverter> converter =
          CreatePcmFormatConverter();
      converter->SetFormat(kRate, kChannels, 16000, 1);
      std::vector<uint8_t> pending;
      const ThreadFigures before = ThisThread();
      const int64_t cpu_before = ThreadCpuNs();
      const auto start = std::chrono::steady_clock::now();
      for (int c = 0; c < kChunks; ++c) {
        std::this_thread::sleep_until(start + interval * c);
        AudioFrame input;
        input.set_sample_rate(kRate);
        input.set_channels(kChannels);
        input.set_codec(kAudioCodecPcm);
        input.SetData(chunk.data(), chunk.size() * sizeof(int16_t));
        AudioFrame output;
        converter->Convert(input, &output);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(output.data());
        pending.insert(pending.end(), bytes, bytes + output.size());
        while (pending.size() >= 1280) {
          plain_ok = plain_ok && socket.SendBinary(pending.data(), 1280);
          pending.erase(pending.begin(), pending.begin() + 1280);
        }
      }
      plain.cpu_ns = ThreadCpuNs() - cpu_before;
      plain.wakeups = ThisThread().wakeups - before.wakeups;
    });
    pipeline.join();
    if (!plain_ok) {
      state.SkipWithError("the plain pipeline could not stream");
      break;
    }

    // The session, fed at the same pace.
    auto listener = std::make_shared<CountingListener>();
    auto session = std::make_shared<ZRRealtimeASRImpl>();
    session->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{\"clientDenoiseStrategy\":0,"
        "\"clientTypingStepIntervalMs\":0}}");
    session->SetListener(listener);
    ASRStartParams params;
    params.sdk_app_id = "1400000001";
    params.user_sig = "sig";
    params.voice_id = "bench";
    params.enable_custom_capture = true;
    session->Start(params);
    if (!server.WaitUntil([&] { return listener->started.load() >= 1; })) {
      state.SkipWithError("the session did not start");
      break;
    }
    const ThreadFigures session_before = NamedThreads(kSessionThreads);
    ThreadFigures per_thread_before[3];
    for (int i = 0; i < 3; ++i)
      per_thread_before[i] = NamedThreads({kPerThread[i]});
    int64_t feeder_cpu = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kChunks; ++c) {
      std::this_thread::sleep_until(start + interval * c);
      const int64_t before = ThreadCpuNs();
      session->FeedPcmData(chunk.data(), chunk.size(), kRate, kChannels);
      feeder_cpu += ThreadCpuNs() - before;
    }
    // The last chunk's work, then the figures.
    std::this_thread::sleep_for(interval * 3);
    const ThreadFigures session_after = NamedThreads(kSessionThreads);
    for (int i = 0; i < 3; ++i) {
      per_thread_wakeups[i] += static_cast<double>(
          NamedThreads({kPerThread[i]}).wakeups - per_thread_before[i].wakeups);
    }
    session->Stop();
    server.WaitUntil([&] { return listener->stopped.load() >= 1; });
    session->Shutdown();
    session.reset();

    plain_cpu += static_cast<double>(plain.cpu_ns);
    plain_wakeups += static_cast<double>(plain.wakeups);
    session_cpu += static_cast<double>(session_after.cpu_ns -
                                       session_before.cpu_ns + feeder_cpu);
    session_wakeups +=
        static_cast<double>(session_after.wakeups - session_before.wakeups);
    chunks += kChunks;
  }
  test::AsrTestServer::RestoreSessions();
  if (chunks > 0) {
    state.counters["plain_cpu_us"] = plain_cpu / chunks / 1000;
    state.counters["session_cpu_us"] = session_cpu / chunks / 1000;
    state.counters["cpu_ratio"] = session_cpu / plain_cpu;
    state.counters["plain_wakeups"] = plain_wakeups / chunks;
    state.counters["session_wakeups"] = session_wakeups / chunks;
    state.counters["wakeup_ratio"] = session_wakeups / plain_wakeups;
    // The session's wake-ups by thread: audio posts, socket writes, listener
    // calls.
    state.counters["wakeups_main"] = per_thread_wakeups[0] / chunks;
    state.counters["wakeups_socket"] = per_thread_wakeups[1] / chunks;
    state.counters["wakeups_listener"] = per_thread_wakeups[2] / chunks;
  }
}
BENCHMARK(BM_RealTimeSessionVsPlainPipeline)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
