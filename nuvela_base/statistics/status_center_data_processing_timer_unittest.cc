/*
 * Checks when, and in what order, the timer calls its listeners. All but the last test run on a
 * hand-driven queue with a virtual clock, so ticks are exact and nothing waits for real time. Such
 * a test adds listeners, runs the queue until idle so that the timer's start task is done, then
 * steps through ticks and compares the log the recorders wrote. The last test uses the singleton
 * on its real queue with several threads.
 */
#include "nuvela_base/statistics/status_center_data_processing_timer.h"

#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

// Records "P<name><period>@<tick>" and "Q<name><period>@<tick>" calls.
class Recorder : public StatusCenterDataProcessingListener {
 public:
  // |log| and |tick| are borrowed from the fixture and must outlive the recorder. Reading the tick
  // through a pointer stamps each call with the number current at that moment.
  Recorder(std::string name, std::vector<std::string>* log, const int* tick)
      : name_(std::move(name)), log_(log), tick_(tick) {}
  void ProcessData(int32_t period_ms) override {
    log_->push_back("P" + name_ + std::to_string(period_ms) + "@" +
                    std::to_string(*tick_));
  }
  void PostProcessData(int32_t period_ms) override {
    log_->push_back("Q" + name_ + std::to_string(period_ms) + "@" +
                    std::to_string(*tick_));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  const int* tick_;
};

class DataProcessingTimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> MakeRecorder(const std::string& name) {
    return std::make_shared<Recorder>(name, &log_, &tick_);
  }
  // Runs |n| ticks of the virtual 500 ms clock.
  void RunTicks(int n) {
    for (int i = 0; i < n; ++i) {
      // Advanced before the task runs, so that calls logged during the tick carry its number.
      ++tick_;
      ASSERT_TRUE(queue_->RunNext());
      // Tick 4, for example, must fall exactly 2,000,000 us after start_us_.
      EXPECT_EQ(tick_ * 500000, queue_->now_us() - start_us_);
    }
  }
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  // Declared after queue_, because members are initialised in declaration order and this one takes
  // the queue.
  StatusCenterDataProcessingTimer timer_{queue_};
  std::vector<std::string> log_;
  int tick_ = 0;
  int64_t start_us_ = 0;
};

// With 500 ms ticks, period 1000 is due on ticks 2 and 4 and period 2000 on tick 4. There the 2000
// entry comes first because it was added first. A duplicate kept by mistake would log Pa2000@4
// twice.
TEST_F(DataProcessingTimerTest, SameListenerAndPeriodKeptOnceOtherPeriodTwice) {
  auto a = MakeRecorder("a");
  timer_.AddListener(a, 2000);
  timer_.AddListener(a, 2000);
  timer_.AddListener(a, 1000);
  ASSERT_TRUE(timer_.IsRunning());
  queue_->RunUntilIdle();  // the timer's start task
  RunTicks(4);
  EXPECT_EQ((std::vector<std::string>{"Pa1000@2", "Qa1000@2", "Pa2000@4",
                                      "Pa1000@4", "Qa2000@4", "Qa1000@4"}),
            log_);
}

// Were each listener given both calls in turn, Qa500@1 would be logged before Pb500@1.
TEST_F(DataProcessingTimerTest, AllDueListenersProcessBeforeAnyPostProcess) {
  auto a = MakeRecorder("a");
  auto b = MakeRecorder("b");
  timer_.AddListener(a, 500);
  timer_.AddListener(b, 500);
  queue_->RunUntilIdle();
  RunTicks(1);
  EXPECT_EQ(
      (std::vector<std::string>{"Pa500@1", "Pb500@1", "Qa500@1", "Qb500@1"}),
      log_);
}

TEST_F(DataProcessingTimerTest, RemovingLastListenerStopsAndRestartsCount) {
  auto a = MakeRecorder("a");
  timer_.AddListener(a, 2000);
  queue_->RunUntilIdle();
  // One tick short of the listener's period of 4, so nothing is logged yet.
  RunTicks(3);
  EXPECT_EQ(3, timer_.tick_count());
  timer_.RemoveListener(a.get());
  EXPECT_FALSE(timer_.IsRunning());
  EXPECT_EQ(0, timer_.tick_count());
  // The old chain's pending tick does nothing.
  while (queue_->RunNext()) {
  }
  EXPECT_TRUE(log_.empty());

  timer_.AddListener(a, 2000);
  queue_->RunUntilIdle();
  // The virtual clock keeps running across the restart, so the new timer's ticks are measured from
  // its present reading.
  start_us_ = queue_->now_us();
  tick_ = 0;
  RunTicks(3);
  EXPECT_TRUE(log_.empty());  // not tick 1 of the new count: tick 4
  RunTicks(1);
  EXPECT_EQ((std::vector<std::string>{"Pa2000@4", "Qa2000@4"}), log_);
}

