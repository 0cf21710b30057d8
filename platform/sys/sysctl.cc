/*
 * Answers BSD-style system queries on Linux from sysconf, the clocks and, on arm64, getauxval. A
 * query by number goes through a chain of comparisons in sysctl; a query by string consults the
 * process-wide overrides first and the table in NativeValue after that. Both entry points check
 * their arguments before anything else and report failure as -1 with errno. Overrides change under
 * a mutex, and an atomic count lets readers skip that mutex while the map is empty. They have no
 * effect on queries by number.
 */
#include "platform/sys/sysctl.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sys/sysctl_testing.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

constexpr int32_t kCpuTypeArm64 = 0x0100000C;
constexpr int32_t kCpuSubtypeArm64All = 0;
constexpr int32_t kDefaultL2CacheBytes = 4 * 1024 * 1024;

int32_t OnlineCpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so anything below 1 becomes 1 and callers can divide by the
  // result.
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

int32_t L2CacheBytes() {
  long n = sysconf(_SC_LEVEL2_CACHE_SIZE);
  // A size of 0 or -1 means the C library cannot tell, and the default of 4 MiB (4194304) is
  // reported instead.
  return n > 0 ? static_cast<int32_t>(n) : kDefaultL2CacheBytes;
}

#if defined(__aarch64__)
int32_t HasCap(unsigned long type, unsigned long bits) {
  // Every bit in |bits| must be set. For FP16 that is scalar and vector support together: a CPU
  // with only one of the two reads 0.
  return (getauxval(type) & bits) == bits ? 1 : 0;
}
#endif

enum class Key {
  kFp16, kDotProd, kFhm, kBf16, kI8mm,
};

// Off arm64 the switch is compiled out and each key reads 0, so the feature names stay known and
// do not fail with ENOENT.
int32_t ArmFeature(Key key) {
#if defined(__aarch64__)
  switch (key) {
    case Key::kFp16: return HasCap(AT_HWCAP, HWCAP_FPHP | HWCAP_ASIMDHP);
    case Key::kDotProd: return HasCap(AT_HWCAP, HWCAP_ASIMDDP);
    case Key::kFhm: return HasCap(AT_HWCAP, HWCAP_ASIMDFHM);
    // These two flags live in the second capability word; the same bits tested against AT_HWCAP
    // would mean other features.
    case Key::kBf16: return HasCap(AT_HWCAP2, HWCAP2_BF16);
    case Key::kI8mm: return HasCap(AT_HWCAP2, HWCAP2_I8MM);
  }
#endif
  (void)key;
  return 0;
}

// The platform's own answer for |name|, or nothing for an unknown name.
std::optional<int32_t> NativeValue(const char* name) {
  struct Entry {
    const char* name;
    // A plain function pointer, so lambdas used in the table must not capture. It is called on
    // each query and nothing is cached.
    int32_t (*read)();
  };
  static constexpr Entry kEntries[] = {
      {"hw.ncpu", OnlineCpus},
      {"hw.physicalcpu_max", OnlineCpus},
      {"hw.nperflevels", [] { return int32_t{1}; }},
      {"hw.perflevel0.logicalcpu_max", OnlineCpus},
      {"hw.perflevel0.l2cachesize", L2CacheBytes},
      {"hw.perflevel0.cpusperl2", [] { return int32_t{1}; }},
      {"hw.cputype", [] { return kCpuTypeArm64; }},
      {"hw.cpusubtype", [] { return kCpuSubtypeArm64All; }},
      {"hw.cpufamily", [] { return int32_t{0}; }},
      {"hw.optional.arm.FEAT_FP16", [] { return ArmFeature(Key::kFp16); }},
      {"hw.optional.arm.FEAT_DotProd", [] { return ArmFeature(Key::kDotProd); }},
      {"hw.optional.arm.FEAT_FHM", [] { return ArmFeature(Key::kFhm); }},
      {"hw.optional.arm.FEAT_BF16", [] { return ArmFeature(Key::kBf16); }},
      {"hw.optional.arm.FEAT_I8MM", [] { return ArmFeature(Key::kI8mm); }},
  };
  for (const Entry& entry : kEntries) {
    if (strcmp(entry.name, name) == 0)
      return entry.read();
  }
  return std::nullopt;
}

// Test overrides. Readers skip the lock while none is set, which is always
// the case outside tests.
struct Overrides {
  std::mutex lock;
  // An entry holding an empty optional hides its name, which differs from having no entry at all.
  std::map<std::string, std::optional<int32_t>> values;
  // Mirrors values.size() and is stored only with |lock| held.
  std::atomic<size_t> count{0};
};

Overrides& GetOverrides() {
  // Never deleted, so a thread still reading while the process exits does not meet a destroyed map
  // or mutex.
  static Overrides* overrides = new Overrides;
  return *overrides;
}

