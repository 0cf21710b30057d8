#include "nuvela_base/network_binder/network_binder_apple.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include "net/base/net_errors.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_listen_socket.h"
#include "net/test/io_task_environment.h"
#include "nuvela_base/ntp/test/fresh_log_capture.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(InterfaceAddressesTest, LookupTable) {
  // Each row holds a name, flags, an address, a peer address ("" for none) and an interface index.
  ScopedInterfaceTableOverride table({
      {"pdp_ip0", kUp, "127.0.0.2", "", 7},
      {"pdp_ip0", kUp, "2001:db8::2", "", 7},
      {"pdp_ip0", kUp, "fe80::2", "", 7},  // link-local: skipped
      {"pdp_ip0", 0, "127.0.0.9", "", 7},  // down: skipped
      {"pdp_ip0", kUp | IFF_LOOPBACK, "127.0.0.8", "", 7},
      {"pdp_ip1", kUp, "127.0.0.4", "", 9},  // another name
      {"en0", kUp, "127.0.0.3", "", 8},
      {"en0", kUp, "2001:db8::3", "::ffff:ffff:ffff:ffff:0:0", 8},
      {"en0", kUp, "fe80::3", "", 8},
  });
  InterfaceAddresses cellular;
  ASSERT_TRUE(GetInterfaceAddresses(kInterfaceCellular, &cellular));
  EXPECT_EQ("pdp_ip0", cellular.name);
  EXPECT_EQ(kInterfaceCellular, cellular.kind);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2"}, cellular.ipv4);
  EXPECT_EQ(std::vector<std::string>{"2001:db8::2"}, cellular.ipv6);

  InterfaceAddresses wifi;
  ASSERT_TRUE(GetInterfaceAddresses(kInterfaceWifi, &wifi));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.3"}, wifi.ipv4);
  // A point-to-point entry whose peer is the placeholder counts for nothing.
  EXPECT_TRUE(wifi.ipv6.empty());

  InterfaceAddresses other;
  EXPECT_FALSE(GetInterfaceAddresses(kInterfaceOther, &other));

  // Only the family of these endpoints matters to the lookup; the all-zero address is never
  // compared with the table.
  const net::IpEndpoint v6(net::IpAddress::IPv6AllZeros(), 0);
  const net::IpEndpoint v4(net::IpAddress::IPv4AllZeros(), 0);
  EXPECT_EQ(std::vector<std::string>{"2001:db8::2"},
            GetInterfaceAddressesForSocket("pdp_ip0", &v6));
  // pdp_ip1 is looked up as cellular, which lists pdp_ip0 only.
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2"},
            GetInterfaceAddressesForSocket("pdp_ip1", &v4));
  // en5 has no row. The "en" prefix makes it Wi-Fi, and the Wi-Fi lookup then reads en0.
  EXPECT_EQ(std::vector<std::string>{"127.0.0.3"},
            GetInterfaceAddressesForSocket("en5", &v4));
  // "lo" fits neither prefix, while the empty name and the null endpoint return before any lookup.
  EXPECT_TRUE(GetInterfaceAddressesForSocket("lo", &v4).empty());
  EXPECT_TRUE(GetInterfaceAddressesForSocket("", &v4).empty());
  EXPECT_TRUE(GetInterfaceAddressesForSocket("en0", nullptr).empty());
  // The index comes from the same table, and 0 means that no interface has the name.
  EXPECT_EQ(7u, nuvela_if_nametoindex("pdp_ip0"));
  EXPECT_EQ(0u, nuvela_if_nametoindex("wlan0"));
}

TEST(InterfaceAddressesTest, OnlyLinkLocalIpv6GivesNone) {
  // The only row is dropped by the 2000::/3 test, so both lists stay empty and the lookup fails as
  // a whole.
  ScopedInterfaceTableOverride table({{"en0", kUp, "fe80::1", "", 8}});
  InterfaceAddresses wifi;
  EXPECT_FALSE(GetInterfaceAddresses(kInterfaceWifi, &wifi));
}

