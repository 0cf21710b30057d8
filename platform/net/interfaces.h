// The network-interface table as the portable code reads it: getifaddrs,
// freeifaddrs and if_nametoindex, with a test override of what they report.
//
//   ifaddrs* list = nullptr;
//   nuvela_getifaddrs(&list);          // 0; the machine's interfaces
//   ...
//   nuvela_freeifaddrs(list);
//   nuvela_if_nametoindex("en0");      // 0 when there is no such interface
//
//   ScopedInterfaceTableOverride table({
//       {"pdp_ip0", IFF_UP | IFF_RUNNING, "127.0.0.2", "", 7},
//       {"en0", IFF_UP, "2001:db8::5", "", 8}});
//   // nuvela_getifaddrs now lists exactly these two entries and
//   // nuvela_if_nametoindex("pdp_ip0") gives 7.
//
// How the stand-in differs from Apple's calls. Linux names its interfaces
// "lo", "eth0", "wlan0"...; the Wi-Fi ("en0") and cellular ("pdp_ip0")
// names the SDK binds to exist only through an override, whose addresses
// should be loopback ones (127.0.0.x, ::1) so that sockets can bind them.
// Without an override the calls are the C library's. An override entry
// becomes one ifaddrs record (ifa_addr from |address|, ifa_dstaddr from
// |destination| when it is not empty); the list and its addresses are one
// allocation, freed by nuvela_freeifaddrs. Overrides are process-wide and
// meant for tests: set and cleared while no other thread reads the table.
// Reads take no lock.
#ifndef PLATFORM_NET_INTERFACES_H_
#define PLATFORM_NET_INTERFACES_H_

#include <ifaddrs.h>
#include <net/if.h>
#include <stdint.h>

#include <string>
#include <vector>

// getifaddrs: 0 and a list to free with nuvela_freeifaddrs, or -1 with errno.
int nuvela_getifaddrs(ifaddrs** list);
// Frees a list of nuvela_getifaddrs; null is accepted.
void nuvela_freeifaddrs(ifaddrs* list);
// The index of interface |name|, or 0 (errno ENXIO) when there is none.
unsigned int nuvela_if_nametoindex(const char* name);

// One interface address of an override.
struct InterfaceTableEntry {
  std::string name;
  unsigned int flags = 0;   // IFF_* bits
  std::string address;      // an IP literal; "" for no address
  std::string destination;  // an IP literal or ""
  unsigned int index = 0;   // if_nametoindex's answer for |name|
};

class ScopedInterfaceTableOverride {
 public:
  explicit ScopedInterfaceTableOverride(std::vector<InterfaceTableEntry> table);
  ScopedInterfaceTableOverride(const ScopedInterfaceTableOverride&) = delete;
  ScopedInterfaceTableOverride& operator=(const ScopedInterfaceTableOverride&) =
      delete;
  // Restores the table in force before this override.
  ~ScopedInterfaceTableOverride();

 private:
  const std::vector<InterfaceTableEntry> table_;
  const std::vector<InterfaceTableEntry>* previous_;
};

#endif  // PLATFORM_NET_INTERFACES_H_
