/*
 * Checks the aligned heap, the memory hooks, the pool's reuse and drop rules, and the default log
 * output. The pool tests see the lists only from outside: they compare returned addresses to tell
 * whether an idle block was reused. Misuse, such as a foreign pointer or a pool destroyed early,
 * is recognised by its captured log text. Tests that replace process-wide state put it back before
 * they end.
 */
#include "qvex/allocator.h"

#include <stdint.h>
#include <stdlib.h>

#include "gtest/gtest.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

TEST(AlignedHeapTest, BlocksAreAlignedAndNullIsIgnored) {
  // 1 and 3 are not multiples of 16, so the alignment has to come from rounding the address and
  // not from the size.
  for (size_t size : {1u, 3u, 16u, 1000u}) {
    SCOPED_TRACE(size);
    void* p = aligned_malloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    aligned_free(p);
  }
  aligned_free(nullptr);
}

int g_hook_mallocs = 0;
void* CountingMalloc(size_t size) {
  g_hook_mallocs++;
  return malloc(size);
}

TEST(AlignedHeapTest, GoesThroughTheMemoryHooks) {
  g_hook_mallocs = 0;
  // Plain free matches CountingMalloc because that only counts and forwards to malloc.
  set_memory_hooks(CountingMalloc, free);
  void* p = aligned_malloc(10);
  aligned_free(p);
  // The hooks are process-wide, so the defaults must return before other tests allocate.
  set_memory_hooks(malloc, free);
  EXPECT_EQ(g_hook_mallocs, 1);
}

TEST(PoolAllocatorTest, RatioDecidesWhichIdleBlockServes) {
  struct Case {
    float ratio;
    size_t idle, request;
    bool reused;
  } cases[] = {
      {0.f, 1000, 10, true},
      {0.5f, 1000, 10, false},
      {0.5f, 1000, 500, true},
      {1.f, 1000, 999, false},
      {1.f, 1000, 1000, true},
      {0.f, 100, 101, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.ratio << " " << tc.idle << " " << tc.request);
    PoolAllocator pool;
    pool.set_size_compare_ratio(tc.ratio);
    void* block = pool.fast_malloc(tc.idle);
    pool.fast_free(block);
    void* p = pool.fast_malloc(tc.request);
    // On an expected miss the first block is still idle, since one block is below the default drop
    // threshold of 10. Its memory is therefore still taken, and a new allocation cannot happen to
    // get the same address.
    EXPECT_EQ(p == block, tc.reused);
    pool.fast_free(p);
  }
}

TEST(PoolAllocatorTest, DropRuleFreesSmallestOrLargestOnAMiss) {
  PoolAllocator pool;
  pool.set_size_drop_threshold(2);
  pool.set_size_compare_ratio(0.75f);
  void* a = pool.fast_malloc(100);
  void* b = pool.fast_malloc(200);
  pool.fast_free(a);
  pool.fast_free(b);
  // 300: nothing large enough; the 100-byte block is dropped.
  void* c = pool.fast_malloc(300);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  pool.fast_free(c);  // idle: 200, 300
  // 150 takes the 200-byte block (200 * 0.75 = 150).
  void* e = pool.fast_malloc(150);
  // Getting b back also shows that the earlier miss dropped the 100-byte block and kept this one.
  EXPECT_EQ(e, b);
  pool.fast_free(e);
}

TEST(PoolAllocatorTest, SmallRequestDropsLargestBlock) {
  PoolAllocator pool;
  pool.set_size_drop_threshold(2);
  pool.set_size_compare_ratio(0.75f);
  void* a = pool.fast_malloc(100);
  void* b = pool.fast_malloc(200);
  pool.fast_free(a);
  pool.fast_free(b);
  void* c = pool.fast_malloc(50);  // 100 * 0.75 = 75 > 50: miss, drop 200
  EXPECT_NE(c, a);
  pool.fast_free(c);
  // a and c are idle; b was freed.
  void* d = pool.fast_malloc(100);
  // Only a can serve this: c holds 50 bytes, which is too few. A match proves that the drop spared
  // a.
  EXPECT_EQ(d, a);
  pool.fast_free(d);
}

TEST(PoolAllocatorTest, InvalidRatioIsRefusedAndLogged) {
  testing::LogCapture log;
  PoolAllocator pool;
  pool.set_size_compare_ratio(1.5f);
  EXPECT_TRUE(log.Contains("invalid size compare ratio 1.500000"));
  void* block = pool.fast_malloc(1000);
  pool.fast_free(block);
  // Had 1.5 been stored, a 1000-byte block would demand requests of at least 1500 bytes and could
  // serve none.
  EXPECT_EQ(pool.fast_malloc(10), block);  // still ratio 0
  pool.fast_free(block);
}

TEST(PoolAllocatorTest, WildPointerIsLoggedAndFreed) {
  testing::LogCapture log;
  PoolAllocator pool;
  // Taken from the aligned heap directly, so the pool has no record of it. It must still come from
  // aligned_malloc because the pool passes it to aligned_free, and the test must not free it
  // again.
  void* wild = aligned_malloc(64);
  pool.fast_free(wild);
  EXPECT_TRUE(log.Contains("FATAL ERROR! pool allocator get wild"));
}

TEST(PoolAllocatorTest, DestroyingWithBlockInUseLogsAndLeavesIt) {
  testing::LogCapture log;
  void* in_use = nullptr;
  {
    // The inner scope ends the pool while the log capture and the pointer live on, so the
    // destructor's messages and the surviving block can both be examined.
    PoolAllocator pool;
    in_use = pool.fast_malloc(64);
    // Marks the last of the 64 bytes, to be read again once the pool is gone.
    static_cast<char*>(in_use)[63] = 1;
  }
  EXPECT_TRUE(log.Contains("FATAL ERROR! pool allocator destroyed too early"));
  EXPECT_TRUE(log.Contains("still in use"));
  // Still a valid block: its owner frees it.
  EXPECT_EQ(static_cast<char*>(in_use)[63], 1);
  aligned_free(in_use);
}

TEST(LogTest, LevelsAreTaggedAndVersionIsFixed) {
  ::testing::internal::CaptureStderr();
  qvex_log(2, "x%d", 1);
  // 7 and -1 lie on either side of the tag table and must both give [?].
  qvex_log(7, "y");
  qvex_log(-1, "z");
  qvex_log(0, "d");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Nuvela qvex][E]: x1\n"), std::string::npos);
  EXPECT_NE(err.find("[Nuvela qvex][?]: y\n"), std::string::npos);
  EXPECT_NE(err.find("[Nuvela qvex][?]: z\n"), std::string::npos);
  EXPECT_NE(err.find("[Nuvela qvex][D]: d\n"), std::string::npos);
  EXPECT_STREQ(qvex_version(), "1.0.20260908.26.1e758fd7");
}

}  // namespace
}  // namespace qvex
