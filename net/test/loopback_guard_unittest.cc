/*
 * Exercises the ways the guard treats a lookup: table answers, pass-through, nested registrations,
 * refusals, and lookups made inside libcurl. Lookup calls getaddrinfo as ordinary code would and
 * gathers the entries into a set, so their order and repeats do not affect the comparisons. A
 * refusal raises a test failure by design, so those lookups run inside gtest's expect-failure
 * macros and hand their result back through a local variable.
 */
#include "net/test/loopback_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace net {
namespace test {
namespace {

// The numeric addresses of |name| through the process's resolver, or the
// resolver's error as text.
std::set<std::string> Lookup(const char* name, int* error) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  *error = getaddrinfo(name, "80", &hints, &result);
  std::set<std::string> addresses;
  for (const addrinfo* entry = result; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    // The address sits at a different offset in each family's structure, so the pointer is chosen
    // by family before conversion to text.
    const void* raw =
        entry->ai_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    inet_ntop(entry->ai_family, raw, text, sizeof(text));
    addresses.insert(text);
  }
  if (result)
    freeaddrinfo(result);
  return addresses;
}

TEST(LoopbackGuardTest, AnswersTestNamesAndPassesLoopback) {
  ScopedLoopbackName both("both.test", {"127.0.0.2", "::1"});
  ScopedLoopbackName gone("gone.test", {});
  // "BOTH.test." covers case folding and the trailing dot. "gone.test" is registered with no
  // literals, so it fails to resolve without failing the test.
  const struct {
    const char* name;
    int error;
    std::set<std::string> addresses;
  } cases[] = {
      {"both.test", 0, {"127.0.0.2", "::1"}},
      {"BOTH.test.", 0, {"127.0.0.2", "::1"}},
      {"gone.test", EAI_NONAME, {}},
      {"127.0.0.9", 0, {"127.0.0.9"}},
      {"::1", 0, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    EXPECT_EQ(c.addresses, Lookup(c.name, &error));
    EXPECT_EQ(c.error, error);
  }
  int error = -1;
  const std::set<std::string> local = Lookup("localhost", &error);
  EXPECT_EQ(0, error);
  EXPECT_FALSE(local.empty());
  // The system decides whether localhost gives IPv4, IPv6 or both, so the check accepts "::1" and
  // whatever starts with "127.".
  for (const std::string& address : local)
    EXPECT_TRUE(address == "::1" || address.rfind("127.", 0) == 0) << address;
}

TEST(LoopbackGuardTest, ScopedNamesNestAndEnd) {
  int error = -1;
  {
    ScopedLoopbackName outer("nest.test", {"127.0.0.3"});
    {
      // Saves the outer answer on construction and puts it back at the closing brace, which the
      // next lookup confirms.
      ScopedLoopbackName inner("nest.test", {"127.0.0.4"});
      EXPECT_EQ(std::set<std::string>{"127.0.0.4"},
                Lookup("nest.test", &error));
    }
    EXPECT_EQ(std::set<std::string>{"127.0.0.3"}, Lookup("nest.test", &error));
  }
  // With both objects gone the entry is erased, so the name counts as unregistered. The macro
  // requires exactly one non-fatal failure containing the text.
  EXPECT_NONFATAL_FAILURE(Lookup("nest.test", &error), "nest.test");
  EXPECT_EQ(EAI_NONAME, error);
}

TEST(LoopbackGuardTest, OtherNamesFailTheTestAndAreRecorded) {
  // The refusal list lasts for the whole process and other tests add to it, so the check is
  // relative: one more than before.
  const size_t before = LoopbackGuardRefusals().size();
  int error = 0;
  EXPECT_NONFATAL_FAILURE(Lookup("outside.example", &error),
                          "\"outside.example\", a name off the machine");
  EXPECT_EQ(EAI_NONAME, error);
  const std::vector<std::string> refused = LoopbackGuardRefusals();
  ASSERT_EQ(before + 1, refused.size());
  EXPECT_EQ("outside.example", refused.back());
}

// The libraries the SDK calls resolve through the guard too: libcurl's
// resolver runs on a thread of its own.
TEST(LoopbackGuardTest, CoversTheLookupsOfSharedLibraries) {
  ScopedLoopbackName known("known.test", {"127.0.0.1"});
  const auto fetch = [](const char* url) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url);
    // Stops after the connection is made, without sending an HTTP request; the result code then
    // tells a failed lookup from a failed connect.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return code;
  };
  // Port 1 on loopback refuses: resolved, not connected.
  EXPECT_EQ(CURLE_COULDNT_CONNECT, fetch("http://known.test:1/"));
  // Set inside the macro's statement and checked after it. The all-threads form is needed because
  // the refusal may be raised on libcurl's resolver thread, which the plain macro does not watch.
  CURLcode code = CURLE_OK;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      code = fetch("http://unknown.example:1/"), "unknown.example");
  EXPECT_EQ(CURLE_COULDNT_RESOLVE_HOST, code);
}

}  // namespace
}  // namespace test
}  // namespace net
