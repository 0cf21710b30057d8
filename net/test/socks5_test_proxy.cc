/*
 * Runs a small SOCKS5 proxy for UDP on loopback, on a thread of its own. The constructor binds a
 * TCP listener and a UDP relay socket, learns their ports and starts Run. Handshake answers the
 * control connection and records what the client sent under the mutex; Relay then forwards
 * datagrams until the control connection or the stop pipe shows an event. The destructor writes to
 * that pipe and joins the thread.
 */
#include "net/test/socks5_test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {
namespace test {
namespace {

// Loops because recv may return fewer bytes than asked. End of stream and errors both give false,
// and a size of zero succeeds without reading.
bool ReadExactly(int fd, void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t rv = recv(fd, bytes + done, size - done, 0);
    if (rv <= 0)
      return false;
    done += static_cast<size_t>(rv);
  }
  return true;
}

bool SendAll(int fd, const std::string& bytes, bool split) {
  // When split, a 10-byte reply goes out as ten sends, which makes the client cope with partial
  // reads.
  const size_t step = split ? 1 : bytes.size();
  for (size_t i = 0; i < bytes.size(); i += step) {
    const size_t n = std::min(step, bytes.size() - i);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the test program.
    if (send(fd, bytes.data() + i, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
      return false;
    if (split)
      usleep(2000);  // lets the pieces leave as separate segments
  }
  return true;
}

}  // namespace

Socks5TestProxy::Socks5TestProxy(Options options) : options_(options) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(sin);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is still 0, so the kernel picks a free one, and getsockname reads it back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  listen(listen_fd_, 4);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &length);
  control_port_ = ntohs(sin.sin_port);

  // sin now holds the listener's port; clearing it lets the relay socket get a free port of its
  // own.
  sin.sin_port = 0;
  relay_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bind(relay_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  length = sizeof(sin);
  getsockname(relay_fd_, reinterpret_cast<sockaddr*>(&sin), &length);
  relay_port_ = ntohs(sin.sin_port);

  // Must exist before the thread starts, because Run polls its read end.
  pipe(stop_fds_);
  thread_ = std::thread(&Socks5TestProxy::Run, this);
}

Socks5TestProxy::~Socks5TestProxy() {
  (void)!write(stop_fds_[1], "x", 1);
  // The thread uses these descriptors until it ends, so they are closed only after the join.
  thread_.join();
  close(listen_fd_);
  close(relay_fd_);
  close(stop_fds_[0]);
  close(stop_fds_[1]);
}

std::string Socks5TestProxy::user() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return user_;
}

std::string Socks5TestProxy::password() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return password_;
}

std::string Socks5TestProxy::request() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return request_;
}

void Socks5TestProxy::Run() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) > 0) {
    // Checked before the listener, so a waiting connection does not delay the shutdown.
    if (fds[1].revents)
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    if (Handshake(fd)) {
      association_up_ = true;
      // Drops the control connection right after a successful handshake, then goes back to accept
      // another.
      if (options_.close_control) {
        close(fd);
        association_up_ = false;
        continue;
      }
      Relay(fd);
      association_up_ = false;
    }
    // Without close_control the thread serves a single connection and ends, whether or not its
    // handshake succeeded.
    close(fd);
    return;
  }
}

