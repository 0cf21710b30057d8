/*
 * Drives one non-blocking descriptor by trying the system call first and waiting on the I/O pump
 * only when the call would block. Read, ReadIfReady, Write and Connect save their callback once
 * the watch is set, and the pump's two notifications later finish the operation and run it.
 * Connect and Write share write_watcher_, so waiting_connect_ tells the write notification which
 * of them it serves. Open must come first because the other operations work on fd_, and Close
 * resets the object so that Open can be used again.
 */
#include "net/socket/socket_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "net/base/net_errors.h"
#include "platform/sys/socket.h"

namespace net {
namespace {

// Reads the current flags first so that O_NONBLOCK is added without clearing the others. On false,
// errno still holds the fcntl() failure for Open to map.
bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int32_t SetIntOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    return MapPlatformError(errno);
  return OK;
}

}  // namespace

int CreatePlatformSocket(int family, int type, int protocol) {
  const int fd = socket(family, type, protocol);
  if (fd < 0)
    return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on)) != 0) {
    // close() may overwrite errno, and Open maps errno after this function returns, so the
    // setsockopt() failure is put back.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int32_t SetTcpNoDelay(int fd, bool no_delay) {
  return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, no_delay ? 1 : 0);
}

int32_t SetReuseAddr(int fd, bool reuse) {
  return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, reuse ? 1 : 0);
}

int32_t SetSocketReceiveBufferSize(int fd, int32_t size) {
  return SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, size);
}

int32_t SetSocketSendBufferSize(int fd, int32_t size) {
  return SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, size);
}

SocketPosix::SocketPosix()
    : read_watcher_(FROM_HERE), write_watcher_(FROM_HERE) {}

SocketPosix::~SocketPosix() {
  Close();
}

// Either failure leaves fd_ negative, so a failed Open can be repeated. An object that already
// holds a descriptor must be closed first, or that descriptor would be lost.
int32_t SocketPosix::Open(int family) {
  DCHECK_EQ(-1, fd_);
  fd_ = CreatePlatformSocket(family, SOCK_STREAM,
                             family == AF_UNIX ? 0 : IPPROTO_TCP);
  if (fd_ < 0) {
    PLOG(ERROR) << "Open: CreatePlatformSocket() failed";
    return MapPlatformError(errno);
  }
  if (!SetNonBlocking(fd_)) {
    // The error is mapped before Close, whose own system calls may change errno.
    const int32_t rv = MapPlatformError(errno);
    Close();
    return rv;
  }
  return OK;
}

int32_t SocketPosix::Bind(const SockaddrStorage& address) {
  if (bind(fd_, address.addr, address.addr_len) != 0) {
    PLOG(ERROR) << "Bind: bind() failed";
    return MapPlatformError(errno);
  }
  return OK;
}

// An immediate success or failure is returned directly and the callback is dropped unused; it is
// stored only when ERR_IO_PENDING is returned.
int32_t SocketPosix::Connect(const SockaddrStorage& address,
                             CompletionOnceCallback callback) {
  DCHECK(!waiting_connect_);
  peer_address_ = address;
  has_peer_address_ = true;
  int rv;
  do {
    rv = connect(fd_, address.addr, address.addr_len);
  } while (rv != 0 && errno == EINTR);
  if (rv == 0)
    return OK;
  const int32_t result = MapConnectError(errno);
  if (result != ERR_IO_PENDING)
    return result;
  // The kernel signals the end of a pending connect, good or bad, by making the descriptor
  // writable, hence a write watch.
  if (!base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_WRITE,
          &write_watcher_, this)) {
    PLOG(ERROR) << "Connect: WatchFileDescriptor failed on connect";
    return MapPlatformError(errno);
  }
  // A connect that failed at once (a refusing loopback peer) is already in
  // SO_ERROR; reading it now saves a trip through the pump.
  int os_error = 0;
  socklen_t length = sizeof(os_error);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &os_error, &length) != 0)
    os_error = errno;
  // OK here means only that no error is recorded yet, not that the connection is up, so it waits
  // just as ERR_IO_PENDING does. Reading SO_ERROR also clears it, so an error found now has to be
  // returned now; ConnectCompleted would no longer see it.
  const int32_t now = MapConnectError(os_error);
  if (now != OK && now != ERR_IO_PENDING) {
    write_watcher_.StopWatchingFileDescriptor();
    return now;
  }
  connect_callback_ = std::move(callback);
  waiting_connect_ = true;
  return ERR_IO_PENDING;
}

// Peeks at one byte, which stays queued for the next Read. A waiting byte gives 1 and true, an
// idle connection gives EAGAIN and true, and an orderly close by the peer gives 0 and false.
bool SocketPosix::IsConnected() const {
  if (fd_ < 0 || waiting_connect_)
    return false;
  char byte;
  const ssize_t rv = recv(fd_, &byte, 1, MSG_PEEK);
  if (rv == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return true;
  return rv > 0;
}

// Read and ReadIfReady depend on the would-block errno being mapped to ERR_IO_PENDING, their
// signal to start a watch. An interrupted call is simply repeated.
int32_t SocketPosix::DoRead(IoBuffer* buffer, int32_t length) {
  ssize_t rv;
  do {
    rv = read(fd_, buffer->data(), length);
  } while (rv < 0 && errno == EINTR);
  return rv >= 0 ? static_cast<int32_t>(rv) : MapPlatformError(errno);
}

int32_t SocketPosix::Read(IoBuffer* buffer,
                          int32_t length,
                          CompletionOnceCallback callback) {
  // Both kinds of read use read_watcher_, so only one of them may be pending at a time.
  DCHECK(!read_callback_ && !read_if_ready_callback_);
  const int32_t rv = DoRead(buffer, length);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_READ,
          &read_watcher_, this)) {
    PLOG(ERROR) << "ReadIfReady: WatchFileDescriptor failed on read";
    return MapPlatformError(errno);
  }
  // Saved only after the watch is in place, so a failed call leaves no half-pending read. The
  // notification reads into this buffer later.
  read_buffer_ = buffer;
  read_length_ = length;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int32_t SocketPosix::ReadIfReady(IoBuffer* buffer,
                                 int32_t length,
                                 CompletionOnceCallback callback) {
  DCHECK(!read_callback_ && !read_if_ready_callback_);
  const int32_t rv = DoRead(buffer, length);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_READ,
          &read_watcher_, this)) {
    PLOG(ERROR) << "ReadIfReady: WatchFileDescriptor failed on read";
    return MapPlatformError(errno);
  }
  // Unlike Read, this keeps neither buffer nor length: the notification only reports readiness,
  // and the caller supplies a buffer again.
  read_if_ready_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int32_t SocketPosix::DoWrite(IoBuffer* buffer, int32_t length) {
  ssize_t rv;
  do {
    rv = write(fd_, buffer->data(), length);
  } while (rv < 0 && errno == EINTR);
  return rv >= 0 ? static_cast<int32_t>(rv) : MapPlatformError(errno);
}

