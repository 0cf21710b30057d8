/*
 * Drives one-shot and repeating timers on a mock-time runner, so timer tasks fire only when a test
 * moves the clock or drains the queue. The fixture makes that runner the thread's current one and
 * gives its clock to the timers, so the due times they compute agree with the times at which the
 * runner fires tasks. Tests arm a timer, fast-forward, and compare the recorded run times with the
 * expected ones. The pending task count shows what run times cannot: whether re-arming kept the
 * posted task or abandoned it and posted another.
 */
#include "base/timer/timer.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/test/vtable_slot.h"
#include "base/threading/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr TimeDelta kSecond = TimeDelta::FromSeconds(1);
constexpr TimeDelta kMicro = TimeDelta::FromMicroseconds(1);
// Longer than every delay used here, so advancing by it also drains abandoned tasks. Use it with
// one-shot timers; a repeating timer would run tens of thousands of times.
constexpr TimeDelta kDay = TimeDelta::FromHours(24);

// Timers on a manual-clock runner that is also the thread's current runner.
class TimerTest : public testing::Test {
 public:
  TimerTest()
      : runner_(MakeRefCounted<TestMockTimeTaskRunner>()), handle_(runner_) {
    // Timers compute due times from this clock while the runner fires tasks by its own. With the
    // real clock, the remaining wait worked out after an early firing would not match mock time.
    TimerBase::SetTickClockForTesting(runner_->GetMockTickClock());
  }
  // The clock pointer is global and the clock comes from runner_, so it is cleared here, before
  // the members are destroyed.
  ~TimerTest() override { TimerBase::SetTickClockForTesting(nullptr); }

  // A closure that records the mock time of each run.
  RepeatingClosure Recorder() {
    // Unretained holds because the timers are locals of the test body and die before the fixture.
    return BindRepeating(
        [](TimerTest* self) { self->runs_.push_back(self->Elapsed()); },
        Unretained(this));
  }

  TimeDelta Elapsed() const { return runner_->NowTicks() - start_; }

  RefPtr<TestMockTimeTaskRunner> runner_;
  ThreadTaskRunnerHandle handle_;
  // Must stay declared after runner_, which its initializer reads.
  const TimeTicks start_ = runner_->NowTicks();
  std::vector<TimeDelta> runs_;
};

// Flags its destruction; bound into closures to see when a timer drops them.
struct Sentinel {
  explicit Sentinel(bool* destroyed) : destroyed(destroyed) {}
  // Binding moves the sentinel into the closure. The moved-from object gives up the pointer, so
  // only the last holder's destruction sets the flag.
  Sentinel(Sentinel&& other) noexcept
      : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Sentinel() {
    if (destroyed)
      *destroyed = true;
  }
  bool* destroyed;
};

// Pins the virtual table layout: adding, removing or reordering virtual methods in timer.h shifts
// these numbers. Overrides keep the slot of the TimerBase method, and Start, new in each derived
// class, comes after them at 5.
TEST(TimerSlotsTest, VirtualSlotOrder) {
  // OnStop and RunUserTask are protected, so a derived struct is needed to name them.
  struct PeekOneShot : OneShotTimer {
    static int OnStopSlot() { return VtableSlotOf(&PeekOneShot::OnStop); }
    static int RunUserTaskSlot() {
      return VtableSlotOf(&PeekOneShot::RunUserTask);
    }
  };
  struct PeekRepeating : BaseRepeatingTimer {
    static int OnStopSlot() { return VtableSlotOf(&PeekRepeating::OnStop); }
    static int RunUserTaskSlot() {
      return VtableSlotOf(&PeekRepeating::RunUserTask);
    }
  };
  // Slots 0 and 1 are the destructors.
  EXPECT_EQ(2, VtableSlotOf(&TimerBase::SetTaskRunner));
  EXPECT_EQ(3, PeekOneShot::OnStopSlot());
  EXPECT_EQ(4, PeekOneShot::RunUserTaskSlot());
  EXPECT_EQ(5, VtableSlotOf(&OneShotTimer::Start));
  EXPECT_EQ(3, PeekRepeating::OnStopSlot());
  EXPECT_EQ(4, PeekRepeating::RunUserTaskSlot());
  EXPECT_EQ(5, VtableSlotOf(&BaseRepeatingTimer::Start));
}

