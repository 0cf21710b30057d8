#include "nuvela_base/system/cpu_usage.h"

#include <atomic>
#include <thread>

#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using base::sequence_manager::ManualTickClock;

// Keeps one thread busy so that the figures have something to show.
class BusyThread {
 public:
  BusyThread()
      : thread_([this] {
          while (!stop_) {
          }
        }) {}
  ~BusyThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CpuUsageTest, SamplesAreCachedForOneAndAHalfSeconds) {
  ManualTickClock clock;
  CpuUsageSampler sampler(&clock);
  BusyThread busy;
  const CpuUsage first = sampler.Get();
  EXPECT_GE(first.device, 0.0f);
  EXPECT_LE(first.device, 1.0f);
  EXPECT_GE(first.app, 0.0f);
  clock.Advance(base::TimeDelta::FromMicroseconds(1499999));
  const CpuUsage cached = sampler.Get();
  EXPECT_EQ(first.device, cached.device);
  EXPECT_EQ(first.app, cached.app);
}

TEST(CpuUsageTest, ABusyThreadShowsInTheApplicationFigure) {
  ManualTickClock clock;
  CpuUsageSampler sampler(&clock);
  BusyThread busy;
  // Resample until the busy thread has been charged (its usage is its CPU
  // time over its age, so it rises above zero within a clock tick or two).
  CpuUsage usage;
  do {
    clock.Advance(kCpuUsageCacheInterval);
    usage = sampler.Get();
  } while (usage.app == 0.0f);
  EXPECT_GT(usage.app, 0.0f);
  EXPECT_LE(usage.app, 1.0f);
  EXPECT_GE(usage.device, 0.0f);
  EXPECT_LE(usage.device, 1.0f);
}

TEST(CpuUsageTest, ProcessWideSamplerIsCached) {
  const CpuUsage a = GetCpuUsage();
  const CpuUsage b = GetCpuUsage();  // far less than 1.5 s later
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.app, b.app);
}

}  // namespace
}  // namespace nuvela
