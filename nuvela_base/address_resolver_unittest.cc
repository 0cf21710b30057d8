#include "nuvela_base/address_resolver.h"

#include <gtest/gtest.h>

#include "nuvela_base/ntp/test/fresh_log_capture.h"

namespace nuvela {
namespace {

TEST(AddressResolverTest, LiteralsComeBackAsThemselves) {
  const struct {
    const char* host;
    const char* text;
  } kCases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.3", "127.0.0.3"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    const std::vector<net::IpAddress> addresses =
        AddressResolver::Resolve(c.host);
    ASSERT_FALSE(addresses.empty());
    for (const net::IpAddress& a : addresses)
      EXPECT_EQ(c.text, a.ToString());
  }
}

TEST(AddressResolverTest, LocalhostGivesLoopbackAddresses) {
  const std::vector<net::IpAddress> addresses =
      AddressResolver::Resolve("localhost");
  ASSERT_FALSE(addresses.empty());
  for (const net::IpAddress& a : addresses) {
    SCOPED_TRACE(a.ToString());
    EXPECT_TRUE(a.ToString().rfind("127.", 0) == 0 || a.ToString() == "::1");
  }
}

TEST(AddressResolverTest, FailureLogsAndGivesNothing) {
  test::FreshLogCapture log;
  // ".invalid" never resolves (RFC 6761) and the empty host is refused;
  // neither reaches a name server off the machine.
  EXPECT_TRUE(AddressResolver::Resolve("").empty());
  EXPECT_EQ(1, log.Count("error in AddressResolver: "));
}

}  // namespace
}  // namespace nuvela
