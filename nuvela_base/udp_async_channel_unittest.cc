#include "nuvela_base/udp_async_channel.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/time/tick_clock.h"
#include "net/base/net_errors.h"
#include "net/socket/udp_listen_socket.h"
#include "net/test/io_task_environment.h"
#include "net/test/socks5_test_proxy.h"
#include "net/test/test_completion.h"
#include "nuvela_base/core/global_proxy_config.h"
#include "nuvela_base/ntp/test/fresh_log_capture.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

using base::sequence_manager::ManualTickClock;

struct Datagram {
  std::string bytes;
  net::IpEndpoint from;
};

class Recorder : public UdpAsyncChannelDelegate {
 public:
  void OnDataReceived(const SharedByteBuffer& data,
                      const net::IpEndpoint& from,
                      int64_t time_us) override {
    received.push_back(
        {std::string(reinterpret_cast<const char*>(data.Data()), data.Size()),
         from});
    times_us.push_back(time_us);
  }
  void OnError(int32_t reason) override { errors.push_back(reason); }

  std::vector<Datagram> received;
  std::vector<int64_t> times_us;
  std::vector<int32_t> errors;
};

int64_t TicksNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// The wall clock's lead over the channel's, read as a tight pair.
int64_t WallLeadUs() {
  ClockPair pair;
  while (!ReadClockPair(&TicksNowUs,
                        [] {
                          timespec now = {};
                          clock_gettime(CLOCK_REALTIME, &now);
                          return static_cast<int64_t>(now.tv_sec) * 1000000 +
                                 now.tv_nsec / 1000;
                        },
                        &pair)) {
  }
  return pair.other_us - pair.channel_us;
}

// Some machines set the wall clock, the clock of the kernel's stamps, often
// (by 0.5 ms every 100 ms), and a stamp taken across a setting is rightly
// not used. The channel looks for a setting since its previous reading of
// both clocks: a test that reads the lead before that reading and again
// after the stamp's conversion knows whether one could have been seen.
bool WallClockSetBetween(int64_t lead_before_us, int64_t lead_after_us) {
  return std::llabs(lead_after_us - lead_before_us) > kMaxClockPairWidthUs;
}

// A datagram socket whose sends and receives follow a script; the channel
// makes it through its socket factory.
class ScriptedUdpSocket : public net::UdpListenSocket {
 public:
  struct Shared {
    // Results of successive SendTo calls; empty: the byte count.
    std::deque<int32_t> send_results;
    int send_calls = 0;
    // Results of successive RecvFrom calls: bytes delivered, or an error
    // when |error| is set. Empty: the read waits.
    struct Receive {
      std::string bytes;
      net::IpEndpoint from;
      int32_t error = 0;
    };
    std::deque<Receive> receives;
    int recv_calls = 0;
    int wait_calls = 0;
    int sockets_made = 0;
    net::CompletionOnceCallback pending_read;
    net::IoBuffer* pending_buffer = nullptr;
    net::IpEndpoint* pending_from = nullptr;
    net::CompletionOnceCallback readable;
    // The kernel's stamps (wall-clock µs since 1970; 0: none).
    int64_t receive_stamp_us = 0;
    int64_t send_stamp_us = 0;
  };

  explicit ScriptedUdpSocket(Shared* shared) : shared_(shared) {
    ++shared_->sockets_made;
  }

  int32_t Listen(const net::IpEndpoint& address) override {
    local_ = net::IpEndpoint(address.address(), 40000);
    return net::OK;
  }
  int32_t GetLocalAddress(net::IpEndpoint* address) const override {
    *address = local_;
    return net::OK;
  }
  void Close() override {}
  int32_t SetReceiveBufferSize(int32_t) override { return net::OK; }
  int32_t SetSendBufferSize(int32_t) override { return net::OK; }
  int32_t SendTo(net::IoBuffer*,
                 int32_t length,
                 const net::IpEndpoint&,
                 net::CompletionOnceCallback) override {
    ++shared_->send_calls;
    if (shared_->send_results.empty())
      return length;
    const int32_t rv = shared_->send_results.front();
    shared_->send_results.pop_front();
    return rv;
  }
  int32_t RecvFrom(net::IoBuffer* buffer,
                   int32_t length,
                   net::IpEndpoint* from,
                   net::CompletionOnceCallback callback) override {
    ++shared_->recv_calls;
    if (shared_->recv_calls > 10000)
      return net::ERR_IO_PENDING;  // a spinning reader ends here
    if (shared_->receives.empty()) {
      shared_->pending_read = std::move(callback);
      shared_->pending_buffer = buffer;
      shared_->pending_from = from;
      return net::ERR_IO_PENDING;
    }
    Shared::Receive next = shared_->receives.front();
    if (next.error == 0 || shared_->recv_calls > 1000)
      shared_->receives.pop_front();
    if (next.error != 0)
      return next.error;
    const int32_t n = std::min(length, static_cast<int32_t>(next.bytes.size()));
    memcpy(buffer->data(), next.bytes.data(), n);
    *from = next.from;
    return n;
  }
  int32_t WaitForReadable(net::CompletionOnceCallback callback) override {
    ++shared_->wait_calls;
    shared_->readable = std::move(callback);
    return net::ERR_IO_PENDING;
  }
  int32_t EnableReceiveTimestamps() override { return net::OK; }
  int32_t EnableSendTimestamps() override { return net::OK; }
  int64_t last_receive_time_us() const override {
    return shared_->receive_stamp_us;
  }
  int64_t last_send_time_us() const override { return shared_->send_stamp_us; }

