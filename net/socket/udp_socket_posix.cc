/*
 * Implements a datagram socket that tries a receive or send at once and falls back to the I/O pump
 * when the kernel would block. On ERR_IO_PENDING, RecvFrom and SendTo park their arguments in
 * members and start a watch; Watcher then calls DidCompleteRead or DidCompleteWrite, which repeat
 * the attempt and run the callback. At most one receive and one send may be pending. Multicast
 * settings are only stored until Bind applies them, and joining a group needs a bound socket.
 * Close clears the descriptor's state, so the object can be opened again.
 */
#include "net/socket/udp_socket_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "net/base/address_list.h"
#include "net/base/net_errors.h"
#include "platform/sys/socket.h"

namespace net {
namespace {

// Bit in socket_options_. Clear means the kernel default, loopback on, so SetMulticastOptions
// makes no call for it.
constexpr int32_t kMulticastLoopbackOff = 1 << 0;

// The IPv4 address of interface |index|, for IP_MULTICAST_IF.
int32_t GetIPv4AddressFromIndex(int fd, uint32_t index, in_addr* address) {
  // Index 0 stands for no chosen interface; INADDR_ANY leaves the choice to the kernel.
  if (index == 0) {
    address->s_addr = htonl(INADDR_ANY);
    return OK;
  }
  ifreq request = {};
  if (!if_indextoname(index, request.ifr_name))
    return MapPlatformError(errno);
  request.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, SIOCGIFADDR, &request) != 0)
    return MapPlatformError(errno);
  *address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr;
  return OK;
}

}  // namespace

UDPSocketPosix::UDPSocketPosix(BindType bind_type)
    : bind_type_(bind_type),
      read_watcher_(FROM_HERE),
      write_watcher_(FROM_HERE) {}

// When a read callback destroys the socket, DidCompleteRead is still on the stack below; the flag
// tells it not to touch members again.
UDPSocketPosix::~UDPSocketPosix() {
  if (destroyed_flag_)
    *destroyed_flag_ = true;
  Close();
}

// Needs a closed object, since an open descriptor would be overwritten and leaked. On failure the
// object is closed again.
int32_t UDPSocketPosix::Open(int family) {
  DCHECK_EQ(-1, fd_);
  family_ = family;
  fd_ = CreatePlatformSocket(family, SOCK_DGRAM, 0);
  if (fd_ < 0)
    return MapPlatformError(errno);
  // Close recomputes this value and compares, so fd_ and fd_guard_ must change together.
  fd_guard_ = fd_ ^ kGuardXor;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags == -1 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    // The error is taken before Close, whose own system calls may change errno.
    const int32_t rv = MapPlatformError(errno);
    Close();
    return rv;
  }
  return OK;
}

// Runs from Bind and makes system calls only for settings that differ from the defaults. The first
// failure is returned at once, and options set before it stay on the descriptor.
int32_t UDPSocketPosix::SetMulticastOptions() {
  if (socket_options_ & kMulticastLoopbackOff) {
    int loop = 0;
    int rv;
    if (family_ == AF_INET) {
      // The IPv4 option is passed as a single byte, while the IPv6 one takes an int.
      uint8_t loop_byte = 0;
      rv = ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop_byte,
                        sizeof(loop_byte));
    } else {
      rv = setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop,
                      sizeof(loop));
    }
    if (rv < 0)
      return MapPlatformError(errno);
  }
  // 1 is the kernel's own default for multicast, so it needs no call.
  if (multicast_time_to_live_ != 1) {
    int rv;
    if (family_ == AF_INET) {
      uint8_t ttl = static_cast<uint8_t>(multicast_time_to_live_);
      rv = ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    } else {
      int ttl = multicast_time_to_live_;
      rv =
          setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
    }
    if (rv < 0)
      return MapPlatformError(errno);
  }
  if (multicast_interface_ != 0) {
    // IPv4 names the outgoing interface by one of its addresses, so the index is translated first;
    // IPv6 takes the index itself.
    if (family_ == AF_INET) {
      ip_mreqn mreq = {};
      mreq.imr_ifindex = static_cast<int>(multicast_interface_);
      const int32_t error =
          GetIPv4AddressFromIndex(fd_, multicast_interface_, &mreq.imr_address);
      if (error != OK)
        return error;
      if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_address,
                       sizeof(mreq.imr_address)) < 0) {
        return MapPlatformError(errno);
      }
    } else if (family_ == AF_INET6) {
      int index = static_cast<int>(multicast_interface_);
      if (setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index,
                     sizeof(index)) < 0) {
        return MapPlatformError(errno);
      }
    } else {
      return ERR_ADDRESS_INVALID;
    }
  }
  return OK;
}

