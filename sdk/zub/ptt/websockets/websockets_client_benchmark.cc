// Send-to-server latency of 1280-byte binary frames at 50 per second over
// loopback TLS, and the time Close + Uninit take, each beside a baseline:
//  - latency: the same frames written straight into a TLS socket by the
//    sending thread (no client thread, no library), to the same server;
//  - Close + Uninit: starting and stopping an idle base::Thread.
// Latencies are reported as counters p50_us and p99_us.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/config_center.h"
#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"

namespace nuvela {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeWebSocketServer;
using test::TestCertificateAuthority;

// StampedFrame needs at least 8 bytes for its stamp, and BareSender's frame header fits only
// payloads of 126 to 65535 bytes, so a new size must stay within both.
constexpr int kFrameBytes = 1280;
constexpr int kFrames = 250;  // five seconds at 50 per second
constexpr auto kFramePeriod = std::chrono::milliseconds(20);

// Turns event 0, delivered on the client's thread, into something the benchmark thread can wait
// for.
class ConnectedObserver : public WebsocketsClientObserver {
 public:
  void OnWebSocketEvent(int32_t code, std::string) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == kWebsocketsEventConnected)
      connected_ = true;
    changed_.notify_all();
  }
  // The flag stays set once event 0 has come, so a wait that starts after it returns true at once;
  // false means ten seconds passed without it.
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return connected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
};

// A CA file on disk for the client, removed at exit.
struct TrustedCa {
  TestCertificateAuthority ca;
  std::string path;
  TrustedCa() {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/nuvela_bench_ca_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    path = name;
    ca.WriteCertificatePem(path);
    // The client reads this key at each Connect, so a TrustedCa must exist before the client
    // connects.
    SetConfigString(kWebsocketsCaFileKey, path, kMemory, std::nullopt);
  }
  ~TrustedCa() { unlink(path.c_str()); }
};

// Puts the send time into the first 8 bytes as raw clock ticks in host byte order. ReportLatencies
// can read it back because sender and server share one process and one steady clock.
std::string StampedFrame(Clock::time_point sent) {
  std::string payload(kFrameBytes, 'a');
  int64_t ns = sent.time_since_epoch().count();
  memcpy(&payload[0], &ns, sizeof(ns));
  return payload;
}