bool Socks5TestProxy::Handshake(int fd) {
  uint8_t head[2];
  if (!ReadExactly(fd, head, 2) || head[0] != 5)
    return false;
  // The offered methods are read only to move past them; the reply names options_.method whatever
  // the client offered.
  std::string methods(head[1], '\0');
  if (!ReadExactly(fd, &methods[0], methods.size()))
    return false;
  const std::string choice{5, static_cast<char>(options_.method)};
  if (!SendAll(fd, choice, options_.split_replies))
    return false;
  // Method 2 is user name and password: each is a length byte followed by that many bytes. Other
  // methods go straight to the request.
  if (options_.method == 2) {
    uint8_t version_and_length[2];
    if (!ReadExactly(fd, version_and_length, 2))
      return false;
    std::string user(version_and_length[1], '\0');
    uint8_t password_length = 0;
    if (!ReadExactly(fd, &user[0], user.size()) ||
        !ReadExactly(fd, &password_length, 1)) {
      return false;
    }
    std::string password(password_length, '\0');
    if (!ReadExactly(fd, &password[0], password.size()))
      return false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      user_ = user;
      password_ = password;
    }
    // Whatever the credentials, they are accepted. The braces build a string of two bytes, 1 and
    // 0.
    if (!SendAll(fd, std::string{1, 0}, options_.split_replies))
      return false;
  }
  uint8_t request[4];
  if (!ReadExactly(fd, request, 4))
    return false;
  // Address type 4 means a 16-byte IPv6 address; other types are read as 4 bytes. With the 2-byte
  // port the whole request is 22 or 10 bytes.
  const size_t address_size = request[3] == 4 ? 16 : 4;
  std::string rest(address_size + 2, '\0');
  if (!ReadExactly(fd, &rest[0], rest.size()))
    return false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    request_ = std::string(reinterpret_cast<char*>(request), 4) + rest;
  }
  std::string reply{5, 0, 0, 1};
  if (options_.unspecified_relay)
    reply += std::string(4, '\0');
  else
    reply += std::string{127, 0, 0, 1};
  // High byte first: port 4660 (0x1234) is sent as 0x12, 0x34.
  reply.push_back(static_cast<char>(relay_port_ >> 8));
  reply.push_back(static_cast<char>(relay_port_ & 0xFF));
  return SendAll(fd, reply, options_.split_replies);
}

void Socks5TestProxy::Relay(int control_fd) {
  sockaddr_in client = {};
  bool have_client = false;
  pollfd fds[3] = {{relay_fd_, POLLIN, 0},
                   {control_fd, POLLIN, 0},
                   {stop_fds_[0], POLLIN, 0}};
  // Datagrams are received at offset 10, which leaves room to write a reply header in front of the
  // payload without moving it.
  std::vector<uint8_t> buffer(65536 + 22);
  while (poll(fds, 3, -1) > 0) {
    // Any event on the control connection, data as well as a close, ends the association.
    if (fds[2].revents || fds[1].revents)
      return;
    sockaddr_in from = {};
    socklen_t from_length = sizeof(from);
    const ssize_t n =
        recvfrom(relay_fd_, buffer.data() + 10, 65536, 0,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0)
      continue;
    // The first sender is the client; datagrams from it carry a header.
    if (!have_client || (from.sin_addr.s_addr == client.sin_addr.s_addr &&
                         from.sin_port == client.sin_port)) {
      if (!have_client) {
        client = from;
        have_client = true;
      }
      const uint8_t* d = buffer.data() + 10;
      // The header is 10 bytes: two reserved, a fragment number, the address type, an IPv4 address
      // and a port. Fragments, other address types and empty payloads are dropped, though the
      // sender has already been taken as the client.
      if (n <= 10 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1)
        continue;
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      // Address and port are in network byte order on both sides, so they are copied raw. A
      // 15-byte datagram forwards its last 5 bytes.
      memcpy(&to.sin_addr, d + 4, 4);
      memcpy(&to.sin_port, d + 8, 2);
      sendto(relay_fd_, d + 10, static_cast<size_t>(n - 10), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
      ++from_client_;
      continue;
    }
    // Targets answer to the same socket, so a datagram from another sender is a reply: it gets a
    // header naming that sender, and 5 bytes reach the client as 15.
    uint8_t* h = buffer.data();
    h[0] = 0;
    h[1] = 0;
    h[2] = 0;
    h[3] = 1;
    memcpy(h + 4, &from.sin_addr, 4);
    memcpy(h + 8, &from.sin_port, 2);
    sendto(relay_fd_, h, static_cast<size_t>(n + 10), 0,
           reinterpret_cast<sockaddr*>(&client), sizeof(client));
    ++to_client_;
  }
}

}  // namespace test
}  // namespace net
