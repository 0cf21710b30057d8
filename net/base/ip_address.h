// IpAddress and IpEndpoint: an IPv4 or IPv6 address and an address with a
// port, the values that sockets, resolvers and HTTP replies hand around.
//
//   net::IpAddress a;
//   a.AssignFromIpLiteral("::1");                   // true; a.IsIPv6()
//   net::IpEndpoint e(a, 443);
//   e.ToString();                                   // "[::1]:443"
//   sockaddr_storage s; socklen_t len = sizeof(s);
//   e.ToSockAddr(reinterpret_cast<sockaddr*>(&s), &len);  // len 28
//
// Addresses are kept in network byte order, ports in host order. Host
// names are never resolved here: only literals are read. Plain values; any
// thread may use its own copies.
#ifndef NET_BASE_IP_ADDRESS_H_
#define NET_BASE_IP_ADDRESS_H_

#include <stdint.h>
#include <sys/socket.h>

#include <string>

namespace net {

// Family numbers of GetAddressFamily.
enum AddressFamily : int32_t {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

class IpAddress {
 public:
  static constexpr uint8_t kIPv4AddressSize = 4;
  static constexpr uint8_t kIPv6AddressSize = 16;

  // The empty address (size 0).
  IpAddress();
  // The first |size| bytes of |bytes| when |size| is 4 or 16; else empty.
  IpAddress(const uint8_t* bytes, size_t size);
  IpAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

  // The all-zero addresses of each family.
  static IpAddress IPv4AllZeros();
  static IpAddress IPv6AllZeros();

  // Reads an IPv4 (dotted, by the URL host-number rules) or IPv6 literal
  // (without brackets). On failure the address becomes empty and the result
  // is false.
  bool AssignFromIpLiteral(const std::string& text);

  bool IsIPv4() const { return size_ == kIPv4AddressSize; }
  bool IsIPv6() const { return size_ == kIPv6AddressSize; }
  bool empty() const { return size_ == 0; }
  // Non-empty and every byte zero: the unspecified address.
  bool IsZero() const;

  size_t size() const { return size_; }
  const uint8_t* bytes() const { return bytes_; }

  // Dotted decimal, or the compressed IPv6 form; "" when empty.
  std::string ToString() const;

  bool operator==(const IpAddress& other) const;
  bool operator!=(const IpAddress& other) const { return !(*this == other); }

 private:
  uint8_t bytes_[kIPv6AddressSize] = {};
  uint8_t size_ = 0;
};

// ADDRESS_FAMILY_IPV4, _IPV6 or _UNSPECIFIED by the address size.
AddressFamily GetAddressFamily(const IpAddress& address);
// AF_INET, AF_INET6 or AF_UNSPEC.
int ConvertAddressFamily(AddressFamily family);

class IpEndpoint {
 public:
  IpEndpoint() = default;
  IpEndpoint(const IpAddress& address, uint16_t port);

  const IpAddress& address() const { return address_; }
  uint16_t port() const { return port_; }
  bool empty() const { return address_.empty(); }

  // AF_INET, AF_INET6 or AF_UNSPEC by the address.
  int GetSockAddrFamily() const;

  // Fills |address| (room |*length| bytes) with a sockaddr_in (16 bytes) or
  // sockaddr_in6 (28 bytes) and sets |*length| to the size used. False, with
  // nothing written, for an empty address or too little room.
  bool ToSockAddr(sockaddr* address, socklen_t* length) const;
  // Reads an AF_INET address of at least 16 bytes or an AF_INET6 one of at
  // least 28; false, leaving the endpoint as it was, for anything else.
  bool FromSockAddr(const sockaddr* address, socklen_t length);

  // "1.2.3.4:80" or "[::1]:80"; "" for an empty address.
  std::string ToString() const;
  // The address text alone.
  std::string ToStringWithoutPort() const;

  bool operator==(const IpEndpoint& other) const;
  bool operator!=(const IpEndpoint& other) const { return !(*this == other); }

 private:
  IpAddress address_;
  uint16_t port_ = 0;
};

}  // namespace net

#endif  // NET_BASE_IP_ADDRESS_H_
