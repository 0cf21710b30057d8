// AddressResolver: a host name to its IP addresses through the system
// resolver, synchronously on the calling thread.
//
//   std::vector<net::IpAddress> a = nuvela::AddressResolver::Resolve("::1");
//   // one IPv6 address; a literal comes back as itself
//   nuvela::AddressResolver::Resolve("no-such-name.invalid");   // empty
//
// Addresses come in the resolver's order, duplicates kept; a failure logs
// one error line and gives an empty list. Any thread; the call blocks for as
// long as the system resolver takes.
#ifndef NUVELA_BASE_ADDRESS_RESOLVER_H_
#define NUVELA_BASE_ADDRESS_RESOLVER_H_

#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {

class AddressResolver {
 public:
  AddressResolver() = delete;

  // getaddrinfo with AI_ADDRCONFIG, both families, datagram sockets.
  static std::vector<net::IpAddress> Resolve(const std::string& host);
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ADDRESS_RESOLVER_H_
