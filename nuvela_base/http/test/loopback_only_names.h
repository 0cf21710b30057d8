// Keeps a test process's HTTP requests on the machine, and proves it. Once
// installed, the HTTP clients of the process may look up only loopback
// names ("localhost", names under ".localhost", 127.0.0.0/8 and ::1
// literals) and connect only to loopback addresses; any other lookup fails
// the request with 1003 before the resolver or the network sees it, any
// other connection attempt is refused, and both are counted.
//
//   test::LoopbackOnlyNames* names = test::LoopbackOnlyNames::Install();
//   const int before = names->outside_attempts();
//   ... requests, sessions, reports ...
//   EXPECT_EQ(before, names->outside_attempts()) << names->OutsideNames();
//
// Installed for the rest of the process (clients made later check too);
// installing again returns the same object. Requests made before the first
// Install are not checked. Only the HTTP client is covered.
//
// Threading: any thread; the checks run on the clients' transfer threads.
#ifndef NUVELA_BASE_HTTP_TEST_LOOPBACK_ONLY_NAMES_H_
#define NUVELA_BASE_HTTP_TEST_LOOPBACK_ONLY_NAMES_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/http/http_client.h"

namespace nuvela {
namespace test {

class LoopbackOnlyNames : public HttpNameFilter {
 public:
  // The process's filter, installed on first call; never destroyed.
  static LoopbackOnlyNames* Install();

  LoopbackOnlyNames(const LoopbackOnlyNames&) = delete;
  LoopbackOnlyNames& operator=(const LoopbackOnlyNames&) = delete;

  // Refused lookups and connections so far.
  int outside_attempts() const;
  // The refused names and addresses, comma-separated, in order.
  std::string OutsideNames() const;
  // Waits until at least |count| attempts were refused; false on time-out.
  bool WaitForOutsideAttempts(int count, std::chrono::milliseconds timeout);

  static bool IsLoopbackName(const std::string& host);
  static bool IsLoopbackAddress(const std::string& address);

  // HttpNameFilter:
  bool AllowLookup(const std::string& host) override;
  bool AllowConnect(const std::string& address) override;

 private:
  LoopbackOnlyNames() = default;
  ~LoopbackOnlyNames() override = default;

  void Refuse(const std::string& what);

  mutable std::mutex mutex_;
  std::condition_variable refused_;
  std::vector<std::string> outside_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_TEST_LOOPBACK_ONLY_NAMES_H_
