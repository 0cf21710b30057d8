#include "nuvela_base/udp_async_channel.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/time/default_tick_clock.h"
#include "net/base/net_errors.h"
#include "net/socket/socks5_client_socket.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_listen_socket.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/network_binder/network_binder_apple.h"

namespace nuvela {
namespace {

constexpr int32_t kInfoSeverity = 0;
constexpr int32_t kWarningSeverity = 1;
constexpr int32_t kErrorSeverity = 2;

// SOCKS5 UDP request header (RFC 1928 section 7).
constexpr uint8_t kAddressTypeIPv4 = 1;
constexpr uint8_t kAddressTypeIPv6 = 4;
constexpr size_t kIPv4HeaderSize = 10;
constexpr size_t kIPv6HeaderSize = 22;

// Errors after which a send is dropped rather than the socket given up.
bool IsTransientError(int32_t error) {
  switch (error) {
    case net::ERR_ACCESS_DENIED:
    case net::ERR_OUT_OF_MEMORY:
    case net::ERR_CONNECTION_RESET:
    case net::ERR_INTERNET_DISCONNECTED:
    case net::ERR_ADDRESS_INVALID:
    case net::ERR_ADDRESS_UNREACHABLE:
      return true;
    default:
      return false;
  }
}

int64_t SystemWallNowUs() {
  timeval wall;
  gettimeofday(&wall, nullptr);
  return static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec;
}

net::IpAddress UnspecifiedOf(const net::IpAddress& address) {
  return address.IsIPv4() ? net::IpAddress::IPv4AllZeros()
                          : net::IpAddress::IPv6AllZeros();
}

// Why |relay|, from a UDP ASSOCIATE reply, cannot carry datagrams from a
// socket of the family of |socket_family|; null when it can. An unspecified
// address in the reply means the proxy's own and was replaced by it, unless
// that address could not be read.
const char* UnusableRelayReason(const net::IpEndpoint& relay,
                                const net::IpAddress& socket_family) {
  const net::IpAddress& address = relay.address();
  if (address.IsIPv4() != socket_family.IsIPv4() ||
      address.IsIPv6() != socket_family.IsIPv6()) {
    return "an address of another family than the channel's socket";
  }
  if (relay.port() == 0)
    return "port 0";
  if (address.IsZero())
    return "the unspecified address";
  const uint8_t* bytes = address.bytes();
  if (address.IsIPv4()) {
    if (bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 &&
        bytes[3] == 255) {
      return "the broadcast address";
    }
    if ((bytes[0] & 0xF0) == 224)
      return "a multicast address";
    // 0.0.0.0/8 names this network as a source only (RFC 1122).
    if (bytes[0] == 0)
      return "an address of \"this network\"";
    return nullptr;
  }
  if (bytes[0] == 0xFF)
    return "a multicast address";
  return nullptr;
}

}  // namespace

bool ParseSocks5UdpDatagram(const uint8_t* data,
                            size_t size,
                            net::IpEndpoint* source,
                            size_t* header_size) {
  if (!data || size <= 3)
    return false;
  const uint8_t type = data[3];
  const size_t header =
      type == kAddressTypeIPv6 ? kIPv6HeaderSize : kIPv4HeaderSize;
  if (size <= header) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "buffer.size is too small, buffer.size = %zu, "
             "recv_from_address_type = %d",
             size, type);
    return false;
  }
  if (data[0] != 0 || data[1] != 0 || data[2] != 0 ||
      (type != kAddressTypeIPv4 && type != kAddressTypeIPv6)) {
    return false;
  }
  const size_t address_size = type == kAddressTypeIPv6 ? 16 : 4;
  const net::IpAddress address(data + 4, address_size);
  const uint16_t port = static_cast<uint16_t>((data[4 + address_size] << 8) |
                                              data[5 + address_size]);
  *source = net::IpEndpoint(address, port);
  *header_size = header;
  return true;
}

