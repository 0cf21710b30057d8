// CellularDnsLookup: resolves a host's IPv4 address over the cellular
// interface ("pdp_ip0") through the platform's DNS service, for transfers
// bound to that interface; every other case (and every failure) tells the
// caller to use the system resolver instead.
//
//   addrinfo hints = {};
//   hints.ai_socktype = SOCK_STREAM;
//   addrinfo* result = nullptr;
//   if (nuvela::CellularDnsLookup(1, "api.example", "443", &hints, &result)
//       == 0) {
//     ... one AF_INET entry, port 443 ...
//     nuvela::FreeCellularDnsResult(result);
//   } else {
//     getaddrinfo("api.example", "443", &hints, &result);   // as usual
//   }
//
// Only the first A record of the first reply counts; AAAA is never asked.
// Blocks the calling thread for at most 8 s. Any thread.
#ifndef NUVELA_BASE_CELLULAR_DNS_LOOKUP_H_
#define NUVELA_BASE_CELLULAR_DNS_LOOKUP_H_

#include <netdb.h>
#include <stdint.h>

namespace nuvela {

// Results of CellularDnsLookup.
enum CellularDnsResult : int32_t {
  kCellularDnsResolved = 0,
  // The caller must resolve with the system resolver.
  kCellularDnsUseSystemResolver = 4,
};

// The mode a transfer passes: 1 when it is bound to exactly "pdp_ip0".
constexpr int32_t kCellularDnsMode = 1;

// Looks |host| up over "pdp_ip0" when |mode| is 1 and the interface exists.
// On kCellularDnsResolved |*result| holds one AF_INET entry (port from the
// decimal |service|, 0 without one; socket type and protocol from |hints|),
// to be freed with FreeCellularDnsResult.
int32_t CellularDnsLookup(int32_t mode,
                          const char* host,
                          const char* service,
                          const addrinfo* hints,
                          addrinfo** result);

// Frees a list made by CellularDnsLookup (entry and address, which are
// separate allocations); null is accepted.
void FreeCellularDnsResult(addrinfo* result);

}  // namespace nuvela

#endif  // NUVELA_BASE_CELLULAR_DNS_LOOKUP_H_
