/*
 * Turns a transfer's host into addresses and lets a caller wait for them for a limited time. An IP
 * literal is answered directly, a reserved name gets nothing, and other names try the cellular
 * lookup before AddressResolver. TransferHostLookup runs this on a detached thread that shares a
 * record with the caller, so a wait can time out or be cancelled while the lookup goes on.
 * CurlResolveEntry then writes the addresses as one line of text.
 */
#include "nuvela_base/transfer_host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>
#include <utility>

#include "nuvela_base/address_resolver.h"
#include "nuvela_base/cellular_dns_lookup.h"

namespace nuvela {
namespace {

const char kCellularInterface[] = "pdp_ip0";

// "[::1]" becomes "::1"; a host without both brackets is returned unchanged. The size check comes
// first because front and back are undefined on an empty string.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IsIpLiteralHost(const std::string& host) {
  net::IpAddress address;
  return address.AssignFromIpLiteral(Unbracketed(host));
}

std::vector<net::IpAddress> ResolveTransferHost(
    const std::string& host,
    uint16_t port,
    const std::string& interface_name) {
  const std::string name = Unbracketed(host);
  net::IpAddress literal;
  if (literal.AssignFromIpLiteral(name))
    return {literal};
  // Not even the cellular path may ask anyone about a reserved name.
  if (IsReservedHostName(name))
    return {};
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* cellular = nullptr;
  const std::string service = std::to_string(port);
  const int32_t mode =
      interface_name == kCellularInterface ? kCellularDnsMode : 0;
  // Any result other than kCellularDnsResolved falls through to AddressResolver at the end.
  if (CellularDnsLookup(mode, name.c_str(), service.c_str(), &hints,
                        &cellular) == kCellularDnsResolved) {
    std::vector<net::IpAddress> addresses;
    for (const addrinfo* entry = cellular; entry; entry = entry->ai_next) {
      net::IpEndpoint endpoint;
      // Entries that do not convert to an endpoint are skipped. If none is left, the ordinary
      // resolver is asked after all.
      if (endpoint.FromSockAddr(entry->ai_addr, entry->ai_addrlen))
        addresses.push_back(endpoint.address());
    }
    FreeCellularDnsResult(cellular);
    if (!addresses.empty())
      return addresses;
  }
  return AddressResolver::Resolve(name);
}

std::shared_ptr<TransferHostLookup> TransferHostLookup::Start(
    const std::string& host,
    uint16_t port,
    const std::string& interface_name) {
  auto lookup = std::make_shared<TransferHostLookup>();
  // Detached: a resolver that never answers keeps this thread, and the
  // record, but nothing of the client that asked.
  std::thread([lookup, host, port, interface_name] {
    // Resolved before the mutex is taken, so Wait can time out and Cancel can get through while
    // the lookup blocks.
    std::vector<net::IpAddress> addresses =
        ResolveTransferHost(host, port, interface_name);
    std::lock_guard<std::mutex> hold(lookup->mutex_);
    lookup->addresses_ = std::move(addresses);
    lookup->answered_ = true;
    lookup->changed_.notify_all();
  }).detach();
  return lookup;
}

TransferHostLookup::Outcome TransferHostLookup::Wait(
    std::chrono::milliseconds timeout,
    std::vector<net::IpAddress>* addresses) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The condition is checked before sleeping, so an answer or a cancel that came before this call
  // returns at once.
  changed_.wait_for(hold, timeout, [this] { return answered_ || cancelled_; });
  // Cancelling wins even over an answer that has arrived, and it lasts: later waits return
  // kCancelled too. |addresses| is written only for kAnswered, where an empty list means that no
  // address was found.
  if (cancelled_)
    return Outcome::kCancelled;
  if (!answered_)
    return Outcome::kTimedOut;
  *addresses = addresses_;
  return Outcome::kAnswered;
}

// Ends the waiting, not the lookup: the detached thread runs on and still stores its result in the
// record.
void TransferHostLookup::Cancel() {
  std::lock_guard<std::mutex> hold(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

std::string CurlResolveEntry(const std::string& host,
                             uint16_t port,
                             const std::vector<net::IpAddress>& addresses) {
  // No addresses give an empty string rather than a bare "host:port:" prefix.
  if (addresses.empty())
    return std::string();
  std::string entry = Unbracketed(host) + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i)
      entry += ",";
    entry += addresses[i].IsIPv6() ? "[" + addresses[i].ToString() + "]"
                                   : addresses[i].ToString();
  }
  return entry;
}

}  // namespace nuvela
