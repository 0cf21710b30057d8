/*
 * Drives the rate-limited callback on a queue with virtual time and compares the whole list of
 * (time, value) deliveries, so an extra, missing or late call shows up alike. Make binds a target
 * that records into the fixture, and RunUntil then moves time forward between calls to Run and
 * Clear. Calls made from a test body are off the queue, so their leading edge is a posted task and
 * appears only after the next RunUntil. The last test uses the real main queue and several threads
 * instead.
 */
#include "nuvela_base/core/frequency_limited_callback.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

// (virtual ms, value) of each delivery.
using Deliveries = std::vector<std::pair<int64_t, int64_t>>;

// Bursts here last 300 virtual ms. The target holds raw pointers to the members, which works
// because each test's callback is a local and dies before the fixture.
class FrequencyLimitedCallbackTest : public ::testing::Test {
 protected:
  std::unique_ptr<FrequencyLimitedCallback> Make(bool leading_edge) {
    return std::make_unique<FrequencyLimitedCallback>(
        300,
        base::BindRepeating(
            [](test::ManualDispatchQueue* queue, Deliveries* out,
               int64_t value) {
              EXPECT_TRUE(queue->IsCurrentThread());
              out->emplace_back(queue->now_us() / 1000, value);
            },
            base::Unretained(queue_.get()), base::Unretained(&delivered_)),
        queue_, leading_edge);
  }

  // Runs queued tasks up to virtual time |ms|.
  void RunUntil(int64_t ms) {
    // The marker is a task due at the wanted time, and the loop stops once it has run. A timer due
    // at that same ms is expected to run first, having been posted earlier. The flag is shared, so
    // a marker left in the queue still has somewhere to write.
    auto marker = std::make_shared<bool>(false);
    queue_->PostDelayedTask(
        FROM_HERE, base::BindOnce([](std::shared_ptr<bool> m) { *m = true; },
                                  marker),
        base::TimeDelta::FromMilliseconds(ms) -
            base::TimeDelta::FromMicroseconds(queue_->now_us()));
    while (!*marker && queue_->RunNext()) {
    }
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  Deliveries delivered_;
};

TEST_F(FrequencyLimitedCallbackTest, LeadingEdgeThenTheBurstsLatestValue) {
  auto limited = Make(true);
  limited->Run(20);
  limited->Run(40);
  // The timer started by the first call carries no value; it reads the latest one when it fires,
  // so 40 is never seen.
  limited->Run(60);
  RunUntil(299);
  EXPECT_EQ(delivered_, (Deliveries{{0, 20}}));
  RunUntil(300);
  EXPECT_EQ(delivered_, (Deliveries{{0, 20}, {300, 60}}));
  // The next burst starts afresh.
  RunUntil(1000);
  limited->Run(80);
  limited->Run(100);
  RunUntil(2000);
  EXPECT_EQ(delivered_,
            (Deliveries{{0, 20}, {300, 60}, {1000, 80}, {1300, 100}}));
}

// Regression: a lone call leaves the count at 1, so without restarting it
// the second lone call went out twice.
TEST_F(FrequencyLimitedCallbackTest, EachLoneCallIsDeliveredOnce) {
  auto limited = Make(true);
  for (int i = 0; i < 3; ++i) {
    // Steps of 1000 ms exceed the interval, so each call starts its own burst. The timers at 300,
    // 1300 and 2300 each find a count of 1 and deliver nothing.
    RunUntil(1000 * i);
    limited->Run(i);
  }
  RunUntil(5000);
  EXPECT_EQ(delivered_, (Deliveries{{0, 0}, {1000, 1}, {2000, 2}}));
}

TEST_F(FrequencyLimitedCallbackTest, WithoutLeadingEdgeOnlyTheLatestAtTheEnd) {
  auto limited = Make(false);
  limited->Run(5);
  RunUntil(100);
  // Later calls replace the value but do not restart the timer: it stays due at 300, not at 400 or
  // 500.
  limited->Run(6);
  RunUntil(200);
  limited->Run(7);
  RunUntil(1000);
  EXPECT_EQ(delivered_, (Deliveries{{300, 7}}));
}

TEST_F(FrequencyLimitedCallbackTest, ClearDropsThePendingDelivery) {
  auto limited = Make(true);
  limited->Run(1);
  limited->Run(2);
  RunUntil(100);
  limited->Clear();
  RunUntil(1000);
  EXPECT_EQ(delivered_, (Deliveries{{0, 1}}));
  // A new burst after clearing delivers again, its timer unaffected by the
  // old one.
  limited->Run(3);
  limited->Run(4);
  RunUntil(2000);
  EXPECT_EQ(delivered_, (Deliveries{{0, 1}, {1000, 3}, {1300, 4}}));
}

TEST_F(FrequencyLimitedCallbackTest, ClearAndRunBeforeTheOldTimerFires) {
  auto limited = Make(true);
  limited->Run(1);
  limited->Run(2);
  RunUntil(200);
  // Clear raises the generation, so the timer due at 300 returns before touching the new burst's
  // state. Without that check it would deliver 4 at 300 instead of 500.
  limited->Clear();
  limited->Run(3);
  limited->Run(4);
  // The first timer (due at 300) belongs to the cleared burst.
  RunUntil(400);
  EXPECT_EQ(delivered_, (Deliveries{{0, 1}, {200, 3}}));
  RunUntil(600);
  EXPECT_EQ(delivered_, (Deliveries{{0, 1}, {200, 3}, {500, 4}}));
}

TEST_F(FrequencyLimitedCallbackTest, NothingAfterDestruction) {
  auto limited = Make(true);
  limited->Run(1);
  // Both the posted leading edge and the timer hold weak pointers, so they find nothing to lock
  // when they run.
  limited.reset();
  RunUntil(1000);
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(FrequencyLimitedCallbackTest, OnTheQueueTheLeadingEdgeRunsAtOnce) {
  auto limited = Make(true);
  bool seen_inline = false;
  queue_->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](FrequencyLimitedCallback* limited,
                          Deliveries* delivered, bool* seen_inline) {
                         // A posted delivery could not run until this task had ended, so a size of
                         // 1 right after the call proves it was made inline.
                         limited->Run(9);
                         *seen_inline = delivered->size() == 1;
                       },
                       base::Unretained(limited.get()),
                       base::Unretained(&delivered_),
                       base::Unretained(&seen_inline)));
  RunUntil(1000);
  EXPECT_TRUE(seen_inline);
  EXPECT_EQ(delivered_, (Deliveries{{0, 9}}));
}

