// Test control of the CPU detection: after overriding sysctl values
// (platform/sys/sysctl_testing.h) a test makes the runtime read them again.
//
//   ScopedSysctlOverride family("hw.cpufamily", 0x8765EDEA);
//   qvex::redetect_cpu_for_testing();  // every arm query now answers 1
//
// Not for concurrent use with the queries.
#ifndef QVEX_CPU_TESTING_H_
#define QVEX_CPU_TESTING_H_

namespace qvex {

// Forgets the detected values and detects them again.
void redetect_cpu_for_testing();

}  // namespace qvex

#endif  // QVEX_CPU_TESTING_H_