// A failure leaves the descriptor open and unbound; closing it is up to the caller, as
// UdpListenSocket::Listen does.
int32_t UDPSocketPosix::Bind(const IpEndpoint& endpoint) {
  DCHECK_NE(-1, fd_);
  int32_t rv = SetMulticastOptions();
  if (rv != OK)
    return rv;
  SockaddrStorage storage;
  if (!endpoint.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  if (bind(fd_, storage.addr, storage.addr_len) < 0) {
    const int os_error = errno;
    // The address belongs to no interface of this machine.
    if (os_error == EADDRNOTAVAIL)
      return ERR_ADDRESS_IN_USE;
    return MapPlatformError(os_error);
  }
  is_bound_ = true;
  // With port 0 the kernel picks the port during bind, so GetLocalAddress has to ask afresh.
  local_address_.reset();
  return OK;
}

// Makes one receive attempt, for both RecvFrom and DidCompleteRead. Returns the byte count or a
// network error, with ERR_IO_PENDING when no datagram waits. The recorded arrival time changes
// only on success.
int32_t UDPSocketPosix::InternalRecvFrom(IoBuffer* buffer,
                                         int32_t length,
                                         IpEndpoint* address) {
  SockaddrStorage storage;
  iovec iov = {buffer->data(), static_cast<size_t>(length)};
  // Room for exactly one timestamp message. The alignment is needed because the CMSG macros read
  // cmsghdr structures straight from this array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
  msghdr msg = {};
  msg.msg_name = storage.addr;
  msg.msg_namelen = storage.addr_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (receive_timestamps_) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
  }
  ssize_t bytes;
  do {
    bytes = recvmsg(fd_, &msg, 0);
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0) {
    // Saved because TakeSendTimestamp may overwrite errno. The late stamp itself is dropped, as
    // its datagram's SendTo has already returned.
    const int error = errno;
    // A send stamp that came late would report the socket readable until
    // taken.
    if (send_timestamps_ && (error == EAGAIN || error == EWOULDBLOCK)) {
      int64_t late_us = 0;
      TakeSendTimestamp(fd_, &late_us);
    }
    return MapPlatformError(error);
  }
  // The kernel cuts an overlong datagram to fit and discards the rest. With a 100-byte buffer and
  // 101 bytes sent, recvmsg reports 100, which would look like a complete datagram without this
  // test. The datagram is consumed either way.
  if (msg.msg_flags & MSG_TRUNC)
    return ERR_MSG_TOO_BIG;
  // A null address means the caller does not want the sender.
  if (address && !address->FromSockAddr(storage.addr, msg.msg_namelen))
    return ERR_ADDRESS_INVALID;
  // Cleared first so that a datagram without a stamp does not inherit the previous one's time.
  last_receive_time_us_ = 0;
  if (receive_timestamps_) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
          c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
        timeval arrival;
        // Copied out because the payload of a control message need not be aligned for a timeval. A
        // stamp of 5 s and 250 µs becomes 5000250.
        memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
        last_receive_time_us_ =
            static_cast<int64_t>(arrival.tv_sec) * 1000000 + arrival.tv_usec;
      }
    }
  }
  return static_cast<int32_t>(bytes);
}

// A result other than ERR_IO_PENDING is final and the callback is not run. While the read is
// pending, the buffer is kept alive by a reference, but address is a plain pointer that must stay
// valid until the callback runs or the socket is closed.
int32_t UDPSocketPosix::RecvFrom(IoBuffer* buffer,
                                 int32_t length,
                                 IpEndpoint* address,
                                 CompletionOnceCallback callback) {
  DCHECK(!read_callback_);
  const int32_t rv = InternalRecvFrom(buffer, length, address);
  if (rv != ERR_IO_PENDING)
    return rv;
  // A reader that reads again from its completion keeps the watch it had.
  if (read_watcher_.fd() != fd_ &&
      !base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_READ,
          &read_watcher_, &watcher_)) {
    PLOG(ERROR) << "RecvFrom: WatchFileDescriptor failed on read";
    return MapPlatformError(errno);
  }
  read_buffer_ = buffer;
  read_length_ = length;
  recv_from_address_ = address;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

