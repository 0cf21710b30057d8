// UnansweringListener: a loopback address and port whose connection
// attempts get no answer at all, as with a host that drops every packet:
// no refusal, no reply, the client's SYN simply retried until it gives up.
//
//   test::UnansweringListener silent;
//   ASSERT_TRUE(silent.Start("127.0.0.2", server.port()));
//   // connects to 127.0.0.2:port now hang in SYN-SENT until their time-out
//
// How: a listening socket with a backlog of none, whose one queued
// connection is never accepted. Linux drops a SYN for a listener whose
// accept queue is full, so nothing leaves the machine and no firewall rule
// is needed. Start checks that a probe indeed gets no answer.
//
// Threading: any thread; the object owns its sockets and closes them.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_TEST_UNANSWERING_LISTENER_H_
#define SDK_ZUB_PTT_WEBSOCKETS_TEST_UNANSWERING_LISTENER_H_

#include <stdint.h>

#include <string>

namespace nuvela {
namespace test {

class UnansweringListener {
 public:
  UnansweringListener() = default;
  UnansweringListener(const UnansweringListener&) = delete;
  UnansweringListener& operator=(const UnansweringListener&) = delete;
  ~UnansweringListener();

  // Listens on |address| (an IPv4 or IPv6 literal) at |port| and fills the
  // queue. False when the port is taken or a probe was answered.
  [[nodiscard]] bool Start(const std::string& address, uint16_t port);

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_TEST_UNANSWERING_LISTENER_H_
