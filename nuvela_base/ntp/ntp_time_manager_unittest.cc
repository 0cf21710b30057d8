#include "nuvela_base/ntp/ntp_time_manager_impl.h"

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/config_center/impl/config_center_impl.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/ntp/test/fresh_log_capture.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "platform/core_foundation/cf_date.h"
#include "platform/core_foundation/cf_date_testing.h"

namespace nuvela {
namespace {

// Virtual time: the manual queue's clock drives ticks and the wall clock;
// the wall clock can also jump.
std::atomic<test::ManualDispatchQueue*> g_queue{nullptr};
std::atomic<double> g_wall_start{0};   // CFAbsoluteTime at the start
std::atomic<double> g_wall_jump_s{0};  // a step of the local clock

// The queue's clock belongs to the test thread; other threads of the
// process (the main queue's run loop) read the wall clock through this
// copy, refreshed after every task.
std::atomic<int64_t> g_virtual_us_copy{0};
std::atomic<std::thread::id> g_test_thread;

int64_t VirtualUs() {
  return std::this_thread::get_id() == g_test_thread.load()
             ? g_queue.load()->now_us()
             : g_virtual_us_copy.load();
}

int64_t VirtualTicks() {
  return 5000000000 + VirtualUs();
}

CFAbsoluteTime VirtualWall() {
  return g_wall_start.load() + VirtualUs() / 1e6 + g_wall_jump_s.load();
}

// Answers each request with the next scripted sample (none: silence).
class FakeRequest : public NtpRequest {
 public:
  FakeRequest(NtpRequestDelegate* delegate, int64_t time_base)
      : NtpRequest(delegate, time_base), delegate_(delegate) {}
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  void SendRequest(const net::IpEndpoint& server) override {
    sent.push_back(server);
    if (replies.empty())
      return;
    const NtpSample sample = replies.front();
    replies.pop_front();
    delegate_->SetOffsetIfUnset(sample.offset_us);
    delegate_->OnNtpSample(sample.offset_us, sample.delay_us, server);
  }

  int starts = 0;
  int stops = 0;
  std::vector<net::IpEndpoint> sent;
  std::deque<NtpSample> replies;

 private:
  NtpRequestDelegate* const delegate_;
};

class Observer : public NtpSyncObserver {
 public:
  void OnNtpSyncFinished(int32_t result,
                         const std::string& text,
                         const net::IpEndpoint& server) override {
    results.push_back(result);
    texts.push_back(text);
    servers.push_back(server);
  }
  std::vector<int32_t> results;
  std::vector<std::string> texts;
  std::vector<net::IpEndpoint> servers;
};

class NtpTimeManagerTest : public testing::Test {
 protected:
  NtpTimeManagerTest()
      : queue_(std::make_shared<test::ManualDispatchQueue>()),
        names_({{"time.test", {"127.0.0.1", "127.0.0.2"}},
                {"other.test", {"127.0.0.3"}}}) {
    g_queue = queue_.get();
    g_test_thread = std::this_thread::get_id();
    g_virtual_us_copy = 0;
    g_wall_start = CFAbsoluteTimeGetCurrent();
    g_wall_jump_s = 0;
    CFAbsoluteTimeSetClockForTesting(&VirtualWall);
    NtpTimeManagerSettings settings;
    settings.runner = [this] { return queue_; };
    settings.ticks_us = &VirtualTicks;
    settings.time_server_host = [] { return std::string("time.test"); };
    settings.request_factory = [this](NtpRequestDelegate* d, int64_t base) {
      auto request = std::make_unique<FakeRequest>(d, base);
      request_ = request.get();
      request_->replies = pending_replies_;
      return request;
    };
    manager_ = std::make_unique<NtpTimeManagerImpl>(settings);
    manager_->AddObserver(observer_);
  }
  ~NtpTimeManagerTest() override {
    manager_.reset();
    CFAbsoluteTimeSetClockForTesting(nullptr);
    g_queue = nullptr;
  }