UdpAsyncChannel::UdpAsyncChannel(UdpAsyncChannelDelegate* delegate,
                                 UdpAsyncChannelSettings settings)
    : send_failure_limiter_(kSendFailureLogIntervalMs, settings.clock),
      delegate_(delegate),
      settings_(std::move(settings)),
      read_buffer_(
          base::MakeRefCounted<net::IoBufferWithSize>(kReadBufferSize)) {
  const ProxyConfig global =
      GlobalProxyConfig::Get(GlobalProxyConfig::GetInstance());
  if (global.use_for_udp)
    proxy_ = global;
}

UdpAsyncChannel::~UdpAsyncChannel() {
  socket_.reset();
  socks5_socket_.reset();
  tcp_socket_.reset();
}

int64_t UdpAsyncChannel::NowUs() const {
  const base::TickClock* clock =
      settings_.clock ? settings_.clock : base::DefaultTickClock::GetInstance();
  return (clock->NowTicks() - base::TimeTicks()).InMicroseconds();
}

bool UdpAsyncChannel::Init(const net::IpEndpoint& bind_endpoint,
                           const std::string& interface_name) {
  bind_endpoint_ = bind_endpoint;
  interface_name_ = interface_name;
  if (!proxy_.host.empty() && proxy_.port != 0) {
    enable_socks5_ = true;
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "UdpAsyncChannel::Init enable_socks5_=%d,socks5_host=%s,"
             "socks5_port=%d",
             1, proxy_.host.c_str(), proxy_.port);
    net::IpAddress literal;
    if (!literal.AssignFromIpLiteral(proxy_.host)) {
      const std::vector<net::IpAddress> addresses =
          AddressResolver::Resolve(proxy_.host);
      if (addresses.empty()) {
        LogPrint(kErrorSeverity, __FILE__, __LINE__, "resolve host failed:%s",
                 proxy_.host.c_str());
      } else {
        proxy_.host = addresses.front().ToString();
      }
    }
  } else {
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "UdpAsyncChannel::Init enable_socks5_=%d", 0);
  }
  const bool ok = ResetSocket();
  if (ok)
    ReadLoop();
  return ok;
}

bool UdpAsyncChannel::ResetSocket() {
  send_pending_ = false;
  read_pending_ = false;
  ++reset_count_;
  last_reset_us_ = NowUs();
  std::unique_ptr<net::UdpListenSocket> socket =
      settings_.socket_factory ? settings_.socket_factory.Run()
                               : std::make_unique<net::UdpListenSocket>();
  socket_ = std::move(socket);

  bool bound_to_interface = false;
  if (!interface_name_.empty()) {
    bound_to_interface = BindUdpSocketToInterface(
        interface_name_, socket_.get(), &bind_endpoint_);
  }
  if (!bound_to_interface) {
    socket_->Close();
    const int32_t rv = socket_->Listen(bind_endpoint_);
    if (rv < 0) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__, "socket listen failed %s",
               net::NetErrorToString(rv).c_str());
      return false;
    }
    if (!interface_name_.empty())
      delegate_->OnError(kUdpChannelInterfaceBindFailed);
  }

  if (socket_->SetReceiveBufferSize(kReceiveBufferSize) != net::OK) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "Failed to set socket receive buffer size to %d",
             kReceiveBufferSize);
  }
  if (socket_->SetSendBufferSize(kSendBufferSize) != net::OK) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "Failed to set socket send buffer size to %d", kSendBufferSize);
  }
  // Without the kernel's stamps, arrival times are read times. The first
  // stamp is checked for a setting of the wall clock against this reading.
  socket_->EnableReceiveTimestamps();
  if (send_timestamps_)
    socket_->EnableSendTimestamps();
  ClockPair now;
  ReadWallClockPair(&now);

  net::IpEndpoint local;
  const int32_t rv = socket_->GetLocalAddress(&local);
  if (rv < 0) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "UdpAsyncChannel::Init(): unable to get local address: %d", rv);
    return false;
  }
  VLOG(1) << "ResetSocket: Local address: " << local.ToString();
  socks5_local_address_list_ = net::AddressList(
      net::IpEndpoint(UnspecifiedOf(local.address()), local.port()));
  StartSocks5();
  return true;
}

