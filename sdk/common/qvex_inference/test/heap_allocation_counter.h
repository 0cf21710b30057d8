// Counts the heap allocations of the calling thread, whichever entry point
// they take (malloc, calloc, realloc, the aligned forms, operator new), so
// that a test can check that a path leaves the system allocator alone.
//
//   const uint64_t before = ThreadHeapAllocations();
//   RunOneInference();
//   EXPECT_EQ(ThreadHeapAllocations() - before, 0u);
//
// Linking it replaces the C library's allocation entry points of the program
// with counting ones. Under a sanitizer, which brings its own allocator, the
// sanitizer's allocation hook counts instead; ThreadSanitizer's does not run
// for the aligned forms (aligned_alloc, posix_memalign, memalign). Any thread
// may call it.
#ifndef SDK_COMMON_QVEX_INFERENCE_TEST_HEAP_ALLOCATION_COUNTER_H_
#define SDK_COMMON_QVEX_INFERENCE_TEST_HEAP_ALLOCATION_COUNTER_H_

#include <stdint.h>

namespace nuvela {
namespace test {

// Heap allocations the calling thread has made since it started.
uint64_t ThreadHeapAllocations();

// False where the aligned forms go uncounted (see above).
bool CountsAlignedAllocations();

}  // namespace test
}  // namespace nuvela

#endif  // SDK_COMMON_QVEX_INFERENCE_TEST_HEAP_ALLOCATION_COUNTER_H_