  // Runs the queue's tasks due within |ms| of virtual time from now, and
  // moves the queue's clock there.
  void RunFor(int64_t ms) {
    bool reached = false;
    queue_->PostDelayedTask(
        FROM_HERE, base::BindOnce([](bool* flag) { *flag = true; }, &reached),
        base::TimeDelta::FromMilliseconds(ms));
    while (!reached && queue_->RunNext())
      g_virtual_us_copy = queue_->now_us();
  }
  // Adds |count| replies with |offset_us| and |delay_us|.
  void Script(int count, int64_t offset_us, int64_t delay_us) {
    for (int i = 0; i < count; ++i) {
      if (request_)
        request_->replies.push_back({offset_us, delay_us});
      else
        pending_replies_.push_back({offset_us, delay_us});
    }
  }
  int64_t WallUnixUs() const {
    return static_cast<int64_t>(
        (VirtualWall() + kCFAbsoluteTimeIntervalSince1970) * 1e6);
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_;
  test::NtpNameTable names_;
  std::deque<NtpSample> pending_replies_;
  FakeRequest* request_ = nullptr;
  std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
  std::unique_ptr<NtpTimeManagerImpl> manager_;
};

TEST(NtpEvaluationTest, TrimsAndJudges) {
  // 8 samples: the two lowest and two highest offsets are dropped.
  std::vector<NtpSample> eight = {{-900, 10000}, {100, 10000}, {200, 10000},
                                  {300, 10000},  {400, 10000}, {5000, 10000},
                                  {-800, 10000}, {9000, 10000}};
  NtpEvaluation e = EvaluateNtpSamples(eight);
  EXPECT_EQ(kNtpSyncSuccess, e.result);
  EXPECT_EQ(4u, e.sample_count);
  EXPECT_EQ((100 + 200 + 300 + 400) / 4, e.avg_offset_us);

  EXPECT_EQ(kNtpSyncFailed, EvaluateNtpSamples({{1, 1000}, {2, 1000}}).result);

  // Mean delay 120 ms, standard deviation 19 or 21 ms (four samples of
  // 120 ± s, none trimmed by offset since the offsets are equal... each
  // sample set has 4 entries: floor(4/4) = 1 dropped from each end).
  auto delays = [](double s) {
    // Six samples; the ends (by offset) carry 120 ms and are trimmed.
    return std::vector<NtpSample>{{0, 120000},
                                  {1, static_cast<int64_t>((120 - s) * 1000)},
                                  {2, static_cast<int64_t>((120 + s) * 1000)},
                                  {3, static_cast<int64_t>((120 - s) * 1000)},
                                  {4, static_cast<int64_t>((120 + s) * 1000)},
                                  {5, 120000}};
  };
  e = EvaluateNtpSamples(delays(19));
  EXPECT_NEAR(19.0, e.delay_stdev_ms, 1e-6);
  EXPECT_NEAR(120.0, e.delay_mean_ms, 1e-6);
  EXPECT_TRUE(e.rtt_reliable);
  e = EvaluateNtpSamples(delays(21));
  EXPECT_FALSE(e.rtt_reliable);
  EXPECT_EQ(kNtpSyncInaccurate, e.result);

  // Offsets -d, +d around 0 (with trimmed outliers): maximum deviation d.
  auto spread = [](int64_t d) {
    return std::vector<NtpSample>{{-d - 1, 10000}, {-d, 10000}, {d, 10000},
                                  {-d, 10000},     {d, 10000},  {d + 1, 10000}};
  };
  e = EvaluateNtpSamples(spread(29999));
  EXPECT_EQ(29999, e.max_deviation_us);
  EXPECT_TRUE(e.offset_reliable);
  e = EvaluateNtpSamples(spread(30000));
  EXPECT_FALSE(e.offset_reliable);
  EXPECT_EQ(kNtpSyncInaccurate, e.result);
}

TEST_F(NtpTimeManagerTest, FirstCallStartsOneCycleAndLaterCallsServeTime) {
  Script(8, 1500000, 20000);
  EXPECT_EQ(0, manager_->GetNtpTimeUs());
  EXPECT_EQ(0, manager_->GetNtpTimeUs());  // no second cycle
  RunFor(1000);
  ASSERT_NE(nullptr, request_);
  EXPECT_EQ(1, request_->starts);
  ASSERT_EQ(std::vector<int32_t>{kNtpSyncSuccess}, observer_->results);
  EXPECT_EQ("NTP time sync success", observer_->texts[0]);
  EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 123),
            observer_->servers[0]);
  // Bursts of 20 requests; the cycle ended after 6 samples.
  EXPECT_EQ(20u, request_->sent.size());
  const int64_t network = manager_->GetNtpTimeUs();
  EXPECT_NEAR(WallUnixUs() + 1500000, network, 1000);
  // The 30 s stop closes the channel.
  RunFor(31000);
  EXPECT_EQ(1, request_->stops);
  // Within 10 minutes nothing starts again.
  EXPECT_EQ(0u, queue_->pending());
}

TEST_F(NtpTimeManagerTest, TwoRepliesInThreeSecondsFailAndRetryTheAddress) {
  Script(2, 1000, 20000);
  manager_->GetNtpTimeUs();
  RunFor(3100);
  // The first burst, then a retry burst to the same address.
  ASSERT_GE(request_->sent.size(), 21u);
  for (const auto& endpoint : request_->sent)
    EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 123), endpoint);
  EXPECT_TRUE(observer_->results.empty());
  // Every retry of both addresses goes unanswered: the cycle fails.
  RunFor(30000);
  ASSERT_EQ(std::vector<int32_t>{kNtpSyncFailed}, observer_->results);
  // 4 bursts per address, two addresses.
  EXPECT_EQ(8u * 20u, request_->sent.size());
  // The provisional offset of the first reply stays.
  EXPECT_NE(0, manager_->GetNtpTimeUs());
}