TEST_F(TimerTest, OneShotRunsOnceAtItsTimeAndIsStoppedWhileRunning) {
  OneShotTimer timer;
  bool running_inside = true;
  timer.Start(FROM_HERE, kSecond,
              BindOnce(
                  [](TimerTest* self, OneShotTimer* timer, bool* running) {
                    *running = timer->IsRunning();
                    self->runs_.push_back(self->Elapsed());
                  },
                  Unretained(this), Unretained(&timer), &running_inside));
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(kSecond, timer.GetCurrentDelay());
  // One microsecond before the due time nothing may have run.
  runner_->FastForwardBy(kSecond - kMicro);
  EXPECT_TRUE(runs_.empty());
  runner_->FastForwardBy(kDay);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond}), runs_);
  // RunUserTask calls Stop before it runs the closure, so the closure already sees a stopped
  // timer.
  EXPECT_FALSE(running_inside);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
}

TEST_F(TimerTest, NonPositiveDelayPostsImmediateTask) {
  // TimeDelta::Min() checks that a non-positive delay takes the PostTask branch and is never added
  // to the current time.
  for (TimeDelta delay : {TimeDelta(), -kSecond, TimeDelta::Min()}) {
    SCOPED_TRACE(delay.InMicroseconds());
    runs_.clear();
    OneShotTimer timer;
    timer.Start(FROM_HERE, delay, Recorder());
    EXPECT_EQ(TimeDelta(), runner_->NextPendingTaskDelay());
    runner_->RunUntilIdle();
    ASSERT_EQ(1u, runs_.size());
    EXPECT_FALSE(timer.IsRunning());
  }
}

TEST_F(TimerTest, ResetToLaterTimeReusesTaskAndRunsOnceAtNewTime) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, kSecond * 10, Recorder());
  runner_->FastForwardBy(kSecond * 4);
  timer.Reset();  // now due at 14 s
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(1u, runner_->GetPendingTaskCount());  // the same task

  // The task was posted for 10 s but the due time is now 4 + 10 = 14 s, so on firing the timer
  // posts another task for the remaining 4 s instead of running the closure.
  runner_->FastForwardBy(kSecond * 6);  // the old task fires at 10 s
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(kSecond * 4, runner_->NextPendingTaskDelay());

  runner_->FastForwardBy(kDay);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond * 14}), runs_);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, ResetOfImmediateTimerToDelayWaitsForTheDelay) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, TimeDelta(), Recorder());
  // An immediate task has a null scheduled time, so a due time of 3 s is not earlier and the task
  // is kept. It fires at once, finds 3 s left and posts again for that long.
  timer.Start(FROM_HERE, kSecond * 3, Recorder());  // later: reuse
  EXPECT_EQ(1u, runner_->GetPendingTaskCount());
  runner_->FastForwardBy(kDay);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond * 3}), runs_);
}

TEST_F(TimerTest, EarlierDueTimeAbandonsOldTask) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, kSecond * 10, Recorder());
  timer.Start(FROM_HERE, kSecond * 2, Recorder());
  // The new due time of 2 s is before the posted 10 s, so the old task is unlinked but stays
  // queued beside the new one. It fires at 10 s without effect.
  EXPECT_EQ(2u, runner_->GetPendingTaskCount());
  runner_->FastForwardBy(kDay);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond * 2}), runs_);
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
}