 private:
  Shared* const shared_;
  net::IpEndpoint local_;
};

UdpAsyncChannelSettings ScriptedSettings(ScriptedUdpSocket::Shared* shared,
                                         const base::TickClock* clock) {
  UdpAsyncChannelSettings settings;
  settings.clock = clock;
  settings.socket_factory = base::BindRepeating(
      [](ScriptedUdpSocket::Shared* s)
          -> std::unique_ptr<net::UdpListenSocket> {
        return std::make_unique<ScriptedUdpSocket>(s);
      },
      shared);
  return settings;
}

base::RefPtr<net::IoBufferWithSize> Packet(const std::string& bytes) {
  auto packet = base::MakeRefCounted<net::IoBufferWithSize>(
      static_cast<int32_t>(bytes.size()));
  memcpy(packet->data(), bytes.data(), bytes.size());
  return packet;
}

const net::IpEndpoint kLoopbackAny(net::IpAddress(127, 0, 0, 1), 0);

// Sets the process-wide proxy for the life of a test.
class ScopedProxy {
 public:
  ScopedProxy(const std::string& host,
              uint16_t port,
              const std::string& user,
              const std::string& password) {
    GlobalProxyConfig::Set(GlobalProxyConfig::GetInstance(), host, port, user,
                           password);
  }
  ~ScopedProxy() {
    GlobalProxyConfig::Set(GlobalProxyConfig::GetInstance(), "", 0, "", "");
  }
};

TEST(UdpAsyncChannelTest, LargestDatagramsArriveUnchangedWithTheirSender) {
  net::test::IoTaskEnvironment io;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  net::IpEndpoint to;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&to));

  net::UdpListenSocket peer;
  ASSERT_EQ(net::OK,
            peer.Listen(net::IpEndpoint(net::IpAddress(127, 0, 0, 3), 0)));
  net::IpEndpoint peer_address;
  ASSERT_EQ(net::OK, peer.GetLocalAddress(&peer_address));
  std::string big(65507, '\0');  // the most an IPv4 datagram carries
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31 + 7);
  auto packet = Packet(big);
  ASSERT_EQ(65507, peer.SendTo(packet.get(), 65507, to,
                               net::CompletionOnceCallback()));
  ASSERT_TRUE(io.RunUntil([&] { return recorder.received.size() == 1; }));
  EXPECT_TRUE(recorder.received[0].bytes == big);
  EXPECT_EQ(peer_address, recorder.received[0].from);

  // And back: the channel's send reaches the peer unchanged.
  channel.Send(Packet("pong").get(), peer_address);
  auto in = base::MakeRefCounted<net::IoBufferWithSize>(16);
  net::IpEndpoint from;
  net::test::TestCompletion read;
  ASSERT_EQ(4, read.GetResult(
                   &io, peer.RecvFrom(in.get(), 16, &from, read.Callback())));
  EXPECT_EQ("pong", std::string(in->data(), 4));
  EXPECT_EQ(to.port(), from.port());
}

// A datagram read late is reported with the time it arrived, as the NTP
// client's receive stamp needs. The kernel may start stamping a moment after
// the first socket asks for it (until then it stamps the read), and a try
// across a setting of the wall clock reads its datagram's read time: each
// try reads 20 ms late and one must show the arrival.
TEST(UdpAsyncChannelTest, ArrivalTimeIsWhenTheDatagramCameNotWhenItWasRead) {
  net::test::IoTaskEnvironment io;
  Recorder recorder;
  int64_t lead_mark = WallLeadUs();
  UdpAsyncChannel channel(&recorder);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  net::IpEndpoint to;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&to));
  net::UdpListenSocket peer;
  ASSERT_EQ(net::OK,
            peer.Listen(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 0)));
  bool arrival_seen = false;
  for (size_t i = 0; i < 20 && !arrival_seen; ++i) {
    SCOPED_TRACE(i);
    const int64_t lead_before = WallLeadUs();
    const int64_t before_send = TicksNowUs();
    ASSERT_EQ(4, peer.SendTo(Packet("late").get(), 4, to,
                             net::CompletionOnceCallback()));
    const int64_t after_send = TicksNowUs();
    // Nothing reads while this thread waits: the datagram waits in the
    // socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t read_from = TicksNowUs();
    ASSERT_TRUE(io.RunUntil([&] { return recorder.received.size() == i + 1; }));
    const bool set = WallClockSetBetween(lead_mark, WallLeadUs());
    lead_mark = lead_before;
    const int64_t time_us = recorder.times_us[i];
    EXPECT_GE(time_us, before_send - 1000);
    // Loopback delivers within the send call; a margin for a busy machine,
    // below the wait.
    arrival_seen =
        !set && time_us <= after_send + 10000 && time_us < read_from;
  }
  EXPECT_TRUE(arrival_seen);
}

