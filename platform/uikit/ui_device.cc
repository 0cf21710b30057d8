/*
 * Reports the kernel's name and release from uname, and separately keeps a settable system version
 * in two atomics.
 */
#include "platform/uikit/ui_device.h"

#include <sys/utsname.h>

#include <atomic>

std::string UIDeviceSystemVersion() {
  struct utsname name;
  // When uname fails |name| holds nothing usable, so an empty string is returned.
  if (uname(&name) != 0)
    return std::string();
  return name.release;
}

std::string UIDeviceSystemName() {
  struct utsname name;
  if (uname(&name) != 0)
    return std::string();
  return name.sysname;
}

namespace {
std::atomic<int> g_major{17};
std::atomic<int> g_minor{0};
}  // namespace

std::string UIDeviceCurrentSystemVersion() {
  return std::to_string(g_major.load()) + "." + std::to_string(g_minor.load());
}

void UIDeviceSetCurrentSystemVersion(int major, int minor) {
  g_major.store(major);
  g_minor.store(minor);
}
