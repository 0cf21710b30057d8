// NtpTestResponder: an SNTP server on loopback (127.0.0.1 or ::1) whose
// replies follow a script, for the tests of the NTP client. Its clock is
// the system wall clock plus the scripted offset, read independently of
// the code under test; a request's receive stamp is the kernel's arrival
// time of its datagram.
//
//   nuvela::test::NtpTestResponder server(AF_INET);
//   NtpReplyScript script;
//   script.offset_us = 1500000;         // the server is 1.5 s ahead
//   server.SetDefault(script);
//   ... requests to server.endpoint() ...
//   server.requests();                  // requests received so far
//   server.answered();                  // requests answered (or left
//                                       // unanswered by script) so far
//
// Each request takes the next queued script, or the default one when none
// is queued. A script can shape every field of the reply, cut it short,
// replace it with garbage, hold it back, or send it from another port.
// Runs on its own thread; every method may be called from any thread.
#ifndef NUVELA_BASE_NTP_TEST_NTP_TEST_RESPONDER_H_
#define NUVELA_BASE_NTP_TEST_NTP_TEST_RESPONDER_H_

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {
namespace test {

struct NtpReplyScript {
  int64_t offset_us = 0;
  // Time between the server's receive and transmit stamps.
  int64_t hold_us = 0;
  // Waits this long before answering (adds to the round trip).
  int64_t delay_us = 0;
  // Puts the transmit stamp this much later than it is: a hold the server
  // claims but did not take.
  int64_t claimed_hold_us = 0;
  uint32_t root_dispersion = 0x00000100;
  uint8_t stratum = 2;
  // The reference id; a kiss code for stratum 0.
  std::string reference_id = "LOCL";
  uint8_t leap = 0;
  uint8_t version = 4;
  uint8_t mode = 4;
  // Replace the echoed originate time with this value when non-zero.
  uint64_t originate = 0;
  // Zero the transmit time.
  bool zero_transmit = false;
  // Send only this many bytes when 0 or more.
  int32_t length = -1;
  // Random bytes instead of a reply.
  bool garbage = false;
  // No reply at all.
  bool silent = false;
  // Answer from another socket (another port).
  bool other_port = false;
};

class NtpTestResponder {
 public:
  // |family| AF_INET (127.0.0.1) or AF_INET6 (::1); the port is chosen.
  explicit NtpTestResponder(int family);
  NtpTestResponder(const NtpTestResponder&) = delete;
  NtpTestResponder& operator=(const NtpTestResponder&) = delete;
  ~NtpTestResponder();

  net::IpEndpoint endpoint() const { return endpoint_; }
  void SetDefault(const NtpReplyScript& script);
  void Queue(const NtpReplyScript& script);
  int requests() const { return requests_.load(); }
  // Requests whose reply is in the client's socket, or that the script
  // left unanswered: what a test waits for, however late this thread ran.
  int answered() const { return answered_.load(); }
  // The first bytes of the last request.
  std::string last_request() const;

 private:
  void Run();
  void Answer(const uint8_t* request,
              size_t size,
              const void* from,
              unsigned from_length,
              const timespec& arrival);

  int fd_ = -1;
  int other_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  net::IpEndpoint endpoint_;
  mutable std::mutex mutex_;
  NtpReplyScript default_;
  std::deque<NtpReplyScript> queue_;
  std::string last_request_;
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_TEST_NTP_TEST_RESPONDER_H_
