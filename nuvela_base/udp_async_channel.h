// UdpAsyncChannel: a datagram channel for one user. It keeps one receive
// outstanding at all times and hands every datagram with its sender and
// arrival time to its delegate, sends with one immediate retry on transient
// errors, queues sends while one is pending, rebuilds its socket after
// persistent errors (at most once every 4 s), and optionally binds to a
// named interface ("pdp_ip0", "en0") or relays every datagram through the
// SOCKS5 proxy of GlobalProxyConfig (UDP ASSOCIATE, RFC 1928).
//
//   class Client : public nuvela::UdpAsyncChannelDelegate { ... };
//   nuvela::UdpAsyncChannel channel(&client);
//   channel.Init(net::IpEndpoint(net::IpAddress::IPv4AllZeros(), 0), "");
//   auto packet = base::MakeRefCounted<net::IoBufferWithSize>(48);
//   channel.Send(packet.get(), server);   // no result; errors are logged
//   // client.OnDataReceived(bytes, sender, arrival µs) for each reply
//
// With SOCKS5, sends before the handshake completed are dropped; replies
// count only when they come from the proxy's relay with a well-formed
// header, and reach the delegate with the header removed and the source it
// names as sender. When the proxy's control connection ends, the relay is
// given up and OnError(1) tells the user to rebuild the channel. A proxy
// that has not set up the relay within the time-out of the settings (5 s,
// as the HTTP client allows a proxy), or that names a relay no datagram can
// reach (broadcast, multicast, port 0, another family than the socket's),
// is given up the same way: OnError(0) while the connection to it was still
// being made, else OnError(1).
//
// Threading: every call, socket completion and delegate call on the user's
// thread, which runs an I/O pump. The delegate must outlive the channel and
// may delete it only from outside a delegate call.
#ifndef NUVELA_BASE_UDP_ASYNC_CHANNEL_H_
#define NUVELA_BASE_UDP_ASYNC_CHANNEL_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "net/base/address_list.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "nuvela_base/core/global_proxy_config.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace base {
class TickClock;
}  // namespace base

namespace net {
class Socks5ClientSocket;
class TcpClientSocket;
class UdpListenSocket;
}  // namespace net

namespace nuvela {

// OnError reasons.
enum UdpChannelError : int32_t {
  // The TCP connection to the SOCKS5 proxy failed or timed out.
  kUdpChannelProxyConnectFailed = 0,
  // SOCKS5 could not be set up (no local address, credentials refused, the
  // handshake failed or timed out, the relay named cannot be used) or its
  // control connection ended.
  kUdpChannelSocks5Failed = 1,
  // Binding to the named interface failed; the plain bind endpoint is used.
  kUdpChannelInterfaceBindFailed = 2,
};

class UdpAsyncChannelDelegate {
 public:
  // One datagram: exactly its payload, its sender and its arrival time in µs
  // of TimeTicks (the channel's clock): when the kernel received it, not when
  // it was read, where the system stamps datagrams and the stamp converts;
  // otherwise when it was read, which is never before it arrived. On the
  // user's thread.
  virtual void OnDataReceived(const SharedByteBuffer& data,
                              const net::IpEndpoint& from,
                              int64_t time_us) = 0;
  // A UdpChannelError. On the user's thread, possibly inside Init.
  virtual void OnError(int32_t reason) = 0;

