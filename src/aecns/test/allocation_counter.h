// Counts calls of malloc, calloc, realloc and the aligned allocators
// (posix_memalign, aligned_alloc, memalign) in the program that links it,
// so that a test can check that a processing path allocates nothing.
//
//   const uint64_t before = VekAllocationCount();
//   VekAecAnsCore_Process(core, ...);
//   EXPECT_EQ(before, VekAllocationCount());
//
// Sanitizer builds keep their own allocator; there the count is not kept
// and VekAllocationCounterAvailable() answers false.
#ifndef SRC_AECNS_TEST_ALLOCATION_COUNTER_H_
#define SRC_AECNS_TEST_ALLOCATION_COUNTER_H_

#include <stdint.h>

bool VekAllocationCounterAvailable();
uint64_t VekAllocationCount();

#endif  // SRC_AECNS_TEST_ALLOCATION_COUNTER_H_
