/*
 * Checks the text, equality and sockaddr conversions of addresses and endpoints. Most tests run a
 * value through a conversion and back, then compare it with the original. The failure cases start
 * from known non-empty values or filled memory, so that both a missing reset and an unwanted write
 * would show.
 */
#include "net/base/ip_address.h"

#include <netinet/in.h>
#include <string.h>

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(IpAddressTest, LiteralsRoundTripAndNamesAreRejected) {
  struct Case {
    const char* text;
    bool ok;
    size_t size;
    const char* printed;
  } cases[] = {
      {"0.0.0.0", true, 4, "0.0.0.0"},
      {"192.168.1.20", true, 4, "192.168.1.20"},
      {"::", true, 16, "::"},
      {"::1", true, 16, "::1"},
      {"2001:db8:0:0:1:0:0:1", true, 16, "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", true, 16, "::ffff:102:304"},
      {"localhost", false, 0, ""},
      {"", false, 0, ""},
      {"127.1", false, 0, ""},
      {"256.1.1.1", false, 0, ""},
      {"1.2.3.4.5", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"1::2::3", false, 0, ""},
      {"::1%eth0", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from a non-empty address makes the size 0 and "" expectations prove that a failed
    // parse clears the old value.
    IpAddress address(10, 0, 0, 1);
    EXPECT_EQ(c.ok, address.AssignFromIpLiteral(c.text));
    EXPECT_EQ(c.size, address.size());
    EXPECT_EQ(c.printed, address.ToString());
    if (c.ok) {
      IpAddress again;
      // The printed form may differ from the input, but it must parse back to the same bytes.
      ASSERT_TRUE(again.AssignFromIpLiteral(address.ToString()));
      EXPECT_EQ(address, again);
    }
  }
}

TEST(IpAddressTest, ZeroFamilyAndEquality) {
  EXPECT_TRUE(IpAddress::IPv4AllZeros().IsZero());
  EXPECT_TRUE(IpAddress::IPv6AllZeros().IsZero());
  // Empty is not the same as all zero: an address without a family is not the unspecified address.
  EXPECT_FALSE(IpAddress().IsZero());
  EXPECT_FALSE(IpAddress(0, 0, 0, 1).IsZero());
  // Both hold only zero bytes, so the inequality rests on the size.
  EXPECT_NE(IpAddress::IPv4AllZeros(), IpAddress::IPv6AllZeros());
  EXPECT_EQ(IpAddress(1, 2, 3, 4), IpAddress(1, 2, 3, 4));
  EXPECT_NE(IpAddress(1, 2, 3, 4), IpAddress(1, 2, 3, 5));

  EXPECT_EQ(ADDRESS_FAMILY_IPV4, GetAddressFamily(IpAddress(1, 2, 3, 4)));
  EXPECT_EQ(ADDRESS_FAMILY_IPV6, GetAddressFamily(IpAddress::IPv6AllZeros()));
  EXPECT_EQ(ADDRESS_FAMILY_UNSPECIFIED, GetAddressFamily(IpAddress()));
  EXPECT_EQ(AF_INET, ConvertAddressFamily(ADDRESS_FAMILY_IPV4));
  EXPECT_EQ(AF_INET6, ConvertAddressFamily(ADDRESS_FAMILY_IPV6));
  EXPECT_EQ(AF_UNSPEC, ConvertAddressFamily(ADDRESS_FAMILY_UNSPECIFIED));

  // A size that is neither 4 nor 16 must give the empty address.
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_TRUE(IpAddress(three, 3).empty());
}

TEST(IpEndpointTest, Text) {
  IpAddress v6;
  ASSERT_TRUE(v6.AssignFromIpLiteral("fe80::1"));
  EXPECT_EQ("[fe80::1]:443", IpEndpoint(v6, 443).ToString());
  EXPECT_EQ("fe80::1", IpEndpoint(v6, 443).ToStringWithoutPort());
  EXPECT_EQ("10.0.0.2:80", IpEndpoint(IpAddress(10, 0, 0, 2), 80).ToString());
  // The port is dropped too; ":80" alone would not be a usable endpoint text.
  EXPECT_EQ("", IpEndpoint(IpAddress(), 80).ToString());
  EXPECT_EQ(IpEndpoint(IpAddress(1, 1, 1, 1), 5),
            IpEndpoint(IpAddress(1, 1, 1, 1), 5));
  EXPECT_NE(IpEndpoint(IpAddress(1, 1, 1, 1), 5),
            IpEndpoint(IpAddress(1, 1, 1, 1), 6));
}

// Runs one endpoint of each family through a buffer one byte too small, then a large one, and back
// again. Port 65535 covers the top of the port range.
TEST(IpEndpointTest, SockAddrRoundTripNeedsRoom) {
  IpAddress v6;
  ASSERT_TRUE(v6.AssignFromIpLiteral("2001:db8::7"));
  const IpEndpoint endpoints[] = {IpEndpoint(IpAddress(127, 0, 0, 1), 8080),
                                  IpEndpoint(v6, 65535)};
  for (const IpEndpoint& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.ToString());
    // These are the sizes of sockaddr_in and sockaddr_in6.
    const socklen_t needed = endpoint.address().IsIPv4() ? 16 : 28;
    sockaddr_storage storage;
    // The fill pattern makes a write by the refused call visible in the first byte checked below.
    memset(&storage, 0xAB, sizeof(storage));
    socklen_t length = needed - 1;
    EXPECT_FALSE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage),
                                     &length));
    EXPECT_EQ(needed - 1, length);
    EXPECT_EQ(0xAB, reinterpret_cast<uint8_t*>(&storage)[0]);

    // length is both input and output: it goes in as the room available, 128 here, and comes back
    // as the 16 or 28 bytes used.
    length = sizeof(storage);
    ASSERT_TRUE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage),
                                    &length));
    EXPECT_EQ(needed, length);
    EXPECT_EQ(endpoint.GetSockAddrFamily(), storage.ss_family);

    IpEndpoint back;
    // One byte short must be refused on the way in as well, with the endpoint still empty.
    EXPECT_FALSE(
        back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), needed - 1));
    EXPECT_TRUE(back.empty());
    ASSERT_TRUE(
        back.FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length));
    EXPECT_EQ(endpoint, back);
  }
  // Ample room does not help an empty endpoint, since it has no family to write.
  socklen_t length = sizeof(sockaddr_storage);
  sockaddr_storage storage;
  EXPECT_FALSE(
      IpEndpoint().ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &length));
  storage.ss_family = AF_UNIX;
  // A non-empty start shows that an unsupported family leaves the address and port as they were,
  // unlike a failed literal parse, which clears.
  IpEndpoint unchanged(IpAddress(1, 2, 3, 4), 9);
  EXPECT_FALSE(unchanged.FromSockAddr(reinterpret_cast<sockaddr*>(&storage),
                                      sizeof(storage)));
  EXPECT_EQ(IpEndpoint(IpAddress(1, 2, 3, 4), 9), unchanged);
}

}  // namespace
}  // namespace net