// Sets |found| when |name| is overridden, to its value or to unknown.
std::optional<int32_t> OverriddenValue(const char* name, bool* found) {
  Overrides& overrides = GetOverrides();
  *found = false;
  // Pairs with the release stores made when overrides change. A reader racing with the first
  // override may still see 0 and take the platform's answer.
  if (overrides.count.load(std::memory_order_acquire) == 0)
    return std::nullopt;
  std::lock_guard<std::mutex> hold(overrides.lock);
  auto it = overrides.values.find(name);
  if (it == overrides.values.end())
    return std::nullopt;
  *found = true;
  // The value is copied out before |hold| unlocks, so a later erase cannot affect it.
  return it->second;
}

// The boot time is the wall clock now minus the time since boot, suspended
// time included, as the BSD kernel keeps it.
int ReadBootTime(void* oldp, size_t* oldlenp) {
  if (!oldp) {
    *oldlenp = sizeof(struct timeval);
    return 0;
  }
  if (*oldlenp < sizeof(struct timeval)) {
    errno = ENOMEM;
    return -1;
  }
  struct timespec wall;
  struct timespec since_boot;
  if (clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return -1;
  }
  // Subtracting in whole nanoseconds handles the borrow between fields. Wall 1000.2 s less 300.5 s
  // since boot gives 699700000000, hence tv_sec 699 and tv_usec 700000.
  long long ns =
      (static_cast<long long>(wall.tv_sec) - since_boot.tv_sec) * 1000000000LL +
      (wall.tv_nsec - since_boot.tv_nsec);
  struct timeval* boot = static_cast<struct timeval*>(oldp);
  boot->tv_sec = static_cast<time_t>(ns / 1000000000LL);
  boot->tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
  // Division truncates toward zero, so a negative |ns| leaves a negative remainder. For -1.5 s the
  // fields start as -1 and -500000 and become -2 and 500000, keeping tv_usec within 0 to 999999.
  if (boot->tv_usec < 0) {
    boot->tv_usec += 1000000;
    boot->tv_sec -= 1;
  }
  *oldlenp = sizeof(struct timeval);
  return 0;
}

// Copies the |size| bytes at |value| out as sysctl does.
int ReadValue(const void* value, size_t size, void* oldp, size_t* oldlenp) {
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  if (*oldlenp < size) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(oldp, value, size);
  *oldlenp = size;
  return 0;
}

// Both calls only read: a write is refused, as are missing arguments.
bool ArgumentsAreValid(const void* name,
                       const size_t* oldlenp,
                       const void* newp,
                       size_t newlen) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return false;
  }
  // Either a buffer or a non-zero length counts as a write.
  if (newp || newlen) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

extern "C" int sysctl(int* name,
                      unsigned int namelen,
                      void* oldp,
                      size_t* oldlenp,
                      void* newp,
                      size_t newlen) {
  if (!ArgumentsAreValid(name, oldlenp, newp, newlen))
    return -1;
  // |namelen| is compared first, so name[1] is read only when the caller says it exists.
  if (namelen == 2 && name[0] == CTL_KERN && name[1] == KERN_BOOTTIME)
    return ReadBootTime(oldp, oldlenp);
  if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_NCPU) {
    const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return ReadValue(&cpus, sizeof(cpus), oldp, oldlenp);
  }
  if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_MEMSIZE) {
    // Widened before the multiplication because long may have 32 bits: 2000000 pages of 4096 bytes
    // make 8192000000.
    const int64_t bytes =
        static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    return ReadValue(&bytes, sizeof(bytes), oldp, oldlenp);
  }
  errno = ENOENT;
  return -1;
}

extern "C" int sysctlbyname(const char* name,
                            void* oldp,
                            size_t* oldlenp,
                            void* newp,
                            size_t newlen) {
  if (!ArgumentsAreValid(name, oldlenp, newp, newlen))
    return -1;
  bool overridden = false;
  std::optional<int32_t> value = OverriddenValue(name, &overridden);
  // The flag is needed because a hidden name and a name without an override both give an empty
  // |value|; only the second may fall back to the platform.
  if (!overridden)
    value = NativeValue(name);
  // Tested before the buffer, so an unknown name gives ENOENT even when |oldp| is null or too
  // small.
  if (!value) {
    errno = ENOENT;
    return -1;
  }
  if (oldp) {
    if (*oldlenp < sizeof(int32_t)) {
      errno = ENOMEM;
      return -1;
    }
    memcpy(oldp, &*value, sizeof(int32_t));
  }
  *oldlenp = sizeof(int32_t);
  return 0;
}

void NuvelaSysctlOverride(const char* name, std::optional<int32_t> value) {
  Overrides& overrides = GetOverrides();
  std::lock_guard<std::mutex> hold(overrides.lock);
  // Replaces any earlier override of the same name; they do not stack, and one removal brings back
  // the platform's answer.
  overrides.values[name] = value;
  overrides.count.store(overrides.values.size(), std::memory_order_release);
}

void NuvelaSysctlRemoveOverride(const char* name) {
  Overrides& overrides = GetOverrides();
  std::lock_guard<std::mutex> hold(overrides.lock);
  overrides.values.erase(name);
  overrides.count.store(overrides.values.size(), std::memory_order_release);
}