// Receives nothing itself: the datagram stays queued, and the caller fetches it with RecvFrom
// after the callback.
int32_t UDPSocketPosix::WaitForReadable(CompletionOnceCallback callback) {
  DCHECK(!read_callback_ && !readable_callback_);
  if (fd_ < 0)
    return ERR_SOCKET_NOT_CONNECTED;
  if (read_watcher_.fd() != fd_ &&
      !base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_READ,
          &read_watcher_, &watcher_)) {
    PLOG(ERROR) << "WaitForReadable: WatchFileDescriptor failed on read";
    return MapPlatformError(errno);
  }
  readable_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int32_t UDPSocketPosix::InternalSendTo(IoBuffer* buffer,
                                       int32_t length,
                                       const IpEndpoint& address) {
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  ssize_t bytes;
  do {
    bytes = sendto(fd_, buffer->data(), static_cast<size_t>(length),
                   sendto_flags_, storage.addr, storage.addr_len);
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0)
    return MapPlatformError(errno);
  // Reset so that a send without a stamp reports 0 and not the time of an earlier datagram.
  last_send_time_us_ = 0;
  if (send_timestamps_) {
    int64_t sent_us = 0;
    if (TakeSendTimestamp(fd_, &sent_us) == 1)
      last_send_time_us_ = sent_us;
  }
  return static_cast<int32_t>(bytes);
}

int32_t UDPSocketPosix::SendTo(IoBuffer* buffer,
                               int32_t length,
                               const IpEndpoint& address,
                               CompletionOnceCallback callback) {
  DCHECK(!write_callback_);
  const int32_t rv = InternalSendTo(buffer, length, address);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_WRITE,
          &write_watcher_, &watcher_)) {
    PLOG(ERROR) << "SendTo: WatchFileDescriptor failed on write";
    return MapPlatformError(errno);
  }
  write_buffer_ = buffer;
  write_length_ = length;
  // The address is copied because the caller's reference may be gone by the time the socket
  // becomes writable.
  send_to_address_ = std::make_unique<IpEndpoint>(address);
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

void UDPSocketPosix::Watcher::OnFileCanReadWithoutBlocking(int /*fd*/) {
  socket_->DidCompleteRead();
}

void UDPSocketPosix::Watcher::OnFileCanWriteWithoutBlocking(int /*fd*/) {
  socket_->DidCompleteWrite();
}

void UDPSocketPosix::DidCompleteRead() {
  // The watch ends before the callback runs, and nothing is touched afterwards, so this callback
  // may destroy the socket without using destroyed_flag_.
  if (readable_callback_) {
    read_watcher_.StopWatchingFileDescriptor();
    std::move(readable_callback_).RunOnce(OK);
    return;
  }
  // The watch is persistent and would keep firing for a waiting datagram that nobody asked to
  // read.
  if (!read_callback_) {
    read_watcher_.StopWatchingFileDescriptor();
    return;
  }
  const int32_t rv =
      InternalRecvFrom(read_buffer_.get(), read_length_, recv_from_address_);
  // Readiness can be reported with nothing left to read, for example when only a late send stamp
  // was waiting. The read stays parked and the watch stays on.
  if (rv == ERR_IO_PENDING)
    return;
  // Cleared before the callback runs, because the callback may call RecvFrom and fill these fields
  // for the next read.
  read_buffer_ = nullptr;
  read_length_ = 0;
  recv_from_address_ = nullptr;
  // The watch stays while the callback runs, so that a read it starts needs
  // no new registration; it ends afterwards when nothing reads.
  bool destroyed = false;
  // Points at a local variable, so it must be set back to null before this method returns with the
  // socket still alive.
  destroyed_flag_ = &destroyed;
  std::move(read_callback_).RunOnce(rv);
  if (destroyed)
    return;
  destroyed_flag_ = nullptr;
  if (!read_callback_ && !readable_callback_)
    read_watcher_.StopWatchingFileDescriptor();
}

