// Test controls of the in-process Mach ports: what a kernel would do to a
// waiting thread without being asked (interrupt it), and what a test needs to
// see to synchronise with it.
//
//   // Thread A: mach_msg(..., MACH_RCV_MSG | MACH_RCV_INTERRUPT, ...)
//   while (mach_testing::BlockedReceiveCount() == 0) sched_yield();
//   mach_testing::InterruptBlockedReceives();  // A got MACH_RCV_INTERRUPTED
//
// Any thread may call these. There is no such interface on the real
// platform: a test of the real one would interrupt with a signal.
#ifndef PLATFORM_MACH_MACH_TESTING_H_
#define PLATFORM_MACH_MACH_TESTING_H_

namespace mach_testing {

// The number of threads blocked in a receive right now, on any port.
int BlockedReceiveCount();

// Makes every blocked receive that was given MACH_RCV_INTERRUPT return
// MACH_RCV_INTERRUPTED, as a signal delivered to its thread would; receives
// without that option keep waiting. Returns, once each of them has returned,
// how many were interrupted.
int InterruptBlockedReceives();

// The number of names in the process's port name space.
int LiveNameCount();

}  // namespace mach_testing

#endif  // PLATFORM_MACH_MACH_TESTING_H_
