// AddressResolver: a host name to its IP addresses through the system
// resolver, synchronously on the calling thread.
//
//   std::vector<net::IpAddress> a = nuvela::AddressResolver::Resolve("::1");
//   // one IPv6 address; a literal comes back as itself
//   nuvela::AddressResolver::Resolve("no-such-name.invalid");   // empty
//
// Addresses come in the resolver's order, duplicates kept; a failure logs
// one error line and gives an empty list. A reserved name (below) fails at
// once: neither the hook nor a name server sees it. Every other name first
// passes the process-wide hook, when one is installed (tests keep names on
// the machine with it). Any thread; the call blocks for as long as the system resolver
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

// What the SDK reports when the host of a service is a reserved name: the
// built-in service hosts are all such names, so an application that has not
// named its endpoints hears this instead of sending anything.
inline constexpr char kNoServiceEndpointConfigured[] =
    "no service endpoint configured";

// Whether |host| is "invalid" or a name under it (RFC 6761, any case, a
// trailing dot allowed): a name that must never be looked up or connected
// to.
bool IsReservedHostName(const std::string& host);

// Whether the host of |url| ("scheme://[user@]host[:port][/...]", IPv6 in
// brackets) is a reserved name; false for text that names no host.
bool IsReservedUrlHost(const std::string& url);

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
