// A loopback TCP server that answers every connection with fixed bytes,
// for tests of how a client copes with replies no HTTP server would send
// (bad chunking, huge headers, truncation). It parses nothing: it reads
// until the end of the request headers (a blank line) or 64 KB, writes the
// reply, then closes.
//
//   RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
//   ASSERT_TRUE(server.Start());
//   client->SendOnce(Get(server.Url("/")), ...);   // a truncated body
//
// Threading: one thread of its own accepts connections one at a time.
#ifndef NUVELA_BASE_HTTP_TEST_RAW_REPLY_SERVER_H_
#define NUVELA_BASE_HTTP_TEST_RAW_REPLY_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

namespace nuvela {
namespace test {

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply);
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;
  ~RawReplyServer();

  // Listens on an ephemeral port of 127.0.0.1; false on failure.
  bool Start();
  // "http://127.0.0.1:<port>" followed by |path|.
  std::string Url(const std::string& path) const;
  int connections() const { return connections_.load(); }

 private:
  void Serve();

  const std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_TEST_RAW_REPLY_SERVER_H_