// With send stamps on, the kernel's send time comes back on the channel's
// clock, within the Send call; across a setting of the wall clock, 0.
TEST(UdpAsyncChannelTest, SendTimeIsTheKernelsStamp) {
  net::test::IoTaskEnvironment io;
  Recorder recorder;
  int64_t lead_mark = WallLeadUs();
  UdpAsyncChannel channel(&recorder);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  net::UdpListenSocket peer;
  ASSERT_EQ(net::OK,
            peer.Listen(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 0)));
  net::IpEndpoint peer_address;
  ASSERT_EQ(net::OK, peer.GetLocalAddress(&peer_address));
  channel.Send(Packet("one").get(), peer_address);
  EXPECT_EQ(0, channel.last_send_time_us());  // not asked for
  channel.EnableSendTimestamps();
  int stamped = 0;
  for (int i = 0; i < 20 && stamped < 3; ++i) {
    SCOPED_TRACE(i);
    const int64_t lead_before = WallLeadUs();
    const int64_t before = TicksNowUs();
    channel.Send(Packet("two").get(), peer_address);
    const int64_t after = TicksNowUs();
    const bool set = WallClockSetBetween(lead_mark, WallLeadUs());
    lead_mark = lead_before;
    if (set && channel.last_send_time_us() == 0)
      continue;
    // The conversion through the wall clock, read between two readings of
    // the channel's clock, is a few µs out.
    EXPECT_GE(channel.last_send_time_us(), before - 1000);
    EXPECT_LE(channel.last_send_time_us(), after + 1000);
    ++stamped;
  }
  EXPECT_EQ(3, stamped);
}

// A channel clock that loses 5 ms right after its next reading once armed,
// as a thread preempted between reading two clocks does.
class PreemptedOnceClock : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override {
    const base::TimeTicks now = base::TimeTicks::Now();
    if (armed_.exchange(false))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return now;
  }
  int64_t NowMilliseconds() const override {
    return (NowTicks() - base::TimeTicks()).InMilliseconds();
  }
  void Arm() { armed_ = true; }

 private:
  mutable std::atomic<bool> armed_{false};
};

// Kernel stamps come onto the channel's clock through a reading of both
// clocks; time lost between the two readings must not move them (a plain
// difference would put arrivals and sends 5 ms early here).
TEST(UdpAsyncChannelTest, KernelStampsSurviveAPreemptionBetweenClockReads) {
  net::test::IoTaskEnvironment io;
  PreemptedOnceClock clock;
  UdpAsyncChannelSettings settings;
  settings.clock = &clock;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder, settings);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  channel.EnableSendTimestamps();
  net::IpEndpoint to;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&to));
  net::UdpListenSocket peer;
  ASSERT_EQ(net::OK,
            peer.Listen(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 0)));
  net::IpEndpoint peer_address;
  ASSERT_EQ(net::OK, peer.GetLocalAddress(&peer_address));

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const int64_t lead_mark = WallLeadUs();
    const int64_t before_send = TicksNowUs();
    ASSERT_EQ(4, peer.SendTo(Packet("ping").get(), 4, to,
                             net::CompletionOnceCallback()));
    clock.Arm();
    ASSERT_TRUE(io.RunUntil([&] { return recorder.received.size() == i + 1; }));
    EXPECT_GE(recorder.times_us[i], before_send - 1000);

    const int64_t before = TicksNowUs();
    clock.Arm();
    channel.Send(Packet("pong").get(), peer_address);
    // A setting of the wall clock since the receive's reading: no stamp.
    if (channel.last_send_time_us() != 0 ||
        !WallClockSetBetween(lead_mark, WallLeadUs())) {
      EXPECT_GE(channel.last_send_time_us(), before - 1000);
    }
  }
}

// The wall clock of the kernel's stamps, set by the test.
std::atomic<int64_t> g_wall_us{0};
int64_t TestWallUs() {
  return g_wall_us.load();
}

// A stamp converts with the wall clock's lead over the channel's as it is
// when the datagram is read. Where the wall clock was set since the previous
// conversion (here the send's), the lead at the stamp is unknown and the
// read time stands in; a slew is not a setting, and the conversion after a
// setting uses the stamps again.
TEST(UdpAsyncChannelTest, AStampIsNotPlacedAcrossASettingOfTheWallClock) {
  const struct {
    const char* name;
    int64_t set_us;  // how far the wall clock moves besides its 100 ms
    bool stamp_used;
  } kCases[] = {
      {"not set", 0, true},
      {"slewed ahead 400 ppm", 40, true},
      {"slewed back 400 ppm", -40, true},
      {"set 0.5 ms ahead", 500, false},
      {"set 5 ms back", -5000, false},
  };
  const net::IpEndpoint server(net::IpAddress(127, 0, 0, 2), 123);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::test::IoTaskEnvironment io;
    ManualTickClock clock;
    ScriptedUdpSocket::Shared shared;
    UdpAsyncChannelSettings settings = ScriptedSettings(&shared, &clock);
    settings.wall_clock_us = &TestWallUs;
    g_wall_us = int64_t{1767225600} * 1000000;  // 2026-01-01
    Recorder recorder;
    UdpAsyncChannel channel(&recorder, settings);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    channel.EnableSendTimestamps();
    auto receive = [&](const std::string& bytes, int64_t stamp_us) {
      ASSERT_TRUE(shared.pending_read);
      shared.receive_stamp_us = stamp_us;
      memcpy(shared.pending_buffer->data(), bytes.data(), bytes.size());
      *shared.pending_from = server;
      std::move(shared.pending_read)
          .RunOnce(static_cast<int32_t>(bytes.size()));
    };

    const int64_t sent_ticks = clock.NowTicks().ToInternalValue();
    const int64_t sent_wall = g_wall_us;
    shared.send_stamp_us = sent_wall - 30;
    channel.Send(Packet("ask").get(), server);
    EXPECT_EQ(sent_ticks - 30, channel.last_send_time_us());

    // The reply came 50 ms after the send, was read 50 ms later, and the
    // wall clock moved by |set_us| after it came.
    clock.Advance(base::TimeDelta::FromMilliseconds(100));
    g_wall_us += 100000 + c.set_us;
    receive("reply", sent_wall + 50000);
    ASSERT_EQ(1u, recorder.times_us.size());
    if (c.stamp_used)
      EXPECT_EQ(sent_ticks + 50000 - c.set_us, recorder.times_us[0]);
    else
      EXPECT_EQ(sent_ticks + 100000, recorder.times_us[0]);

    // With the wall clock left alone since, the next stamp is used.
    clock.Advance(base::TimeDelta::FromMilliseconds(10));
    g_wall_us += 10000;
    receive("more", g_wall_us - 5000);
    ASSERT_EQ(2u, recorder.times_us.size());
    EXPECT_EQ(sent_ticks + 105000, recorder.times_us[1]);
  }
}