int32_t UdpAsyncChannel::GetLocalAddress(net::IpEndpoint* address) const {
  if (!socket_)
    return net::ERR_SOCKET_NOT_CONNECTED;
  return socket_->GetLocalAddress(address);
}

void UdpAsyncChannel::StartSocks5() {
  socks5_handshake_done_ = false;
  if (!enable_socks5_)
    return;
  socks5_socket_.reset();
  tcp_socket_.reset();
  net::IpAddress proxy_address;
  if (proxy_address.AssignFromIpLiteral(proxy_.host)) {
    tcp_socket_ = std::make_unique<net::TcpClientSocket>(
        net::AddressList(proxy_address, proxy_.port));
    if (!interface_name_.empty()) {
      net::IpEndpoint local(UnspecifiedOf(proxy_address), 0);
      if (!BindTcpSocketToInterface(interface_name_, tcp_socket_.get(),
                                    &local)) {
        delegate_->OnError(kUdpChannelInterfaceBindFailed);
      }
    }
  }
  if (!tcp_socket_) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "Error from tcp_socket_ is null, enable_socks5_=%d", 1);
    return;
  }
  // A proxy that accepts and never answers would leave the channel neither
  // ready nor failed.
  socks5_timer_.Start(FROM_HERE, settings_.socks5_timeout,
                      base::BindOnce(&UdpAsyncChannel::OnSocks5Timeout,
                                     weak_factory_.GetWeakPtr()));
  const int32_t rv = tcp_socket_->Connect(base::BindOnce(
      &UdpAsyncChannel::OnTcpConnected, weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnTcpConnected(rv);
}

void UdpAsyncChannel::OnTcpConnected(int32_t result) {
  if (result < 0) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "Error from connecting socket, result=%s, enable_socks5_=%d",
             net::NetErrorToString(result).c_str(), 1);
    FailSocks5(kUdpChannelProxyConnectFailed);
    return;
  }
  if (socks5_local_address_list_.empty()) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "socks5_local_address_list_ is null for socks5");
    FailSocks5(kUdpChannelSocks5Failed);
    return;
  }
  const net::IpEndpoint& local = socks5_local_address_list_.front();
  socks5_socket_ = std::make_unique<net::Socks5ClientSocket>(
      std::move(tcp_socket_), local.ToStringWithoutPort(), local.port());
  if (!socks5_socket_->SetCredentials(proxy_.user_name, proxy_.password)) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "Error from socks5_socket_ or sockes5 config");
    FailSocks5(kUdpChannelSocks5Failed);
    return;
  }
  const int32_t rv = socks5_socket_->Connect(base::BindOnce(
      &UdpAsyncChannel::OnSocks5Handshake, weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnSocks5Handshake(rv);
}

void UdpAsyncChannel::OnSocks5Handshake(int32_t result) {
  if (result != net::OK || socks5_socket_->relay_endpoint().empty()) {
    LogPrint(kWarningSeverity, __FILE__, __LINE__,
             "UdpAsyncChannel try to reconncet, enable_socks5=%d", 1);
    FailSocks5(kUdpChannelSocks5Failed);
    return;
  }
  // Datagrams sent to a relay that cannot be one would all be lost with no
  // error to the user.
  const net::IpEndpoint relay = socks5_socket_->relay_endpoint();
  const char* unusable =
      UnusableRelayReason(relay, socks5_local_address_list_.front().address());
  if (unusable) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "SOCKS5 proxy named the relay %s, %s, which cannot carry "
             "datagrams",
             relay.ToString().c_str(), unusable);
    FailSocks5(kUdpChannelSocks5Failed);
    return;
  }
  socks5_timer_.Stop();
  relay_endpoint_ = relay;
  socks5_handshake_done_ = true;
  LogPrint(kInfoSeverity, __FILE__, __LINE__,
           "UdpAsyncChannel OnSocks5Handshake ok, enable_socks5_=%d", 1);
  StartControlWatch();
}

