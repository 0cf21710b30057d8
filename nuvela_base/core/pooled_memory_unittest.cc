/*
 * Checks the pools, the choice of size class and the byte array. Because pools serve only tagged
 * threads and keep a cache per thread, the test bodies that allocate run on a thread of their own,
 * which starts without cached blocks. The joined thread is gone before the next one starts, so the
 * counts a test reads come from its own frees.
 */
#include "nuvela_base/core/pooled_memory.h"

#include <string.h>

#include <thread>

#include "base/threading/thread_type_tag.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/memory_pool.h"

namespace nuvela {
namespace {

// Runs |body| on a new thread that carries a type tag (pooled) or none.
template <class Body>
void RunOnThread(bool typed, Body body) {
  // Captures by reference are sound because the join below keeps this frame alive until the body
  // is done. The tag is set on the new thread only, so the thread running the tests stays as it
  // was.
  std::thread thread([&] {
    if (typed)
      base::SetCurrentThreadTypeTag(0);
    body();
  });
  thread.join();
}

TEST(MemoryPoolTest, OnlyTheTableSizesHavePools) {
  for (size_t size : {128, 256, 512, 1024, 2048, 4096, 16384, 32768, 65536,
                      524288, 1048576}) {
    SCOPED_TRACE(size);
    MemoryPool* pool = GetMemoryPool(size);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(size, pool->block_size());
    EXPECT_EQ(pool, GetMemoryPool(size));
  }
  // 8192 and 131072 are powers of two inside the range but have no pool; a lookup needs an exact
  // match and does not round up.
  for (size_t size : {0, 100, 8192, 131072, 2097152})
    EXPECT_EQ(nullptr, GetMemoryPool(size)) << size;
  EXPECT_EQ(144, GetMemoryPool(128)->depot_limit());
  EXPECT_EQ(128, GetMemoryPool(128)->per_thread_limit());
  EXPECT_EQ(3, GetMemoryPool(1048576)->depot_limit());
  EXPECT_EQ(2, GetMemoryPool(1048576)->per_thread_limit());
}

TEST(PooledAllocateTest, SizeClassesOnATypedThread) {
  struct Case {
    size_t request;
    size_t block;  // 0: no block
    bool pooled;
  };
  // The requests sit on and just past class limits. 4097 goes to 16384 and 65537 to 524288,
  // because the classes between them do not exist; 1048577 is past the last class and keeps its
  // own size.
  const Case kCases[] = {
      {0, 0, false},
      {1, 512, true},
      {512, 512, true},
      {513, 1024, true},
      {4096, 4096, true},
      {4097, 16384, true},
      {5000, 16384, true},
      {65537, 524288, true},
      {70000, 524288, true},
      {1048576, 1048576, true},
      {1048577, 1048577, false},
  };
  RunOnThread(true, [&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(c.block, PooledSizeClass(c.request));
      PooledBlock block = PooledAllocate(c.request);
      if (c.block == 0) {
        EXPECT_EQ(nullptr, block.data);
        EXPECT_EQ(nullptr, block.free);
        continue;
      }
      ASSERT_NE(nullptr, block.data);
      // Writes the whole block and not just the request, 1024 bytes for a request of 513, so that
      // a memory checker can catch a block smaller than its class.
      memset(block.data, 0xA5, c.block > c.request ? c.block : c.request);
      if (c.pooled) {
        // Released and taken again, a pooled block comes back first.
        block.free(block.data);
        PooledBlock again = PooledAllocate(c.request);
        EXPECT_EQ(block.data, again.data);
        EXPECT_EQ(block.free, again.free);
        again.free(again.data);
      } else {
        block.free(block.data);
      }
    }
  });
}

TEST(PooledAllocateTest, UntypedThreadsTakePlainBlocks) {
  RunOnThread(false, [] {
    ASSERT_FALSE(base::CurrentThreadHasTypeTag());
    PooledBlock a = PooledAllocate(600);
    PooledBlock b = PooledAllocate(600);
    ASSERT_NE(nullptr, a.data);
    // On a tagged thread 600 would take a 1024 block. Here both entry points use the one heap
    // function, so all three blocks share it.
    EXPECT_EQ(a.free, b.free);
    PooledBlock log = PooledAllocateForLog(600);
    EXPECT_EQ(a.free, log.free);  // the heap's free function
    a.free(a.data);
    b.free(b.data);
    log.free(log.data);
    // Size 0 still gives a (plain) block there.
  });
}

TEST(PooledAllocateTest, LogInstanceHasItsOwnFreeFunctions) {
  RunOnThread(true, [] {
    PooledBlock normal = PooledAllocate(700);
    PooledBlock log = PooledAllocateForLog(700);
    // Both blocks are of the 1024 class and return to the same pool; only the allocator instance,
    // a template argument, makes the functions differ.
    EXPECT_NE(normal.free, log.free);
    normal.free(normal.data);
    log.free(log.data);
  });
}

TEST(MemoryPoolTest, FullListsMoveToTheDepotAsOneBatch) {
  RunOnThread(true, [] {
    MemoryPool* pool = GetMemoryPool(1024);
    const int limit = pool->per_thread_limit();  // 64
    std::vector<void*> blocks;
    // Blocks straight from malloc may enter a pool, as its blocks are heap blocks too, but their
    // size must be the pool's.
    for (int i = 0; i < 2 * limit; ++i)
      blocks.push_back(malloc(1024));
    const size_t depot_before = pool->GetCountsForTesting().depot_batches;
    for (void* block : blocks)
      MemoryPool::Free(pool, block);
    // Of the 128 blocks freed, 64 stay in this thread's first list and 64 have moved to the depot
    // as one batch.
    MemoryPool::Counts counts = pool->GetCountsForTesting();
    EXPECT_EQ(static_cast<size_t>(limit), counts.first);
    EXPECT_EQ(0u, counts.second);
    EXPECT_EQ(depot_before + 1, counts.depot_batches);
    // Taking them all back empties the cache, then the depot's batch serves.
    for (int i = 0; i < 2 * limit; ++i)
      blocks[i] = pool->Allocate();
    EXPECT_EQ(depot_before, pool->GetCountsForTesting().depot_batches);
    for (void* block : blocks)
      MemoryPool::Free(pool, block);
  });
}

TEST(MemoryPoolTest, DepotTrimsToThreeQuartersOfItsLimit) {
  RunOnThread(true, [] {
    MemoryPool* pool = GetMemoryPool(1048576);  // depot limit 3, per thread 2
    std::vector<void*> blocks;
    for (int i = 0; i < 2 + 2 * 4; ++i)
      blocks.push_back(malloc(1048576));
    for (void* block : blocks)
      MemoryPool::Free(pool, block);
    // First list 2, then four batches of 2: the fourth trims to 3*3/4 = 2.
    EXPECT_EQ(2u, pool->GetCountsForTesting().depot_batches);
  });
}

TEST(MemoryPoolTest, BlocksFreedOnAnotherThreadAndCachesFreedAtExit) {
  // The sanitizer build's leak checker sees blocks a thread exit loses.
  std::vector<void*> blocks;
  // The allocating thread has ended before the blocks are freed, so they must outlive its cache.
  // Ten blocks stay below the limit of 64, so they are still cached when the second thread ends.
  RunOnThread(true, [&] {
    for (int i = 0; i < 10; ++i)
      blocks.push_back(PooledAllocate(2048).data);
  });
  RunOnThread(true, [&] {
    for (void* block : blocks)
      MemoryPool::Free(GetMemoryPool(2048), block);
  });
}

TEST(PooledByteArrayTest, GrowthAndCopies) {
  RunOnThread(true, [] {
    PooledByteArray array;
    array.Append("0123456789", 10);
    EXPECT_EQ(10u, array.size());
    // An empty array has no capacity to grow by half, so the first append gets exactly what it
    // needs.
    EXPECT_EQ(10u, array.capacity());
    array.Append("ab", 2);  // 15 ≥ 12: grows by half
    EXPECT_EQ(15u, array.capacity());
    array.Append("0123456789", 10);  // 22 > 22.5? 15+7=22 ≥ 22
    EXPECT_EQ(22u, array.capacity());
    EXPECT_EQ(0, memcmp(array.data(), "0123456789ab0123456789", 22));
    array.Reserve(100);  // exactly
    EXPECT_EQ(100u, array.capacity());
    // Fits in the capacity of 100, so the block is kept and only the size drops from 22 to 3.
    array.Assign("xyz", 3);
    EXPECT_EQ(3u, array.size());
    EXPECT_EQ(0, memcmp(array.data(), "xyz", 3));
    PooledByteArray moved(std::move(array));
    EXPECT_EQ(0u, array.size());
    EXPECT_EQ(nullptr, array.data());
    EXPECT_EQ(3u, moved.size());
    // Shrinking changes the size alone; the block stays with the array until its destructor frees
    // it on this tagged thread.
    moved.Resize(1);
    EXPECT_EQ(1u, moved.size());
  });
}

}  // namespace
}  // namespace nuvela
