// Counts the heap allocations of the program that links it, for benchmarks
// that report allocations per operation. Linking this replaces the global
// operator new and delete (all forms); AllocationCount includes every
// thread, ThreadAllocationCount only the calling one.
//
//   uint64_t before = base::test::AllocationCount();
//   PostAndRunOneTask();
//   uint64_t allocations = base::test::AllocationCount() - before;  // 1
#ifndef BASE_TEST_ALLOCATION_COUNTER_H_
#define BASE_TEST_ALLOCATION_COUNTER_H_

#include <stdint.h>

namespace base {
namespace test {

// Calls of the global operator new (any form) since the program started.
uint64_t AllocationCount();

// The same, made on the calling thread since it started.
uint64_t ThreadAllocationCount();

}  // namespace test
}  // namespace base

#endif  // BASE_TEST_ALLOCATION_COUNTER_H_
