/*
 * Occupies a TCP port so that further connection attempts stay pending. Start listens with a
 * backlog of zero, completes one connection of its own to fill the queue, then probes that the
 * next one does not complete. Nothing here calls accept, so the filler keeps its place while the
 * listener is open, and the destructor closes both sockets.
 */
#include "sdk/zub/ptt/websockets/test/unanswering_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvela {
namespace test {
namespace {

// |address|:|port| as a socket address; false for a bad literal.
bool MakeAddress(const std::string& address,
                 uint16_t port,
                 sockaddr_storage* storage,
                 socklen_t* length) {
  // Zeroes what is not set below, such as the IPv6 scope and flow label.
  memset(storage, 0, sizeof(*storage));
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(*v4);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(*v6);
    return true;
  }
  return false;
}

// A non-blocking connect to |to|; its socket, or -1.
int StartConnect(const sockaddr_storage& to, socklen_t length) {
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the connect on |fd| completed within |timeout_ms|.
bool Connected(int fd, int timeout_ms) {
  pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, timeout_ms) != 1)
    return false;
  // A socket also turns writable when its connect fails, so SO_ERROR has to tell success from
  // failure.
  int error = 0;
  socklen_t size = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
}

}  // namespace

UnansweringListener::~UnansweringListener() {
  if (filler_fd_ >= 0)
    close(filler_fd_);
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

bool UnansweringListener::Start(const std::string& address, uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  // One object starts once: listen_fd_ stays set even if a later step fails, and the destructor
  // closes it.
  if (listen_fd_ >= 0 || !MakeAddress(address, port, &storage, &length))
    return false;
  // Linux calls the accept queue full when its length exceeds the backlog. With 0, the first
  // connection gets in (0 > 0 is false) and the next does not (1 > 0).
  listen_fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr*>(&storage), length) !=
          0 ||
      listen(listen_fd_, 0) != 0) {
    return false;
  }
  // The one connection the queue holds.
  filler_fd_ = StartConnect(storage, length);
  // The filler must be fully connected before the probe starts, or the probe could take the free
  // place.
  if (filler_fd_ < 0 || !Connected(filler_fd_, 5000))
    return false;
  // The next one must get nothing back.
  int probe = StartConnect(storage, length);
  if (probe < 0)
    return false;
  const bool answered = Connected(probe, 200);
  close(probe);
  return !answered;
}

}  // namespace test
}  // namespace nuvela
