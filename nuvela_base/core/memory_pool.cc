/*
 * Recycles malloc blocks of fixed sizes through a thread's own two lists and a depot shared by the
 * threads of one pool. Once a thread has its cache, Allocate and Free work on its lists without a
 * lock until these run empty or full; then a whole batch moves from or to the depot under the
 * depot's lock. The caches own the depot jointly and the pool only looks it up, so it goes when
 * the last cache does. A block carries no record of its pool, so the caller must return it to one
 * of the same size.
 */
#include "nuvela_base/core/memory_pool.h"

#include <stdlib.h>

#include <utility>

namespace nuvela {

namespace internal {

// Batches of blocks shared by the caches of one pool, newest last.
struct PoolDepot {
  explicit PoolDepot(int limit) : limit(limit) {}
  ~PoolDepot() {
    for (std::vector<void*>& batch : batches) {
      for (void* block : batch)
        free(block);
    }
  }

  // Takes |batch| (emptied); trims the oldest batches past the limit.
  void Put(std::vector<void*>* batch) {
    // Filled under the lock but freed after it, so other threads do not wait for the free calls.
    std::vector<std::vector<void*>> trimmed;
    {
      base::AutoLock hold(lock);
      batches.push_back(std::move(*batch));
      if (static_cast<int>(batches.size()) > limit) {
        // Trimming goes below the limit, so a full depot does not trim again on the next Put. With
        // a limit of 144, the 145th batch makes it keep 108 and drop the 37 oldest.
        const size_t keep = static_cast<size_t>(limit) * 3 / 4;
        const size_t drop = batches.size() - keep;
        for (size_t i = 0; i < drop; ++i)
          trimmed.push_back(std::move(batches[i]));
        batches.erase(batches.begin(), batches.begin() + drop);
      }
    }
    batch->clear();
    for (std::vector<void*>& old : trimmed) {
      for (void* block : old)
        free(block);
    }
  }

  // The newest batch, or an empty one.
  std::vector<void*> Take() {
    base::AutoLock hold(lock);
    if (batches.empty())
      return {};
    std::vector<void*> batch = std::move(batches.back());
    batches.pop_back();
    return batch;
  }

  base::Lock lock;
  std::vector<std::vector<void*>> batches;
  const int limit;
};

// One thread's blocks of one pool: the first list serves allocations (last
// released first), the second collects releases once the first is full.
struct PoolCache {
  PoolCache(std::shared_ptr<PoolDepot> depot, size_t block_size, int limit)
      : depot(std::move(depot)), block_size(block_size), limit(limit) {
    first.reserve(limit);
    second.reserve(limit);
  }

