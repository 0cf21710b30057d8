// The BSD system-information calls, as far as the SDK reads them: the boot
// time of the machine, its processor count and memory size by numeric name,
// and the processor's description by string name.
//
//   int mib[2] = {CTL_KERN, KERN_BOOTTIME};
//   struct timeval boot = {};
//   size_t size = sizeof(boot);
//   sysctl(mib, 2, &boot, &size, nullptr, 0);  // 0; boot = wall time of boot
//
//   int32_t dotprod = 0;
//   size = sizeof(dotprod);
//   sysctlbyname("hw.optional.arm.FEAT_DotProd", &dotprod, &size, nullptr, 0);
//
// May be called on any thread.
//
// How this differs from the device: only the names below are known, and each
// string-named value is a 32-bit integer. The processor is described as the
// SDK's target sees it: "hw.cputype" is always 64-bit ARM (0x0100000C) so the
// portable code takes its device path, "hw.cpufamily" is 0 (no known family),
// the "hw.optional.arm.FEAT_*" flags come from the kernel's hardware
// capabilities on arm64 and are all 0 elsewhere, one performance level holds
// every online CPU, and "hw.physicalcpu_max" counts online CPUs. Tests replace
// or hide any string-named value through sysctl_testing.h.
//
// The boot time is computed at each call as the wall clock minus
// CLOCK_BOOTTIME, so two readings may differ by a microsecond and a
// wall-clock step moves it, where the BSD kernel keeps one recorded value.
#ifndef PLATFORM_SYS_SYSCTL_H_
#define PLATFORM_SYS_SYSCTL_H_

#include <stddef.h>
#include <sys/time.h>

// Top-level identifier: kernel values.
#define CTL_KERN 1
// Under CTL_KERN: the wall-clock time of boot, a struct timeval.
#define KERN_BOOTTIME 21
// Top-level identifier: hardware values.
#define CTL_HW 6
// Under CTL_HW: the number of processors, an int (those online on Linux).
#define HW_NCPU 3
// Under CTL_HW: the physical memory in bytes, an int64_t.
#define HW_MEMSIZE 24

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

// Reads the value called |name| ("hw.ncpu", "hw.physicalcpu_max",
// "hw.nperflevels", "hw.perflevel0.logicalcpu_max",
// "hw.perflevel0.l2cachesize", "hw.perflevel0.cpusperl2", "hw.cputype",
// "hw.cpusubtype", "hw.cpufamily", "hw.optional.arm.FEAT_FP16",
// "hw.optional.arm.FEAT_DotProd", "hw.optional.arm.FEAT_FHM",
// "hw.optional.arm.FEAT_BF16", "hw.optional.arm.FEAT_I8MM") as |sysctl| does.
int sysctlbyname(const char* name,
                 void* oldp,
                 size_t* oldlenp,
                 void* newp,
                 size_t newlen);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_SYS_SYSCTL_H_