void UdpAsyncChannel::FailSocks5(int32_t reason) {
  socks5_timer_.Stop();
  delegate_->OnError(reason);
}

void UdpAsyncChannel::OnSocks5Timeout() {
  // The TCP socket is handed to the SOCKS5 socket once connected.
  const bool connecting = tcp_socket_ != nullptr;
  LogPrint(kErrorSeverity, __FILE__, __LINE__,
           "SOCKS5 proxy %s:%d %s within %lld ms; giving it up",
           proxy_.host.c_str(), proxy_.port,
           connecting ? "did not accept the connection"
                      : "did not set up the UDP relay",
           static_cast<long long>(settings_.socks5_timeout.InMilliseconds()));
  // No socket code is on the stack here: dropping the sockets ends the
  // attempt, and no late completion follows the error.
  socks5_socket_.reset();
  tcp_socket_.reset();
  FailSocks5(connecting ? kUdpChannelProxyConnectFailed
                        : kUdpChannelSocks5Failed);
}

void UdpAsyncChannel::StartControlWatch() {
  if (!control_buffer_)
    control_buffer_ = base::MakeRefCounted<net::IoBufferWithSize>(1);
  const int32_t rv =
      socks5_socket_->Read(control_buffer_.get(), 1,
                           base::BindOnce(&UdpAsyncChannel::OnControlRead,
                                          weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnControlRead(rv);
}

void UdpAsyncChannel::OnControlRead(int32_t result) {
  if (result < 0) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "Error when reading from TCP socket: %s",
             net::NetErrorToString(result).c_str());
  } else if (result == 0) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "Server has shutdown TCP socket or you are behind a proxy.");
  } else {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "Socks5 socket should not receive msg from tcp after handshake.");
  }
  const uint64_t resets_before = reset_count_;
  HandleSocketError(result, /*restart_read=*/true);
  if (reset_count_ != resets_before)
    return;  // the reset started a new association
  // The proxy ends the association with its control connection: datagrams
  // sent to the old relay would vanish, so the user must rebuild.
  socks5_handshake_done_ = false;
  relay_endpoint_ = net::IpEndpoint();
  delegate_->OnError(kUdpChannelSocks5Failed);
}

void UdpAsyncChannel::ReadLoop() {
  base::WeakPtr<UdpAsyncChannel> alive = weak_factory_.GetWeakPtr();
  // A delegate call below may have reset the socket and started reading it.
  while (alive && socket_ && !read_pending_) {
    const int32_t rv = socket_->RecvFrom(
        read_buffer_.get(), kReadBufferSize, &recv_from_address_,
        base::BindOnce(&UdpAsyncChannel::OnReadComplete, alive));
    if (rv == net::ERR_IO_PENDING) {
      read_pending_ = true;
      return;
    }
    if (!HandleReadResult(rv))
      return;
  }
}

void UdpAsyncChannel::OnReadComplete(int32_t result) {
  read_pending_ = false;
  if (HandleReadResult(result))
    ReadLoop();
}

void UdpAsyncChannel::OnReadable(int32_t /*result*/) {
  read_pending_ = false;
  ReadLoop();
}

bool UdpAsyncChannel::HandleReadResult(int32_t result) {
  if (result > 0) {
    const uint8_t* data = read_buffer_->bytes();
    const size_t size = static_cast<size_t>(result);
    if (!enable_socks5_) {
      Deliver(data, size, recv_from_address_);
      return true;
    }
    // Only the relay may speak for other hosts.
    if (!socks5_handshake_done_ || recv_from_address_ != relay_endpoint_)
      return true;
    net::IpEndpoint source;
    size_t header = 0;
    if (ParseSocks5UdpDatagram(data, size, &source, &header))
      Deliver(data + header, size - header, source);
    return true;
  }
  if (result == 0)
    return true;
  const uint64_t resets_before = reset_count_;
  const bool handled = HandleSocketError(result, /*restart_read=*/false);
  const bool reset = handled && reset_count_ != resets_before;
  if (!reset && !IsTransientError(result)) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "Error when reading from UDP socket: %s",
             net::NetErrorToString(result).c_str());
    return false;
  }
  if (reset)
    return true;
  // The same error would come back at once: wait until the socket has
  // something to say.
  const int32_t rv = socket_->WaitForReadable(
      base::BindOnce(&UdpAsyncChannel::OnReadable, weak_factory_.GetWeakPtr()));
  if (rv == net::ERR_IO_PENDING) {
    read_pending_ = true;
  } else {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "Error when reading from UDP socket: %s",
             net::NetErrorToString(rv).c_str());
  }
  return false;
}

int64_t UdpAsyncChannel::WallNowUs() const {
  return settings_.wall_clock_us ? settings_.wall_clock_us()
                                 : SystemWallNowUs();
}

bool UdpAsyncChannel::ReadWallClockPair(ClockPair* now) {
  if (!ReadClockPair([this] { return NowUs(); },
                     [this] { return WallNowUs(); }, now)) {
    return false;
  }
  // Two pairs' errors and a slew are not a setting.
  const int64_t lead_us = now->other_us - now->channel_us;
  const int64_t allowed_us =
      2 * (kMaxClockPairWidthUs / 2 + 2) +
      (now->channel_us - wall_lead_read_us_) * kMaxWallSlewPpm / 1000000;
  const bool set = wall_lead_read_us_ != 0 &&
                   std::abs(lead_us - wall_lead_us_) > allowed_us;
  wall_lead_us_ = lead_us;
  wall_lead_read_us_ = now->channel_us;
  return !set;
}

int64_t UdpAsyncChannel::FromKernelStamp(int64_t stamp_us) {
  if (stamp_us <= 0)
    return 0;
  // A stamp converts with the wall clock's lead as it is now. Where the
  // wall clock was set since the previous reading, the lead at the stamp is
  // unknown (a clock set by 0.5 ms every 100 ms moves a reply read 200 ms
  // late 1 ms early, before its own request came back), and the stamp is
  // not used.
  ClockPair now;
  if (!ReadWallClockPair(&now))
    return 0;
  const int64_t age_us = now.other_us - stamp_us;
  // A wall clock set since the stamp makes its age meaningless.
  if (age_us < 0 || age_us > kMaxStampAgeUs)
    return 0;
  return now.channel_us - age_us;
}

int64_t UdpAsyncChannel::ArrivalUs() {
  const int64_t stamped =
      socket_ ? FromKernelStamp(socket_->last_receive_time_us()) : 0;
  return stamped ? stamped : NowUs();
}

void UdpAsyncChannel::EnableSendTimestamps() {
  send_timestamps_ = true;
  if (socket_)
    socket_->EnableSendTimestamps();
}

void UdpAsyncChannel::Deliver(const uint8_t* data,
                              size_t size,
                              const net::IpEndpoint& from) {
  delegate_->OnDataReceived(SharedByteBuffer::FromBytes(data, size), from,
                            ArrivalUs());
}

