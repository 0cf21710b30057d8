// 512-byte echo exchanges per second over loopback: the UDP channel (send,
// then the reply delivered on the I/O pump) against a plain blocking
// sendto/recvfrom loop, both talking to the same blocking echo thread. One
// exchange at a time on a channel bound as the NTP client binds it
// (0.0.0.0, port 0).
//
// BM_ChannelToBlockingRatio alternates runs of 128 exchanges of each, so
// that both see the same machine load; its "ratio" counter
// (channel exchanges/s over blocking exchanges/s) is the figure to quote.
// Run separately, the other two drift apart with the load of the moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/run_loop.h"
#include "net/test/io_task_environment.h"
#include "nuvela_base/udp_async_channel.h"

namespace {

constexpr int kPacketSize = 512;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

// Returns every datagram to its sender from a blocking loop on its own
// thread, as a plain echo server does.
class EchoThread {
 public:
  EchoThread() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t length = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      for (;;) {
        sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof(buffer), 0,
                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (stop_.load())
          return;
        if (n > 0) {
          sendto(fd_, buffer, static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), from_length);
        }
      }
    });
  }
  ~EchoThread() {
    stop_ = true;
    // One datagram wakes the blocked receive; the loop sees the flag.
    const int waker = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = Loopback(port_);
    sendto(waker, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    thread_.join();
    close(waker);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class QuittingDelegate : public nuvela::UdpAsyncChannelDelegate {
 public:
  void OnDataReceived(const nuvela::SharedByteBuffer& data,
                      const net::IpEndpoint&,
                      int64_t) override {
    bytes += data.Size();
    if (run_loop)
      run_loop->Quit();
  }
  void OnError(int32_t) override {}
  base::RunLoop* run_loop = nullptr;
  uint64_t bytes = 0;
};

// The channel on the calling thread's I/O pump.
class ChannelClient {
 public:
  explicit ChannelClient(uint16_t echo_port)
      : channel_(&delegate_),
        to_(net::IpAddress(127, 0, 0, 1), echo_port),
        packet_(base::MakeRefCounted<net::IoBufferWithSize>(kPacketSize)) {
    channel_.Init(net::IpEndpoint(net::IpAddress::IPv4AllZeros(), 0), "");
    memset(packet_->data(), 0x5A, kPacketSize);
  }
  void Exchange() {
    base::RunLoop run_loop;
    delegate_.run_loop = &run_loop;
    channel_.Send(packet_.get(), to_);
    run_loop.Run();
    delegate_.run_loop = nullptr;
  }
  uint64_t bytes() const { return delegate_.bytes; }

 private:
  net::test::IoTaskEnvironment io_;
  QuittingDelegate delegate_;
  nuvela::UdpAsyncChannel channel_;
  const net::IpEndpoint to_;
  base::RefPtr<net::IoBufferWithSize> packet_;
};

class BlockingClient {
 public:
  explicit BlockingClient(uint16_t echo_port)
      : fd_(socket(AF_INET, SOCK_DGRAM, 0)), to_(Loopback(echo_port)) {
    memset(packet_, 0x5A, sizeof(packet_));
  }
  ~BlockingClient() { close(fd_); }
  void Exchange() {
    sendto(fd_, packet_, sizeof(packet_), 0,
           reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
    const ssize_t n = recvfrom(fd_, reply_, sizeof(reply_), 0, nullptr, nullptr);
    if (n > 0)
      bytes_ += static_cast<uint64_t>(n);
  }
  uint64_t bytes() const { return bytes_; }

 private:
  const int fd_;
  const sockaddr_in to_;
  char packet_[kPacketSize];
  char reply_[2048];
  uint64_t bytes_ = 0;
};

void BM_ChannelEcho(benchmark::State& state) {
  EchoThread echo;
  ChannelClient client(echo.port());
  for (auto _ : state)
    client.Exchange();
  state.SetItemsProcessed(state.iterations());
  if (client.bytes() != static_cast<uint64_t>(state.iterations()) * kPacketSize)
    state.SkipWithError("lost or short replies");
}
BENCHMARK(BM_ChannelEcho)->UseRealTime();

void BM_BlockingEcho(benchmark::State& state) {
  EchoThread echo;
  BlockingClient client(echo.port());
  for (auto _ : state)
    client.Exchange();
  state.SetItemsProcessed(state.iterations());
  if (client.bytes() != static_cast<uint64_t>(state.iterations()) * kPacketSize)
    state.SkipWithError("lost or short replies");
}
BENCHMARK(BM_BlockingEcho)->UseRealTime();

void BM_ChannelToBlockingRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Long enough for each side to run warm, short enough that both share
  // the load of the moment.
  constexpr int kRun = 128;
  EchoThread echo;
  ChannelClient channel(echo.port());
  BlockingClient blocking(echo.port());
  Clock::duration channel_time{};
  Clock::duration blocking_time{};
  bool channel_first = true;
  for (auto _ : state) {
    // Which goes first alternates, so that neither always follows the other.
    for (int turn = 0; turn < 2; ++turn) {
      const bool use_channel = (turn == 0) == channel_first;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kRun; ++i) {
        if (use_channel)
          channel.Exchange();
        else
          blocking.Exchange();
      }
      (use_channel ? channel_time : blocking_time) += Clock::now() - start;
    }
    channel_first = !channel_first;
  }
  const double exchanges = static_cast<double>(state.iterations()) * kRun;
  const double channel_s = std::chrono::duration<double>(channel_time).count();
  const double blocking_s =
      std::chrono::duration<double>(blocking_time).count();
  if (channel_s > 0 && blocking_s > 0) {
    state.counters["channel_per_s"] = exchanges / channel_s;
    state.counters["blocking_per_s"] = exchanges / blocking_s;
    state.counters["ratio"] = blocking_s / channel_s;
  }
  const uint64_t expected = static_cast<uint64_t>(exchanges) * kPacketSize;
  if (channel.bytes() != expected || blocking.bytes() != expected)
    state.SkipWithError("lost or short replies");
}
BENCHMARK(BM_ChannelToBlockingRatio)->UseRealTime();

}  // namespace
