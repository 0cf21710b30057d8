/*
 * Checks when, and with which value, a rate-limited callback runs as a throttle and as a debounce.
 * The fixture drives a manual queue with virtual time: PostAt queues the offers, RunNext or RunAll
 * steps through them, and the recorder notes the value and time of each delivery in runs_ for
 * exact comparison. The last test repeats the throttle case on the real main queue with real
 * delays.
 */
#include "audio/engine2/audio_device2/frequency_limited_task.h"

#include <atomic>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

struct Delivery {
  int value;
  int64_t at_us;
};

class FrequencyLimitedTaskTest : public ::testing::Test {
 protected:
  base::RepeatingCallback<void(const int&)> Recorder() {
    return base::BindRepeating(
        [](FrequencyLimitedTaskTest* self, const int& value) {
          self->runs_.push_back({value, self->queue_->now_us()});
        },
        this);
  }
  // Posts |value| from inside a task of the queue at |at_ms|.
  void PostAt(FrequencyLimitedTask<int>* task, int value, int64_t at_ms) {
    // The delay counts from the queue's present time, so an offer made after RunAll falls after
    // the closed window. The task pointer is raw: the task must outlive this queued call.
    queue_->PostDelayedTask(
        FROM_HERE,
        base::BindOnce(
            [](FrequencyLimitedTask<int>* task, int value,
               std::shared_ptr<DispatchQueue> queue) {
              task->Post(value, queue);
            },
            task, value, std::shared_ptr<DispatchQueue>(queue_)),
        base::TimeDelta::FromMilliseconds(at_ms));
  }
  void RunAll() {
    // Tasks that keep posting new ones fail the test at the 1000th step instead of hanging it.
    int guard = 0;
    while (queue_->RunNext())
      ASSERT_LT(++guard, 1000);
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::vector<Delivery> runs_;
};

TEST_F(FrequencyLimitedTaskTest, ThrottleRunsFirstAtOnceAndLatestAtWindowEnd) {
  FrequencyLimitedTask<int> task(200, Recorder(), true, false);
  PostAt(&task, 1, 0);
  PostAt(&task, 2, 20);
  PostAt(&task, 3, 50);
  queue_->RunNext();
  // The first value ran inside its Post, on the queue's own thread.
  ASSERT_EQ(1u, runs_.size());
  EXPECT_EQ(1, runs_[0].value);
  EXPECT_EQ(0, runs_[0].at_us);
  // The window opened at 0 ms, and the offers at 20 and 50 ms only replace the stored value, so
  // the tick at 200 ms delivers 3 and 2 is never seen.
  RunAll();
  ASSERT_EQ(2u, runs_.size());
  EXPECT_EQ(3, runs_[1].value);
  EXPECT_EQ(200000, runs_[1].at_us);
  // The next value opens a new window.
  PostAt(&task, 4, 0);
  RunAll();
  ASSERT_EQ(3u, runs_.size());
  EXPECT_EQ(4, runs_[2].value);
}

TEST_F(FrequencyLimitedTaskTest, LoneThrottledValueRunsOnce) {
  FrequencyLimitedTask<int> task(500, Recorder(), true, false);
  PostAt(&task, 7, 0);
  // The tick at 500 ms finds a count of 1, meaning the value already ran at the start, and closes
  // the window without a second run.
  RunAll();
  ASSERT_EQ(1u, runs_.size());
  EXPECT_EQ(7, runs_[0].value);
  EXPECT_FALSE(task.armed_for_testing());
  // Equal values are not filtered.
  PostAt(&task, 7, 0);
  PostAt(&task, 7, 10);
  RunAll();
  EXPECT_EQ(3u, runs_.size());
}

TEST_F(FrequencyLimitedTaskTest, DebounceRunsLatestOneIntervalAfterLastPost) {
  FrequencyLimitedTask<int> task(2000, Recorder(), false, true);
  PostAt(&task, 10, 0);
  PostAt(&task, 20, 1000);
  PostAt(&task, 30, 2500);
  // The offer at 1000 ms outdates the tick due at 2000 ms, and the one at 2500 ms outdates the
  // tick due at 3000 ms. Only the last tick counts, at 2500 + 2000 = 4500 ms.
  RunAll();
  ASSERT_EQ(1u, runs_.size());
  EXPECT_EQ(30, runs_[0].value);
  EXPECT_EQ(4500000, runs_[0].at_us);
}

TEST_F(FrequencyLimitedTaskTest, CancelAndDestructionDropThePendingRun) {
  {
    FrequencyLimitedTask<int> task(200, Recorder(), false, true);
    PostAt(&task, 1, 0);
    queue_->RunNext();
    queue_->RunNext();  // the timer start
    task.Cancel();
    RunAll();
    EXPECT_TRUE(runs_.empty());
    PostAt(&task, 2, 0);
    // Only the Post runs here. The timer start it queued is still waiting when the block ends and
    // meets an expired weak pointer.
    queue_->RunNext();
  }
  RunAll();  // the task is gone: its timer finds nothing
  EXPECT_TRUE(runs_.empty());
}

TEST_F(FrequencyLimitedTaskTest, WithoutQueueOnlyRecords) {
  FrequencyLimitedTask<int> task(200, Recorder(), true, false);
  task.Post(5, nullptr);
  EXPECT_FALSE(task.armed_for_testing());
  EXPECT_EQ(0u, queue_->pending());
  EXPECT_TRUE(runs_.empty());
}

TEST(FrequencyLimitedTaskRealTimeTest, ThrottleOnWorkerThread) {
  std::shared_ptr<DispatchQueue> main = GetMainDispatchQueue();
  std::atomic<int> last{0};
  std::atomic<int> count{0};
  base::WaitableEvent trailing(base::WaitableEvent::ResetPolicy::AUTOMATIC,
                               base::WaitableEvent::InitialState::NOT_SIGNALED);
  FrequencyLimitedTask<int> task(
      200,
      base::BindRepeating(
          [](std::atomic<int>* last, std::atomic<int>* count,
             base::WaitableEvent* trailing, const int& value) {
            last->store(value);
            // fetch_add returns the old count, so the second delivery, the trailing one, sets the
            // event.
            if (count->fetch_add(1) == 1)
              trailing->Signal();
          },
          &last, &count, &trailing),
      true, false);
  // All three offers are made inside one main-queue task, so the window's tick cannot come between
  // them and 2 and 3 are merged.
  test::RunAndWait(main.get(),
                   base::BindOnce(
                       [](FrequencyLimitedTask<int>* task,
                          std::shared_ptr<DispatchQueue> main,
                          std::atomic<int>* last) {
                         task->Post(1, main);
                         EXPECT_EQ(1, last->load());  // synchronously
                         task->Post(2, main);
                         task->Post(3, main);
                       },
                       &task, main, &last));
  trailing.Wait();
  EXPECT_EQ(3, last.load());
  // Waiting longer than the 200 ms interval gives an unwanted third delivery time to show up in
  // the count.
  test::WaitDelayed(main.get(), 250);
  EXPECT_EQ(2, count.load());
}

}  // namespace
}  // namespace nuvela
