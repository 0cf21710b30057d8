#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/ntp/ntp_time_manager_impl.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "nuvela_base/ntp/test/ntp_test_responder.h"

namespace nuvela {
namespace {

class WaitingObserver : public NtpSyncObserver {
 public:
  void OnNtpSyncFinished(int32_t result,
                         const std::string& /*text*/,
                         const net::IpEndpoint& /*server*/) override {
    std::lock_guard<std::mutex> hold(mutex_);
    results_.push_back(result);
    changed_.notify_all();
  }
  // Waits for |count| results (at most 30 s); the last one, or -2.
  int32_t WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(30),
                           [&] { return results_.size() >= count; })) {
      return -2;
    }
    return results_[count - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> results_;
};

int64_t UnixMicrosNow() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Returns once the common runner finished what it was running.
void FlushRunner() {
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  GetDispatchQueue(701, -1, {})
      ->PostTask(FROM_HERE,
                 base::BindOnce(
                     [](std::mutex* m, std::condition_variable* c, bool* r) {
                       std::lock_guard<std::mutex> hold(*m);
                       *r = true;
                       c->notify_all();
                     },
                     &mutex, &done, &ran));
  std::unique_lock<std::mutex> hold(mutex);
  done.wait(hold, [&] { return ran; });
}

NtpTimeManagerSettings LoopbackSettings(uint16_t port) {
  NtpTimeManagerSettings settings;
  settings.time_server_host = [] { return std::string("time.test"); };
  settings.port = port;
  return settings;
}

// A whole cycle on the common runner against the loopback responder.
TEST(NtpTimeManagerThreadedTest, SyncsWithALoopbackServer) {
  test::NtpTestResponder server(AF_INET);
  test::NtpReplyScript script;
  script.offset_us = -250000;
  server.SetDefault(script);
  test::NtpNameTable names(
      test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  NtpTimeManagerImpl manager(LoopbackSettings(server.endpoint().port()));
  auto observer = std::make_shared<WaitingObserver>();
  manager.AddObserver(observer);
  EXPECT_EQ(0, manager.GetNtpTimeUs());
  ASSERT_EQ(kNtpSyncSuccess, observer->WaitFor(1));
  // Loose for a loaded machine: sign, unit and epoch faults are seconds off.
  EXPECT_NEAR(UnixMicrosNow() - 250000, manager.GetNtpTimeUs(), 200000);
  EXPECT_GE(server.requests(), 6);
  EXPECT_TRUE(names.refused().empty());
  manager.Stop();
  FlushRunner();
}

// A server that claims to have held its first replies for 10 s, on a
// round trip of a few ms: those replies give no time at all, so the first
// network time is that of the first honest reply, not 5 s ahead.
TEST(NtpTimeManagerThreadedTest, RepliesHeldLongerThanTheRoundTripGiveNoTime) {
  test::NtpTestResponder server(AF_INET);
  test::NtpReplyScript lie;
  lie.claimed_hold_us = 10000000;
  for (int i = 0; i < 3; ++i)
    server.Queue(lie);
  test::NtpNameTable names(
      test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  NtpTimeManagerImpl manager(LoopbackSettings(server.endpoint().port()));
  auto observer = std::make_shared<WaitingObserver>();
  manager.AddObserver(observer);
  EXPECT_EQ(0, manager.GetNtpTimeUs());
  int64_t first = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((first = manager.GetNtpTimeUs()) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(server.requests(), 3);
  EXPECT_NEAR(UnixMicrosNow(), first, 200000);
  ASSERT_EQ(kNtpSyncSuccess, observer->WaitFor(1));
  EXPECT_NEAR(UnixMicrosNow(), manager.GetNtpTimeUs(), 200000);
  manager.Stop();
  FlushRunner();
}

// Callers on several threads read and check the results while cycles
// apply them on the runner.
TEST(NtpTimeManagerThreadedTest, CallersRaceTheRunner) {
  test::NtpTestResponder server(AF_INET);
  test::NtpReplyScript script;
  script.offset_us = 37000;
  server.SetDefault(script);
  test::NtpNameTable names(
      test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  NtpTimeManagerImpl manager(LoopbackSettings(server.endpoint().port()));
  auto observer = std::make_shared<WaitingObserver>();
  manager.AddObserver(observer);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&manager, &stop, i] {
      while (!stop.load()) {
        manager.GetNtpTimeUs();
        if (i == 0)
          manager.RequestSync();
        if (i == 1)
          manager.GetStatistics();
      }
    });
  }
  const int32_t first = observer->WaitFor(1);
  const int32_t second = observer->WaitFor(2);
  stop = true;
  for (auto& t : callers)
    t.join();
  EXPECT_NE(-2, first);
  EXPECT_NE(-2, second);
  EXPECT_NEAR(UnixMicrosNow() + 37000, manager.GetNtpTimeUs(), 200000);
  manager.Stop();
  FlushRunner();
}

// Two replies in the first 3 s: the burst fails and, in real time, a retry
// burst goes to the same address.
TEST(NtpTimeManagerThreadedTest, TooFewRepliesRetryAfterThreeSeconds) {
  test::NtpTestResponder server(AF_INET);
  test::NtpReplyScript silent;
  silent.silent = true;
  server.SetDefault(silent);
  server.Queue(test::NtpReplyScript());
  server.Queue(test::NtpReplyScript());
  test::NtpNameTable names(
      test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  NtpTimeManagerImpl manager(LoopbackSettings(server.endpoint().port()));
  const auto start = std::chrono::steady_clock::now();
  manager.GetNtpTimeUs();
  while (server.requests() <= 20 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(server.requests(), 20);
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  // The two replies gave the provisional time.
  EXPECT_NE(0, manager.GetNtpTimeUs());
  EXPECT_TRUE(manager.running());
  manager.Stop();
  FlushRunner();
}

// An observer still running on the runner when the owner destroys the
// manager: the destructor returns only after the call is done with it.
TEST(NtpTimeManagerThreadedTest, DestructionWaitsForARunningObserver) {
  class BlockingObserver : public NtpSyncObserver {
   public:
    void OnNtpSyncFinished(int32_t /*result*/,
                           const std::string& /*text*/,
                           const net::IpEndpoint& /*server*/) override {
      std::unique_lock<std::mutex> hold(mutex_);
      if (entered_)
        return;
      entered_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_; });
      hold.unlock();
      manager->GetStatistics();
      done = true;
    }
    bool WaitEntered() {
      std::unique_lock<std::mutex> hold(mutex_);
      return changed_.wait_for(hold, std::chrono::seconds(30),
                               [&] { return entered_; });
    }
    void Release() {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
      changed_.notify_all();
    }

    NtpTimeManagerImpl* manager = nullptr;
    std::atomic<bool> done{false};

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
  };

  test::NtpTestResponder server(AF_INET);
  test::NtpNameTable names(
      test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  auto manager = std::make_unique<NtpTimeManagerImpl>(
      LoopbackSettings(server.endpoint().port()));
  auto observer = std::make_shared<BlockingObserver>();
  observer->manager = manager.get();
  manager->AddObserver(observer);
  manager->GetNtpTimeUs();
  ASSERT_TRUE(observer->WaitEntered());
  observer->Release();
  manager.reset();
  EXPECT_TRUE(observer->done.load());
  FlushRunner();
}

}  // namespace
}  // namespace nuvela
