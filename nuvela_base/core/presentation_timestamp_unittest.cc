/*
 * Checks the timestamp generator against hand-moved clocks, an in-memory storage and a queue that
 * runs tasks only when told to, so bases, save times and save counts can be compared exactly. The
 * fake clocks are globals shared by the tests, and a test that moves them puts them back. One test
 * uses the process-wide generator with the real clock and global storage instead. The scope timer
 * is tested through Report with given durations, and once with a real sleep.
 */
#include "nuvela_base/core/presentation_timestamp.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"

namespace nuvela {
namespace {

// Settings and the default log directory stay out of the real home.
test::PrivateHome g_home;

// A wall clock set to 2026 and a monotonic clock at 5000 s; tests move both.
int64_t g_ticks_us = 5000000000;
int64_t g_wall_us = 13400000000000000;
// Clock holds plain function pointers, which cannot carry state, so the fakes read globals.
base::TimeTicks FakeTicks() {
  return base::TimeTicks::FromInternalValue(g_ticks_us);
}
base::Time FakeWall() {
  return base::Time::FromInternalValue(g_wall_us);
}

// Keeps only the two integer types the generator stores; the other overrides are inert. The maps
// are public so that tests can plant a previous run's pair and read back what was saved.
class MemoryStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string& key, uint32_t value) override {
    u32[key] = value;
  }
  void SetUint64(const std::string& key, uint64_t value) override {
    u64[key] = value;
  }
  void SetString(const std::string&, const std::string&) override {}
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string&) override {}
  void Flush() override { ++flushes; }
  Uint32Result GetUint32(const std::string& key) override {
    auto it = u32.find(key);
    return it == u32.end() ? Uint32Result() : Uint32Result{true, it->second};
  }
  Uint64Result GetUint64(const std::string& key) override {
    auto it = u64.find(key);
    return it == u64.end() ? Uint64Result() : Uint64Result{true, it->second};
  }
  std::optional<std::string> GetString(const std::string&) override {
    return std::nullopt;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }
  std::map<std::string, uint32_t> u32;
  std::map<std::string, uint64_t> u64;
  // Save flushes once at its end, so this counts the saves that were really written, not those
  // posted.
  int flushes = 0;
};

class PresentationTimestampTest : public ::testing::Test {
 protected:
  PresentationTimestamp::Clock FakeClock() {
    PresentationTimestamp::Clock clock;
    clock.ticks_now = &FakeTicks;
    clock.wall_now = &FakeWall;
    return clock;
  }
  uint64_t WallMs() const { return static_cast<uint64_t>(g_wall_us / 1000); }

  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  // Must stay below queue_: members are built in declaration order, and this initializer reads
  // queue_.
  PresentationTimestamp pts_{FakeClock(), queue_};
  test::LogCapture log_;
};

