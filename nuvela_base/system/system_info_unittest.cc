#include "nuvela_base/system/system_info.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(SystemInfoTest, ThreadCountFollowsTheProcess) {
  const int32_t before = SystemInfo::GetThreadCount();
  ASSERT_GE(before, 1);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++started;
      while (!stop)
        std::this_thread::yield();
    });
  }
  while (started < 3)
    std::this_thread::yield();
  // Tools such as sanitizers may add threads of their own at any time, and
  // a joined thread may still be listed for a moment.
  const int32_t during = SystemInfo::GetThreadCount();
  EXPECT_GE(during, before + 3);
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
}

TEST(SystemInfoTest, MemoryFiguresAreConsistent) {
  const int32_t total = SystemInfo::GetTotalMemoryMB();
  const int32_t used = SystemInfo::GetUsedMemoryMB();
  const int32_t app = SystemInfo::GetAppMemoryMB();
  EXPECT_GT(total, 0);
  EXPECT_GE(used, 0);
  EXPECT_LE(used, total);
  EXPECT_GT(app, 0);
  EXPECT_LE(app, total);
}

TEST(MemorySamplerTest, SamplesAreKeptForTwoSeconds) {
  base::sequence_manager::ManualTickClock clock;
  uint64_t samples = 0;
  MemorySampler sampler([&] { return ++samples; }, &clock);
  EXPECT_EQ(1u, sampler.Get());
  clock.Advance(base::TimeDelta::FromMilliseconds(2000));
  EXPECT_EQ(1u, sampler.Get());
  clock.Advance(base::TimeDelta::FromMicroseconds(1));
  EXPECT_EQ(2u, sampler.Get());
  EXPECT_EQ(2u, sampler.Get());
  EXPECT_EQ(2u, samples);
}

// A caller that arrives while the very first sample is being read gets a
// figure too, not the zero that stood before any sample.
TEST(MemorySamplerTest, NoCallerSeesTheFigureBeforeTheFirstSample) {
  base::sequence_manager::ManualTickClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false;
  bool release_first = false;
  std::atomic<int> calls{0};
  MemorySampler sampler(
      [&]() -> uint64_t {
        if (calls.fetch_add(1) > 0)
          return 7;
        std::unique_lock<std::mutex> hold(mutex);
        first_started = true;
        changed.notify_all();
        // Released once the other caller has its answer; the bound only
        // keeps a sampler that makes that caller wait from hanging.
        changed.wait_for(hold, std::chrono::seconds(30),
                         [&] { return release_first; });
        return 7;
      },
      &clock);
  uint64_t first = 0;
  std::thread first_caller([&] { first = sampler.Get(); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return first_started; });
  }
  EXPECT_EQ(7u, sampler.Get());
  {
    std::lock_guard<std::mutex> hold(mutex);
    release_first = true;
    changed.notify_all();
  }
  first_caller.join();
  EXPECT_EQ(7u, first);
}

TEST(SystemInfoTest, CpuUsageIsForwarded) {
  const CpuUsage direct = GetCpuUsage();
  const CpuUsage forwarded = SystemInfo::GetCpuUsage();
  EXPECT_EQ(direct.device, forwarded.device);
  EXPECT_EQ(direct.app, forwarded.app);
}

}  // namespace
}  // namespace nuvela
