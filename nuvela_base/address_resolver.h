// AddressResolver: a host name to its IP addresses through the system
// resolver, synchronously on the calling thread.
//
//   std::vector<net::IpAddress> a = nuvela::AddressResolver::Resolve("::1");
//   // one IPv6 address; a literal comes back as itself
//   nuvela::AddressResolver::Resolve("no-such-name.invalid");   // empty
//
// Addresses come in the resolver's order, duplicates kept; a failure logs
// one error line and gives an empty list. Every name first passes the
// process-wide hook, when one is installed (tests keep names on the machine
// with it). Any thread; the call blocks for as long as the system resolver
// (or the hook) takes.
#ifndef NUVELA_BASE_ADDRESS_RESOLVER_H_
#define NUVELA_BASE_ADDRESS_RESOLVER_H_

#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {

// Sees every host name before the system resolver does.
class AddressResolveHook {
 public:
  // True when the hook answered |host| (|*addresses| empty: the name does
  // not resolve); false lets the system resolver answer. Any thread.
  virtual bool Resolve(const std::string& host,
                       std::vector<net::IpAddress>* addresses) = 0;

 protected:
  virtual ~AddressResolveHook() = default;
};

class AddressResolver {
 public:
  AddressResolver() = delete;

  // Installs |hook| (not owned; null removes it) and returns the previous
  // one. The hook must outlive its installation.
  static AddressResolveHook* SetHook(AddressResolveHook* hook);

  // getaddrinfo with AI_ADDRCONFIG, both families, datagram sockets.
  static std::vector<net::IpAddress> Resolve(const std::string& host);
};

}  // namespace nuvela

#endif  // NUVELA_BASE_ADDRESS_RESOLVER_H_
