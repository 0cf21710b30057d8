// Test control of the string-named system values: a test makes the platform
// describe another processor (a CPU family, a feature flag, an unsupported
// CPU type) or forget a name, then restores it.
//
//   ScopedSysctlOverride family("hw.cpufamily", 0x8765EDEA);
//   ScopedSysctlOverride no_i8mm("hw.optional.arm.FEAT_I8MM", std::nullopt);
//   // sysctlbyname("hw.optional.arm.FEAT_I8MM", ...) now fails with ENOENT.
//
// Overrides are process-wide; the calls may come from any thread.
#ifndef PLATFORM_SYS_SYSCTL_TESTING_H_
#define PLATFORM_SYS_SYSCTL_TESTING_H_

#include <stdint.h>

#include <optional>
#include <string>

// Makes |name| read |value|, or be unknown when |value| is empty. The name
// need not be one the platform knows.
void NuvelaSysctlOverride(const char* name, std::optional<int32_t> value);
// Drops the override of |name|; the platform's own answer returns.
void NuvelaSysctlRemoveOverride(const char* name);

class ScopedSysctlOverride {
 public:
  ScopedSysctlOverride(const char* name, std::optional<int32_t> value)
      : name_(name) {
    NuvelaSysctlOverride(name, value);
  }
  ScopedSysctlOverride(const ScopedSysctlOverride&) = delete;
  ScopedSysctlOverride& operator=(const ScopedSysctlOverride&) = delete;
  ~ScopedSysctlOverride() { NuvelaSysctlRemoveOverride(name_.c_str()); }

 private:
  std::string name_;
};

#endif  // PLATFORM_SYS_SYSCTL_TESTING_H_
