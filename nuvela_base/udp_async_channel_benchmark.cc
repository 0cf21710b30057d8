// 512-byte echo exchanges per second over loopback: the UDP channel (send,
// then the reply delivered on the I/O pump) against a plain blocking
// sendto/recvfrom loop to the same echo thread. One exchange at a time, as
// the NTP client uses the channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/run_loop.h"
#include "net/test/io_task_environment.h"
#include "nuvela_base/udp_async_channel.h"

namespace {

constexpr int kPacketSize = 512;

// Returns every datagram to its sender, on its own thread.
class EchoThread {
 public:
  EchoThread() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t length = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      pollfd fd = {fd_, POLLIN, 0};
      while (!stop_.load()) {
        if (poll(&fd, 1, 50) <= 0)
          continue;
        sockaddr_in from = {};
        socklen_t from_length = sizeof(from);
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof(buffer), 0,
                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) {
          sendto(fd_, buffer, static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), from_length);
        }
      }
    });
  }
  ~EchoThread() {
    stop_ = true;
    thread_.join();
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

void BM_ChannelEcho(benchmark::State& state) {
  EchoThread echo;
  net::test::IoTaskEnvironment io;
  QuittingDelegate delegate;
  nuvela::UdpAsyncChannel channel(&delegate);
  channel.Init(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 0), "");
  const net::IpEndpoint to(net::IpAddress(127, 0, 0, 1), echo.port());
  auto packet = base::MakeRefCounted<net::IoBufferWithSize>(kPacketSize);
  memset(packet->data(), 0x5A, kPacketSize);
  for (auto _ : state) {
    base::RunLoop run_loop;
    delegate.run_loop = &run_loop;
    channel.Send(packet.get(), to);
    run_loop.Run();
  }
  delegate.run_loop = nullptr;
  state.SetItemsProcessed(state.iterations());
  if (delegate.bytes != static_cast<uint64_t>(state.iterations()) * kPacketSize)
    state.SkipWithError("lost or short replies");
}
BENCHMARK(BM_ChannelEcho)->UseRealTime();

void BM_BlockingEcho(benchmark::State& state) {
  EchoThread echo;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo.port());
  char packet[kPacketSize];
  memset(packet, 0x5A, sizeof(packet));
  char reply[2048];
  uint64_t bytes = 0;
  for (auto _ : state) {
    sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
    const ssize_t n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    if (n > 0)
      bytes += static_cast<uint64_t>(n);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
  if (bytes != static_cast<uint64_t>(state.iterations()) * kPacketSize)
    state.SkipWithError("lost or short replies");
}
BENCHMARK(BM_BlockingEcho)->UseRealTime();

}  // namespace