  std::shared_ptr<PoolDepot> depot;
  std::vector<void*> first;
  std::vector<void*> second;
  const size_t block_size;
  const int limit;
};

namespace {

// The slot destructor: one full list goes back to the depot, every other
// block is freed.
void DestroyCache(void* value) {
  PoolCache* cache = static_cast<PoolCache*>(value);
  const size_t limit = static_cast<size_t>(cache->limit);
  size_t moved = 0;
  // Tops up the second list from the oldest blocks of the first to make a full batch if the two
  // hold enough. With a limit of 4, 3 blocks in the first and 2 in the second, 2 move, 4 go to the
  // depot and 1 is freed.
  while (cache->second.size() < limit && moved < cache->first.size())
    cache->second.push_back(cache->first[moved++]);
  cache->first.erase(cache->first.begin(), cache->first.begin() + moved);
  if (cache->second.size() >= limit && limit > 0)
    cache->depot->Put(&cache->second);
  for (void* block : cache->first)
    free(block);
  for (void* block : cache->second)
    free(block);
  // Gives up this cache's share of the depot; the last share to go frees the batches still held
  // there.
  delete cache;
}

}  // namespace

}  // namespace internal

MemoryPool::MemoryPool(size_t block_size, int depot_limit, int per_thread_limit)
    : record_(std::make_shared<SlotRecord>(&internal::DestroyCache,
                                           block_size,
                                           per_thread_limit)),
      block_size_(block_size),
      depot_limit_(depot_limit) {}

std::shared_ptr<internal::PoolDepot> MemoryPool::GetOrCreateDepot() {
  // Look-up and creation happen under one lock, or two threads starting together could each make a
  // depot.
  base::AutoLock hold(lock_);
  std::shared_ptr<internal::PoolDepot> depot = depot_.lock();
  if (!depot) {
    depot = std::make_shared<internal::PoolDepot>(depot_limit_);
    depot_ = depot;
  }
  return depot;
}

internal::PoolCache* MemoryPool::GetCache() {
  auto* cache = static_cast<internal::PoolCache*>(record_->slot.Get());
  if (cache)
    return cache;
  cache = new internal::PoolCache(GetOrCreateDepot(), record_->block_size,
                                  record_->per_thread_limit);
  if (!record_->slot.Set(cache)) {
    // The thread's storage is gone (it is exiting): no cache.
    delete cache;
    return nullptr;
  }
  return cache;
}

void* MemoryPool::Allocate() {
  internal::PoolCache* cache = GetCache();
  if (!cache)
    return malloc(block_size_);
  // The thread's own released blocks are used before the depot's lock is taken.
  if (cache->first.empty() && !cache->second.empty())
    cache->first.swap(cache->second);
  if (cache->first.empty()) {
    cache->first = cache->depot->Take();
    cache->first.reserve(cache->limit);
    // Adds nothing after a full batch from the depot. With an empty depot, a new thread in the
    // 128-byte pool allocates 128 blocks here, returns one and keeps 127.
    while (static_cast<int>(cache->first.size()) < cache->limit)
      cache->first.push_back(malloc(block_size_));
  }
  if (cache->first.empty())
    return malloc(block_size_);  // a per-thread limit of 0
  void* block = cache->first.back();
  cache->first.pop_back();
  return block;
}

void MemoryPool::Free(MemoryPool* pool, void* block) {
  if (!block)
    return;
  internal::PoolCache* cache = pool->GetCache();
  if (!cache) {
    // Blocks are plain malloc memory, so one handed out by a cache can be freed directly here.
    free(block);
    return;
  }
  const size_t limit = static_cast<size_t>(cache->limit);
  if (cache->first.size() < limit) {
    cache->first.push_back(block);
    return;
  }
  // With a limit of 2, releases 1 and 2 fill the first list, 3 waits in the second and 4 completes
  // a batch for the depot. The first list stays full for the next allocations.
  cache->second.push_back(block);
  if (cache->second.size() >= limit) {
    cache->depot->Put(&cache->second);
    // The move in Put may have taken the list's storage with it.
    cache->second.reserve(limit);
  }
}

MemoryPool::Counts MemoryPool::GetCountsForTesting() {
  Counts counts;
  // This makes a cache if the thread has none. The two list sizes are the calling thread's, the
  // batch count the whole pool's.
  internal::PoolCache* cache = GetCache();
  if (cache) {
    counts.first = cache->first.size();
    counts.second = cache->second.size();
    base::AutoLock hold(cache->depot->lock);
    counts.depot_batches = cache->depot->batches.size();
  }
  return counts;
}

MemoryPool* GetMemoryPool(size_t block_size) {
  struct Row {
    size_t block_size;
    int depot_limit;
    int per_thread_limit;
  };
  static constexpr Row kRows[] = {
      {128, 144, 128}, {256, 144, 96}, {512, 144, 64},  {1024, 32, 64},
      {2048, 32, 64},  {4096, 24, 64}, {16384, 8, 16},  {32768, 8, 8},
      {65536, 8, 4},   {524288, 4, 3}, {1048576, 3, 2},
  };
  static constexpr size_t kCount = sizeof(kRows) / sizeof(kRows[0]);
  // Made together on first use and never destroyed.
  static MemoryPool* const* const pools = [] {
    auto** made = new MemoryPool*[kCount];
    for (size_t i = 0; i < kCount; ++i)
      made[i] = new MemoryPool(kRows[i].block_size, kRows[i].depot_limit,
                               kRows[i].per_thread_limit);
    return made;
  }();
  for (size_t i = 0; i < kCount; ++i) {
    // Only an exact size matches: 100 gives null, not the 128-byte pool.
    if (kRows[i].block_size == block_size)
      return pools[i];
  }
  return nullptr;
}

MemoryPool* MemoryPool::ForSize(size_t block_size) {
  return GetMemoryPool(block_size);
}

}  // namespace nuvela