// Values offered from several threads reach the target on its queue, the
// last one among the deliveries.
TEST(FrequencyLimitedCallbackThreadTest, ManyThreadsOneQueue) {
  std::shared_ptr<DispatchQueue> queue = GetMainDispatchQueue();
  std::atomic<int> deliveries{0};
  std::atomic<bool> off_queue{false};
  std::atomic<int64_t> last{-1};
  auto limited = std::make_unique<FrequencyLimitedCallback>(
      5,
      base::BindRepeating(
          [](DispatchQueue* queue, std::atomic<int>* deliveries,
             std::atomic<bool>* off_queue, std::atomic<int64_t>* last,
             int64_t value) {
            if (!queue->IsCurrentThread())
              *off_queue = true;
            last->store(value);
            deliveries->fetch_add(1);
          },
          base::Unretained(queue.get()), base::Unretained(&deliveries),
          base::Unretained(&off_queue), base::Unretained(&last)),
      queue, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&limited, t] {
      for (int i = 0; i < 2000; ++i)
        limited->Run(t * 10000 + i);
    });
  }
  // Joining first makes 999999 the last value offered, with every earlier leading-edge task
  // already posted ahead of it.
  for (std::thread& thread : threads)
    thread.join();
  limited->Run(999999);
  // Once the interval after this call has passed on the queue, the value
  // has gone out, at the leading edge or at the end of its burst.
  test::WaitDelayed(queue.get(), 50);
  EXPECT_FALSE(off_queue.load());
  EXPECT_GE(deliveries.load(), 1);
  EXPECT_EQ(last.load(), 999999);
  // Destroyed on the queue's thread, the callback cannot be in the middle of a delivery, so the
  // target no longer reaches the atomics on this stack.
  test::RunAndWait(queue.get(), base::BindOnce(
                                    [](std::unique_ptr<FrequencyLimitedCallback>
                                           limited) { limited.reset(); },
                                    std::move(limited)));
}

}  // namespace
}  // namespace nuvela
