/*
 * Turns an interface name into addresses a socket can bind to, then tries them in order until one
 * bind succeeds. The name is reduced to a kind, the kind picks one exact interface name, and the
 * system's interface list is filtered down to address texts split by family. Both bind functions
 * parse each text back, join it with the caller's port and report the endpoint that worked. The
 * addresses are not cached here, so a change of address is seen at the next call.
 */
#include "nuvela_base/network_binder/network_binder_apple.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "net/base/net_errors.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_listen_socket.h"
#include "nuvela_base/logger/logging.h"
#include "platform/net/interfaces.h"

namespace nuvela {
namespace {

constexpr int32_t kInfoSeverity = 0;
constexpr int32_t kErrorSeverity = 2;
constexpr int32_t kBindLogInterval = 1000;

const char kWifiName[] = "en0";
const char kCellularName[] = "pdp_ip0";

// The text of an IPv4 address, or of a global IPv6 unicast address that is
// not a point-to-point link without a usable peer; "" otherwise.
std::string AddressText(const ifaddrs* entry) {
  const sockaddr* address = entry->ifa_addr;
  if (!address)
    return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)))
      return std::string();
    return text;
  }
  if (address->sa_family != AF_INET6)
    return std::string();
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  // Keeps addresses whose top three bits are 001. First bytes 0x20 to 0x3F pass; fe80:: and fd00::
  // both mask to 0xE0, so link-local and unique local addresses are dropped.
  if ((v6->sin6_addr.s6_addr[0] & 0xE0) != 0x20)
    return std::string();
  if (entry->ifa_dstaddr) {
    char peer[INET6_ADDRSTRLEN] = {};
    const auto* d6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_dstaddr);
    // The family is tested first, so |d6| is read only when the peer really is an IPv6 address. An
    // entry with no peer at all skips this block and is kept.
    if (entry->ifa_dstaddr->sa_family != AF_INET6 ||
        !inet_ntop(AF_INET6, &d6->sin6_addr, peer, sizeof(peer)) ||
        peer[0] == '\0' || strcmp(peer, "::ffff:ffff:ffff:ffff:0:0") == 0) {
      return std::string();
    }
  }
  if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)))
    return std::string();
  return text;
}

int32_t KindOfName(const std::string& name) {
  // compare() clips the range to the name's length, so a name shorter than the prefix is simply
  // unequal: "e" gives kInterfaceOther, while "en" and "en5" both give Wi-Fi.
  if (name.compare(0, 6, "pdp_ip") == 0)
    return kInterfaceCellular;
  if (name.compare(0, 2, "en") == 0)
    return kInterfaceWifi;
  return kInterfaceOther;
}

}  // namespace

InterfaceAddresses::InterfaceAddresses() = default;
InterfaceAddresses::InterfaceAddresses(const InterfaceAddresses& other) =
    default;
InterfaceAddresses::~InterfaceAddresses() = default;

bool GetInterfaceAddresses(int32_t kind, InterfaceAddresses* out) {
  if (kind != kInterfaceWifi && kind != kInterfaceCellular)
    return false;
  ifaddrs* list = nullptr;
  if (nuvela_getifaddrs(&list) != 0 || !list)
    return false;
  const char* wanted = kind == kInterfaceWifi ? kWifiName : kCellularName;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
      continue;
    if (!entry->ifa_name || strcmp(entry->ifa_name, wanted) != 0)
      continue;
    const std::string text = AddressText(entry);
    // AddressText returns "" for a null ifa_addr, so past this check the pointer can be read and
    // its family is either AF_INET or AF_INET6.
    if (text.empty())
      continue;
    if (entry->ifa_addr->sa_family == AF_INET)
      ipv4.push_back(text);
    else
      ipv6.push_back(text);
  }
  // The texts are copies, so the list can go now, ahead of both returns below.
  nuvela_freeifaddrs(list);
  if (ipv4.empty() && ipv6.empty())
    return false;
  // |out| is written only once an address has been found; on a false return it keeps what the
  // caller had in it.
  out->kind = kind;
  out->name = wanted;
  out->ipv4 = std::move(ipv4);
  out->ipv6 = std::move(ipv6);
  return true;
}

