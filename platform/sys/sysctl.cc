#include "platform/sys/sysctl.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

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
  long long ns =
      (static_cast<long long>(wall.tv_sec) - since_boot.tv_sec) * 1000000000LL +
      (wall.tv_nsec - since_boot.tv_nsec);
  struct timeval* boot = static_cast<struct timeval*>(oldp);
  boot->tv_sec = static_cast<time_t>(ns / 1000000000LL);
  boot->tv_usec = static_cast<suseconds_t>((ns % 1000000000LL) / 1000);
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

}  // namespace

extern "C" int sysctl(int* name,
                      unsigned int namelen,
                      void* oldp,
                      size_t* oldlenp,
                      void* newp,
                      size_t newlen) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  if (namelen == 2 && name[0] == CTL_KERN && name[1] == KERN_BOOTTIME)
    return ReadBootTime(oldp, oldlenp);
  if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_NCPU) {
    const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return ReadValue(&cpus, sizeof(cpus), oldp, oldlenp);
  }
  if (namelen == 2 && name[0] == CTL_HW && name[1] == HW_MEMSIZE) {
    const int64_t bytes =
        static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    return ReadValue(&bytes, sizeof(bytes), oldp, oldlenp);
  }
  errno = ENOENT;
  return -1;
}
