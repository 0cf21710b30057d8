/*
 * Turns one asynchronous DNS service query into a blocking call that yields an addrinfo entry.
 * Arguments, literal addresses and the interface are checked before a query starts; then the call
 * waits on the query's socket and lets the callback fill a context on its stack. The answer is
 * copied into heap memory for the caller. On the fallback paths the caller's result pointer is
 * left untouched.
 */
#include "nuvela_base/cellular_dns_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "platform/dns_sd/dns_sd.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

const char kCellularInterface[] = "pdp_ip0";
constexpr int kReplyTimeoutMs = 8000;

struct QueryContext {
  char address[16] = {};
  int32_t status = -1;
};

void OnReply(DNSServiceRef /*ref*/,
             DNSServiceFlags /*flags*/,
             uint32_t /*interface_index*/,
             DNSServiceErrorType error,
             const char* /*fullname*/,
             uint16_t /*rrtype*/,
             uint16_t /*rrclass*/,
             uint16_t rdlen,
             const void* rdata,
             uint32_t /*ttl*/,
             void* context) {
  auto* query = static_cast<QueryContext*>(context);
  query->status = -1;
  // An A record is exactly four bytes; anything else is another record.
  if (error != kDNSServiceErr_NoError || rdlen != 4 || !rdata)
    return;
  if (inet_ntop(AF_INET, rdata, query->address, sizeof(query->address)))
    query->status = 0;
}

bool IsIpLiteral(const char* host) {
  // Sized for the larger family: an IPv6 address fills its 16 bytes, an IPv4 one the first 4.
  in6_addr scratch;
  return inet_pton(AF_INET, host, &scratch) == 1 ||
         inet_pton(AF_INET6, host, &scratch) == 1;
}

}  // namespace

int32_t CellularDnsLookup(int32_t mode,
                          const char* host,
                          const char* service,
                          const addrinfo* hints,
                          addrinfo** result) {
  if (mode != kCellularDnsMode || !host || !hints || !result)
    return kCellularDnsUseSystemResolver;
  if (IsIpLiteral(host))
    return kCellularDnsUseSystemResolver;
  // Index 0 would mean every interface: without the cellular interface the
  // query must not run at all.
  const unsigned int index = nuvela_if_nametoindex(kCellularInterface);
  if (index == 0)
    return kCellularDnsUseSystemResolver;

  QueryContext query;
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error =
      DNSServiceQueryRecord(&ref, 0, index, host, kDNSServiceType_A,
                            kDNSServiceClass_IN, &OnReply, &query);
  if (error != kDNSServiceErr_NoError || !ref)
    return kCellularDnsUseSystemResolver;
  pollfd fd = {DNSServiceRefSockFD(ref), POLLIN, 0};
  // DNSServiceProcessResult would block without data, so it runs only once the socket is readable.
  // It calls OnReply on this thread, which is why the context needs no lock and can live on the
  // stack.
  if (poll(&fd, 1, kReplyTimeoutMs) > 0 && (fd.revents & POLLIN))
    DNSServiceProcessResult(ref);
  DNSServiceRefDeallocate(ref);
  if (query.status != 0)
    return kCellularDnsUseSystemResolver;

  sockaddr_in address = {};
  if (inet_pton(AF_INET, query.address, &address.sin_addr) != 1)
    return kCellularDnsUseSystemResolver;
  address.sin_family = AF_INET;
  // "443" becomes port 443 in network byte order; a service without leading digits gives 0.
  address.sin_port = htons(static_cast<uint16_t>(service ? atoi(service) : 0));

  auto* entry = static_cast<addrinfo*>(malloc(sizeof(addrinfo)));
  auto* copy = static_cast<sockaddr_in*>(malloc(sizeof(sockaddr_in)));
  // If just one allocation worked it is released here; free accepts the null of the other.
  if (!entry || !copy) {
    free(entry);
    free(copy);
    return kCellularDnsUseSystemResolver;
  }
  memcpy(copy, &address, sizeof(address));
  memset(entry, 0, sizeof(*entry));
  entry->ai_flags = 0;
  entry->ai_family = AF_INET;
  entry->ai_socktype = hints->ai_socktype;
  entry->ai_protocol = hints->ai_protocol;
  entry->ai_addrlen = sizeof(sockaddr_in);
  entry->ai_canonname = nullptr;
  entry->ai_addr = reinterpret_cast<sockaddr*>(copy);
  entry->ai_next = nullptr;
  *result = entry;
  return kCellularDnsResolved;
}

void FreeCellularDnsResult(addrinfo* result) {
  while (result) {
    // Read before the entry is freed, as it is gone afterwards.
    addrinfo* next = result->ai_next;
    free(result->ai_addr);
    free(result->ai_canonname);
    free(result);
    result = next;
  }
}

}  // namespace nuvela
