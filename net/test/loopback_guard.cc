/*
 * Defines getaddrinfo for the whole program, so that a lookup is passed on, answered from a table
 * or refused before the real resolver sees it. Names that need no table are handed through; the
 * rest are folded to one spelling and looked up in a mutex-guarded table that ScopedLoopbackName
 * objects fill and restore. A listed name is answered by running its literals through the real
 * function. An unlisted one is recorded, printed and, until the test program ends, reported as a
 * test failure. The mutex is released before the resolver or the test framework is called.
 */
#include "net/test/loopback_guard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace net {
namespace test {
namespace {

using GetAddrInfoFunction = int (*)(const char*,
                                    const char*,
                                    const addrinfo*,
                                    addrinfo**);

// The resolver this one stands in front of: a sanitizer's interceptor when
// the program has one, else the C library's.
GetAddrInfoFunction RealGetAddrInfo() {
  static const GetAddrInfoFunction real = [] {
    void* found = dlsym(RTLD_DEFAULT, "__interceptor_getaddrinfo");
    // RTLD_NEXT searches only the objects after this one; a default search for "getaddrinfo" could
    // find the definition below, which would then call itself without end.
    if (!found)
      found = dlsym(RTLD_NEXT, "getaddrinfo");
    return reinterpret_cast<GetAddrInfoFunction>(found);
  }();
  return real;
}

struct Guard {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> refused;
};

Guard& TheGuard() {
  // Never deleted, so a thread that still looks names up during static destruction finds a live
  // mutex and table.
  static Guard* const guard = new Guard();
  return *guard;
}

// Folds ASCII letters and drops one trailing dot, so "BOTH.test." and "both.test" share a table
// key. Names must pass through here both when stored and when looked up.
std::string Canonical(const char* name) {
  std::string text(name);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

bool IsLiteral(const char* name) {
  // Sixteen bytes, enough for either family's result; the parsed address itself is not used.
  in6_addr scratch;
  if (inet_pton(AF_INET, name, &scratch) == 1 ||
      inet_pton(AF_INET6, name, &scratch) == 1)
    return true;
  // A scoped IPv6 literal ("fe80::1%lo").
  const char* percent = strchr(name, '%');
  if (!percent)
    return false;
  const std::string address(name, percent);
  return inet_pton(AF_INET6, address.c_str(), &scratch) == 1;
}

// The table's answer for |literals|, each turned into entries by the real
// resolver without a lookup; the lists are chained, so the usual
// freeaddrinfo releases them.
int Answer(const std::vector<std::string>& literals,
           const char* service,
           const addrinfo* hints,
           addrinfo** result) {
  addrinfo numeric = {};
  if (hints)
    numeric = *hints;
  // AI_ADDRCONFIG is cleared because it can suppress "::1" on a machine whose only IPv6 address is
  // loopback.
  numeric.ai_flags = (numeric.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  // Stays the result when the list is empty, which is how a registered name is made not to
  // resolve.
  int last_error = EAI_NONAME;
  for (const std::string& literal : literals) {
    addrinfo* part = nullptr;
    last_error = RealGetAddrInfo()(literal.c_str(), service, &numeric, &part);
    if (last_error != 0 || !part)
      continue;
    *tail = part;
    // One literal may yield several entries, for example one per socket type, so this walks to the
    // last null link before the next part is attached.
    while (*tail)
      tail = &(*tail)->ai_next;
  }
  if (!head)
    return last_error == 0 ? EAI_NONAME : last_error;
  *result = head;
  return 0;
}

}  // namespace

ScopedLoopbackName::ScopedLoopbackName(const std::string& name,
                                       const std::vector<std::string>& literals)
    : name_(Canonical(name.c_str())) {
  Guard& guard = TheGuard();
  std::lock_guard<std::mutex> hold(guard.mutex);
  auto it = guard.names.find(name_);
  // The flag is kept apart from the list because an empty list is itself a valid earlier answer.
  // Objects for the same name must be destroyed in reverse order of creation, or the wrong answer
  // is put back.
  if (it != guard.names.end()) {
    had_previous_ = true;
    previous_ = it->second;
  }
  guard.names[name_] = literals;
}

ScopedLoopbackName::~ScopedLoopbackName() {
  Guard& guard = TheGuard();
  std::lock_guard<std::mutex> hold(guard.mutex);
  if (had_previous_)
    guard.names[name_] = previous_;
  else
    guard.names.erase(name_);
}

namespace {

std::atomic<bool> g_tests_over{false};

class EndOfTestsWatcher : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    g_tests_over.store(true);
  }
};

// Only the initializer's effect matters: it registers the watcher during static initialization.
// The listener list takes ownership of the object.
[[maybe_unused]] const bool g_watching = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTestsWatcher);
  return true;
}();

}  // namespace

bool TestsOver() {
  return g_tests_over.load();
}

std::vector<std::string> LoopbackGuardRefusals() {
  Guard& guard = TheGuard();
  std::lock_guard<std::mutex> hold(guard.mutex);
  return guard.refused;
}

bool LoopbackGuardPasses(const std::string& name) {
  return name.empty() || IsLiteral(name.c_str()) ||
         Canonical(name.c_str()) == "localhost";
}

}  // namespace test
}  // namespace net

// Every lookup of the program comes here first.
extern "C" int getaddrinfo(const char* node,
                           const char* service,
                           const addrinfo* hints,
                           addrinfo** result) {
  using net::test::TheGuard;
  const net::test::GetAddrInfoFunction real = net::test::RealGetAddrInfo();
  if (!node || (hints && (hints->ai_flags & AI_NUMERICHOST)) ||
      net::test::LoopbackGuardPasses(node)) {
    return real(node, service, hints, result);
  }
  const std::string name = net::test::Canonical(node);
  std::vector<std::string> literals;
  bool known = false;
  {
    net::test::Guard& guard = TheGuard();
    std::lock_guard<std::mutex> hold(guard.mutex);
    auto it = guard.names.find(name);
    if (it != guard.names.end()) {
      known = true;
      // Copied under the lock, so the answer can be built after release even if another thread
      // changes the entry.
      literals = it->second;
    } else {
      // Keeps the caller's spelling, not the folded one, and repeats are recorded again.
      guard.refused.push_back(node);
    }
  }
  if (known)
    return net::test::Answer(literals, service, hints, result);
  fprintf(stderr, "loopback guard: refused the lookup of \"%s\"\n", node);
  // A thread a test left behind may look up after the tests ended, when the
  // test framework is being torn down: refused and printed, not reported.
  if (net::test::TestsOver())
    return EAI_NONAME;
  ADD_FAILURE() << "looked up \"" << node
                << "\", a name off the machine (register test names with "
                   "net::test::ScopedLoopbackName)";
  return EAI_NONAME;
}
