#include "nuvela_base/system/system_info.h"

#include <atomic>
#include <thread>
#include <vector>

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

TEST(SystemInfoTest, MemoryFiguresAreConsistentAndCached) {
  const int32_t total = SystemInfo::GetTotalMemoryMB();
  const int32_t used = SystemInfo::GetUsedMemoryMB();
  const int32_t app = SystemInfo::GetAppMemoryMB();
  EXPECT_GT(total, 0);
  EXPECT_GE(used, 0);
  EXPECT_LE(used, total);
  EXPECT_LE(app, total);
  // Calls within 2000 ms return the stored sample, even after the process
  // grew by 8 MiB.
  std::vector<char> grown(8 << 20, 1);
  EXPECT_EQ(app, SystemInfo::GetAppMemoryMB());
  EXPECT_EQ(total, SystemInfo::GetTotalMemoryMB());
  EXPECT_EQ(used, SystemInfo::GetUsedMemoryMB());
  EXPECT_EQ(1, grown[grown.size() - 1]);
}

TEST(SystemInfoTest, CpuUsageIsForwarded) {
  const CpuUsage direct = GetCpuUsage();
  const CpuUsage forwarded = SystemInfo::GetCpuUsage();
  EXPECT_EQ(direct.device, forwarded.device);
  EXPECT_EQ(direct.app, forwarded.app);
}

}  // namespace
}  // namespace nuvela
