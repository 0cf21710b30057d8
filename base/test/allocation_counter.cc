#include "base/test/allocation_counter.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "base/compiler_specific.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
// Constant-initialised: reading it allocates nothing, even on a new thread.
thread_local uint64_t t_allocations = 0;

// Out of line, so the compiler does not pair the free() with the
// new-expressions it inlines and warn about a mismatch.
NOINLINE void* CountedMalloc(size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return malloc(size ? size : 1);
}

NOINLINE void FreeBlock(void* p) noexcept {
  free(p);
}

}  // namespace

namespace base {
namespace test {

uint64_t AllocationCount() {
  return g_allocations.load(std::memory_order_relaxed);
}

uint64_t ThreadAllocationCount() {
  return t_allocations;
}

}  // namespace test
}  // namespace base

void* operator new(size_t size) {
  if (void* p = CountedMalloc(size))
    return p;
  throw std::bad_alloc();
}

void* operator new[](size_t size) {
  return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return CountedMalloc(size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return CountedMalloc(size);
}

void operator delete(void* p) noexcept {
  FreeBlock(p);
}

void operator delete[](void* p) noexcept {
  FreeBlock(p);
}

void operator delete(void* p, size_t) noexcept {
  FreeBlock(p);
}

void operator delete[](void* p, size_t) noexcept {
  FreeBlock(p);
}
