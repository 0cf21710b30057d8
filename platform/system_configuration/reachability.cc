/*
 * Derives reachability from the interface list of getifaddrs, and keeps the audio authorization
 * status in one settable atomic.
 */
#include "platform/system_configuration/reachability.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>

bool SCNetworkReachabilityGetFlagsForDefaultRoute(uint32_t* flags) {
  if (!flags)
    return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool up = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before
    // sa_family is read.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP))
      continue;
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)
      up = true;
  }
  freeifaddrs(list);
  *flags = up ? uint32_t{kSCNetworkReachabilityFlagsReachable} : 0u;
  // True means the list was read, even when nothing is reachable.
  return true;
}

std::string CTCurrentRadioAccessTechnology() {
  return std::string();
}

namespace {
std::atomic<int32_t> g_audio_authorization{3};
}  // namespace

int32_t AVCaptureDeviceAudioAuthorizationStatus() {
  return g_audio_authorization.load();
}

void AVCaptureDeviceSetAudioAuthorizationStatus(int32_t status) {
  g_audio_authorization.store(status);
}