TEST_F(NtpTimeManagerTest, InaccurateResultDoesNotReplaceAReliableOne) {
  Script(8, 1000, 20000);
  manager_->GetNtpTimeUs();
  RunFor(1000);
  ASSERT_EQ(std::vector<int32_t>{kNtpSyncSuccess}, observer_->results);
  EXPECT_EQ(1000, manager_->offset_us());
  // An hour later the periodic resync meets scattered offsets.
  RunFor(3700 * 1000);
  test::FreshLogCapture log;
  for (int i = 0; i < 8; ++i)
    Script(1, i % 2 ? 90000 : -90000, 20000);
  EXPECT_NE(0, manager_->GetNtpTimeUs());
  RunFor(1000);
  ASSERT_EQ(2u, observer_->results.size());
  EXPECT_EQ(kNtpSyncInaccurate, observer_->results[1]);
  EXPECT_EQ(1000, manager_->offset_us());
  EXPECT_EQ(kNtpSyncSuccess, manager_->last_result());
  EXPECT_EQ(1, log.Count("Use last sync result:0, offset:1000"));
  EXPECT_EQ(1, log.Count("Not reliable rtt stdev:"));
}

TEST_F(NtpTimeManagerTest, WallClockStepStartsAFreshCycle) {
  Script(8, 1000, 20000);
  manager_->GetNtpTimeUs();
  RunFor(1000);
  ASSERT_EQ(1u, observer_->results.size());
  RunFor(31000);
  const int64_t old_base = manager_->time_base_us();
  // Outside the 10-minute gate, the local clock jumps 2 s ahead.
  RunFor(11 * 60 * 1000);
  g_wall_jump_s = 2.0;
  test::FreshLogCapture log;
  Script(8, -2000000 + 1000, 20000);
  manager_->GetNtpTimeUs();
  EXPECT_EQ(1, log.Count("Deviation found:2000,"));
  EXPECT_EQ(kNtpSyncInaccurate, manager_->last_result());
  EXPECT_TRUE(manager_->running());
  RunFor(1000);
  ASSERT_EQ(2u, observer_->results.size());
  EXPECT_EQ(kNtpSyncSuccess, observer_->results[1]);
  EXPECT_NE(old_base, manager_->time_base_us());
  EXPECT_NEAR(old_base + 2000000, manager_->time_base_us(), 1000);
  // The network time did not jump with the local clock.
  EXPECT_NEAR(WallUnixUs() - 2000000 + 1000, manager_->GetNtpTimeUs(), 2000);
  EXPECT_TRUE(manager_->GetStatistics().big_deviation);
  EXPECT_FALSE(manager_->GetStatistics().big_deviation);
}