// Latencies of the server's frames from their stamps, in µs.
void ReportLatencies(benchmark::State& state, FakeWebSocketServer* server) {
  std::vector<double> latencies;
  for (const auto& frame : server->frames()) {
    // Frames of another size carry no stamp and are left out of the samples.
    if (frame.payload.size() != kFrameBytes)
      continue;
    int64_t ns;
    memcpy(&ns, frame.payload.data(), sizeof(ns));
    Clock::time_point sent{Clock::duration(ns)};
    latencies.push_back(
        std::chrono::duration<double, std::micro>(frame.received_at - sent)
            .count());
  }
  // Percentiles are reported only over the full 250 samples; a missing frame fails the run instead
  // of flattering the result.
  if (latencies.size() != kFrames) {
    state.SkipWithError("frames lost");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  // With 250 sorted samples p50 is index 125, and p99 is index 250 * 99 / 100 = 247, the third
  // largest.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

void BM_ClientSendLatency(benchmark::State& state) {
  TrustedCa trusted;
  for (auto _ : state) {
    FakeWebSocketServer server(trusted.ca.Issue("127.0.0.1"));
    server.Start();
    // Send returns 3 until a first message has arrived, so the server must greet before any frame
    // can be queued.
    server.GreetOnUpgrade("{}", 0);
    auto client = CreateWebsocketsClient();
    auto observer = std::make_shared<ConnectedObserver>();
    client->Init();
    client->SetObserver(observer);
    WebsocketsUrl url{"127.0.0.1", server.port(), "/b", "", true, {}};
    // The batch period keeps its default of 0, so every frame wakes the client thread; batching
    // would add its waiting time to the latencies.
    client->Connect(url, {10, 10, 5});
    if (!observer->WaitConnected()) {
      state.SkipWithError("no connection");
      break;
    }
    Clock::time_point next = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(next);
      // Due times advance from the first one, not from the last send, so a late frame does not
      // shift the rest: frame 10 is due 200 ms after the start whatever happened before.
      next += kFramePeriod;
      // Stamped before Send, so the latency includes the queue and the wake-up of the client
      // thread.
      std::string frame = StampedFrame(Clock::now());
      client->Send(frame.data(), kFrameBytes, kWebsocketsFrameBinary);
    }
    server.WaitForFrames(kFrames);
    ReportLatencies(state, &server);
    client->Uninit();
  }
}
BENCHMARK(BM_ClientSendLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// A bare TLS WebSocket sender: handshake by hand, then masked frames
// written by the calling thread.
class BareSender {
 public:
  bool Connect(uint16_t port, const std::string& ca_path) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_path.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, Nagle's algorithm could hold back a frame smaller than a segment until earlier
    // data is acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
      return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      return false;
    std::string request =
        "GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[512];
    // The reply may come in several reads, so they are joined until the blank line that ends the
    // headers.
    while (reply.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl_, buffer, sizeof(buffer));
      if (n <= 0)
        return false;
      reply.append(buffer, n);
    }
    return reply.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  void SendBinary(const std::string& payload) {
    // 0x82 is a final binary frame; 0x80 | 126 sets the mask bit and announces a 16-bit length,
    // high byte first: 1280 gives 5, 0. Four zero mask bytes complete the 8-byte header.
    std::string frame = {static_cast<char>(0x82),
                         static_cast<char>(0x80 | 126),
                         static_cast<char>(payload.size() >> 8),
                         static_cast<char>(payload.size()),
                         0,
                         0,
                         0,
                         0};
    frame += payload;  // a zero mask leaves the payload as it is
    SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
  }
  // Also cleans up after a Connect that failed halfway, by the members' initial values. SSL_set_fd
  // does not hand over the descriptor, so it is closed here.
  ~BareSender() {
    if (ssl_)
      SSL_free(ssl_);
    if (fd_ >= 0)
      close(fd_);
    if (ctx_)
      SSL_CTX_free(ctx_);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// No greeting is needed here: BareSender may write as soon as it has read the 101 reply.
void BM_BareTlsSendLatency(benchmark::State& state) {
  TrustedCa trusted;
  for (auto _ : state) {
    FakeWebSocketServer server(trusted.ca.Issue("127.0.0.1"));
    server.Start();
    BareSender sender;
    if (!sender.Connect(server.port(), trusted.path)) {
      state.SkipWithError("no connection");
      break;
    }
    Clock::time_point next = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(next);
      next += kFramePeriod;
      sender.SendBinary(StampedFrame(Clock::now()));
    }
    server.WaitForFrames(kFrames);
    ReportLatencies(state, &server);
  }
}
BENCHMARK(BM_BareTlsSendLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ClientCloseUninit(benchmark::State& state) {
  TrustedCa trusted;
  FakeWebSocketServer server(trusted.ca.Issue("127.0.0.1"));
  server.Start();
  server.GreetOnUpgrade("{}", 0);
  for (auto _ : state) {
    // Keeps thread start, TLS handshake and greeting out of the measured time.
    state.PauseTiming();
    auto client = CreateWebsocketsClient();
    auto observer = std::make_shared<ConnectedObserver>();
    client->Init();
    client->SetObserver(observer);
    WebsocketsUrl url{"127.0.0.1", server.port(), "/b", "", true, {}};
    client->Connect(url, {10, 10, 5});
    if (!observer->WaitConnected()) {
      state.SkipWithError("no connection");
      break;
    }
    state.ResumeTiming();
    client->Close();
    // Close only asks for the end and returns; the join in here makes the measurement cover the
    // loop's teardown.
    client->Uninit();
  }
}
BENCHMARK(BM_ClientCloseUninit)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Unlike the client's benchmark, this one times the thread's start as well as its stop.
void BM_IdleThreadStartStop(benchmark::State& state) {
  for (auto _ : state) {
    base::Thread thread("idle");
    thread.Start();
    thread.Stop();
  }
}
BENCHMARK(BM_IdleThreadStartStop)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvela
