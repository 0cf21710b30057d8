/*
 * Forwards datagram operations to one UDPSocketPosix, socket_, and adds a single Listen step that
 * opens, configures and binds it. The Allow calls only set flags, which Listen reads between Open
 * and Bind, so they have to come first. Multicast interface, time to live and loopback mode are
 * stored inside socket_ and also have to be set before Listen. Buffer sizes, timestamps, the code
 * point and group membership act on the open descriptor, so they come after it.
 */
#include "net/socket/udp_listen_socket.h"

#include <utility>

#include "net/base/net_errors.h"

namespace net {

UdpListenSocket::UdpListenSocket() = default;

UdpListenSocket::~UdpListenSocket() = default;

void UdpListenSocket::Close() {
  socket_.Close();
}

int32_t UdpListenSocket::GetPeerAddress(IpEndpoint* address) const {
  return socket_.GetPeerAddress(address);
}

int32_t UdpListenSocket::GetLocalAddress(IpEndpoint* address) const {
  return socket_.GetLocalAddress(address);
}

// Listening again on an open socket drops its pending callbacks and moves to a new descriptor.
// Timestamps, buffer sizes, the code point and group memberships must then be set up again, while
// the allow flags and stored multicast settings carry over.
int32_t UdpListenSocket::Listen(const IpEndpoint& address) {
  if (socket_.is_open())
    socket_.Close();
  int32_t rv = socket_.Open(address.GetSockAddrFamily());
  if (rv != OK)
    return rv;
  // The kernel looks for address conflicts inside bind, so a sharing option set after Bind would
  // come too late to prevent one.
  if (allow_address_reuse_) {
    rv = socket_.AllowAddressReuse();
    if (rv != OK) {
      socket_.Close();
      return rv;
    }
  }
  if (allow_broadcast_) {
    rv = socket_.SetBroadcast(true);
    if (rv != OK) {
      socket_.Close();
      return rv;
    }
  }
  if (allow_address_sharing_for_multicast_) {
    rv = socket_.AllowAddressSharingForMulticast();
    if (rv != OK) {
      socket_.Close();
      return rv;
    }
  }
  rv = socket_.Bind(address);
  if (rv != OK)
    socket_.Close();
  return rv;
}

int32_t UdpListenSocket::RecvFrom(IoBuffer* buffer,
                                  int32_t length,
                                  IpEndpoint* address,
                                  CompletionOnceCallback callback) {
  // UDPSocketPosix::RecvFrom has no such test and would hand descriptor -1 to the kernel, giving a
  // mapped system error instead of this one.
  if (!socket_.is_open())
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_.RecvFrom(buffer, length, address, std::move(callback));
}

int32_t UdpListenSocket::SendTo(IoBuffer* buffer,
                                int32_t length,
                                const IpEndpoint& address,
                                CompletionOnceCallback callback) {
  if (!socket_.is_open())
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_.SendTo(buffer, length, address, std::move(callback));
}

int32_t UdpListenSocket::EnableReceiveTimestamps() {
  return socket_.EnableReceiveTimestamps();
}

int64_t UdpListenSocket::last_receive_time_us() const {
  return socket_.last_receive_time_us();
}

int32_t UdpListenSocket::EnableSendTimestamps() {
  return socket_.EnableSendTimestamps();
}

int64_t UdpListenSocket::last_send_time_us() const {
  return socket_.last_send_time_us();
}

int32_t UdpListenSocket::WaitForReadable(CompletionOnceCallback callback) {
  if (!socket_.is_open())
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_.WaitForReadable(std::move(callback));
}

int32_t UdpListenSocket::SetReceiveBufferSize(int32_t size) {
  return socket_.is_open() ? socket_.SetReceiveBufferSize(size)
                           : ERR_SOCKET_NOT_CONNECTED;
}

int32_t UdpListenSocket::SetSendBufferSize(int32_t size) {
  return socket_.is_open() ? socket_.SetSendBufferSize(size)
                           : ERR_SOCKET_NOT_CONNECTED;
}

void UdpListenSocket::AllowAddressReuse() {
  allow_address_reuse_ = true;
}

void UdpListenSocket::AllowBroadcast() {
  allow_broadcast_ = true;
}

// The flag outlives Close, so each later Listen applies it as well.
void UdpListenSocket::AllowAddressSharingForMulticast() {
  allow_address_sharing_for_multicast_ = true;
}

int32_t UdpListenSocket::JoinGroup(const IpAddress& group_address) const {
  return socket_.JoinGroup(group_address);
}

int32_t UdpListenSocket::LeaveGroup(const IpAddress& group_address) const {
  return socket_.LeaveGroup(group_address);
}

int32_t UdpListenSocket::SetMulticastInterface(uint32_t interface_index) {
  return socket_.SetMulticastInterface(interface_index);
}

int32_t UdpListenSocket::SetMulticastTimeToLive(int32_t time_to_live) {
  return socket_.SetMulticastTimeToLive(time_to_live);
}

int32_t UdpListenSocket::SetMulticastLoopbackMode(bool loopback) {
  return socket_.SetMulticastLoopbackMode(loopback);
}

int32_t UdpListenSocket::SetDiffServCodePoint(int32_t dscp) {
  return socket_.SetDiffServCodePoint(dscp);
}

}  // namespace net