TEST_F(NtpTimeManagerTest, ZeroIntervalDisablesPeriodicResync) {
  const std::string key =
      BaseConfigKeys::GetInstance().ntp_sync_interval_seconds;
  SetConfigValue(key, 0, kMemory, std::nullopt);
  Script(8, 1000, 20000);
  manager_->GetNtpTimeUs();
  RunFor(1000);
  RunFor(31000);
  ASSERT_EQ(1u, observer_->results.size());
  RunFor(5 * 3600 * 1000);
  manager_->GetNtpTimeUs();
  EXPECT_FALSE(manager_->running());
  // With the default interval the same wait resyncs.
  ResetConfig(key, kMemory);
  manager_->GetNtpTimeUs();
  EXPECT_TRUE(manager_->running());
  RunFor(40000);
}

TEST_F(NtpTimeManagerTest, NoServerAddressStopsAndRetriesAfterTenMinutes) {
  NtpTimeManagerSettings settings;
  settings.runner = [this] { return queue_; };
  settings.ticks_us = &VirtualTicks;
  settings.time_server_host = [] { return std::string("nowhere.test"); };
  settings.request_factory = [](NtpRequestDelegate* d, int64_t base) {
    return std::make_unique<FakeRequest>(d, base);
  };
  NtpTimeManagerImpl manager(settings);
  test::FreshLogCapture log;
  EXPECT_EQ(0, manager.GetNtpTimeUs());
  RunFor(1000);
  EXPECT_FALSE(manager.running());
  EXPECT_EQ(1, log.Count("NTP time sync failed: no correct NTP server"));
  EXPECT_EQ(0, manager.GetNtpTimeUs());
  RunFor(1000);
  EXPECT_EQ(1, log.Count("NTP time sync failed: no correct NTP server"));
  RunFor(10 * 60 * 1000 + 1000);
  EXPECT_EQ(0, manager.GetNtpTimeUs());
  RunFor(1000);
  EXPECT_EQ(2, log.Count("NTP time sync failed: no correct NTP server"));
}

TEST_F(NtpTimeManagerTest, NewCycleCancelsThePendingStop) {
  // An inaccurate first result: a sync request starts a new cycle at once.
  for (int i = 0; i < 8; ++i)
    Script(1, i % 2 ? 90000 : -90000, 20000);
  manager_->GetNtpTimeUs();
  RunFor(1000);
  ASSERT_EQ(std::vector<int32_t>{kNtpSyncInaccurate}, observer_->results);
  RunFor(20000);
  // Two replies only: the new cycle retries for many seconds, across the
  // moment the first cycle's stop was due.
  Script(2, 1000, 20000);
  EXPECT_EQ(0, manager_->RequestSync());
  EXPECT_TRUE(manager_->running());
  RunFor(12000);
  EXPECT_EQ(0, request_->stops);
  EXPECT_TRUE(manager_->running());
  // The cycle ends (failed), and its own stop follows 30 s later.
  RunFor(20000);
  ASSERT_EQ(2u, observer_->results.size());
  EXPECT_EQ(0, request_->stops);
  RunFor(31000);
  EXPECT_EQ(1, request_->stops);
}

// The request outlives the manager until the runner destroys it; replies
// arriving in between, and the cycle's pending tasks, find the manager gone.
TEST_F(NtpTimeManagerTest, RepliesAfterTheManagerIsGoneAreDropped) {
  manager_->GetNtpTimeUs();
  RunFor(50);
  ASSERT_NE(nullptr, request_);
  ASSERT_FALSE(request_->sent.empty());
  manager_.reset();
  request_->replies.push_back({1000, 20000});
  request_->SendRequest(request_->sent.front());
  EXPECT_TRUE(request_->replies.empty());
  request_ = nullptr;  // the runner destroys it next
  RunFor(5000);
  // Nothing of the cycle is left to run or to report.
  EXPECT_FALSE(queue_->RunNext());
  EXPECT_TRUE(observer_->results.empty());
}

}  // namespace
}  // namespace nuvela
