/*
 * Wraps a SocketPosix, translating endpoint values to and from the platform's address form and
 * setting TCP options on its descriptor. Open creates the inner socket and has to come before Bind
 * and Connect; Close destroys it, after which the object can be opened again. A flag marks a
 * connect under way, so that IsConnected stays false until its result is known. Reads, writes and
 * their callbacks go straight to the inner socket.
 */
#include "net/socket/tcp_socket_posix.h"

#include <errno.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "net/base/net_errors.h"
#include "platform/sys/socket.h"

namespace net {

TCPSocketPosix::TCPSocketPosix() = default;

TCPSocketPosix::~TCPSocketPosix() = default;

int32_t TCPSocketPosix::Open(int family) {
  // Assigning destroys an older socket first. If opening then fails, the new one is dropped too,
  // so IsOpen is true only for a socket that really opened.
  socket_ = std::make_unique<SocketPosix>();
  const int32_t rv = socket_->Open(family);
  if (rv != OK)
    socket_.reset();
  return rv;
}

int32_t TCPSocketPosix::Bind(const IpEndpoint& endpoint) {
  SockaddrStorage storage;
  // An endpoint that cannot be converted is refused before the socket is touched, so its state is
  // unchanged.
  if (!endpoint.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  return socket_->Bind(storage);
}

int32_t TCPSocketPosix::Connect(const IpEndpoint& endpoint,
                                CompletionOnceCallback callback) {
  SockaddrStorage storage;
  if (!endpoint.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  // Raised before the call and left up while the connect is pending; ConnectDone or Close takes it
  // down.
  connect_in_progress_ = true;
  const int32_t rv = socket_->Connect(
      storage, base::BindOnce(&TCPSocketPosix::ConnectDone,
                              weak_factory_.GetWeakPtr(), std::move(callback)));
  // An immediate result does not pass through ConnectDone, so its two steps are done here.
  if (rv != ERR_IO_PENDING) {
    connect_in_progress_ = false;
    LogConnectEnd(rv);
  }
  return rv;
}

void TCPSocketPosix::ConnectDone(CompletionOnceCallback callback,
                                 int32_t result) {
  // Cleared before the callback runs, so that IsConnected already gives the right answer inside
  // it.
  connect_in_progress_ = false;
  LogConnectEnd(result);
  std::move(callback).RunOnce(result);
}

// A diagnostic only: after a successful connect it checks that the local address can be read, and
// a failure is logged without changing the result of the connect.
void TCPSocketPosix::LogConnectEnd(int32_t result) const {
  if (result != OK)
    return;
  SockaddrStorage storage;
  const int32_t rv = socket_->GetLocalAddress(&storage);
  if (rv != OK) {
    PLOG(ERROR) << "LogConnectEnd: GetLocalAddress() [rv: " << rv
                << "] error: ";
  }
}

bool TCPSocketPosix::IsConnected() const {
  // The order matters: the inner socket may be asked only if it exists, and its answer counts only
  // once no connect is pending.
  return socket_ && !connect_in_progress_ && socket_->IsConnected();
}

int32_t TCPSocketPosix::Read(IoBuffer* buffer,
                             int32_t length,
                             CompletionOnceCallback callback) {
  // Without a socket the error is returned directly and the callback is not run; ReadIfReady and
  // Write do the same.
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Read(buffer, length, std::move(callback));
}

int32_t TCPSocketPosix::ReadIfReady(IoBuffer* buffer,
                                    int32_t length,
                                    CompletionOnceCallback callback) {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->ReadIfReady(buffer, length, std::move(callback));
}

int32_t TCPSocketPosix::Write(IoBuffer* buffer,
                              int32_t length,
                              CompletionOnceCallback callback) {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Write(buffer, length, std::move(callback));
}

int32_t TCPSocketPosix::GetLocalAddress(IpEndpoint* address) const {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  const int32_t rv = socket_->GetLocalAddress(&storage);
  if (rv != OK)
    return rv;
  // An address that IpEndpoint cannot represent is reported as an error even though the system
  // call worked.
  return address->FromSockAddr(storage.addr, storage.addr_len)
             ? OK
             : ERR_ADDRESS_INVALID;
}

int32_t TCPSocketPosix::GetPeerAddress(IpEndpoint* address) const {
  // Stricter than GetLocalAddress, which needs just an open socket and so also works after Bind
  // alone.
  if (!IsConnected())
    return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  const int32_t rv = socket_->GetPeerAddress(&storage);
  if (rv != OK)
    return rv;
  return address->FromSockAddr(storage.addr, storage.addr_len)
             ? OK
             : ERR_ADDRESS_INVALID;
}

int32_t TCPSocketPosix::SetReceiveBufferSize(int32_t size) {
  return socket_ ? SetSocketReceiveBufferSize(socket_->socket_fd(), size)
                 : ERR_SOCKET_NOT_CONNECTED;
}

int32_t TCPSocketPosix::SetSendBufferSize(int32_t size) {
  return socket_ ? SetSocketSendBufferSize(socket_->socket_fd(), size)
                 : ERR_SOCKET_NOT_CONNECTED;
}

// Two options are set in turn: the switch itself, then the idle time in seconds. If the second
// fails the result is false, although keep-alive has been switched on by then.
bool TCPSocketPosix::SetTCPKeepAlive(bool enable, int32_t delay_seconds) {
  if (!socket_)
    return false;
  const int fd = socket_->socket_fd();
  int on = enable ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    PLOG(ERROR) << "SetTCPKeepAlive: Failed to set SO_KEEPALIVE on fd: " << fd;
    return false;
  }
  // The idle time has no effect with keep-alive off, so delay_seconds is ignored.
  if (!enable)
    return true;
  int delay = delay_seconds;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &delay, sizeof(delay)) != 0) {
    PLOG(ERROR) << "SetTCPKeepAlive: Failed to set TCP_KEEPALIVE on fd: " << fd;
    return false;
  }
  return true;
}

bool TCPSocketPosix::SetNoDelay(bool no_delay) {
  // Gives false both without a socket and when setting the option fails.
  return socket_ && SetTcpNoDelay(socket_->socket_fd(), no_delay) == OK;
}

void TCPSocketPosix::Close() {
  socket_.reset();
  // A connect cut off by closing may never reach ConnectDone, so the flag is cleared here for the
  // next Open.
  connect_in_progress_ = false;
}

}  // namespace net
