/*
 * Exercises the timer on a real dedicated queue with 1 ms intervals, so the tests wait for events
 * or for the queue rather than count exact ticks. Callbacks hold raw pointers to each test's
 * locals, which is why a test stops or drops its timer and passes a task through the queue before
 * those locals go away. To show that a chain has ended, the tests take the count, wait several
 * intervals and compare.
 */
#include "nuvela_base/core/repeating_timer.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

using base::WaitableEvent;

constexpr int64_t kMs = 1000;  // µs

class RepeatingTimerTest : public ::testing::Test {
 protected:
  RepeatingTimerTest()
      : queue_(ThreadManager::GetInstance()
                   ->CreateDedicatedQueue(5, "timer_test", std::nullopt)) {}

  // Runs |task| on the queue and waits for it.
  void OnQueue(base::OnceClosure task) {
    test::RunAndWait(queue_.get(), std::move(task));
  }

  // Lets every tick due within |ms| milliseconds run.
  void Settle(int64_t ms) { test::WaitDelayed(queue_.get(), ms); }

  // Stops |timer| from this thread and waits out a tick already running on
  // the queue: its callback points at the test's locals (it may still be
  // inside Signal when Wait returns).
  void StopAndDrain(RepeatingTimer* timer) {
    // The order matters: with the flag already cleared, a tick that runs after the empty task
    // returns before touching its closure.
    timer->Stop();
    OnQueue(base::BindOnce([] {}));
  }

  // The event fires on exactly the third run, not on later ones. With a null event the closure
  // only counts. The caller must keep both objects alive until the timer has been drained.
  static base::RepeatingClosure Counter(std::atomic<int>* count,
                                        WaitableEvent* at_three = nullptr) {
    return base::BindRepeating(
        [](std::atomic<int>* count, WaitableEvent* at_three) {
          if (++*count == 3 && at_three)
            at_three->Signal();
        },
        base::Unretained(count), base::Unretained(at_three));
  }

  std::shared_ptr<DispatchQueue> queue_;
};

TEST_F(RepeatingTimerTest, RunsRepeatedlyUntilStopped) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> count{0};
  // Manual reset keeps the event signaled, so Wait returns even if the third tick came first.
  WaitableEvent three(WaitableEvent::ResetPolicy::MANUAL,
                      WaitableEvent::InitialState::NOT_SIGNALED);
  EXPECT_FALSE(timer->IsRunning());
  timer->Start(FROM_HERE, 1 * kMs, Counter(&count, &three));
  EXPECT_TRUE(timer->IsRunning());
  three.Wait();
  timer->Stop();
  // Passing an empty task through the queue lets a tick already running finish, so at_stop is a
  // settled count.
  OnQueue(base::BindOnce([] {}));
  const int at_stop = count.load();
  // Ten intervals, enough for a chain that was still alive to show itself.
  Settle(10);
  EXPECT_EQ(at_stop, count.load());
  EXPECT_GE(count.load(), 3);
}

TEST_F(RepeatingTimerTest, ASecondStartIsIgnored) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> first{0}, second{0};
  WaitableEvent three(WaitableEvent::ResetPolicy::MANUAL,
                      WaitableEvent::InitialState::NOT_SIGNALED);
  timer->Start(FROM_HERE, 1 * kMs, Counter(&first, &three));
  // The running flag is already set, so this call returns before its closure reaches the timer.
  timer->Start(FROM_HERE, 1 * kMs, Counter(&second));
  three.Wait();
  timer->Stop();
  // Also outlasts a tick still running at Stop, which points at first and three.
  Settle(5);
  EXPECT_EQ(0, second.load());
}

TEST_F(RepeatingTimerTest, ZeroIntervalArmsNothingUntilStopped) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> count{0};
  // Sets the running flag but posts no tick, so the next Start is refused although nothing is due.
  timer->Start(FROM_HERE, 0, Counter(&count));
  timer->Start(FROM_HERE, 1 * kMs, Counter(&count));  // ignored: running
  Settle(20);
  EXPECT_EQ(0, count.load());
  EXPECT_TRUE(timer->IsRunning());
  timer->Stop();
  WaitableEvent three(WaitableEvent::ResetPolicy::MANUAL,
                      WaitableEvent::InitialState::NOT_SIGNALED);
  // Accepted now that Stop has cleared the flag; the count climbs from 0 to 3 on this chain alone.
  timer->Start(FROM_HERE, 1 * kMs, Counter(&count, &three));
  three.Wait();
  StopAndDrain(timer.get());
}

TEST_F(RepeatingTimerTest, StopAndStartOnTheQueueSwitchesAtOnce) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> old_count{0}, new_count{0};
  WaitableEvent three(WaitableEvent::ResetPolicy::MANUAL,
                      WaitableEvent::InitialState::NOT_SIGNALED);
  timer->Start(FROM_HERE, 1 * kMs, Counter(&old_count, &three));
  three.Wait();
  int old_at_switch = 0;
  WaitableEvent new_three(WaitableEvent::ResetPolicy::MANUAL,
                          WaitableEvent::InitialState::NOT_SIGNALED);
  OnQueue(base::BindOnce(
      [](RepeatingTimer* timer, std::atomic<int>* old_count, int* at_switch,
         std::atomic<int>* new_count, WaitableEvent* new_three) {
        // Both calls run inside one task on the queue. The old chain's pending tick still comes
        // due, but carries the earlier generation and returns without running its closure.
        timer->Stop();
        timer->Start(FROM_HERE, 1 * kMs, Counter(new_count, new_three));
        *at_switch = old_count->load();
      },
      base::Unretained(timer.get()), base::Unretained(&old_count),
      base::Unretained(&old_at_switch), base::Unretained(&new_count),
      base::Unretained(&new_three)));
  // Three new 1 ms ticks also give the old pending tick time to come due, so a stray run would
  // show in old_count.
  new_three.Wait();
  StopAndDrain(timer.get());
  EXPECT_EQ(old_at_switch, old_count.load());  // no old tick after the switch
}

TEST_F(RepeatingTimerTest, DroppingTheTimerEndsIt) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> count{0};
  WaitableEvent three(WaitableEvent::ResetPolicy::MANUAL,
                      WaitableEvent::InitialState::NOT_SIGNALED);
  timer->Start(FROM_HERE, 1 * kMs, Counter(&count, &three));
  three.Wait();
  // Dropped on the queue, between two ticks, without Stop.
  OnQueue(base::BindOnce(
      [](std::shared_ptr<RepeatingTimer>* timer) { timer->reset(); },
      base::Unretained(&timer)));
  // The reset ran on the queue and has been waited for, so no tick is in progress here; the
  // pending one holds a weak reference that no longer locks.
  const int at_drop = count.load();
  Settle(10);
  EXPECT_EQ(at_drop, count.load());
}

TEST_F(RepeatingTimerTest, StartAndStopFromManyThreads) {
  std::shared_ptr<RepeatingTimer> timer = MakeRepeatingTimer(queue_);
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  // The threads share one flag, so a Start may be refused because another thread's is in force,
  // and a Stop may end another thread's chain. The final count depends on that interleaving and is
  // not checked.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        timer->Start(FROM_HERE, 1 * kMs, Counter(&count));
        timer->Stop();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  timer->Stop();
  // The starts posted by the joined threads are ahead of this task. A tick they still arm finds
  // the flag cleared and does not post another.
  OnQueue(base::BindOnce([] {}));
  const int after = count.load();
  Settle(10);
  EXPECT_EQ(after, count.load());
}

}  // namespace
}  // namespace nuvela