std::vector<std::string> GetInterfaceAddressesForSocket(
    const std::string& interface_name,
    const net::IpEndpoint* endpoint) {
  if (!endpoint || interface_name.empty())
    return {};
  InterfaceAddresses addresses;
  // A name such as "lo" becomes kInterfaceOther, which the lookup refuses, so the caller gets an
  // empty list.
  if (!GetInterfaceAddresses(KindOfName(interface_name), &addresses))
    return {};
  if (endpoint->address().IsIPv4())
    return addresses.ipv4;
  if (endpoint->address().IsIPv6())
    return addresses.ipv6;
  return {};
}

namespace {

bool CheckArguments(const std::string& interface_name,
                    const void* socket,
                    const net::IpEndpoint* endpoint) {
  // |socket| is a void pointer so that both socket types fit. The message joins one phrase for
  // each missing argument, so a single line can report several.
  if (socket && endpoint && !interface_name.empty())
    return true;
  LogPrint(kErrorSeverity, __FILE__, __LINE__, "[BindSocket]:%s%s%s",
           interface_name.empty() ? " network_adapter_name is empty" : "",
           socket ? "" : " socket is null",
           endpoint ? "" : " local_endpoint is null");
  return false;
}

}  // namespace

bool BindUdpSocketToInterface(const std::string& interface_name,
                              net::UdpListenSocket* socket,
                              net::IpEndpoint* endpoint) {
  if (!CheckArguments(interface_name, socket, endpoint))
    return false;
  for (const std::string& text :
       GetInterfaceAddressesForSocket(interface_name, endpoint)) {
    net::IpAddress address;
    if (!address.AssignFromIpLiteral(text))
      continue;
    const net::IpEndpoint candidate(address, endpoint->port());
    // Each candidate starts from a closed socket, whatever the caller or the failed attempt before
    // it left open.
    socket->Close();
    if (socket->Listen(candidate) == net::OK) {
      *endpoint = candidate;
      LogPrintLimited(kInfoSeverity, __FILE__, __LINE__, kBindLogInterval,
                      "[BindSocket]:udp bindSocket succ, name:%s",
                      interface_name.c_str());
      return true;
    }
  }
  // Also reached when there was no address to try, so the socket ends up closed in that case too.
  socket->Close();
  LogPrint(kErrorSeverity, __FILE__, __LINE__,
           "[BindSocket]: bind error, network_adapter_name is %s",
           interface_name.c_str());
  return false;
}

bool BindTcpSocketToInterface(const std::string& interface_name,
                              net::TcpClientSocket* socket,
                              net::IpEndpoint* endpoint) {
  if (!CheckArguments(interface_name, socket, endpoint))
    return false;
  for (const std::string& text :
       GetInterfaceAddressesForSocket(interface_name, endpoint)) {
    net::IpAddress address;
    if (!address.AssignFromIpLiteral(text))
      continue;
    const net::IpEndpoint candidate(address, endpoint->port());
    // Unlike the UDP loop, nothing is closed between attempts. The socket must arrive in a state
    // that Bind accepts; one that is already bound fails for each candidate.
    if (socket->Bind(candidate) == net::OK) {
      *endpoint = candidate;
      LogPrintLimited(kInfoSeverity, __FILE__, __LINE__, kBindLogInterval,
                      "[BindSocket]:tcp bindSocket succ, name:%s",
                      interface_name.c_str());
      return true;
    }
  }
  LogPrint(kErrorSeverity, __FILE__, __LINE__,
           "[BindSocket]: bind error, network_adapter_name is %s",
           interface_name.c_str());
  return false;
}

}  // namespace nuvela
