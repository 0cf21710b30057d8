#include "sdk/common/qvex_inference/test/heap_allocation_counter.h"

#include <errno.h>
#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NUVELA_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NUVELA_SANITIZED_ALLOCATOR 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUVELA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NUVELA_THREAD_SANITIZER 1
#endif

#if defined(NUVELA_SANITIZED_ALLOCATOR)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Constant-initialised: counting allocates nothing, even on a new thread.
thread_local uint64_t t_allocations = 0;

}  // namespace

#if defined(NUVELA_SANITIZED_ALLOCATOR)

namespace {

void CountAllocation(const volatile void*, size_t) {
  ++t_allocations;
}

void IgnoreFree(const volatile void*) {}

// Installed before main; the hook sees every allocation of every thread.
[[maybe_unused]] const int g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(&CountAllocation, &IgnoreFree);

}  // namespace

#else

// glibc's own entry points, which the definitions below wrap. operator new
// and the C++ library allocate through malloc, so they are counted too.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

extern "C" void* malloc(size_t size) {
  ++t_allocations;
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  ++t_allocations;
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size) {
  ++t_allocations;
  return __libc_realloc(p, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  ++t_allocations;
  return __libc_memalign(alignment, size);
}

extern "C" void* memalign(size_t alignment, size_t size) {
  ++t_allocations;
  return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  ++t_allocations;
  void* p = __libc_memalign(alignment, size);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}

#endif

namespace nuvela {
namespace test {

uint64_t ThreadHeapAllocations() {
  return t_allocations;
}

bool CountsAlignedAllocations() {
#if defined(NUVELA_THREAD_SANITIZER)
  return false;
#else
  return true;
#endif
}

}  // namespace test
}  // namespace nuvela
