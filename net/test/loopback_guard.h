// The loopback guard, linked into every test program: no test resolves a
// host name off the machine. It stands in front of the system resolver
// (getaddrinfo) of the whole process, the SDK's own lookups and those of
// the libraries it calls alike. "localhost" and address literals go
// through; a name a test registered is answered from its table; any other
// name is refused (EAI_NONAME), printed, and fails the running test.
//
//   net::test::ScopedLoopbackName name("time.test", {"127.0.0.1", "::1"});
//   ... AddressResolver::Resolve("time.test") gives both ...
//   net::test::ScopedLoopbackName gone("gone.test", {});   // does not
//                                                          // resolve
//
// Threading: any thread.
#ifndef NET_TEST_LOOPBACK_GUARD_H_
#define NET_TEST_LOOPBACK_GUARD_H_

#include <string>
#include <vector>

namespace net {
namespace test {

// Answers |name| with |literals| (none: the name does not resolve) while
// alive; the previous answer comes back after.
class ScopedLoopbackName {
 public:
  ScopedLoopbackName(const std::string& name,
                     const std::vector<std::string>& literals);
  ScopedLoopbackName(const ScopedLoopbackName&) = delete;
  ScopedLoopbackName& operator=(const ScopedLoopbackName&) = delete;
  ~ScopedLoopbackName();

 private:
  const std::string name_;
  bool had_previous_ = false;
  std::vector<std::string> previous_;
};

// The names refused so far, in order.
std::vector<std::string> LoopbackGuardRefusals();

// Whether the guard passes |name| to the system resolver untouched.
bool LoopbackGuardPasses(const std::string& name);

}  // namespace test
}  // namespace net

#endif  // NET_TEST_LOOPBACK_GUARD_H_
