#include "nuvela_base/address_resolver.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kErrorSeverity = 2;
// NI_MAXHOST.
constexpr size_t kHostBufferSize = 1025;

std::atomic<AddressResolveHook*> g_hook{nullptr};

}  // namespace

AddressResolveHook* AddressResolver::SetHook(AddressResolveHook* hook) {
  return g_hook.exchange(hook);
}

std::vector<net::IpAddress> AddressResolver::Resolve(const std::string& host) {
  std::vector<net::IpAddress> addresses;
  if (AddressResolveHook* hook = g_hook.load()) {
    if (hook->Resolve(host, &addresses)) {
      if (addresses.empty()) {
        LogPrint(kErrorSeverity, __FILE__, __LINE__,
                 "error in AddressResolver: %s", gai_strerror(EAI_NONAME));
      }
      return addresses;
    }
  }
  addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  const int rv = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (rv != 0) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__, "error in AddressResolver: %s",
             gai_strerror(rv));
    return addresses;
  }
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    char text[kHostBufferSize];
    memset(text, 0, sizeof(text));
    const int name_rv = getnameinfo(entry->ai_addr, entry->ai_addrlen, text,
                                    sizeof(text), nullptr, 0, NI_NUMERICHOST);
    if (name_rv != 0) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "error in AddressResolver: %s", gai_strerror(name_rv));
      continue;
    }
    net::IpAddress address;
    if (address.AssignFromIpLiteral(text))
      addresses.push_back(address);
  }
  freeaddrinfo(results);
  return addresses;
}

}  // namespace nuvela
