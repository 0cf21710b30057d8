/*
 * Exercises log record forwarding through a manager: the level decision, the interval and lifetime
 * quotas, and batch throttling. Each case sets the reporting level in the process-wide
 * configuration, adds records, and counts what the sink collected. Without a task runner the sink
 * runs inside AddLog, so results can be checked straight after the call; the batch case sets a
 * mock-time runner and has to drive it.
 */
#include "nuvela_base/log_operator/log_operator.h"

#include <string>
#include <vector>

#include "base/bind.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/test/test_mock_time_task_runner.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"

namespace nuvela {
namespace {

using base::sequence_manager::ManualTickClock;

struct Received {
  std::vector<std::pair<int32_t, LogOperatorRecord>> records;
  void Add(int32_t level, const LogOperatorRecord& record) {
    records.emplace_back(level, record);
  }
};

class LogOperatorTest : public testing::Test {
 protected:
  // Level 0 for every module, so level 1 records (required 2) pass and only the quotas limit them.
  void SetUp() override { SetConfig(0); }
  // The configuration outlives the fixture, so the value is cleared for whatever test runs next.
  void TearDown() override {
    ResetConfig(BaseConfigKeys::GetInstance().online_log_report_enabled,
                kMemory);
  }
  static void SetConfig(int32_t value) {
    SetConfigValue(BaseConfigKeys::GetInstance().online_log_report_enabled,
                   static_cast<uint64_t>(value), kMemory, std::nullopt);
  }
  // Unretained holds because the managers are locals of the test bodies and are gone before the
  // fixture's member.
  LogOperatorSink Sink() {
    return base::BindRepeating(&Received::Add, base::Unretained(&received_));
  }
  // The second text is empty, so the length of the first is the whole size counted against the
  // byte quotas.
  static LogOperatorRecord Record(const std::string& text,
                                  int32_t module = 12345678) {
    return {9, module, text, ""};
  }

  ManualTickClock clock_;
  Received received_;
};

TEST_F(LogOperatorTest, ConfiguredLevelDecides) {
  struct Case {
    int32_t config;
    int32_t module;
    int32_t level;
    bool forwarded;
  } cases[] = {
      {0, 12345678, 1, true},                                // required 2 > 0
      {0, 12345678, 5, false},                               // required 0
      {0, 12345678, 3, true},      {1, 12345678, 1, false},  // bit 0: off
      {2, 12345678, 1, true},       // digit 1: bits 1..3 give 1; required 2
      {2, 12345678, 2, false},      // required 1, not above 1
      {2, 2345678, 2, true},        // digit 0: level 0
      {0x100, 32345678, 1, false},  // digit 3: bits 7..9 give 2; 2 > 2 no
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    SetConfig(c.config);
    // A new manager for each case keeps the quotas used by one from affecting the next.
    LogOperatorManager manager(&clock_);
    received_.records.clear();
    manager.AddLog("key" + std::to_string(n++), c.level, false,
                   Record("x", c.module), Sink());
    ASSERT_EQ(c.forwarded ? 1u : 0u, received_.records.size());
    if (c.forwarded) {
      EXPECT_EQ(c.level, received_.records[0].first);
      EXPECT_EQ(9, received_.records[0].second.passthrough);
    }
  }
}

TEST_F(LogOperatorTest, LevelTables) {
  EXPECT_EQ(2, RequiredOperatorLevel(1));
  EXPECT_EQ(1, RequiredOperatorLevel(2));
  EXPECT_EQ(4, RequiredOperatorLevel(3));
  EXPECT_EQ(3, RequiredOperatorLevel(4));
  EXPECT_EQ(0, RequiredOperatorLevel(0));
  EXPECT_EQ(0, ConfiguredOperatorLevel(0, 92345678));
  // Digit d has its three bits from 1 + 3 * (d - 1) up: for 9 that is bit 25.
  EXPECT_EQ(7, ConfiguredOperatorLevel(0x7 << 25, 92345678));  // digit 9
  EXPECT_EQ(0, ConfiguredOperatorLevel(0xE, -12345678));       // no digit
}

TEST_F(LogOperatorTest, IntervalAndLifetimeQuotas) {
  LogOperatorManager manager(&clock_);
  for (int i = 0; i < 6; ++i)
    manager.AddLog("q", 1, false, Record("r"), Sink());
  EXPECT_EQ(5u, received_.records.size());  // the sixth is refused
  // 50 in all, whatever the intervals.
  for (int interval = 0; interval < 12; ++interval) {
    clock_.Advance(base::TimeDelta::FromMilliseconds(5001));
    for (int i = 0; i < 5; ++i)
      manager.AddLog("q", 1, false, Record("r"), Sink());
  }
  EXPECT_EQ(50u, received_.records.size());
  // Another key has its own operator.
  manager.AddLog("other", 1, false, Record("r"), Sink());
  EXPECT_EQ(51u, received_.records.size());
}

TEST_F(LogOperatorTest, ByteQuotaPerInterval) {
  LogOperatorManager manager(&clock_);
  // Passes although it is over the limit by itself: the quota looks at the bytes already
  // forwarded, here 0, so only the next record is refused.
  manager.AddLog("b", 1, false, Record(std::string(1024, 'x')), Sink());
  manager.AddLog("b", 1, false, Record("y"), Sink());  // 1024 > 1023
  EXPECT_EQ(1u, received_.records.size());
  clock_.Advance(base::TimeDelta::FromMilliseconds(5001));
  manager.AddLog("b", 1, false, Record("z"), Sink());
  EXPECT_EQ(2u, received_.records.size());
}

TEST_F(LogOperatorTest, BatchDeliversTheNewestOncePerInterval) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  // The manager shares the runner's clock, so quota intervals and the throttle's timer advance
  // together.
  LogOperatorManager manager(runner->GetMockTickClock());
  manager.SetTaskRunner(runner);
  for (const char* text : {"a", "b", "c"})
    manager.AddLog("batch", 1, true, Record(text), Sink());
  // Runs the posted AddLog calls without moving time, so the throttle holds "c" but its timer is
  // not yet due.
  runner->RunUntilIdle();
  EXPECT_TRUE(received_.records.empty());
  runner->FastForwardBy(base::TimeDelta::FromMilliseconds(5000));
  ASSERT_EQ(1u, received_.records.size());
  EXPECT_EQ("c", received_.records[0].second.first);
  // The throttle's own sink takes a record alone, so the level has to reach the final sink
  // separately.
  EXPECT_EQ(1, received_.records[0].first);
  // A push after a delivery must arm the timer again.
  manager.AddLog("batch", 1, true, Record("d"), Sink());
  runner->FastForwardBy(base::TimeDelta::FromMilliseconds(5000));
  ASSERT_EQ(2u, received_.records.size());
  EXPECT_EQ("d", received_.records[1].second.first);
}

}  // namespace
}  // namespace nuvela
