// Name resolution for the SDK's own transfers (HTTP, server-sent events,
// WebSocket): every host name they connect to is answered here, so one
// hook (AddressResolver's) sees all of them.
//
//   std::vector<net::IpAddress> a =
//       nuvela::ResolveTransferHost("api.example", 443, "");
//   curl_slist* pin = curl_slist_append(
//       nullptr, nuvela::CurlResolveEntry("api.example", 443, a).c_str());
//   curl_easy_setopt(easy, CURLOPT_RESOLVE, pin);   // TLS and Host keep
//                                                   // the name
//
// A transfer bound to the cellular interface ("pdp_ip0") first asks the
// cellular lookup; otherwise, and when that gives nothing, the answer is
// AddressResolver::Resolve's (the installed hook's, or the system
// resolver's). Blocks the calling thread for as long as the answer takes;
// any thread.
#ifndef NUVELA_BASE_TRANSFER_HOST_RESOLVER_H_
#define NUVELA_BASE_TRANSFER_HOST_RESOLVER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {

// Whether |host| is an IPv4 or IPv6 literal (brackets allowed): nothing to
// resolve.
bool IsIpLiteralHost(const std::string& host);

// The addresses of |host| for a transfer to |port| bound to
// |interface_name| (empty: no binding); empty when the name does not
// resolve.
std::vector<net::IpAddress> ResolveTransferHost(
    const std::string& host,
    uint16_t port,
    const std::string& interface_name);

// ResolveTransferHost on a thread of its own, for a client whose stop must
// not wait for the system resolver (which may take many seconds to give
// up). The lookup thread holds only this shared record, never its client.
//
//   std::shared_ptr<TransferHostLookup> lookup =
//       TransferHostLookup::Start("api.example", 443, "");
//   // another thread may call lookup->Cancel() to end the wait at once
//   std::vector<net::IpAddress> addresses;
//   switch (lookup->Wait(std::chrono::seconds(10), &addresses)) { ... }
//
// Any thread.
class TransferHostLookup {
 public:
  enum class Outcome { kAnswered, kCancelled, kTimedOut };

  static std::shared_ptr<TransferHostLookup> Start(
      const std::string& host,
      uint16_t port,
      const std::string& interface_name);

  // Waits until the answer is in (|*addresses| empty: the name does not
  // resolve), Cancel was called, or |timeout| passed.
  Outcome Wait(std::chrono::milliseconds timeout,
               std::vector<net::IpAddress>* addresses);
  // Ends every present and later Wait with kCancelled.
  void Cancel();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool cancelled_ = false;
  std::vector<net::IpAddress> addresses_;
};

// "host:port:address[,address...]" (IPv6 in brackets), the form of
// CURLOPT_RESOLVE; empty when |addresses| is.
std::string CurlResolveEntry(const std::string& host,
                             uint16_t port,
                             const std::vector<net::IpAddress>& addresses);

}  // namespace nuvela

#endif  // NUVELA_BASE_TRANSFER_HOST_RESOLVER_H_
