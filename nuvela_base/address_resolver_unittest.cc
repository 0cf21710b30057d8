/*
 * These tests check the resolver and its name predicates using literals, localhost, the empty host
 * and a recording hook, so that no query has to leave the machine. Captured log lines tell the
 * failure paths apart, since each of them returns the same empty list.
 */
#include "nuvela_base/address_resolver.h"

#include <gtest/gtest.h>

#include "nuvela_base/ntp/test/fresh_log_capture.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"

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
    // Checks each entry and not the count, because the resolver keeps duplicates.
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
  // The empty host is not a reserved name, so this one line comes from the failed lookup.
  EXPECT_EQ(1, log.Count("error in AddressResolver: "));
}

TEST(AddressResolverTest, ReservedNamesAreTold) {
  // The near misses matter most: "x.invalid.com" has the label in the middle, "xinvalid" lacks the
  // dot before it, and "." is empty once its trailing dot is dropped.
  const struct {
    const char* host;
    bool reserved;
  } kCases[] = {
      {"invalid", true},          {"asr.voxcore.nuvela.invalid", true},
      {"Report.NUVELA.Invalid.", true}, {"x.invalid.com", false},
      {"xinvalid", false},        {"invalid.example.com", false},
      {"", false},                {".", false},
      {"127.0.0.1", false},       {"localhost", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.reserved, IsReservedHostName(c.host));
  }
  // Only the host counts: the word in a path is ignored, user info and port are cut away, and text
  // without "://" names no host.
  const struct {
    const char* url;
    bool reserved;
  } kUrls[] = {
      {"https://models.nuvelacloud.invalid/", true},
      {"https://u:p@report.nuvelacloud.invalid:443/end?x=1", true},
      {"wss://asr.invalid", true},
      {"https://127.0.0.1:8443/end", false},
      {"https://[::1]:8443/invalid", false},
      {"https://example.com/a.invalid", false},
      {"models.nuvelacloud.invalid/", false},
      {"", false},
  };
  for (const auto& c : kUrls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.reserved, IsReservedUrlHost(c.url));
  }
}

TEST(AddressResolverTest, ReservedNamesReachNeitherHookNorNameServer) {
  // Refuses, and records, every name it is asked.
  test::NtpNameTable hook({});
  test::FreshLogCapture log;
  EXPECT_TRUE(AddressResolver::Resolve("asr.voxcore.nuvela.invalid").empty());
  EXPECT_TRUE(AddressResolver::Resolve("TIME.nuvelacloud.invalid.").empty());
  EXPECT_TRUE(AddressResolver::Resolve("ordinary.example").empty());
  // Only the ordinary name was asked for.
  EXPECT_EQ(std::vector<std::string>{"ordinary.example"}, hook.refused());
  // One line for each reserved name; the ordinary name fails with a different message.
  EXPECT_EQ(2, log.Count("no service endpoint configured"));
}

}  // namespace
}  // namespace nuvela