TEST_F(TimerTest, StopDropsOneShotClosureButKeepsRepeatingOne) {
  bool one_shot_closure_gone = false;
  OneShotTimer one_shot;
  one_shot.Start(FROM_HERE, kSecond,
                 BindOnce([](Sentinel) {}, Sentinel(&one_shot_closure_gone)));
  one_shot.Stop();
  EXPECT_FALSE(one_shot.IsRunning());
  EXPECT_TRUE(one_shot_closure_gone);

  // Declared before the timer, because the kept closure writes to the flag when the timer is
  // destroyed at the end of the test.
  bool repeating_closure_gone = false;
  BaseRepeatingTimer repeating;
  repeating.Start(FROM_HERE, kSecond,
                  BindRepeating(
                      [](TimerTest* self, const Sentinel&) {
                        self->runs_.push_back(self->Elapsed());
                      },
                      Unretained(this), Sentinel(&repeating_closure_gone)));
  repeating.StopTimer();
  EXPECT_FALSE(repeating.IsRunning());
  EXPECT_FALSE(repeating_closure_gone);

  // Lets the abandoned tasks come due at 1 s and moves the clock to 2 s, so the run after Reset is
  // expected at 2 + 1 = 3 s.
  runner_->FastForwardBy(kSecond * 2);
  EXPECT_TRUE(runs_.empty());

  repeating.Reset();  // the kept closure runs again
  runner_->FastForwardBy(kSecond);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond * 3}), runs_);
}

TEST_F(TimerTest, RepeatingIntervalsCountFromEachRunsStart) {
  BaseRepeatingTimer timer;
  timer.Start(FROM_HERE, kSecond,
              BindRepeating(
                  [](TimerTest* self) {
                    // Recorded before the clock is advanced, so the entry is the start of the run.
                    // The next task is posted before the closure runs: the run at 1 s ends at 1.3
                    // s, yet the next starts at 2 s, not 2.3 s.
                    self->runs_.push_back(self->Elapsed());
                    // A slow closure does not push the schedule back.
                    self->runner_->AdvanceMockTickClock(
                        TimeDelta::FromMilliseconds(300));
                  },
                  Unretained(this)));
  runner_->FastForwardBy(kSecond * 3);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond, kSecond * 2, kSecond * 3}), runs_);
  EXPECT_TRUE(timer.IsRunning());
}

TEST_F(TimerTest, StopInsideRepeatingClosurePreventsFurtherRuns) {
  BaseRepeatingTimer timer;
  timer.Start(FROM_HERE, kSecond,
              BindRepeating(
                  [](TimerTest* self, BaseRepeatingTimer* timer) {
                    self->runs_.push_back(self->Elapsed());
                    // By the second run the task for 3 s is already posted, so Stop has to abandon
                    // it. It still leaves the queue when it comes due.
                    if (self->runs_.size() == 2)
                      timer->Stop();
                  },
                  Unretained(this), Unretained(&timer)));
  runner_->FastForwardBy(kSecond * 10);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond, kSecond * 2}), runs_);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
}

TEST_F(TimerTest, StartInsideOneShotClosureArmsItAgain) {
  OneShotTimer timer;
  timer.Start(FROM_HERE, kSecond,
              BindOnce(
                  [](TimerTest* self, OneShotTimer* timer) {
                    self->runs_.push_back(self->Elapsed());
                    // RunUserTask has moved the running closure out of the timer, so storing a new
                    // one does not destroy it. The new run is due at 1 + 2 = 3 s.
                    timer->Start(FROM_HERE, kSecond * 2, self->Recorder());
                  },
                  Unretained(this), Unretained(&timer)));
  runner_->FastForwardBy(kDay);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond, kSecond * 3}), runs_);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, DestroyingTimerWithPostedTaskIsSafe) {
  bool closure_gone = false;
  auto timer = std::make_unique<OneShotTimer>();
  timer->Start(
      FROM_HERE, kSecond,
      BindOnce([](TimerTest* self,
                  Sentinel) { self->runs_.push_back(self->Elapsed()); },
               Unretained(this), Sentinel(&closure_gone)));
  timer.reset();
  // The closure is a member of the timer and dies with it. The queued task owns only the cell,
  // whose back pointer the destructor cleared, so it can fire later without touching the timer.
  EXPECT_TRUE(closure_gone);
  EXPECT_EQ(1u, runner_->GetPendingTaskCount());
  runner_->FastForwardBy(kDay);
  EXPECT_TRUE(runs_.empty());
}

