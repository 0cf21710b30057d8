// MemoryPool: a pool of fixed-size heap blocks for one size class. Each thread
// keeps a cache of two block lists per pool; full lists move as one batch to a
// depot shared by the threads, so steady allocation and release on a thread
// touch no lock. Allocation through the pools is PooledAllocate's
// (pooled_memory.h); this file holds the pools, their caches and the depot.
//
//   nuvela::MemoryPool* pool = nuvela::GetMemoryPool(1024);
//   void* block = pool->Allocate();          // 1024 bytes, or null
//   nuvela::MemoryPool::Free(pool, block);   // back into this thread's cache
//
// Pools (block size → depot limit in batches, per-thread limit in blocks):
// 128 → 144, 128; 256 → 144, 96; 512 → 144, 64; 1024 → 32, 64; 2048 → 32, 64;
// 4096 → 24, 64; 16384 → 8, 16; 32768 → 8, 8; 65536 → 8, 4; 524288 → 4, 3;
// 1048576 → 3, 2.
//
// Threading: Allocate and Free use the calling thread's cache; a block may be
// freed on any thread, whichever thread allocated it. When a thread ends, its
// cache gives one full list back to the depot and frees the rest. Pools are
// made on first use and never destroyed; a depot lives while a cache holds it.
#ifndef NUVELA_BASE_CORE_MEMORY_POOL_H_
#define NUVELA_BASE_CORE_MEMORY_POOL_H_

#include <stddef.h>

#include <memory>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/threading/thread_local_storage.h"

namespace nuvela {

namespace internal {
struct PoolCache;
struct PoolDepot;
}  // namespace internal

class MemoryPool {
 public:
  // The thread-local slot of a pool and the figures its caches need.
  struct SlotRecord {
    SlotRecord(base::ThreadLocalStorage::TLSDestructorFunc destructor,
               size_t block_size,
               int per_thread_limit)
        : slot(destructor),
          block_size(block_size),
          per_thread_limit(per_thread_limit) {}
    base::ThreadLocalStorage::Slot slot;
    size_t block_size;
    int per_thread_limit;
  };

  MemoryPool(size_t block_size, int depot_limit, int per_thread_limit);
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // A block of block_size() bytes from this thread's cache, refilled from the
  // depot or the heap when empty; a plain heap block when no cache can be
  // made. Null when the heap has no memory.
  void* Allocate();

  // Gives |block| (of |pool|'s size) back to this thread's cache; a full
  // cache list goes to the depot as one batch. Null is ignored.
  static void Free(MemoryPool* pool, void* block);

  // GetMemoryPool(|block_size|): the process-wide pool of that class, or
  // null for a size outside the table.
  static MemoryPool* ForSize(size_t block_size);

  size_t block_size() const { return block_size_; }
  int depot_limit() const { return depot_limit_; }
  int per_thread_limit() const { return record_->per_thread_limit; }

  // Figures of the calling thread's cache and of the depot (tests).
  struct Counts {
    size_t first = 0;
    size_t second = 0;
    size_t depot_batches = 0;
  };
  Counts GetCountsForTesting();

 private:
  internal::PoolCache* GetCache();
  std::shared_ptr<internal::PoolDepot> GetOrCreateDepot();

  std::shared_ptr<SlotRecord> record_;
  base::Lock lock_;  // guards depot_
  std::weak_ptr<internal::PoolDepot> depot_;
  const size_t block_size_;
  const int depot_limit_;
};

// The pool of exactly |block_size| bytes from the table above; null for any
// other size. The first call makes all eleven pools.
MemoryPool* GetMemoryPool(size_t block_size);

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_MEMORY_POOL_H_
