/*
 * Wraps the C allocation functions so that each call adds one to a shared counter before going on
 * to glibc, and lets a test read that counter. A test takes the count before and after the code it
 * checks and compares the two. In a sanitizer build no wrapper is compiled and the count stays 0,
 * so such a comparison holds whatever the code does; ask for availability first.
 */
#include "src/aecns/test/allocation_counter.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEK_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_SANITIZED_ALLOCATOR 1
#endif

namespace {
// Constant-initialized, so allocations made before static constructors run are counted too.
// Relaxed order is enough: the increments are atomic, and no other memory is published through the
// counter.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#if !defined(VEK_SANITIZED_ALLOCATOR)
// glibc's own entry points, which the definitions below wrap.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

// The aligned forms, which FFTW and VekFft use.
extern "C" int posix_memalign(void** p, size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* memory = __libc_memalign(alignment, size);
  // Failure is reported by the return value and leaves *p unwritten.
  if (!memory)
    return ENOMEM;
  *p = memory;
  return 0;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

extern "C" void* memalign(size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

bool VekAllocationCounterAvailable() { return true; }
#else
bool VekAllocationCounterAvailable() { return false; }
#endif

uint64_t VekAllocationCount() {
  return g_allocations.load(std::memory_order_relaxed);
}
