/*
 * Checks the lookup against scripted interfaces and DNS answers that hold for the life of the
 * scoped objects. Besides the returned entry, the tests count queries, which tells a lookup
 * refused beforehand from one that asked and got nothing usable. Results are written as the
 * numbers 0 (resolved) and 4 (use the system resolver) in the fallback tests.
 */
#include "nuvela_base/cellular_dns_lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/dns_sd/dns_sd.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

constexpr unsigned kCellularUp = IFF_UP | IFF_RUNNING;

class CellularDnsLookupTest : public testing::Test {
 protected:
  // The last field, 7, is the interface index that a test later expects to find in the query.
  CellularDnsLookupTest()
      : interfaces_({{"pdp_ip0", kCellularUp, "127.0.0.2", "", 7}}) {
    hints_.ai_socktype = SOCK_STREAM;
    hints_.ai_protocol = IPPROTO_TCP;
  }

  ScopedInterfaceTableOverride interfaces_;
  addrinfo hints_ = {};
};

TEST_F(CellularDnsLookupTest, ARecordBecomesOneEntryWithTheServicePort) {
  ScopedDnsServiceTable dns({{"api.test", DnsServiceAnswer::A(127, 0, 0, 5)}});
  addrinfo* result = nullptr;
  // An assertion rather than an expectation: the lines below dereference the result.
  ASSERT_EQ(kCellularDnsResolved,
            CellularDnsLookup(1, "api.test", "443", &hints_, &result));
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(AF_INET, result->ai_family);
  EXPECT_EQ(SOCK_STREAM, result->ai_socktype);
  EXPECT_EQ(IPPROTO_TCP, result->ai_protocol);
  EXPECT_EQ(nullptr, result->ai_next);
  EXPECT_EQ(nullptr, result->ai_canonname);
  ASSERT_EQ(sizeof(sockaddr_in), result->ai_addrlen);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  EXPECT_EQ(AF_INET, sin->sin_family);
  EXPECT_EQ(443, ntohs(sin->sin_port));
  char text[16];
  ASSERT_TRUE(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)));
  EXPECT_EQ("127.0.0.5", std::string(text));
  // The query ran on the cellular interface.
  EXPECT_EQ(1, dns.queries());
  EXPECT_EQ(7u, dns.last_interface_index());
  FreeCellularDnsResult(result);
}

TEST_F(CellularDnsLookupTest, NoServiceGivesPortZero) {
  ScopedDnsServiceTable dns({{"api.test", DnsServiceAnswer::A(127, 0, 0, 5)}});
  addrinfo* result = nullptr;
  ASSERT_EQ(kCellularDnsResolved,
            CellularDnsLookup(1, "api.test", nullptr, &hints_, &result));
  // Zero reads the same in either byte order, so no ntohs is needed.
  EXPECT_EQ(0, reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_port);
  FreeCellularDnsResult(result);
}

TEST_F(CellularDnsLookupTest, FallsBackToTheSystemResolver) {
  DnsServiceAnswer late = DnsServiceAnswer::A(127, 0, 0, 6);
  // Far below the 8 s limit, so this answer must still resolve; it is the one row that expects 0.
  late.delay_ms = 30;
  // The first three rows must stop before a query, hence 0 queries. The records of 16 and 0 bytes
  // and the error reply arrive after one query and are refused in the callback, where a record has
  // to be exactly four bytes long.
  const struct {
    const char* name;
    int32_t mode;
    const char* host;
    DnsServiceAnswer answer;
    int queries;
    int32_t result;
  } kCases[] = {
      {"mode 0", 0, "api.test", DnsServiceAnswer::A(127, 0, 0, 5), 0, 4},
      {"IPv4 literal", 1, "127.0.0.9", DnsServiceAnswer::A(127, 0, 0, 5), 0, 4},
      {"IPv6 literal", 1, "::1", DnsServiceAnswer::A(127, 0, 0, 5), 0, 4},
      {"16-byte record", 1, "api.test",
       DnsServiceAnswer::Record(std::string(16, '\x01')), 1, 4},
      {"error reply", 1, "api.test",
       DnsServiceAnswer::Error(kDNSServiceErr_NoSuchName), 1, 4},
      {"empty record", 1, "api.test", DnsServiceAnswer::Record(""), 1, 4},
      {"late answer within the time-out", 1, "api.test", late, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the query count belongs to that row alone.
    ScopedDnsServiceTable dns({{c.host, c.answer}});
    addrinfo* result = nullptr;
    EXPECT_EQ(c.result,
              CellularDnsLookup(c.mode, c.host, "80", &hints_, &result));
    EXPECT_EQ(c.queries, dns.queries());
    // A fallback must leave the pointer null; the free below accepts that.
    EXPECT_EQ(c.result == 0, result != nullptr);
    FreeCellularDnsResult(result);
  }
  // A null host, null hints and a null result pointer each lead to the fallback.
  addrinfo* result = nullptr;
  EXPECT_EQ(4, CellularDnsLookup(1, nullptr, "80", &hints_, &result));
  EXPECT_EQ(4, CellularDnsLookup(1, "api.test", "80", nullptr, &result));
  EXPECT_EQ(4, CellularDnsLookup(1, "api.test", "80", &hints_, nullptr));
}

TEST(CellularDnsLookupNoInterfaceTest, WithoutPdpIp0NoQueryRuns) {
  // Leaves out the fixture, whose table contains pdp_ip0. With en0 alone the index lookup finds
  // nothing, and the query must not move to another interface.
  ScopedInterfaceTableOverride interfaces(
      {{"en0", kCellularUp, "127.0.0.3", "", 8}});
  ScopedDnsServiceTable dns({{"api.test", DnsServiceAnswer::A(127, 0, 0, 5)}});
  addrinfo hints = {};
  addrinfo* result = nullptr;
  EXPECT_EQ(4, CellularDnsLookup(1, "api.test", "443", &hints, &result));
  EXPECT_EQ(0, dns.queries());
  EXPECT_EQ(nullptr, result);
}

TEST_F(CellularDnsLookupTest, SilenceEndsAfterEightSeconds) {
  ScopedDnsServiceTable dns({{"api.test", DnsServiceAnswer::Silence()}});
  addrinfo* result = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(4, CellularDnsLookup(1, "api.test", "443", &hints_, &result));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Really waits the full time-out. The bound is 10 ms under 8000 to tolerate timer rounding, and
  // the single query shows that the time went into waiting for a reply.
  EXPECT_GE(waited, std::chrono::milliseconds(7990));
  EXPECT_EQ(1, dns.queries());
  EXPECT_EQ(nullptr, result);
}

}  // namespace
}  // namespace nuvela