TEST(UdpAsyncChannelTest, FullBufferDatagramIsDelivered) {
  net::test::IoTaskEnvironment io;
  ManualTickClock clock;
  ScriptedUdpSocket::Shared shared;
  const net::IpEndpoint sender(net::IpAddress(127, 0, 0, 2), 123);
  shared.receives.push_back({std::string(65536, 'z'), sender, 0});
  Recorder recorder;
  UdpAsyncChannel channel(&recorder, ScriptedSettings(&shared, &clock));
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  ASSERT_EQ(1u, recorder.received.size());
  EXPECT_EQ(65536u, recorder.received[0].bytes.size());
  EXPECT_EQ(sender, recorder.received[0].from);
}

TEST(UdpAsyncChannelTest, TransientSendErrorIsRetriedOnceAndLoggedSparingly) {
  net::test::IoTaskEnvironment io;
  ManualTickClock clock;
  ScriptedUdpSocket::Shared shared;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder, ScriptedSettings(&shared, &clock));
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  test::FreshLogCapture log;
  const net::IpEndpoint server(net::IpAddress(127, 0, 0, 1), 123);
  const char kLine[] =
      "sendto() has failed twice returning a error net::ERR_ACCESS_DENIED. "
      "Dropping the packet.";

  // A first failure that the retry cures.
  shared.send_results = {net::ERR_ACCESS_DENIED};
  channel.Send(Packet("a").get(), server);
  EXPECT_EQ(2, shared.send_calls);
  EXPECT_EQ(0, log.Count("sendto() has failed twice"));

  for (int i = 0; i < 3; ++i) {
    shared.send_results = {net::ERR_ACCESS_DENIED, net::ERR_ACCESS_DENIED};
    channel.Send(Packet("b").get(), server);
  }
  EXPECT_EQ(8, shared.send_calls);
  EXPECT_EQ(1, log.Count(kLine)) << log.lines().size();
  clock.Advance(base::TimeDelta::FromMilliseconds(3001));
  shared.send_results = {net::ERR_ACCESS_DENIED, net::ERR_ACCESS_DENIED};
  channel.Send(Packet("c").get(), server);
  EXPECT_EQ(2, log.Count(kLine));
  // Transient errors within 4 s of the last reset rebuild nothing.
  EXPECT_EQ(1, shared.sockets_made);
}

TEST(UdpAsyncChannelTest, TwoPersistentErrorsWithinFourSecondsResetOnce) {
  net::test::IoTaskEnvironment io;
  ManualTickClock clock;
  ScriptedUdpSocket::Shared shared;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder, ScriptedSettings(&shared, &clock));
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  test::FreshLogCapture log;
  const net::IpEndpoint server(net::IpAddress(127, 0, 0, 1), 123);
  clock.Advance(base::TimeDelta::FromSeconds(5));

  shared.send_results = {net::ERR_INVALID_ARGUMENT};
  channel.Send(Packet("a").get(), server);
  EXPECT_EQ(2, shared.sockets_made);
  EXPECT_EQ(1, log.Count("socket error:net::ERR_INVALID_ARGUMENT,reset socket "
                         "now!"));
  clock.Advance(base::TimeDelta::FromSeconds(3));
  shared.send_results = {net::ERR_INVALID_ARGUMENT};
  channel.Send(Packet("b").get(), server);
  EXPECT_EQ(2, shared.sockets_made);
  EXPECT_EQ(1, log.Count("Error when sending data in UDP socket: -4"));
  // Past the gate the next persistent error resets again.
  clock.Advance(base::TimeDelta::FromMilliseconds(1002));
  shared.send_results = {net::ERR_INVALID_ARGUMENT};
  channel.Send(Packet("c").get(), server);
  EXPECT_EQ(3, shared.sockets_made);
}