void UDPSocketPosix::DidCompleteWrite() {
  if (!write_callback_) {
    write_watcher_.StopWatchingFileDescriptor();
    return;
  }
  const int32_t rv =
      InternalSendTo(write_buffer_.get(), write_length_, *send_to_address_);
  // Still no room in the kernel: the parked arguments and the watch stay for the next attempt.
  if (rv == ERR_IO_PENDING)
    return;
  // Watch and parked state go before the callback, which may start another SendTo or destroy the
  // socket; no member is used after it.
  write_watcher_.StopWatchingFileDescriptor();
  write_buffer_ = nullptr;
  write_length_ = 0;
  send_to_address_.reset();
  std::move(write_callback_).RunOnce(rv);
}

int32_t UDPSocketPosix::GetLocalAddress(IpEndpoint* address) const {
  if (fd_ < 0 || !is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  // The answer is cached only once the conversion has succeeded, so a failed call is tried again
  // next time. Bind and Close drop the cache.
  if (!local_address_) {
    SockaddrStorage storage;
    if (getsockname(fd_, storage.addr, &storage.addr_len) != 0)
      return MapPlatformError(errno);
    auto endpoint = std::make_unique<IpEndpoint>();
    if (!endpoint->FromSockAddr(storage.addr, storage.addr_len))
      return ERR_ADDRESS_INVALID;
    local_address_ = std::move(endpoint);
  }
  *address = *local_address_;
  return OK;
}

int32_t UDPSocketPosix::GetPeerAddress(IpEndpoint* address) const {
  if (fd_ < 0 || !is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  if (!remote_address_) {
    SockaddrStorage storage;
    if (getpeername(fd_, storage.addr, &storage.addr_len) != 0)
      return MapPlatformError(errno);
    auto endpoint = std::make_unique<IpEndpoint>();
    if (!endpoint->FromSockAddr(storage.addr, storage.addr_len))
      return ERR_ADDRESS_INVALID;
    remote_address_ = std::move(endpoint);
  }
  *address = *remote_address_;
  return OK;
}

int32_t UDPSocketPosix::SetReceiveBufferSize(int32_t size) {
  return SetSocketReceiveBufferSize(fd_, size);
}

int32_t UDPSocketPosix::SetSendBufferSize(int32_t size) {
  return SetSocketSendBufferSize(fd_, size);
}

int32_t UDPSocketPosix::EnableReceiveTimestamps() {
  if (fd_ < 0)
    return ERR_SOCKET_NOT_CONNECTED;
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0)
    return MapPlatformError(errno);
  // Set only after the kernel accepted the option, since InternalRecvFrom supplies a control
  // buffer on the strength of it. Close clears it, as a new descriptor starts without the option.
  receive_timestamps_ = true;
  return OK;
}

int32_t UDPSocketPosix::EnableSendTimestamps() {
  if (fd_ < 0)
    return ERR_SOCKET_NOT_CONNECTED;
  // The leading colons select the global function; the bare name would find this member, which
  // takes no argument.
  if (::EnableSendTimestamps(fd_) != 0)
    return MapPlatformError(errno);
  send_timestamps_ = true;
  return OK;
}

int32_t UDPSocketPosix::AllowAddressReuse() {
  return SetReuseAddr(fd_, true);
}

// Switches SO_REUSEPORT along with SO_BROADCAST, so passing false also withdraws port sharing
// granted by AllowAddressSharingForMulticast.
int32_t UDPSocketPosix::SetBroadcast(bool broadcast) {
  int value = broadcast ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value)) != 0)
    return MapPlatformError(errno);
  if (setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) != 0)
    return MapPlatformError(errno);
  return OK;
}

int32_t UDPSocketPosix::AllowAddressSharingForMulticast() {
  int32_t rv = AllowAddressReuse();
  if (rv != OK)
    return rv;
  int on = 1;
  // A kernel that does not know SO_REUSEPORT answers ENOPROTOOPT; address reuse alone then has to
  // do.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 &&
      errno != ENOPROTOOPT) {
    return MapPlatformError(errno);
  }
  return OK;
}

// The group must be of the socket's own family. Membership is taken on the interface stored by
// SetMulticastInterface, or on one the kernel picks when that is 0.
int32_t UDPSocketPosix::JoinGroup(const IpAddress& group_address) const {
  if (!is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  if (group_address.IsIPv4()) {
    if (family_ != AF_INET)
      return ERR_ADDRESS_INVALID;
    ip_mreq mreq = {};
    const int32_t error =
        GetIPv4AddressFromIndex(fd_, multicast_interface_, &mreq.imr_interface);
    if (error != OK)
      return error;
    memcpy(&mreq.imr_multiaddr, group_address.bytes(), 4);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) <
        0) {
      return MapPlatformError(errno);
    }
    return OK;
  }
  if (group_address.IsIPv6()) {
    if (family_ != AF_INET6)
      return ERR_ADDRESS_INVALID;
    ipv6_mreq mreq = {};
    mreq.ipv6mr_interface = multicast_interface_;
    memcpy(&mreq.ipv6mr_multiaddr, group_address.bytes(), 16);
    if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) <
        0) {
      return MapPlatformError(errno);
    }
    return OK;
  }
  return ERR_ADDRESS_INVALID;
}