 protected:
  virtual ~UdpAsyncChannelDelegate() = default;
};

// Reads a datagram relayed by a SOCKS5 proxy (RFC 1928 section 7): false
// unless the reserved bytes and the fragment number are 0, the address type
// is 1 (IPv4) or 4 (IPv6) and a payload follows the header. On success
// |*source| is the sender the header names and |*header_size| 10 or 22.
bool ParseSocks5UdpDatagram(const uint8_t* data,
                            size_t size,
                            net::IpEndpoint* source,
                            size_t* header_size);

// Two clocks read at one instant: the channel's and another, for moving
// the channel's times (arrival, send) onto that other clock.
struct ClockPair {
  int64_t channel_us = 0;
  int64_t other_us = 0;
};

// A preempted thread puts the time it lost between two clock reads into
// their difference; a try whose two readings of the channel clock, taken
// around the other one, lie further apart than this is not used.
constexpr int64_t kMaxClockPairWidthUs = 4;
constexpr int kClockPairTries = 16;

// Reads |other_us| between two readings of |channel_us| and pairs it with
// their midpoint, so the pair is at most kMaxClockPairWidthUs / 2 (plus
// the µs truncation of each reading) out. False when no try of
// kClockPairTries was that tight; the caller then falls back to a reading
// whose error has a known sign.
template <typename ChannelClock, typename OtherClock>
bool ReadClockPair(ChannelClock channel_us,
                   OtherClock other_us,
                   ClockPair* pair) {
  for (int i = 0; i < kClockPairTries; ++i) {
    const int64_t before = channel_us();
    const int64_t other = other_us();
    const int64_t after = channel_us();
    if (after - before <= kMaxClockPairWidthUs) {
      pair->channel_us = before + (after - before) / 2;
      pair->other_us = other;
      return true;
    }
  }
  return false;
}

// Test seams; production leaves every field at its default.
struct UdpAsyncChannelSettings {
  // From the start of the connection to the proxy until the relay is set
  // up; the HTTP client gives a proxy as long.
  base::TimeDelta socks5_timeout = base::TimeDelta::FromSeconds(5);
  // The clock of the reset gate and the log limiter; null: TimeTicks::Now.
  const base::TickClock* clock = nullptr;
  // Makes the channel's datagram sockets; null: net::UdpListenSocket.
  base::RepeatingCallback<std::unique_ptr<net::UdpListenSocket>()>
      socket_factory;
  // The clock of the kernel's stamps, µs since 1970; null: the system's
  // wall clock.
  int64_t (*wall_clock_us)() = nullptr;
};

class UdpAsyncChannel {
 public:
  // The largest datagram received; longer ones are reported as errors.
  static constexpr int32_t kReadBufferSize = 65536;
  static constexpr int32_t kReceiveBufferSize = 1048576;
  static constexpr int32_t kSendBufferSize = 65536;
  // No second socket reset within this time of the last one.
  static constexpr int64_t kResetIntervalUs = 4000001;
  static constexpr int32_t kSendFailureLogIntervalMs = 3000;
  // A kernel stamp older than this (or in the future) is taken for a
  // wall-clock change and not used.
  static constexpr int64_t kMaxStampAgeUs = 10000000;
  // How fast the wall clock may gain on the channel's without being taken
  // for set: the fastest a clock daemon slews it (adjtime).
  static constexpr int64_t kMaxWallSlewPpm = 500;

  // |delegate| (not owned) must outlive the channel. Copies the process-wide
  // proxy record when its UDP switch is on.
  explicit UdpAsyncChannel(UdpAsyncChannelDelegate* delegate,
                           UdpAsyncChannelSettings settings = {});
  UdpAsyncChannel(const UdpAsyncChannel&) = delete;
  UdpAsyncChannel& operator=(const UdpAsyncChannel&) = delete;
  virtual ~UdpAsyncChannel();

  // Binds to |interface_name| (falling back to |bind_endpoint| with
  // OnError(2)) or to |bind_endpoint|, starts receiving and, with a proxy,
  // the SOCKS5 set-up. False when no socket could be bound.
  bool Init(const net::IpEndpoint& bind_endpoint,
            const std::string& interface_name);

  // Sends |packet| (one datagram) to |destination| (through the relay with
  // SOCKS5), or queues it while a send is pending.
  void Send(net::IoBufferWithSize* packet, const net::IpEndpoint& destination);

  // Has the kernel stamp every datagram as it leaves for the device, where
  // the system can (see platform/sys/socket.h), for last_send_time_us; kept
  // across socket rebuilds. Costs a system call per send.
  void EnableSendTimestamps();
  // When the datagram of the last Send left, in µs of the channel's clock,
  // from the kernel's stamp; 0 when that send was queued or not stamped, or
  // the stamp could not be converted.
  int64_t last_send_time_us() const { return last_send_us_; }