TEST(UdpAsyncChannelTest, ReadErrors) {
  const net::IpEndpoint sender(net::IpAddress(127, 0, 0, 2), 123);
  const struct {
    const char* name;
    int32_t error;
    bool advance_past_reset_gate;
    // Later receives fail the same way.
    bool repeats;
    int recv_calls;
    int wait_calls;
    int sockets_made;
    bool stopped_line;
  } kCases[] = {
      // A transient error waits for the socket to become readable.
      // Retrying at once would spin on the same error.
      {"transient", net::ERR_CONNECTION_RESET, false, true, 0, 1, 1, false},
      // A persistent one ends the loop.
      {"persistent", net::ERR_INVALID_ARGUMENT, false, false, 0, 0, 1, true},
      // Past the gate it rebuilds the socket, which reads on.
      {"persistent after 4 s", net::ERR_INVALID_ARGUMENT, true, false, 1, 0, 2,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::test::IoTaskEnvironment io;
    ManualTickClock clock;
    ScriptedUdpSocket::Shared shared;
    Recorder recorder;
    UdpAsyncChannel channel(&recorder, ScriptedSettings(&shared, &clock));
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_EQ(1, shared.recv_calls);
    ASSERT_TRUE(shared.pending_read);
    if (c.advance_past_reset_gate)
      clock.Advance(base::TimeDelta::FromSeconds(5));
    test::FreshLogCapture log;
    if (c.repeats)
      shared.receives.push_back({"", net::IpEndpoint(), c.error});
    shared.recv_calls = 0;
    std::move(shared.pending_read).RunOnce(c.error);
    EXPECT_EQ(c.recv_calls, shared.recv_calls);
    EXPECT_EQ(c.wait_calls, shared.wait_calls);
    EXPECT_EQ(c.sockets_made, shared.sockets_made);
    EXPECT_EQ(c.stopped_line ? 1 : 0,
              log.Count("Error when reading from UDP socket: "));
    if (c.wait_calls) {
      // Readable again: the loop resumes with the datagram waiting.
      shared.receives.clear();
      shared.receives.push_back({"late", sender, 0});
      std::move(shared.readable).RunOnce(net::OK);
      ASSERT_EQ(1u, recorder.received.size());
      EXPECT_EQ("late", recorder.received[0].bytes);
    }
  }
}

TEST(UdpAsyncChannelTest, UnusableInterfaceFallsBackToThePlainBind) {
  net::test::IoTaskEnvironment io;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder);
  // The machine has no cellular interface.
  EXPECT_TRUE(channel.Init(kLoopbackAny, "pdp_ip0"));
  EXPECT_EQ(std::vector<int32_t>{kUdpChannelInterfaceBindFailed},
            recorder.errors);
  net::IpEndpoint local;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&local));
  EXPECT_EQ(net::IpAddress(127, 0, 0, 1), local.address());
}

TEST(UdpAsyncChannelTest, BindsTheNamedInterface) {
  net::test::IoTaskEnvironment io;
  ScopedInterfaceTableOverride table(
      {{"pdp_ip0", IFF_UP | IFF_RUNNING, "127.0.0.2", "", 7}});
  Recorder recorder;
  UdpAsyncChannel channel(&recorder);
  EXPECT_TRUE(channel.Init(net::IpEndpoint(net::IpAddress::IPv4AllZeros(), 0),
                           "pdp_ip0"));
  EXPECT_TRUE(recorder.errors.empty());
  EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 2), 0),
            channel.bind_endpoint());
  net::IpEndpoint local;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&local));
  EXPECT_EQ(net::IpAddress(127, 0, 0, 2), local.address());
}

TEST(UdpAsyncChannelTest, InitFailsWhenNothingBinds) {
  net::test::IoTaskEnvironment io;
  test::FreshLogCapture log;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder);
  EXPECT_FALSE(
      channel.Init(net::IpEndpoint(net::IpAddress(192, 0, 2, 1), 0), ""));
  EXPECT_EQ(1, log.Count("socket listen failed net::ERR_ADDRESS_IN_USE"));
}

// An echo server on loopback: returns each datagram to its sender.
class EchoServer {
 public:
  EchoServer() {
    EXPECT_EQ(net::OK,
              socket_.Listen(net::IpEndpoint(net::IpAddress(127, 0, 0, 4), 0)));
    socket_.GetLocalAddress(&address_);
    buffer_ = base::MakeRefCounted<net::IoBufferWithSize>(65536);
    Read();
  }
  const net::IpEndpoint& address() const { return address_; }
  int echoed() const { return echoed_; }

 private:
  void Read() {
    while (true) {
      const int32_t rv = socket_.RecvFrom(
          buffer_.get(), 65536, &from_,
          base::BindOnce(&EchoServer::OnRead, base::Unretained(this)));
      if (rv == net::ERR_IO_PENDING)
        return;
      Echo(rv);
    }
  }
  void OnRead(int32_t rv) {
    Echo(rv);
    Read();
  }
  void Echo(int32_t rv) {
    if (rv <= 0)
      return;
    socket_.SendTo(buffer_.get(), rv, from_, net::CompletionOnceCallback());
    ++echoed_;
  }

  net::UdpListenSocket socket_;
  net::IpEndpoint address_;
  net::IpEndpoint from_;
  base::RefPtr<net::IoBufferWithSize> buffer_;
  int echoed_ = 0;
};

TEST(UdpAsyncChannelTest, RelaysThroughSocks5) {
  const struct {
    const char* name;
    net::test::Socks5TestProxy::Options options;
    std::string user;
  } kCases[] = {
      {"no authentication", {0, false, false, false}, ""},
      {"username and password, split replies",
       {2, false, true, false},
       "someone"},
      {"relay bound to every interface", {0, true, false, false}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::test::IoTaskEnvironment io;
    net::test::Socks5TestProxy proxy(c.options);
    ScopedProxy scoped("127.0.0.1", proxy.control_port(), c.user, "pw");
    EchoServer echo;
    Recorder recorder;
    UdpAsyncChannel channel(&recorder);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    // Before the handshake completes sends are dropped.
    channel.Send(Packet("early").get(), echo.address());
    ASSERT_TRUE(io.RunUntil([&] { return channel.socks5_ready(); }));
    EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), proxy.relay_port()),
              channel.relay_endpoint());
    net::IpEndpoint local;
    ASSERT_EQ(net::OK, channel.GetLocalAddress(&local));
    // UDP ASSOCIATE from 0.0.0.0 and the channel's port.
    EXPECT_EQ((std::string{5, 3, 0, 1, 0, 0, 0, 0,
                           static_cast<char>(local.port() >> 8),
                           static_cast<char>(local.port() & 0xFF)}),
              proxy.request());
    if (c.options.method == 2) {
      EXPECT_EQ(c.user, proxy.user());
      EXPECT_EQ("pw", proxy.password());
    }
    channel.Send(Packet("ping").get(), echo.address());
    ASSERT_TRUE(io.RunUntil([&] { return recorder.received.size() == 1; }));
    EXPECT_EQ("ping", recorder.received[0].bytes);
    EXPECT_EQ(echo.address(), recorder.received[0].from);
    EXPECT_EQ(1, proxy.relayed_from_client());
    EXPECT_EQ(1, echo.echoed());
    EXPECT_TRUE(recorder.errors.empty());
  }
}

