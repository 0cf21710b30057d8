// Linux stand-in for SystemConfiguration's reachability flags of the zero
// IPv4 address, and for the two capture and telephony queries that go with
// the network and microphone getters.
//
//   uint32_t flags = 0;
//   if (SCNetworkReachabilityGetFlagsForDefaultRoute(&flags))
//     reachable = (flags & kSCNetworkReachabilityFlagsReachable) != 0;
//
// Linux has no reachability service: the flags are "reachable" when some
// interface other than loopback is up and has an IPv4 or IPv6 address
// (getifaddrs), else 0; the cellular, transient-connection and
// intervention flags are never set, so no telephony query is ever needed.
// The capture authorisation is always 3 (authorised): Linux asks no
// permission. No state, no lock.
#ifndef PLATFORM_SYSTEM_CONFIGURATION_REACHABILITY_H_
#define PLATFORM_SYSTEM_CONFIGURATION_REACHABILITY_H_

#include <stdint.h>

#include <string>

enum : uint32_t {
  kSCNetworkReachabilityFlagsTransientConnection = 1u << 0,
  kSCNetworkReachabilityFlagsReachable = 1u << 1,
  kSCNetworkReachabilityFlagsConnectionRequired = 1u << 2,
  kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kSCNetworkReachabilityFlagsInterventionRequired = 1u << 4,
  kSCNetworkReachabilityFlagsConnectionOnDemand = 1u << 5,
  kSCNetworkReachabilityFlagsIsWWAN = 1u << 18,
};

// False when the flags cannot be read.
bool SCNetworkReachabilityGetFlagsForDefaultRoute(uint32_t* flags);

// The current radio access technology ("CTRadioAccessTechnologyLTE", ...);
// empty when there is none (always, here).
std::string CTCurrentRadioAccessTechnology();

// AVCaptureDevice authorisation status for audio: 0 not determined,
// 1 restricted, 2 denied, 3 authorised (the default here).
int32_t AVCaptureDeviceAudioAuthorizationStatus();
// Sets what the status answers (tests, the session script); an atomic.
void AVCaptureDeviceSetAudioAuthorizationStatus(int32_t status);

#endif  // PLATFORM_SYSTEM_CONFIGURATION_REACHABILITY_H_
