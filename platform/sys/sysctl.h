// The BSD system-information call, as far as the base library reads it: the
// boot time of the machine.
//
//   int mib[2] = {CTL_KERN, KERN_BOOTTIME};
//   struct timeval boot = {};
//   size_t size = sizeof(boot);
//   sysctl(mib, 2, &boot, &size, nullptr, 0);  // 0; boot = wall time of boot
//
// How the stand-in differs from the BSD call: only KERN_BOOTTIME is known,
// and it is computed at each call as the wall clock minus CLOCK_BOOTTIME, so
// two readings may differ by a microsecond and a wall-clock step moves it,
// where the BSD kernel keeps one recorded value. Any thread may call it; it
// keeps nothing and takes no lock.
#ifndef PLATFORM_SYS_SYSCTL_H_
#define PLATFORM_SYS_SYSCTL_H_

#include <stddef.h>
#include <sys/time.h>

// Top-level identifier: kernel values.
#define CTL_KERN 1
// Under CTL_KERN: the wall-clock time of boot, a struct timeval.
#define KERN_BOOTTIME 21

#ifdef __cplusplus
extern "C" {
#endif

// Reads the value named by the |namelen| integers of |name| into |oldp|, whose
// size |*oldlenp| is updated to the size written. A null |oldp| only reports
// the size. Writing values (|newp|) is not supported. Returns 0, or -1 with
// errno set: ENOENT for an unknown name, ENOMEM for a buffer that is too small,
// EPERM for a write, EINVAL for bad arguments.
int sysctl(int* name,
           unsigned int namelen,
           void* oldp,
           size_t* oldlenp,
           void* newp,
           size_t newlen);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_SYS_SYSCTL_H_