TEST_F(TimerTest, DestroyingTimerInsideItsOwnClosureIsSafe) {
  auto timer = std::make_unique<BaseRepeatingTimer>();
  timer->Start(FROM_HERE, kSecond,
               BindRepeating(
                   [](TimerTest* self, std::unique_ptr<BaseRepeatingTimer>* t) {
                     self->runs_.push_back(self->Elapsed());
                     // Destroys the timer in mid-run. RunUserTask runs a local copy of the closure
                     // and uses no member afterwards, and the destructor abandons the next task,
                     // already posted.
                     t->reset();
                   },
                   Unretained(this), &timer));
  runner_->FastForwardBy(kSecond * 10);
  EXPECT_EQ(std::vector<TimeDelta>({kSecond}), runs_);
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
}

TEST_F(TimerTest, DiscardedTaskStopsTheTimer) {
  bool one_shot_closure_gone = false;
  OneShotTimer one_shot;
  one_shot.Start(FROM_HERE, kSecond,
                 BindOnce([](Sentinel) {}, Sentinel(&one_shot_closure_gone)));
  BaseRepeatingTimer repeating;
  repeating.Start(FROM_HERE, kSecond, Recorder());
  runner_->FastForwardBy(kSecond / 2);

  // Destroying a queued closure destroys its cell while still linked to the timer, and the cell's
  // destructor then stops the timer.
  runner_->ClearPendingTasks();
  EXPECT_FALSE(one_shot.IsRunning());
  EXPECT_TRUE(one_shot_closure_gone);
  EXPECT_FALSE(repeating.IsRunning());

  // Restarting after the discard works normally.
  repeating.Reset();
  runner_->FastForwardBy(kSecond);
  // The discard came at 0.5 s and Reset waits a full second from there, giving 1.5 s.
  EXPECT_EQ(std::vector<TimeDelta>({kSecond + kSecond / 2}), runs_);
  EXPECT_TRUE(repeating.IsRunning());
}

TEST_F(TimerTest, DiscardedRepeatTaskAfterARunStopsTheTimer) {
  BaseRepeatingTimer timer;
  timer.Start(FROM_HERE, kSecond, Recorder());
  runner_->FastForwardBy(kSecond);
  ASSERT_EQ(1u, runs_.size());
  EXPECT_TRUE(timer.IsRunning());
  // The task dropped here was posted by RunUserTask, not by Start, so this covers the repost path.
  runner_->ClearPendingTasks();
  EXPECT_FALSE(timer.IsRunning());
  runner_->FastForwardBy(kSecond * 10);
  EXPECT_EQ(1u, runs_.size());
}

TEST_F(TimerTest, RefusedPostLeavesTimerStopped) {
  runner_->StopAcceptingTasks();
  bool closure_gone = false;
  OneShotTimer one_shot;
  // The timer marks itself running before it posts. The refused task is destroyed with its cell,
  // which stops the timer again and drops the closure.
  one_shot.Start(FROM_HERE, kSecond,
                 BindOnce([](Sentinel) {}, Sentinel(&closure_gone)));
  EXPECT_FALSE(one_shot.IsRunning());
  EXPECT_TRUE(closure_gone);

  BaseRepeatingTimer repeating;
  // A zero delay goes through PostTask, where the one-shot timer above used PostDelayedTask.
  repeating.Start(FROM_HERE, TimeDelta(), Recorder());
  EXPECT_FALSE(repeating.IsRunning());
}

TEST_F(TimerTest, SetTaskRunnerRedirectsPosts) {
  auto other = MakeRefCounted<TestMockTimeTaskRunner>();
  BaseRepeatingTimer timer;
  // The runner is chosen at each post, so it is set before Start; a later call would leave the
  // first task on the current runner.
  timer.SetTaskRunner(other);
  timer.Start(FROM_HERE, kSecond, Recorder());
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
  EXPECT_EQ(1u, other->GetPendingTaskCount());
  // The timer reads the current runner's clock; move both together.
  runner_->AdvanceMockTickClock(kSecond);
  other->FastForwardBy(kSecond);
  EXPECT_EQ(1u, runs_.size());
  EXPECT_EQ(1u, other->GetPendingTaskCount());  // the next run
  EXPECT_EQ(0u, runner_->GetPendingTaskCount());
}

}  // namespace
}  // namespace base