TEST(UdpAsyncChannelTest, Socks5IgnoresDatagramsNotFromTheRelay) {
  net::test::IoTaskEnvironment io;
  net::test::Socks5TestProxy proxy({0, false, false, false});
  ScopedProxy scoped("127.0.0.1", proxy.control_port(), "", "");
  Recorder recorder;
  UdpAsyncChannel channel(&recorder);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  ASSERT_TRUE(io.RunUntil([&] { return channel.socks5_ready(); }));
  net::IpEndpoint to;
  ASSERT_EQ(net::OK, channel.GetLocalAddress(&to));
  // Well-formed relay datagrams, but from a stranger claiming to speak for
  // 127.0.0.9:123; then a marker through the real relay path.
  net::UdpListenSocket stranger;
  ASSERT_EQ(net::OK, stranger.Listen(kLoopbackAny));
  const std::string forged =
      std::string{0, 0, 0, 1, 127, 0, 0, 9, 0, 123} + "forged";
  ASSERT_GT(
      stranger.SendTo(Packet(forged).get(), static_cast<int32_t>(forged.size()),
                      to, net::CompletionOnceCallback()),
      0);
  EchoServer echo;
  channel.Send(Packet("marker").get(), echo.address());
  ASSERT_TRUE(io.RunUntil([&] { return !recorder.received.empty(); }));
  io.RunUntilIdle();
  ASSERT_EQ(1u, recorder.received.size());
  EXPECT_EQ("marker", recorder.received[0].bytes);
}

