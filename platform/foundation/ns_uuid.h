// Linux stand-in for a new NSUUID's text form.
//
//   NSUUIDString();   // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
//
// Like the real one: a random (version 4, RFC 4122 variant) identifier in
// upper-case hex with dashes. The bytes come from getrandom; no state, no
// lock. Empty when the system has no randomness to give.
#ifndef PLATFORM_FOUNDATION_NS_UUID_H_
#define PLATFORM_FOUNDATION_NS_UUID_H_

#include <string>

std::string NSUUIDString();

#endif  // PLATFORM_FOUNDATION_NS_UUID_H_
