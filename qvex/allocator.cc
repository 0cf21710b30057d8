/*
 * Routes heap and log calls through replaceable function pointers, and builds an aligned heap and
 * a recycling pool on top of them. An aligned block keeps its raw pointer just in front of itself,
 * so releasing it needs only the block's address. The pool moves size and pointer records between
 * an idle list and an in-use list: a request searches the idle list first and falls back to the
 * aligned heap, and a release moves the record back. Each list has its own mutex, and one is let
 * go before the other is taken.
 */
#include "qvex/allocator.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <new>
#include <vector>

namespace qvex {
namespace {

LogHook g_log_hook = default_log_hook;
MallocHook g_malloc_hook = malloc;
FreeHook g_free_hook = free;

// A stored raw pointer, up to 16 bytes of alignment and a vector's worth of
// slack past the end, so kernels may read a whole tail vector.
constexpr size_t kAlignedHeapOverhead = 8 + 16 + 64;

}  // namespace

void* qvex_malloc(size_t size) {
  return g_malloc_hook(size);
}

void qvex_free(void* ptr) {
  g_free_hook(ptr);
}

void set_memory_hooks(MallocHook malloc_hook, FreeHook free_hook) {
  g_malloc_hook = malloc_hook;
  g_free_hook = free_hook;
}

void qvex_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_log_hook(level, format, args);
  va_end(args);
}

void set_log_hook(LogHook hook) {
  g_log_hook = hook ? hook : default_log_hook;
}

void default_log_hook(int level, const char* format, va_list args) {
  static const char* const kTags[] = {"[D]", "[I]", "[E]"};
  // A negative level becomes a huge unsigned number, so the single comparison below rejects both
  // ends: -1 turns into 4294967295 and prints [?].
  unsigned index = static_cast<unsigned>(level);
  fprintf(stderr, "[Nuvela qvex]%s: ", index < 3 ? kTags[index] : "[?]");
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

const char* qvex_version() {
  return "1.0.20260908.26.1e758fd7";
}

void* aligned_malloc(size_t size) {
  // Without this check the sum below would wrap for sizes near SIZE_MAX and a tiny block would
  // pass for a huge one.
  if (size > SIZE_MAX - kAlignedHeapOverhead)
    return nullptr;
  unsigned char* raw =
      static_cast<unsigned char*>(qvex_malloc(size + kAlignedHeapOverhead));
  if (!raw)
    return nullptr;
  // Adding 8 first keeps room for the stored pointer: raw 0x1000 gives 0x1010 with the slot at
  // 0x1008. The shift is at most 23 bytes, which leaves at least 65 of the 88 extra bytes behind
  // the caller's data.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 8 + 15) & ~uintptr_t{15};
  unsigned char* p = reinterpret_cast<unsigned char*>(aligned);
  reinterpret_cast<void**>(p)[-1] = raw;
  return p;
}

void aligned_free(void* ptr) {
  if (!ptr)
    return;
  // Reads back the slot that aligned_malloc filled, so only pointers from there may come here.
  qvex_free(static_cast<void**>(ptr)[-1]);
}

Allocator::~Allocator() = default;

struct PoolAllocatorPrivate {
  struct Block {
    size_t size;
    void* ptr;
  };
  std::mutex idle_lock;
  std::mutex in_use_lock;
  unsigned size_compare_ratio = 0;  // ratio * 256
  size_t size_drop_threshold = 10;
  // Arrays rather than linked lists: once their capacity has grown, moving a
  // block between them allocates nothing.
  std::vector<Block> idle;
  std::vector<Block> in_use;
};

PoolAllocator::PoolAllocator() : d(new PoolAllocatorPrivate) {}

PoolAllocator::~PoolAllocator() {
  clear();
  if (!d->in_use.empty()) {
    qvex_log(2, "FATAL ERROR! pool allocator destroyed too early");
    for (const auto& block : d->in_use)
      qvex_log(2, "%p still in use", block.ptr);
  }
  delete d;
}

void PoolAllocator::set_size_compare_ratio(float ratio) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(ratio >= 0.f && ratio <= 1.f)) {
    qvex_log(2, "invalid size compare ratio %f", static_cast<double>(ratio));
    return;
  }
  d->size_compare_ratio = static_cast<unsigned>(ratio * 256);
}

void PoolAllocator::set_size_drop_threshold(size_t threshold) {
  d->size_drop_threshold = threshold;
}

void PoolAllocator::clear() {
  std::lock_guard<std::mutex> lock(d->idle_lock);
  for (const auto& block : d->idle)
    aligned_free(block.ptr);
  d->idle.clear();
}

void* PoolAllocator::fast_malloc(size_t size) {
  {
    std::unique_lock<std::mutex> lock(d->idle_lock);
    size_t largest = 0, smallest = 0;
    for (size_t i = 0; i < d->idle.size(); i++) {
      const PoolAllocatorPrivate::Block block = d->idle[i];
      // First fit in list order, not best fit. With ratio 0.5 (stored as 128) a 1000-byte block
      // serves requests from 1000 * 128 >> 8 = 500 up to 1000 bytes.
      if (block.size >= size &&
          size >= (block.size * d->size_compare_ratio) >> 8) {
        // Removed while the lock is still held, so no other thread can pick the same block.
        d->idle.erase(d->idle.begin() + i);
        lock.unlock();
        std::lock_guard<std::mutex> in_use_lock(d->in_use_lock);
        // The record keeps the block's full size, not the requested one: a 1000-byte block that
        // served 10 bytes returns to the idle list as 1000.
        d->in_use.push_back(block);
        return block.ptr;
      }
      if (block.size > d->idle[largest].size)
        largest = i;
      if (block.size < d->idle[smallest].size)
        smallest = i;
    }
    // Reached on a miss only, so both indexes cover the whole list. The empty test matters for a
    // threshold of 0, where there is nothing to index.
    if (!d->idle.empty() && d->idle.size() >= d->size_drop_threshold) {
      // The list size stands for "drop nothing". That result remains when the request lies between
      // the extremes: with ratio 0.75 and idle blocks of 100 and 200, a request for 120 misses but
      // frees neither, so the list can outgrow the threshold.
      size_t drop = d->idle.size();
      if (d->idle[largest].size < size)
        drop = smallest;
      else if (d->idle[smallest].size > size)
        drop = largest;
      if (drop != d->idle.size()) {
        aligned_free(d->idle[drop].ptr);
        d->idle.erase(d->idle.begin() + drop);
      }
    }
  }
  // Allocates with neither lock held, so a slow malloc hook does not stall other threads using the
  // pool.
  void* ptr = aligned_malloc(size);
  if (!ptr)
    return nullptr;
  std::lock_guard<std::mutex> lock(d->in_use_lock);
  d->in_use.push_back({size, ptr});
  return ptr;
}

// Finds the block by a linear search of the in-use list. Null is never recorded there, so it ends
// in the wild-pointer message and aligned_free then ignores it.
void PoolAllocator::fast_free(void* ptr) {
  size_t size = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(d->in_use_lock);
    for (size_t i = 0; i < d->in_use.size(); i++) {
      if (d->in_use[i].ptr == ptr) {
        size = d->in_use[i].size;
        d->in_use.erase(d->in_use.begin() + i);
        found = true;
        break;
      }
    }
  }
  if (found) {
    std::lock_guard<std::mutex> lock(d->idle_lock);
    d->idle.push_back({size, ptr});
    return;
  }
  qvex_log(2, "FATAL ERROR! pool allocator get wild %p", ptr);
  aligned_free(ptr);
}

}  // namespace qvex
