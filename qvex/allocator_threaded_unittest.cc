#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/allocator.h"
#include "qvex/tensor.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

// Tensors from one pool, created and released on several threads; every
// block must come back exactly once (a double hand-out would show as two
// threads writing one block, which the checks and TSan catch).
TEST(PoolAllocatorThreadedTest, ConcurrentTensorsNeverShareABlock) {
  PoolAllocator pool;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        Tensor m;
        m.create_2d(16 + (r % 5) * 8, 4, 4u, &pool);
        if (m.empty()) {
          failures[t]++;
          continue;
        }
        for (size_t i = 0; i < m.total(); i++)
          m.ptr<float>()[i] = static_cast<float>(t);
        for (size_t i = 0; i < m.total(); i++)
          failures[t] += m.ptr<float>()[i] != static_cast<float>(t);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], 0) << t;
}

// A block shared between threads is freed once, by the last release: the
// pool then holds no block in use when it is destroyed.
TEST(TensorThreadedTest, SharedHeadersReleasedOnSeveralThreads) {
  testing::LogCapture log;
  {
    PoolAllocator pool;
    for (int round = 0; round < 50; round++) {
      Tensor m;
      m.create_1d(64, 4u, &pool);
      ASSERT_FALSE(m.empty());
      std::vector<Tensor> copies(4, m);
      m.release();
      std::vector<std::thread> threads;
      for (auto& c : copies)
        threads.emplace_back([&c] { c.release(); });
      for (auto& th : threads)
        th.join();
    }
  }
  EXPECT_FALSE(log.Contains("still in use"));
}

}  // namespace
}  // namespace qvex