void UdpAsyncChannel::Send(net::IoBufferWithSize* packet,
                           const net::IpEndpoint& destination) {
  last_send_us_ = 0;
  PendingSend send;
  send.destination = destination;
  if (enable_socks5_) {
    if (!socks5_handshake_done_) {
      LogPrint(kWarningSeverity, __FILE__, __LINE__,
               "socks5_handshake_success=%d", 0);
      return;
    }
    if (!packet || packet->size() == 0) {
      LogPrint(kWarningSeverity, __FILE__, __LINE__,
               "data is nullptr or data_size is 0");
      LogPrint(kWarningSeverity, __FILE__, __LINE__, "send_data is null");
      return;
    }
    const bool v6 = destination.address().IsIPv6();
    const size_t header = v6 ? kIPv6HeaderSize : kIPv4HeaderSize;
    const size_t address_size = v6 ? 16 : 4;
    if (!destination.address().IsIPv4() && !v6)
      return;
    auto wrapped = base::MakeRefCounted<net::IoBufferWithSize>(
        static_cast<int32_t>(header + packet->size()));
    uint8_t* out = wrapped->bytes();
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = v6 ? kAddressTypeIPv6 : kAddressTypeIPv4;
    memcpy(out + 4, destination.address().bytes(), address_size);
    out[4 + address_size] = static_cast<uint8_t>(destination.port() >> 8);
    out[5 + address_size] = static_cast<uint8_t>(destination.port() & 0xFF);
    memcpy(out + header, packet->data(), packet->size());
    send.packet = wrapped;
    send.length = wrapped->size();
    send.destination = relay_endpoint_;
  } else {
    if (!packet)
      return;
    send.packet = packet;
    send.length = packet->size();
  }
  if (send_pending_ || !pending_sends_.empty()) {
    pending_sends_.push_back(std::move(send));
    if (!send_pending_)
      DrainQueue();
    return;
  }
  DoSend(send);
}

bool UdpAsyncChannel::DoSend(const PendingSend& send) {
  if (!socket_)
    return false;
  auto send_once = [this, &send]() {
    return socket_->SendTo(send.packet.get(), send.length, send.destination,
                           base::BindOnce(&UdpAsyncChannel::OnSendComplete,
                                          weak_factory_.GetWeakPtr()));
  };
  int32_t rv = send_once();
  if (IsTransientError(rv))
    rv = send_once();
  if (rv == net::ERR_IO_PENDING) {
    send_pending_ = true;
    return true;
  }
  if (rv >= 0 && send_timestamps_)
    last_send_us_ = FromKernelStamp(socket_->last_send_time_us());
  return HandleSendResult(rv);
}

void UdpAsyncChannel::OnSendComplete(int32_t result) {
  send_pending_ = false;
  if (!HandleSendResult(result))
    return;
  DrainQueue();
}

void UdpAsyncChannel::DrainQueue() {
  while (!send_pending_ && !pending_sends_.empty()) {
    PendingSend next = std::move(pending_sends_.front());
    pending_sends_.pop_front();
    if (!DoSend(next))
      return;
  }
}

bool UdpAsyncChannel::HandleSendResult(int32_t result) {
  if (result >= 0)
    return true;
  const uint64_t resets_before = reset_count_;
  const bool handled = HandleSocketError(result, /*restart_read=*/true);
  const bool reset = handled && reset_count_ != resets_before;
  if (reset || IsTransientError(result)) {
    if (send_failure_limiter_.Allow()) {
      LOG(INFO) << "HandleSendResult: "
                << "sendto() has failed twice returning a error "
                << net::NetErrorToString(result) << ". Dropping the packet.";
    }
    return true;
  }
  LogPrint(kErrorSeverity, __FILE__, __LINE__,
           "Error when sending data in UDP socket: %d", result);
  return false;
}

bool UdpAsyncChannel::HandleSocketError(int32_t result, bool restart_read) {
  if (result >= net::ERR_IO_PENDING)
    return true;
  if (NowUs() - last_reset_us_ < kResetIntervalUs)
    return false;
  LogPrint(kInfoSeverity, __FILE__, __LINE__,
           "socket error:%s,reset socket now!",
           net::NetErrorToString(result).c_str());
  const bool ok = ResetSocket();
  if (!ok || !restart_read)
    return ok;
  ReadLoop();
  return true;
}

}  // namespace nuvela