TEST(UdpAsyncChannelTest, MalformedRelayHeadersAreDropped) {
  net::test::IoTaskEnvironment io;
  net::test::Socks5TestProxy proxy({0, false, false, false});
  ScopedProxy scoped("127.0.0.1", proxy.control_port(), "", "");
  ManualTickClock clock;
  ScriptedUdpSocket::Shared shared;
  Recorder recorder;
  UdpAsyncChannel channel(&recorder, ScriptedSettings(&shared, &clock));
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  ASSERT_TRUE(io.RunUntil([&] { return channel.socks5_ready(); }));
  const net::IpEndpoint relay = channel.relay_endpoint();
  const std::string v4_source{127, 0, 0, 9, 0, 123};
  const std::string v6_source = std::string(15, '\0') + std::string{1, 0, 123};
  test::FreshLogCapture log;
  const struct {
    const char* name;
    std::string datagram;
    bool delivered;
  } kCases[] = {
      {"good IPv4", std::string{0, 0, 0, 1} + v4_source + "x", true},
      {"good IPv6", std::string{0, 0, 0, 4} + v6_source + "y", true},
      {"reserved byte set", std::string{0, 1, 0, 1} + v4_source + "x", false},
      {"fragment", std::string{0, 0, 1, 1} + v4_source + "x", false},
      {"name address type", std::string{0, 0, 0, 3} + v4_source + "x", false},
      {"header only", std::string{0, 0, 0, 1} + v4_source, false},
      {"IPv6 header cut", std::string{0, 0, 0, 4} + v4_source + "xyz", false},
      {"three bytes", std::string{0, 0, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder.received.clear();
    shared.receives.push_back({c.datagram, relay, 0});
    ASSERT_TRUE(shared.pending_read);
    // Complete the waiting read by handing it the scripted datagram.
    net::IoBuffer* buffer = shared.pending_buffer;
    net::IpEndpoint* from = shared.pending_from;
    const auto next = shared.receives.front();
    shared.receives.pop_front();
    memcpy(buffer->data(), next.bytes.data(), next.bytes.size());
    *from = next.from;
    std::move(shared.pending_read)
        .RunOnce(static_cast<int32_t>(next.bytes.size()));
    EXPECT_EQ(c.delivered ? 1u : 0u, recorder.received.size());
  }
  EXPECT_EQ(2, log.Count("buffer.size is too small"));
}

TEST(UdpAsyncChannelTest, Socks5Failures) {
  net::test::IoTaskEnvironment io;
  {
    SCOPED_TRACE("nobody listens on the proxy port");
    uint16_t closed_port;
    {
      net::test::Socks5TestProxy gone({0, false, false, false});
      closed_port = gone.control_port();
    }
    ScopedProxy scoped("127.0.0.1", closed_port, "", "");
    Recorder recorder;
    UdpAsyncChannel channel(&recorder);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_TRUE(io.RunUntil([&] { return !recorder.errors.empty(); }));
    EXPECT_EQ(std::vector<int32_t>{kUdpChannelProxyConnectFailed},
              recorder.errors);
  }
  {
    SCOPED_TRACE("a 256-byte user name");
    net::test::Socks5TestProxy proxy({2, false, false, false});
    ScopedProxy scoped("127.0.0.1", proxy.control_port(), std::string(256, 'u'),
                       "");
    Recorder recorder;
    UdpAsyncChannel channel(&recorder);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_TRUE(io.RunUntil([&] { return !recorder.errors.empty(); }));
    EXPECT_EQ(std::vector<int32_t>{kUdpChannelSocks5Failed}, recorder.errors);
  }
  {
    SCOPED_TRACE("the control connection closes");
    net::test::Socks5TestProxy proxy({0, false, false, true});
    ScopedProxy scoped("127.0.0.1", proxy.control_port(), "", "");
    test::FreshLogCapture log;
    Recorder recorder;
    UdpAsyncChannel channel(&recorder);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_TRUE(io.RunUntil([&] { return !recorder.errors.empty(); }));
    EXPECT_EQ(std::vector<int32_t>{kUdpChannelSocks5Failed}, recorder.errors);
    EXPECT_FALSE(channel.socks5_ready());
    EXPECT_EQ(1, log.Count("Server has shutdown TCP socket or you are behind a "
                           "proxy."));
  }
}

// A SOCKS5 proxy on 127.0.0.1 that accepts one control connection and
// answers only as far as its script goes: the greeting with "no
// authentication" when |answer_greeting|, then the association request with
// |reply| when it is not empty. It holds the connection open until it is
// destroyed, as a proxy that hangs would.
class ScriptedSocks5Proxy {
 public:
  ScriptedSocks5Proxy(bool answer_greeting, std::string reply)
      : answer_greeting_(answer_greeting), reply_(std::move(reply)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sin);
    EXPECT_EQ(0,
              bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(listen_fd_, 1));
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
    EXPECT_EQ(0, pipe(stop_fds_));
    thread_ = std::thread(&ScriptedSocks5Proxy::Run, this);
  }
  ~ScriptedSocks5Proxy() {
    (void)!write(stop_fds_[1], "x", 1);
    thread_.join();
    close(listen_fd_);
    close(stop_fds_[0]);
    close(stop_fds_[1]);
  }

  uint16_t port() const { return port_; }

 private:
  // Waits for |fd| or the stop pipe; false when stopped.
  bool WaitFor(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
  }
  bool Receive(int fd, size_t size) const {
    char byte;
    for (size_t i = 0; i < size; ++i) {
      if (!WaitFor(fd) || recv(fd, &byte, 1, 0) != 1)
        return false;
    }
    return true;
  }
  void Run() {
    if (!WaitFor(listen_fd_))
      return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    // Greeting (05 03 00 01 02), then UDP ASSOCIATE for an IPv4 address.
    if (Receive(fd, 5) && answer_greeting_ &&
        send(fd, "\x05\x00", 2, MSG_NOSIGNAL) == 2 && Receive(fd, 10) &&
        !reply_.empty()) {
      send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    WaitFor(stop_fds_[0]);
    close(fd);
  }

  const bool answer_greeting_;
  const std::string reply_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// An association reply naming |address| (4 or 16 bytes) and |port|.
std::string AssociateReply(const std::string& address, uint16_t port) {
  return std::string{5, 0, 0, static_cast<char>(address.size() == 4 ? 1 : 4)} +
         address +
         std::string{static_cast<char>(port >> 8),
                     static_cast<char>(port & 0xFF)};
}

TEST(UdpAsyncChannelTest, ProxyThatDoesNotSetUpTheRelayTimesOut) {
  const struct {
    const char* name;
    bool answer_greeting;
    std::string reply;
  } kCases[] = {
      {"accepts and never answers", false, ""},
      {"answers the greeting only", true, ""},
      {"cuts its reply short", true,
       AssociateReply(std::string{127, 0, 0, 1}, 5000).substr(0, 6)},
  };
  const base::TimeDelta timeout = base::TimeDelta::FromMilliseconds(200);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::test::IoTaskEnvironment io;
    ScriptedSocks5Proxy proxy(c.answer_greeting, c.reply);
    ScopedProxy scoped("127.0.0.1", proxy.port(), "", "");
    test::FreshLogCapture log;
    Recorder recorder;
    UdpAsyncChannelSettings settings;
    settings.socks5_timeout = timeout;
    UdpAsyncChannel channel(&recorder, std::move(settings));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_TRUE(io.RunUntil([&] { return !recorder.errors.empty(); },
                            base::TimeDelta::FromSeconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(timeout.InMilliseconds()));
    EXPECT_EQ(std::vector<int32_t>{kUdpChannelSocks5Failed}, recorder.errors);
    EXPECT_FALSE(channel.socks5_ready());
    EXPECT_EQ(1, log.Count("did not set up the UDP relay within 200 ms"));
    // Sends stay refused, and the dropped sockets bring no second report.
    channel.Send(Packet("late").get(), kLoopbackAny);
    io.RunUntilIdle();
    EXPECT_EQ(1u, recorder.errors.size());
  }
}

TEST(UdpAsyncChannelTest, RelayThatCannotCarryDatagramsIsRefused) {
  const std::string kLoopback{127, 0, 0, 1};
  const struct {
    const char* name;
    std::string reply;
    // The relay the channel uses; empty: refused.
    net::IpEndpoint relay;
  } kCases[] = {
      {"broadcast", AssociateReply(std::string(4, '\xFF'), 5000), {}},
      {"multicast", AssociateReply(std::string{'\xE0', 0, 0, 1}, 5000), {}},
      {"multicast, top of the range",
       AssociateReply(std::string{'\xEF', '\xFF', '\xFF', '\xFA'}, 1900),
       {}},
      {"this network", AssociateReply(std::string{0, 1, 2, 3}, 5000), {}},
      {"port 0", AssociateReply(kLoopback, 0), {}},
      {"IPv6 relay for an IPv4 socket",
       AssociateReply(std::string(15, '\0') + '\x01', 5000),
       {}},
      {"IPv6 multicast",
       AssociateReply(std::string{'\xFF', 2} + std::string(13, '\0') + '\x01',
                      5000),
       {}},
      {"unspecified: the proxy's own address",
       AssociateReply(std::string(4, '\0'), 5000),
       net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 5000)},
      {"loopback", AssociateReply(kLoopback, 5001),
       net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 5001)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    net::test::IoTaskEnvironment io;
    ScriptedSocks5Proxy proxy(true, c.reply);
    ScopedProxy scoped("127.0.0.1", proxy.port(), "", "");
    test::FreshLogCapture log;
    Recorder recorder;
    UdpAsyncChannel channel(&recorder);
    ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
    ASSERT_TRUE(io.RunUntil(
        [&] { return channel.socks5_ready() || !recorder.errors.empty(); }));
    if (c.relay.empty()) {
      EXPECT_FALSE(channel.socks5_ready());
      EXPECT_EQ(std::vector<int32_t>{kUdpChannelSocks5Failed}, recorder.errors);
      EXPECT_EQ(1, log.Count("which cannot carry datagrams"));
    } else {
      EXPECT_TRUE(channel.socks5_ready());
      EXPECT_EQ(c.relay, channel.relay_endpoint());
      EXPECT_TRUE(recorder.errors.empty());
    }
  }
}

// The time-out ends with the set-up: a relay that came up in time is not
// given up when the time-out would have passed.
TEST(UdpAsyncChannelTest, RelayReadyInTimeOutlivesTheTimeout) {
  net::test::IoTaskEnvironment io;
  ScriptedSocks5Proxy proxy(true,
                            AssociateReply(std::string{127, 0, 0, 1}, 5000));
  ScopedProxy scoped("127.0.0.1", proxy.port(), "", "");
  Recorder recorder;
  UdpAsyncChannelSettings settings;
  // Long enough for a loopback set-up on a busy machine.
  settings.socks5_timeout = base::TimeDelta::FromSeconds(2);
  UdpAsyncChannel channel(&recorder, std::move(settings));
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  ASSERT_TRUE(io.RunUntil([&] { return channel.socks5_ready(); }));
  EXPECT_FALSE(io.RunUntil([&] { return !recorder.errors.empty(); },
                           base::TimeDelta::FromMilliseconds(2200)));
  EXPECT_TRUE(channel.socks5_ready());
}

// Dante's SOCKS server on 127.0.0.1, run for one test.
class Danted {
 public:
  static constexpr char kPath[] = "/usr/sbin/danted";

  Danted() {
    char dir[] = "/tmp/nuvela_danted_XXXXXX";
    if (!mkdtemp(dir))
      return;
    dir_ = dir;
    port_ = FreePort();
    std::ofstream(dir_ + "/danted.conf")
        << "logoutput: stderr\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\nclientmethod: none\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8\n"
        << "  command: udpassociate udpreply }\n";
    // Made before fork: the child only calls exec.
    const std::string conf = dir_ + "/danted.conf";
    const std::string pid_file = dir_ + "/danted.pid";
    pid_ = fork();
    if (pid_ == 0) {
      execl(kPath, kPath, "-f", conf.c_str(), "-N", "1", "-p", pid_file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Danted() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/danted.conf").c_str());
      unlink((dir_ + "/danted.pid").c_str());
      rmdir(dir_.c_str());
    }
  }

  // Waits until the server accepts connections (at most 20 s).
  bool WaitUntilListening() const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_)
        return false;  // it exited
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port_);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up =
          connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
      close(fd);
      if (up)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  uint16_t port() const { return port_; }

 private:
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t length = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
    close(fd);
    return ntohs(sin.sin_port);
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(UdpAsyncChannelTest, RelaysThroughDante) {
  ASSERT_EQ(0, access(Danted::kPath, X_OK))
      << Danted::kPath << " is missing: install the dante-server package "
      << "(scripts/install-deps.sh)";
  Danted dante;
  ASSERT_TRUE(dante.WaitUntilListening()) << "danted did not start";
  net::test::IoTaskEnvironment io;
  ScopedProxy scoped("127.0.0.1", dante.port(), "", "");
  EchoServer echo;
  Recorder recorder;
  // Dante accepts connections seconds before its children serve them on a
  // busy machine (5.5 s once, traced beside a build): this test is about
  // the relay, not about how long the client waits for one.
  UdpAsyncChannelSettings settings;
  settings.socks5_timeout = base::TimeDelta::FromSeconds(60);
  UdpAsyncChannel channel(&recorder, settings);
  ASSERT_TRUE(channel.Init(kLoopbackAny, ""));
  ASSERT_TRUE(io.RunUntil([&] { return channel.socks5_ready(); },
                          base::TimeDelta::FromSeconds(60)))
      << "errors: " << recorder.errors.size();
  channel.Send(Packet("through dante").get(), echo.address());
  ASSERT_TRUE(io.RunUntil([&] { return !recorder.received.empty(); }));
  EXPECT_EQ("through dante", recorder.received[0].bytes);
  EXPECT_EQ(echo.address(), recorder.received[0].from);
  EXPECT_EQ(1, echo.echoed());
  EXPECT_NE(echo.address(), channel.relay_endpoint());
}

}  // namespace
}  // namespace nuvela
