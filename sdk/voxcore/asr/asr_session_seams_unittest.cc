#include "sdk/voxcore/asr/asr_session_seams.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace {

// A deployment's endpoint is a host or "host:port"; what is no port stays
// part of the host, which then fails to resolve rather than reaching
// another port.
TEST(AsrSessionSeamsTest, EndpointsSplitIntoHostAndPort) {
  const struct {
    const char* endpoint;
    const char* host;
    uint32_t port;
  } kCases[] = {
      {"asr.example.com", "asr.example.com", 443},
      {"asr.example.com:8443", "asr.example.com", 8443},
      {"127.0.0.1:18443", "127.0.0.1", 18443},
      {"[::1]:18443", "::1", 18443},
      {"::1", "::1", 443},
      {"fe80::1:2", "fe80::1:2", 443},
      {"host:", "host:", 443},
      {"host:0", "host:0", 443},
      {"host:65536", "host:65536", 443},
      {"host:99999999999", "host:99999999999", 443},
      {"host:12a", "host:12a", 443},
      {"host:65535", "host", 65535},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    std::string host;
    uint32_t port = 0;
    SplitAsrEndpoint(c.endpoint, 443, &host, &port);
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
