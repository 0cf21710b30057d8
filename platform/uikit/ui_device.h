// Linux stand-in for UIDevice's system name and version.
//
//   UIDeviceSystemName();      // "Linux" here, "iOS" on a phone
//   UIDeviceSystemVersion();   // "6.1.0-18-amd64" here, "17.2" on a phone
//
// The real value is the iOS version ("17.2"). Linux answers with the
// kernel release of uname, which is not a version callers can compare with
// iOS versions; code that parses it as a number reads the leading figures.
// Empty when uname fails. No lock; no state.
//
// The version the system's @available-style checks compare numerically is
// UIDeviceCurrentSystemVersion: "17.0" here unless a test or a session
// script sets another (two atomics, no lock).
#ifndef PLATFORM_UIKIT_UI_DEVICE_H_
#define PLATFORM_UIKIT_UI_DEVICE_H_

#include <string>

std::string UIDeviceSystemVersion();

// The operating system's name: UIDevice answers "iOS" on a phone; Linux
// answers with the system name of uname ("Linux"). Empty when uname fails.
std::string UIDeviceSystemName();

// "<major>.<minor>", "17.0" until set.
std::string UIDeviceCurrentSystemVersion();
void UIDeviceSetCurrentSystemVersion(int major, int minor);

#endif  // PLATFORM_UIKIT_UI_DEVICE_H_
