// ScopedResolverNames: test names answered through the AddressResolver hook,
// among them names whose lookup never ends until the test lets it go, as
// with a DNS server that does not answer.
//
//   test::ScopedResolverNames names({{"dual.test", {"::1", "127.0.0.1"}}},
//                                   {"stalled.test"});
//   AddressResolver::Resolve("dual.test");     // ::1, then 127.0.0.1
//   // a lookup of "stalled.test" blocks here ...
//   ASSERT_TRUE(names.WaitForStalledLookups(1));
//   // ... until the object goes (or Release), then finds no address.
//
// The hook behind it is installed on first use for the rest of the process
// and never destroyed, so that a lookup thread a client left behind never
// touches a destroyed object; names of no live ScopedResolverNames pass to
// the hook installed before it, or the system resolver. Names of two live
// objects must differ.
//
// Threading: any thread.
#ifndef NUVELA_BASE_TEST_SCOPED_RESOLVER_NAMES_H_
#define NUVELA_BASE_TEST_SCOPED_RESOLVER_NAMES_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvela {
namespace test {

class ScopedResolverNames {
 public:
  // Name -> address literals, in the order the lookup gives them.
  using Table = std::map<std::string, std::vector<std::string>>;

  explicit ScopedResolverNames(Table table,
                               std::vector<std::string> stalled = {});
  ScopedResolverNames(const ScopedResolverNames&) = delete;
  ScopedResolverNames& operator=(const ScopedResolverNames&) = delete;
  // Releases the stalled lookups, waits until they have left the hook and
  // removes the names.
  ~ScopedResolverNames();

  // Waits until |count| lookups of the stalled names are blocked (counting
  // all made so far); false after |timeout|.
  bool WaitForStalledLookups(
      int count,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lets the stalled lookups end with no address, now and later.
  void Release();

  // Runs |action| (a stop, a destroy) on a thread of its own while the
  // stalled lookups stay blocked, so that an action that waits for them
  // fails the test instead of hanging it; then releases them and joins.
  // How long |action| took, or nothing when it had not returned after
  // |timeout|.
  std::optional<std::chrono::milliseconds> TimeWhileStalled(
      const std::function<void()>& action,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  const Table table_;
  const std::vector<std::string> stalled_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_TEST_SCOPED_RESOLVER_NAMES_H_