TEST_F(PresentationTimestampTest, BaseFromThePersistedPair) {
  // The saved time is kept in whole milliseconds, so 2399999000 µs is the longest gap that still
  // fits under kContinuityUs: 50000 + 2399999 = 2449999. One that is 2000 µs longer starts afresh
  // at 1000. In the last row 200 + 100 = 300 is below the minimum.
  struct Case {
    const char* name;
    bool saved;
    int64_t saved_ago_us;  // negative: in the future
    uint32_t last_pts;
    uint32_t base;
    bool wrap_warning;
  } cases[] = {
      {"nothing persisted", false, 0, 0, 1000, false},
      {"60 s ago", true, 60000000, 50000, 110000, false},
      {"at the continuity limit", true, 2399999000, 50000, 2449999, false},
      {"past the limit", true, 2400001000, 50000, 1000, false},
      {"in the future", true, -1000000, 50000, 1000, true},
      {"small sum is lifted to 1000", true, 100000, 200, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<MemoryStorage>();
    if (c.saved) {
      storage->u64["last_utc_time"] =
          static_cast<uint64_t>((g_wall_us - c.saved_ago_us) / 1000);
      storage->u32["last_pts_time"] = c.last_pts;
    }
    test::LogCapture log;
    PresentationTimestamp pts(FakeClock(), queue_);
    pts.InitializeWithStorage(storage);
    // The fake ticks have not moved since initialization, so Now returns the bare base.
    EXPECT_EQ(c.base, pts.Now());
    EXPECT_EQ(c.wrap_warning ? 1 : 0, log.Count("UTC time wrap around"));
    // The new base is saved at once.
    EXPECT_EQ(c.base, storage->u32["last_pts_time"]);
    EXPECT_EQ(WallMs(), storage->u64["last_utc_time"]);
    // Nothing runs queue_ here, so this flush shows that initialization saves directly on the
    // calling thread.
    EXPECT_EQ(1, storage->flushes);
  }
}

TEST_F(PresentationTimestampTest, RunsWithTheMonotonicClock) {
  pts_.InitializeWithStorage(storage_);
  g_ticks_us += 2500400;  // 2500.4 ms
  // 2500400 µs / 1000 drops the fraction and leaves 2500.
  EXPECT_EQ(1000u + 2500u, pts_.Now());
  // The clock outlives this test, so the step is undone for the next one.
  g_ticks_us -= 2500400;
}

TEST_F(PresentationTimestampTest, SecondInitializeKeepsTheFirstBase) {
  pts_.InitializeWithStorage(storage_);
  // The saved wall time equals the current one, so a second initialization that took effect would
  // continue from 90000 rather than stay at 1000.
  storage_->u32["last_pts_time"] = 90000;
  pts_.InitializeWithStorage(storage_);
  EXPECT_EQ(1, log_.Count("PTS generator has been Initialized"));
  EXPECT_EQ(1000u, pts_.Now());
  EXPECT_EQ(1, storage_->flushes);
}

// The first save, made by initialization, is at 1000, so the next falls due at 601000, which is
// the call at ms = 600000. That call and the 2000 after it each post a task, because last_saved_
// cannot move until the queue runs.
TEST_F(PresentationTimestampTest, OneSaveAfterTenMinutesOfCalls) {
  pts_.InitializeWithStorage(storage_);
  const int64_t start_ticks = g_ticks_us;
  const int64_t start_wall = g_wall_us;
  // Every millisecond for 10 minutes and 2 seconds; saves queue up.
  for (int ms = 1; ms <= 602000; ++ms) {
    g_ticks_us = start_ticks + ms * int64_t{1000};
    g_wall_us = start_wall + ms * int64_t{1000};
    pts_.Now();
  }
  EXPECT_EQ(1, storage_->flushes);  // nothing ran on the save queue yet
  EXPECT_GT(queue_->pending(), 1u);
  while (queue_->RunNext()) {
  }
  // The first queued task writes 601000; the rest, up to 603000, lie below 1201000 and return
  // without a flush.
  EXPECT_EQ(2, storage_->flushes);
  EXPECT_EQ(1000u + 600000u, storage_->u32["last_pts_time"]);
  // The wall time is that of the call that posted the save, although the clock stood 2 s later
  // when the task ran.
  EXPECT_EQ(static_cast<uint64_t>(start_wall / 1000 + 600000),
            storage_->u64["last_utc_time"]);
  g_ticks_us = start_ticks;
  g_wall_us = start_wall;
}

TEST_F(PresentationTimestampTest,
       BeforeInitializeFollowsTheClockAndSavesNothing) {
  // Base and base ticks are both zero, so the result is 5000000000 / 1000 = 5000000.
  EXPECT_EQ(static_cast<uint32_t>(g_ticks_us / 1000), pts_.Now());
  // 5000000 is well past the save interval, so it is the unset has_storage_ flag alone that holds
  // the save back.
  EXPECT_EQ(0u, queue_->pending());
}

TEST_F(PresentationTimestampTest, GlobalGeneratorReadsTheGlobalStorage) {
  PresentationTimestamp* global = PresentationTimestamp::GetInstance();
  global->Initialize();
  std::shared_ptr<KeyValueStorage> storage =
      GetKeyValueStorage(kGlobalStorageDomain);
  // Both keys can be read straight away because Initialize saves before it returns.
  EXPECT_TRUE(storage->GetUint32("last_pts_time").found);
  EXPECT_TRUE(storage->GetUint64("last_utc_time").found);
  const uint32_t first = global->Now();
  // The real clock may advance between the two calls, so only the order is checked.
  EXPECT_GE(global->Now(), first);
}

TEST(TimeCostCheckerTest, WarnsOnlyAboveTheThreshold) {
  struct Case {
    int64_t threshold, elapsed;
    bool warns;
  } cases[] = {{5000, 5000, false},
               {5000, 5001, true},
               {0, 0, false},
               {5000, 5210, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.elapsed);
    // A fresh capture for each case, so that lines from an earlier row are not counted.
    test::LogCapture log;
    TimeCostChecker::Report("dir/caller.cc", 42, "Call", c.threshold,
                            c.elapsed);
    std::vector<std::string> lines = log.lines();
    // Must be an ASSERT: going on with an empty vector would make lines[0] below invalid.
    ASSERT_EQ(c.warns ? 1u : 0u, lines.size());
    if (c.warns) {
      EXPECT_EQ(0u, lines[0].find("1 "));  // warning severity
      EXPECT_NE(std::string::npos, lines[0].find("caller.cc:42"));
      EXPECT_NE(std::string::npos,
                lines[0].find(
                    "timeout, threshold(ms): " + std::to_string(c.threshold) +
                    " cost(ms):" + std::to_string(c.elapsed)));
    }
  }
}

TEST(TimeCostCheckerTest, ScopeMeasuresRealTime) {
  test::LogCapture log;
  {
    // The sleep lasts at least 3 ms, which exceeds a threshold of 0; the one-hour scope below must
    // stay silent.
    TimeCostChecker check(__FILE__, __LINE__, __func__, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  { TimeCostChecker check(__FILE__, __LINE__, __func__, 3600000); }
  // The text stops before the cost, since the measured time varies from run to run.
  EXPECT_EQ(1, log.Count("timeout, threshold(ms): 0 cost(ms):"));
  EXPECT_EQ(0, log.Count("threshold(ms): 3600000"));
}

}  // namespace
}  // namespace nuvela
