/*
 * Resolution runs in three stages: a reserved name is refused, then an installed hook may answer,
 * and only a name that passes both goes to getaddrinfo. The two predicates are pure string tests,
 * and the URL one cuts out the host and hands it to the other. The hook pointer is the only shared
 * state; it is atomic, so it can be swapped while other threads resolve.
 */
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

bool IsReservedHostName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr char kReserved[] = "invalid";
  constexpr size_t kLength = sizeof(kReserved) - 1;
  if (name == kReserved)
    return true;
  // The size test asks for at least one character before the dot and keeps the index below from
  // wrapping: "xinvalid" has 8 characters and stops here, while "x.invalid" has 9 and its dot at
  // index 1.
  return name.size() > kLength + 1 &&
         name.compare(name.size() - kLength, kLength, kReserved) == 0 &&
         name[name.size() - kLength - 1] == '.';
}

bool IsReservedUrlHost(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return false;
  const size_t start = scheme_end + 3;
  // With no delimiter after the host, npos - start is still larger than the rest, and substr stops
  // at the end.
  std::string authority =
      url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);
  // Cutting a bracketed IPv6 literal at its first colon would leave a fragment.
  if (!authority.empty() && authority[0] == '[')
    return false;
  return IsReservedHostName(authority.substr(0, authority.find(':')));
}

AddressResolveHook* AddressResolver::SetHook(AddressResolveHook* hook) {
  return g_hook.exchange(hook);
}

std::vector<net::IpAddress> AddressResolver::Resolve(const std::string& host) {
  std::vector<net::IpAddress> addresses;
  if (IsReservedHostName(host)) {
    // glibc would ask the name servers: nobody must learn of the name.
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "error in AddressResolver: %s (%s)", kNoServiceEndpointConfigured,
             host.c_str());
    return addresses;
  }
  // One load serves both the test and the call, so a concurrent SetHook(nullptr) cannot put a null
  // between them.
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
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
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