// The result may be smaller than the length: if the kernel takes 300 of 512 bytes, 300 is returned
// and the caller must send the other 212.
int32_t SocketPosix::Write(IoBuffer* buffer,
                           int32_t length,
                           CompletionOnceCallback callback) {
  DCHECK(!write_callback_);
  const int32_t rv = DoWrite(buffer, length);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoThread::WatchFileDescriptor(
          fd_, /*persistent=*/true, base::CurrentIoThread::WATCH_WRITE,
          &write_watcher_, this)) {
    PLOG(ERROR) << "WaitForWrite: WatchFileDescriptor failed on write";
    return MapPlatformError(errno);
  }
  write_buffer_ = buffer;
  write_length_ = length;
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int32_t SocketPosix::GetLocalAddress(SockaddrStorage* address) const {
  // getsockname() takes the capacity in addr_len and replaces it with the actual address length,
  // so it must be set before the call.
  address->addr_len = sizeof(address->addr_storage);
  if (getsockname(fd_, address->addr, &address->addr_len) != 0)
    return MapPlatformError(errno);
  return OK;
}

// Returns the copy saved by Connect rather than asking the kernel, so it also answers while the
// connect is pending or after it failed.
int32_t SocketPosix::GetPeerAddress(SockaddrStorage* address) const {
  if (!has_peer_address_)
    return ERR_SOCKET_NOT_CONNECTED;
  *address = peer_address_;
  return OK;
}

void SocketPosix::Close() {
  // The watches end before the descriptor is closed, since the kernel may give the same number to
  // a new file that the pump would then be watching.
  read_watcher_.StopWatchingFileDescriptor();
  write_watcher_.StopWatchingFileDescriptor();
  if (fd_ >= 0) {
    if (close(fd_) < 0 && errno != EINTR)
      PLOG(ERROR) << "close";
    // Cleared whatever close() returned. Closing the number again could hit a descriptor opened
    // since, and a second Close now skips this block.
    fd_ = -1;
  }
  read_buffer_ = nullptr;
  read_length_ = 0;
  read_callback_.Reset();
  read_if_ready_callback_.Reset();
  write_buffer_ = nullptr;
  write_length_ = 0;
  write_callback_.Reset();
  connect_callback_.Reset();
  waiting_connect_ = false;
  has_peer_address_ = false;
}

void SocketPosix::OnFileCanReadWithoutBlocking(int /*fd*/) {
  if (read_if_ready_callback_) {
    read_watcher_.StopWatchingFileDescriptor();
    // OK here means that reading is worth trying, not the end of the stream.
    std::move(read_if_ready_callback_).RunOnce(OK);
    return;
  }
  if (!read_callback_) {
    read_watcher_.StopWatchingFileDescriptor();
    return;
  }
  const int32_t rv = DoRead(read_buffer_.get(), read_length_);
  // A wakeup without data leaves the persistent watch and the saved read in place for the next
  // notification.
  if (rv == ERR_IO_PENDING)
    return;
  // The watch and saved state are cleared before the callback, which may start another read or
  // destroy this socket. For the same reason no member is touched afterwards.
  read_watcher_.StopWatchingFileDescriptor();
  read_buffer_ = nullptr;
  read_length_ = 0;
  std::move(read_callback_).RunOnce(rv);
}

void SocketPosix::OnFileCanWriteWithoutBlocking(int /*fd*/) {
  // A pending connect is checked first because it uses the same watch and has no write to perform.
  if (waiting_connect_) {
    ConnectCompleted();
    return;
  }
  if (!write_callback_) {
    write_watcher_.StopWatchingFileDescriptor();
    return;
  }
  const int32_t rv = DoWrite(write_buffer_.get(), write_length_);
  if (rv == ERR_IO_PENDING)
    return;
  // Same order as for reads: clean up first, run the callback last. The result may again be a
  // partial count.
  write_watcher_.StopWatchingFileDescriptor();
  write_buffer_ = nullptr;
  write_length_ = 0;
  std::move(write_callback_).RunOnce(rv);
}

void SocketPosix::ConnectCompleted() {
  int os_error = 0;
  socklen_t length = sizeof(os_error);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &os_error, &length) != 0)
    os_error = errno;
  const int32_t rv = MapConnectError(os_error);
  // Still in progress, so the watch stays and a later notification checks again.
  if (rv == ERR_IO_PENDING)
    return;
  write_watcher_.StopWatchingFileDescriptor();
  waiting_connect_ = false;
  std::move(connect_callback_).RunOnce(rv);
}

}  // namespace net