TEST_F(DataProcessingTimerTest, DestroyedListenerIsSkippedThenSwept) {
  auto a = MakeRecorder("a");
  auto gone = MakeRecorder("gone");
  timer_.AddListener(a, 500);
  timer_.AddListener(gone, 500);
  // Drops the only strong reference; the timer's entry stays but no longer locks.
  gone.reset();
  queue_->RunUntilIdle();
  RunTicks(1);
  EXPECT_EQ((std::vector<std::string>{"Pa500@1", "Qa500@1"}), log_);
  // Removing the live one sweeps the dead entry too, so the timer stops.
  timer_.RemoveListener(a.get());
  EXPECT_FALSE(timer_.IsRunning());
}

TEST_F(DataProcessingTimerTest, ListenerGoneBeforeAddingIsIgnored) {
  std::weak_ptr<Recorder> weak;
  {
    auto a = MakeRecorder("a");
    weak = a;
  }
  // The recorder died with the inner scope, so AddListener returns before it makes a timer.
  timer_.AddListener(weak, 2000);
  EXPECT_FALSE(timer_.IsRunning());
  timer_.RemoveListener(nullptr);
}

// A listener that removes itself from its own callback: the lock is not
// held while listeners run.
class SelfRemover : public StatusCenterDataProcessingListener {
 public:
  explicit SelfRemover(StatusCenterDataProcessingTimer* timer)
      : timer_(timer) {}
  void ProcessData(int32_t) override {
    ++calls;
    // This empties the list, so the timer is stopped from inside its own tick.
    timer_->RemoveListener(this);
  }
  void PostProcessData(int32_t) override { ++calls; }
  int calls = 0;

 private:
  StatusCenterDataProcessingTimer* timer_;
};

TEST_F(DataProcessingTimerTest, ListenerMayRemoveItselfWhileCalled) {
  auto remover = std::make_shared<SelfRemover>(&timer_);
  timer_.AddListener(remover, 500);
  queue_->RunUntilIdle();
  RunTicks(1);
  // One ProcessData and one PostProcessData: removal during the first pass doesn't cancel the
  // second.
  EXPECT_EQ(2, remover->calls);  // the tick works on its copy of the list
  EXPECT_FALSE(timer_.IsRunning());
}

// The singleton on the real "nuvela_main": listeners added and removed from
// several threads while it ticks.
class CountingListener : public StatusCenterDataProcessingListener {
 public:
  void ProcessData(int32_t) override { ++process; }
  void PostProcessData(int32_t) override { ++post; }
  // Atomic, since the queue's thread increments the counters while the test thread reads them.
  std::atomic<int> process{0};
  std::atomic<int> post{0};
};

TEST(DataProcessingTimerSingletonTest, AddAndRemoveFromManyThreads) {
  StatusCenterDataProcessingTimer* timer =
      StatusCenterDataProcessingTimer::GetInstance();
  std::vector<std::shared_ptr<CountingListener>> listeners;
  for (int i = 0; i < 4; ++i)
    listeners.push_back(std::make_shared<CountingListener>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // |t| is captured by value because the loop changes it. |listeners| is already filled and
    // outlives the joined threads, so a reference will do.
    threads.emplace_back([timer, &listeners, t] {
      for (int i = 0; i < 200; ++i) {
        timer->AddListener(listeners[t], 500);
        timer->RemoveListener(listeners[t].get());
      }
      // Each thread leaves its listener registered, so the timer must be running once all have
      // joined.
      timer->AddListener(listeners[t], 500);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(timer->IsRunning());
  for (auto& listener : listeners)
    timer->RemoveListener(listener.get());
  EXPECT_FALSE(timer->IsRunning());
  // Drain "nuvela_main" so no tick outlives the listeners' checks.
  test::RunAndWait(GetMainDispatchQueue().get(), base::OnceClosure());
  // How many ticks ran is unknown, but each one makes both passes over the same copy, so the two
  // counts must agree.
  for (auto& listener : listeners)
    EXPECT_EQ(listener->process.load(), listener->post.load());
}

}  // namespace
}  // namespace nuvela