TEST(InterfaceAddressesTest, WithoutOverrideTheMachineHasNoCellular) {
  // This holds only on a host that has no pdp_ip0 of its own.
  InterfaceAddresses cellular;
  EXPECT_FALSE(GetInterfaceAddresses(kInterfaceCellular, &cellular));
  EXPECT_EQ(0u, nuvela_if_nametoindex("pdp_ip0"));
}

TEST(BindSocketTest, UdpBindsTheInterfaceAddressAndKeepsPortZero) {
  // Declared before the socket, so it is destroyed after it.
  net::test::IoTaskEnvironment io;
  ScopedInterfaceTableOverride table({
      {"pdp_ip0", kUp, "192.0.2.7", "", 7},  // not on this machine
      {"pdp_ip0", kUp, "127.0.0.2", "", 7},
  });
  test::FreshLogCapture log;
  net::UdpListenSocket socket;
  net::IpEndpoint endpoint(net::IpAddress::IPv4AllZeros(), 0);
  // The first address cannot be bound here, so success shows that the loop moved on to the second.
  ASSERT_TRUE(BindUdpSocketToInterface("pdp_ip0", &socket, &endpoint));
  EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 2), 0), endpoint);
  net::IpEndpoint local;
  ASSERT_EQ(net::OK, socket.GetLocalAddress(&local));
  EXPECT_EQ(net::IpAddress(127, 0, 0, 2), local.address());
  // The system gave the socket a real port, although |endpoint| still says 0.
  EXPECT_NE(0, local.port());
  EXPECT_EQ(1, log.Count("[BindSocket]:udp bindSocket succ, name:pdp_ip0"));
}

TEST(BindSocketTest, FailuresLeaveTheCallerToFallBack) {
  net::test::IoTaskEnvironment io;
  ScopedInterfaceTableOverride table({{"pdp_ip0", kUp, "127.0.0.2", "", 7}});
  test::FreshLogCapture log;
  net::UdpListenSocket socket;
  net::IpEndpoint v6(net::IpAddress::IPv6AllZeros(), 0);
  // The table has only an IPv4 address, so an IPv6 endpoint leaves no candidate and the failure
  // comes without a single Listen.
  EXPECT_FALSE(BindUdpSocketToInterface("pdp_ip0", &socket, &v6));
  EXPECT_EQ(
      1,
      log.Count("[BindSocket]: bind error, network_adapter_name is pdp_ip0"));
  net::IpEndpoint local;
  // The failed bind closed the socket, so it has no local address.
  EXPECT_EQ(net::ERR_SOCKET_NOT_CONNECTED, socket.GetLocalAddress(&local));

  net::IpEndpoint v4(net::IpAddress::IPv4AllZeros(), 0);
  // Two arguments are missing at once, and one log line names both.
  EXPECT_FALSE(BindUdpSocketToInterface("", nullptr, &v4));
  EXPECT_EQ(1, log.Count("[BindSocket]: network_adapter_name is empty socket "
                         "is null"));
  EXPECT_FALSE(BindUdpSocketToInterface("en0", &socket, nullptr));
  EXPECT_EQ(1, log.Count("[BindSocket]: local_endpoint is null"));
}

TEST(BindSocketTest, TcpBindsBeforeConnecting) {
  net::test::IoTaskEnvironment io;
  ScopedInterfaceTableOverride table({{"en0", kUp, "127.0.0.3", "", 8}});
  test::FreshLogCapture log;
  // The test never connects, so nothing has to listen on port 9.
  net::TcpClientSocket socket{
      net::AddressList(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 9))};
  net::IpEndpoint endpoint(net::IpAddress::IPv4AllZeros(), 0);
  ASSERT_TRUE(BindTcpSocketToInterface("en0", &socket, &endpoint));
  EXPECT_EQ(net::IpAddress(127, 0, 0, 3), endpoint.address());
  net::IpEndpoint local;
  ASSERT_EQ(net::OK, socket.GetLocalAddress(&local));
  EXPECT_EQ(net::IpAddress(127, 0, 0, 3), local.address());
  // A second binding is refused by the socket.
  EXPECT_FALSE(BindTcpSocketToInterface("en0", &socket, &endpoint));
  // Only the first call got as far as the success line.
  EXPECT_EQ(1, log.Count("[BindSocket]:tcp bindSocket succ, name:en0"));
}

}  // namespace
}  // namespace nuvela
