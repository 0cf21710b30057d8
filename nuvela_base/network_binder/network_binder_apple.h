// Interface binding: the usable addresses of the Wi-Fi ("en0") or cellular
// ("pdp_ip0") interface, and the binding of a UDP or TCP socket to the
// first of them that works, so that its traffic leaves through that
// interface.
//
//   net::IpEndpoint local(net::IpAddress::IPv4AllZeros(), 0);
//   net::UdpListenSocket socket;
//   if (!nuvela::BindUdpSocketToInterface("pdp_ip0", &socket, &local))
//     socket.Listen(local);   // plain bind instead
//   // on success |local| holds the interface address; its port stays 0
//   // when it was 0 (the socket's own port is the system's choice)
//
// Only global IPv6 unicast addresses (2000::/3) count. A name that begins
// with "pdp_ip" is looked up as cellular and one that begins with "en" as
// Wi-Fi, but only the exact names "pdp_ip0" and "en0" have addresses.
// Synchronous; any thread, the socket's own thread for the socket calls.
#ifndef NUVELA_BASE_NETWORK_BINDER_NETWORK_BINDER_APPLE_H_
#define NUVELA_BASE_NETWORK_BINDER_NETWORK_BINDER_APPLE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace net {
class TcpClientSocket;
class UdpListenSocket;
}  // namespace net

namespace nuvela {

// Kinds of interface the lookup knows.
enum InterfaceKind : int32_t {
  kInterfaceOther = 0,
  kInterfaceWifi = 1,      // "en0"
  kInterfaceCellular = 2,  // "pdp_ip0"
};

struct InterfaceAddresses {
  InterfaceAddresses();
  InterfaceAddresses(const InterfaceAddresses& other);
  ~InterfaceAddresses();

  int32_t kind = kInterfaceOther;
  std::string name;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// The usable addresses of the interface of |kind| (Wi-Fi or cellular only);
// false when it has none.
bool GetInterfaceAddresses(int32_t kind, InterfaceAddresses* out);

// The addresses of |interface_name| in |endpoint|'s family; empty for an
// empty name, an empty endpoint or an interface without them.
std::vector<std::string> GetInterfaceAddressesForSocket(
    const std::string& interface_name,
    const net::IpEndpoint* endpoint);

// Closes |socket| and listens on each interface address in turn with
// |endpoint|'s port; the first that works is written back into |endpoint|.
// False (the socket closed) when none works or an argument is missing.
bool BindUdpSocketToInterface(const std::string& interface_name,
                              net::UdpListenSocket* socket,
                              net::IpEndpoint* endpoint);

// As above with the TCP socket's Bind; the socket is left as it is when no
// address works.
bool BindTcpSocketToInterface(const std::string& interface_name,
                              net::TcpClientSocket* socket,
                              net::IpEndpoint* endpoint);

}  // namespace nuvela

#endif  // NUVELA_BASE_NETWORK_BINDER_NETWORK_BINDER_APPLE_H_
