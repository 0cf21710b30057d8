// How the Linux stand-ins wait briefly for work before they put a thread to
// sleep. Falling asleep and being woken costs a few microseconds of system
// calls on each side (more on a virtual machine), while a thread that has
// just run a task often gets the next one within a microsecond or two; the
// spin stays well below the cost it saves and a sleeping thread uses no CPU.
#ifndef PLATFORM_INTERNAL_SPIN_H_
#define PLATFORM_INTERNAL_SPIN_H_

#include <chrono>

namespace platform_internal {

// How long a wait watches for work before it sleeps.
constexpr std::chrono::nanoseconds kSpinBeforeSleep(3000);

// Tells the processor that the thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace platform_internal

#endif  // PLATFORM_INTERNAL_SPIN_H_