  // The endpoint bound (the interface's address after a binding).
  const net::IpEndpoint& bind_endpoint() const { return bind_endpoint_; }
  // The proxy's relay once the SOCKS5 handshake completed.
  bool socks5_ready() const { return socks5_handshake_done_; }
  const net::IpEndpoint& relay_endpoint() const { return relay_endpoint_; }
  // The socket's local address; a network error code.
  int32_t GetLocalAddress(net::IpEndpoint* address) const;

 private:
  struct PendingSend {
    base::RefPtr<net::IoBuffer> packet;
    int32_t length;
    net::IpEndpoint destination;
  };

  int64_t NowUs() const;
  int64_t WallNowUs() const;
  // Reads the channel's clock and the wall clock together; false when they
  // could not be, or when the wall clock was set since the previous reading.
  bool ReadWallClockPair(ClockPair* now);
  // A kernel stamp (wall-clock µs since 1970) on the channel's clock; 0 when
  // it cannot be used (implausible, the wall clock was set since the
  // previous conversion, or the clocks could not be read together).
  int64_t FromKernelStamp(int64_t stamp_us);
  // The last datagram's arrival on the channel's clock.
  int64_t ArrivalUs();
  bool ResetSocket();
  void StartSocks5();
  void OnTcpConnected(int32_t result);
  void OnSocks5Handshake(int32_t result);
  // Gives up a relay that could not be set up: stops the time-out and tells
  // the delegate |reason|.
  void FailSocks5(int32_t reason);
  void OnSocks5Timeout();
  void StartControlWatch();
  void OnControlRead(int32_t result);

  void ReadLoop();
  void OnReadComplete(int32_t result);
  // Handles one receive result; false stops the loop.
  bool HandleReadResult(int32_t result);
  void OnReadable(int32_t result);
  void Deliver(const uint8_t* data, size_t size, const net::IpEndpoint& from);

  // Sends one packet; false when the send was refused for good.
  bool DoSend(const PendingSend& send);
  void OnSendComplete(int32_t result);
  void DrainQueue();
  bool HandleSendResult(int32_t result);
  // True when |result| needs nothing or the socket was reset (and, with
  // |restart_read|, the read loop restarted on the new one).
  bool HandleSocketError(int32_t result, bool restart_read);

  FrequencyLimiter send_failure_limiter_;
  UdpAsyncChannelDelegate* const delegate_;
  const UdpAsyncChannelSettings settings_;
  net::AddressList socks5_local_address_list_;
  bool enable_socks5_ = false;
  bool socks5_handshake_done_ = false;
  ProxyConfig proxy_;
  net::IpEndpoint relay_endpoint_;
  std::unique_ptr<net::UdpListenSocket> socket_;
  std::unique_ptr<net::Socks5ClientSocket> socks5_socket_;
  std::unique_ptr<net::TcpClientSocket> tcp_socket_;
  // Runs from the start of a SOCKS5 set-up until it completes or fails.
  base::OneShotTimer socks5_timer_;
  base::RefPtr<net::IoBufferWithSize> read_buffer_;
  net::IpEndpoint recv_from_address_;
  bool send_pending_ = false;
  bool send_timestamps_ = false;
  int64_t last_send_us_ = 0;
  // The wall clock's lead over the channel's clock at the last reading of
  // both, and when that was on the channel's clock (0: none yet).
  int64_t wall_lead_us_ = 0;
  int64_t wall_lead_read_us_ = 0;
  std::deque<PendingSend> pending_sends_;
  int64_t last_reset_us_ = 0;
  uint64_t reset_count_ = 0;
  // A receive (or a wait for readability) is outstanding on |socket_|.
  bool read_pending_ = false;
  net::IpEndpoint bind_endpoint_;
  base::RefPtr<net::IoBufferWithSize> control_buffer_;
  std::string interface_name_;
  base::WeakPtrFactory<UdpAsyncChannel> weak_factory_{this};
};

}  // namespace nuvela

#endif  // NUVELA_BASE_UDP_ASYNC_CHANNEL_H_
