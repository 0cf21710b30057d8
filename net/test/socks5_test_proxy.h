// Socks5TestProxy: a SOCKS5 proxy on loopback for the tests of UDP relaying:
// a TCP control port that runs the greeting, optional username/password
// authentication and UDP ASSOCIATE, and a UDP relay that forwards the
// client's datagrams (RFC 1928 section 7 header stripped) and wraps every
// other datagram it receives for the client.
//
//   net::test::Socks5TestProxy proxy;          // 127.0.0.1, ports chosen
//   proxy.Start();
//   GlobalProxyConfig::Set(..., "127.0.0.1", proxy.control_port(), "", "");
//   ... a channel relays through it ...
//   proxy.relayed_from_client();   // datagrams forwarded so far
//
// Options: the method chosen, whether the bound address in the reply is
// 0.0.0.0, the reply cut into single bytes, closing the control connection
// after the reply. Runs on its own thread with blocking sockets; every
// accessor may be called from any thread.
#ifndef NET_TEST_SOCKS5_TEST_PROXY_H_
#define NET_TEST_SOCKS5_TEST_PROXY_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {
namespace test {

class Socks5TestProxy {
 public:
  struct Options {
    // 0 (none) or 2 (username/password).
    uint8_t method = 0;
    // Reply with 0.0.0.0 as the relay's address.
    bool unspecified_relay = false;
    // Send every reply one byte at a time.
    bool split_replies = false;
    // Close the control connection once the association is up.
    bool close_control = false;
  };

  explicit Socks5TestProxy(Options options);
  Socks5TestProxy(const Socks5TestProxy&) = delete;
  Socks5TestProxy& operator=(const Socks5TestProxy&) = delete;
  ~Socks5TestProxy();

  uint16_t control_port() const { return control_port_; }
  uint16_t relay_port() const { return relay_port_; }
  // The credentials the client sent (method 2).
  std::string user() const;
  std::string password() const;
  // The association request's bytes.
  std::string request() const;
  int relayed_from_client() const { return from_client_.load(); }
  int relayed_to_client() const { return to_client_.load(); }
  bool association_up() const { return association_up_.load(); }

 private:
  void Run();
  bool Handshake(int fd);
  void Relay(int control_fd);

  const Options options_;
  int listen_fd_ = -1;
  int relay_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  uint16_t control_port_ = 0;
  uint16_t relay_port_ = 0;
  mutable std::mutex mutex_;
  std::string user_;
  std::string password_;
  std::string request_;
  std::atomic<int> from_client_{0};
  std::atomic<int> to_client_{0};
  std::atomic<bool> association_up_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace net

#endif  // NET_TEST_SOCKS5_TEST_PROXY_H_
