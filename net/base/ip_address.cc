/*
 * Converts IP addresses and endpoints between raw network-order bytes, literal text and the
 * platform's sockaddr structs. The size of an address (0, 4 or 16) is its only family tag: it
 * decides how many bytes are compared, which text form is printed and which sockaddr is filled.
 * Parsing and printing of addresses go through the url helpers. The endpoint methods build on the
 * address methods and add the port, which is swapped between host and network order only at the
 * sockaddr boundary.
 */
#include "net/base/ip_address.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "url/growable_text_buffer.h"
#include "url/ip_literal.h"
#include "url/url_parse.h"

namespace net {

IpAddress::IpAddress() = default;

IpAddress::IpAddress(const uint8_t* bytes, size_t size) {
  // Any other size leaves the member defaults in place, which is the empty address; callers detect
  // it with empty().
  if (size == kIPv4AddressSize || size == kIPv6AddressSize) {
    memcpy(bytes_, bytes, size);
    size_ = static_cast<uint8_t>(size);
  }
}

IpAddress::IpAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  bytes_[0] = b0;
  bytes_[1] = b1;
  bytes_[2] = b2;
  bytes_[3] = b3;
  size_ = kIPv4AddressSize;
}

IpAddress IpAddress::IPv4AllZeros() {
  static const uint8_t kZeros[kIPv6AddressSize] = {};
  return IpAddress(kZeros, kIPv4AddressSize);
}

IpAddress IpAddress::IPv6AllZeros() {
  static const uint8_t kZeros[kIPv6AddressSize] = {};
  return IpAddress(kZeros, kIPv6AddressSize);
}

bool IpAddress::AssignFromIpLiteral(const std::string& text) {
  // The old value is dropped before any check, so each failing return leaves an empty address
  // rather than the previous one.
  size_ = 0;
  memset(bytes_, 0, sizeof(bytes_));
  // The length cap also keeps the casts to int32_t below in range.
  if (text.empty() || text.size() > 256)
    return false;
  // A colon cannot occur in a dotted IPv4 literal, so its presence alone selects the IPv6 parser.
  if (text.find(':') == std::string::npos) {
    url::UrlComponent host(0, static_cast<int32_t>(text.size()));
    int32_t components = 0;
    // Shorthands such as "127.1" are host numbers, not complete literals.
    if (url::ParseIPv4Literal(text.data(), host, bytes_, &components) !=
            url::kIPv4Valid ||
        components != 4) {
      // A shorthand can parse as valid and fill bytes_ before the component count rejects it, so
      // the bytes are cleared again.
      memset(bytes_, 0, sizeof(bytes_));
      return false;
    }
    size_ = kIPv4AddressSize;
    return true;
  }
  // The IPv6 parser takes the bracketed form used in URLs. Text that already has brackets becomes
  // "[[::1]]" here and is refused.
  const std::string bracketed = "[" + text + "]";
  url::UrlComponent host(0, static_cast<int32_t>(bracketed.size()));
  if (!url::ParseIPv6Literal(bracketed.data(), host, bytes_)) {
    memset(bytes_, 0, sizeof(bytes_));
    return false;
  }
  size_ = kIPv6AddressSize;
  return true;
}

bool IpAddress::IsZero() const {
  // Without this check the loop would run zero times and report the empty address as zero.
  if (size_ == 0)
    return false;
  for (uint8_t i = 0; i < size_; ++i) {
    if (bytes_[i] != 0)
      return false;
  }
  return true;
}

std::string IpAddress::ToString() const {
  std::string text;
  if (size_ == 0)
    return text;
  {
    // The buffer writes through a pointer to text, so it is completed and its scope closed before
    // text is returned.
    url::GrowableTextBuffer buffer(&text);
    if (IsIPv4())
      url::AppendIPv4Text(bytes_, &buffer);
    else
      url::AppendIPv6Text(bytes_, &buffer);
    buffer.Complete();
  }
  return text;
}

bool IpAddress::operator==(const IpAddress& other) const {
  return size_ == other.size_ && memcmp(bytes_, other.bytes_, size_) == 0;
}

AddressFamily GetAddressFamily(const IpAddress& address) {
  if (address.IsIPv4())
    return ADDRESS_FAMILY_IPV4;
  if (address.IsIPv6())
    return ADDRESS_FAMILY_IPV6;
  return ADDRESS_FAMILY_UNSPECIFIED;
}

int ConvertAddressFamily(AddressFamily family) {
  switch (family) {
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

IpEndpoint::IpEndpoint(const IpAddress& address, uint16_t port)
    : address_(address), port_(port) {}

int IpEndpoint::GetSockAddrFamily() const {
  return ConvertAddressFamily(GetAddressFamily(address_));
}

bool IpEndpoint::ToSockAddr(sockaddr* address, socklen_t* length) const {
  if (!address || !length)
    return false;
  // The room check in each branch comes before any write, so a false result leaves both the
  // caller's buffer and *length untouched.
  if (address_.IsIPv6()) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
      return false;
    // The struct is built locally and copied out, so the caller's pointer needs no particular
    // alignment. Zeroing it first gives the flow info and scope id defined values.
    sockaddr_in6 in6;
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    // Address bytes are already in network order, so only the port is swapped: 443 is 0x01BB and
    // is stored as bytes 01 BB.
    in6.sin6_port = htons(port_);
    memcpy(&in6.sin6_addr, address_.bytes(), IpAddress::kIPv6AddressSize);
    memcpy(address, &in6, sizeof(in6));
    *length = sizeof(in6);
    return true;
  }
  if (address_.IsIPv4()) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in)))
      return false;
    sockaddr_in in4;
    memset(&in4, 0, sizeof(in4));
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port_);
    memcpy(&in4.sin_addr, address_.bytes(), IpAddress::kIPv4AddressSize);
    memcpy(address, &in4, sizeof(in4));
    *length = sizeof(in4);
    return true;
  }
  return false;
}

bool IpEndpoint::FromSockAddr(const sockaddr* address, socklen_t length) {
  if (!address)
    return false;
  // A length larger than the struct is accepted, so callers may pass the full size of a
  // sockaddr_storage.
  if (address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    // Copying into a local struct avoids reading through a pointer that may not be aligned for it.
    // Only the address and port are kept from it.
    sockaddr_in6 in6;
    memcpy(&in6, address, sizeof(in6));
    address_ = IpAddress(reinterpret_cast<const uint8_t*>(&in6.sin6_addr),
                         IpAddress::kIPv6AddressSize);
    port_ = ntohs(in6.sin6_port);
    return true;
  }
  if (address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4;
    memcpy(&in4, address, sizeof(in4));
    address_ = IpAddress(reinterpret_cast<const uint8_t*>(&in4.sin_addr),
                         IpAddress::kIPv4AddressSize);
    port_ = ntohs(in4.sin_port);
    return true;
  }
  return false;
}

std::string IpEndpoint::ToString() const {
  const std::string host = address_.ToString();
  // An empty address gives empty text even when a port is set.
  if (host.empty())
    return host;
  // The longest port, 65535, needs 5 characters and the terminator, so 8 bytes are enough.
  char port[8];
  snprintf(port, sizeof(port), "%d", port_);
  // Brackets separate the colons of an IPv6 address from the one before the port.
  return address_.IsIPv6() ? "[" + host + "]:" + port : host + ":" + port;
}

std::string IpEndpoint::ToStringWithoutPort() const {
  return address_.ToString();
}

bool IpEndpoint::operator==(const IpEndpoint& other) const {
  return address_ == other.address_ && port_ == other.port_;
}

}  // namespace net
