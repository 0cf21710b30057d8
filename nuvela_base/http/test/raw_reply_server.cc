/*
 * Start binds a loopback listener and starts a thread on Serve, which handles one connection at a
 * time: read the request, send reply_, close. The kernel picks the port, so Url gives a usable
 * address once Start has returned true. The destructor sets stopping_, joins the thread and then
 * closes the listener, so Serve does not poll a closed descriptor.
 */
#include "nuvela_base/http/test/raw_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace nuvela {
namespace test {

RawReplyServer::RawReplyServer(std::string reply) : reply_(std::move(reply)) {}

RawReplyServer::~RawReplyServer() {
  stopping_ = true;
  if (thread_.joinable())
    thread_.join();
  if (listener_ >= 0)
    close(listener_);
}

bool RawReplyServer::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0)
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port in address is still 0 here; getsockname replaces it with the one the kernel assigned.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) !=
          0)
    return false;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

std::string RawReplyServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawReplyServer::Serve() {
  while (!stopping_) {
    pollfd waiting = {listener_, POLLIN, 0};
    // The 50 ms limit lets an idle server notice stopping_.
    if (poll(&waiting, 1, 50) <= 0)
      continue;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0)
      continue;
    ++connections_;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.size() < 65536) {
      pollfd readable = {connection, POLLIN, 0};
      if (poll(&readable, 1, 5000) <= 0)
        break;
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
    }
    size_t sent = 0;
    while (sent < reply_.size()) {
      // send may take part of the reply, hence the loop; MSG_NOSIGNAL turns a client's early close
      // into an error instead of SIGPIPE.
      const ssize_t n = send(connection, reply_.data() + sent,
                             reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    close(connection);
  }
}

}  // namespace test
}  // namespace nuvela