// Mirrors JoinGroup. The stored interface index cannot change while the socket is bound, so it is
// still the one used for joining.
int32_t UDPSocketPosix::LeaveGroup(const IpAddress& group_address) const {
  if (!is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  if (group_address.IsIPv4()) {
    if (family_ != AF_INET)
      return ERR_ADDRESS_INVALID;
    ip_mreq mreq = {};
    const int32_t error =
        GetIPv4AddressFromIndex(fd_, multicast_interface_, &mreq.imr_interface);
    if (error != OK)
      return error;
    memcpy(&mreq.imr_multiaddr, group_address.bytes(), 4);
    if (::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) <
        0) {
      return MapPlatformError(errno);
    }
    return OK;
  }
  if (group_address.IsIPv6()) {
    if (family_ != AF_INET6)
      return ERR_ADDRESS_INVALID;
    ipv6_mreq mreq = {};
    mreq.ipv6mr_interface = multicast_interface_;
    memcpy(&mreq.ipv6mr_multiaddr, group_address.bytes(), 16);
    if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq, sizeof(mreq)) <
        0) {
      return MapPlatformError(errno);
    }
    return OK;
  }
  return ERR_ADDRESS_INVALID;
}

int32_t UDPSocketPosix::SetMulticastInterface(uint32_t interface_index) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  multicast_interface_ = interface_index;
  return OK;
}

int32_t UDPSocketPosix::SetMulticastTimeToLive(int32_t time_to_live) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  // Bind narrows the value to one byte for IPv4, where 256 would turn into 0.
  if (time_to_live < 0 || time_to_live > 255)
    return ERR_INVALID_ARGUMENT;
  multicast_time_to_live_ = time_to_live;
  return OK;
}

int32_t UDPSocketPosix::SetMulticastLoopbackMode(bool loopback) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  if (loopback)
    socket_options_ &= ~kMulticastLoopbackOff;
  else
    socket_options_ |= kMulticastLoopbackOff;
  return OK;
}

int32_t UDPSocketPosix::SetDiffServCodePoint(int32_t dscp) {
  if (fd_ < 0)
    return ERR_SOCKET_NOT_CONNECTED;
  // The code point fills the upper six bits of the traffic class byte, above the two congestion
  // bits: 46 becomes 184.
  int tos = dscp << 2;
  const int rv =
      family_ == AF_INET6
          ? setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos))
          : setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  return rv == 0 ? OK : MapPlatformError(errno);
}

// May be called repeatedly; without a descriptor it only resets fields. Pending callbacks are
// dropped without being run. The multicast settings are kept for the next Bind.
void UDPSocketPosix::Close() {
  // Watches stop before the descriptor is closed, because the system may give the same number to
  // another file straight away.
  read_watcher_.StopWatchingFileDescriptor();
  write_watcher_.StopWatchingFileDescriptor();
  read_buffer_ = nullptr;
  read_length_ = 0;
  recv_from_address_ = nullptr;
  read_callback_.Reset();
  readable_callback_.Reset();
  write_buffer_ = nullptr;
  write_length_ = 0;
  send_to_address_.reset();
  write_callback_.Reset();
  if (fd_ >= 0) {
    // A mismatch means the descriptor field was overwritten.
    CHECK_EQ(fd_ ^ kGuardXor, fd_guard_);
    // An interrupted close is not retried, since the number may already be released and in use
    // elsewhere.
    if (close(fd_) < 0 && errno != EINTR)
      PLOG(ERROR) << "close";
  }
  fd_ = -1;
  fd_guard_ = -1 ^ kGuardXor;
  is_bound_ = false;
  receive_timestamps_ = false;
  last_receive_time_us_ = 0;
  send_timestamps_ = false;
  last_send_time_us_ = 0;
  local_address_.reset();
  remote_address_.reset();
}

}  // namespace net
