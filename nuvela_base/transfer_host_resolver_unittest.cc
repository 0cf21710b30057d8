#include "nuvela_base/transfer_host_resolver.h"

#include <net/if.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/test/loopback_guard.h"
#include "nuvela_base/address_resolver.h"
#include "platform/dns_sd/dns_sd.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

// Answers every name with one fixed address and records what it was asked.
class FixedHook : public AddressResolveHook {
 public:
  explicit FixedHook(const char* literal)
      : previous_(AddressResolver::SetHook(this)) {
    address_.AssignFromIpLiteral(literal);
  }
  ~FixedHook() override { AddressResolver::SetHook(previous_); }
  bool Resolve(const std::string& host,
               std::vector<net::IpAddress>* addresses) override {
    std::lock_guard<std::mutex> hold(mutex_);
    asked_.push_back(host);
    addresses->push_back(address_);
    return true;
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }

 private:
  AddressResolveHook* const previous_;
  net::IpAddress address_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

std::vector<std::string> Texts(const std::vector<net::IpAddress>& addresses) {
  std::vector<std::string> texts;
  for (const net::IpAddress& address : addresses)
    texts.push_back(address.ToString());
  return texts;
}

TEST(TransferHostResolverTest, CellularTransfersAskTheCellularLookupFirst) {
  ScopedInterfaceTableOverride interfaces(
      {{"pdp_ip0", IFF_UP | IFF_RUNNING, "127.0.0.2", "", 7}});
  ScopedDnsServiceTable dns(
      {{"api.test", DnsServiceAnswer::A(127, 0, 0, 5)},
       {"other.test", DnsServiceAnswer::Record(std::string(16, '\x01'))}});
  FixedHook hook("127.0.0.9");
  const struct {
    const char* host;
    const char* interface_name;
    std::vector<std::string> addresses;
    int queries;
    std::vector<std::string> hook_asked;
  } cases[] = {
      // Bound to cellular: the A record wins, the hook is not asked.
      {"api.test", "pdp_ip0", {"127.0.0.5"}, 1, {}},
      // No usable record: the hook answers.
      {"other.test", "pdp_ip0", {"127.0.0.9"}, 2, {"other.test"}},
      // Not bound to cellular: no query at all.
      {"api.test", "", {"127.0.0.9"}, 2, {"other.test", "api.test"}},
      {"api.test",
       "pdp_ip1",
       {"127.0.0.9"},
       2,
       {"other.test", "api.test", "api.test"}},
      // Literals are their own answer.
      {"[::1]", "pdp_ip0", {"::1"}, 2, {"other.test", "api.test", "api.test"}},
      {"127.0.0.3",
       "",
       {"127.0.0.3"},
       2,
       {"other.test", "api.test", "api.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " on " + c.interface_name);
    EXPECT_EQ(c.addresses,
              Texts(ResolveTransferHost(c.host, 443, c.interface_name)));
    EXPECT_EQ(c.queries, dns.queries());
    EXPECT_EQ(c.hook_asked, hook.asked());
  }
}

TEST(TransferHostResolverTest, WithoutAHookTheSystemResolverAnswers) {
  net::test::ScopedLoopbackName name("system.test", {"127.0.0.4"});
  EXPECT_EQ(std::vector<std::string>{"127.0.0.4"},
            Texts(ResolveTransferHost("system.test", 80, "")));
  net::test::ScopedLoopbackName gone("gone.test", {});
  EXPECT_TRUE(ResolveTransferHost("gone.test", 80, "").empty());
}

TEST(TransferHostResolverTest, CurlResolveEntries) {
  net::IpAddress v4;
  net::IpAddress v6;
  ASSERT_TRUE(v4.AssignFromIpLiteral("127.0.0.1"));
  ASSERT_TRUE(v6.AssignFromIpLiteral("::1"));
  const struct {
    const char* host;
    uint16_t port;
    std::vector<net::IpAddress> addresses;
    const char* entry;
  } cases[] = {
      {"api.test", 443, {v4}, "api.test:443:127.0.0.1"},
      {"api.test", 8080, {v6, v4}, "api.test:8080:[::1],127.0.0.1"},
      {"api.test", 80, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.entry, CurlResolveEntry(c.host, c.port, c.addresses));
  EXPECT_TRUE(IsIpLiteralHost("[::1]"));
  EXPECT_TRUE(IsIpLiteralHost("10.1.2.3"));
  EXPECT_FALSE(IsIpLiteralHost("api.test"));
  EXPECT_FALSE(IsIpLiteralHost("[api.test]"));
}

}  // namespace
}  // namespace nuvela
