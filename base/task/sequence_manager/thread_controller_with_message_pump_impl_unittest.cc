/*
 * Drives the controller through fakes and checks what it tells the pump and the source. Many tests
 * call DoWork and its siblings directly on the test thread and read the returned times, the log of
 * tasks run and the counts kept by TestPump; the nested-loop, quit-when-idle and stress tests go
 * through a real RunLoop. FakeTaskSource answers from a queue and one settable wake-up time, and
 * ManualTickClock stands still until advanced, so expected times are exact. Bind has to come
 * before the pump callbacks are called.
 */
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task_counter.h"
#include "base/task/sequence_manager/task_source.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/time/tick_clock.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using NextWorkInfo = MessagePump::Delegate::NextWorkInfo;

// Time moves only through Advance, so two readings with no Advance between them are equal and
// times can be compared with EXPECT_EQ.
class ManualTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now_; }
  int64_t NowMilliseconds() const override {
    return (now_ - TimeTicks()).InMilliseconds();
  }
  void Advance(TimeDelta delta) { now_ += delta; }

 private:
  TimeTicks now_ = TimeTicks() + TimeDelta::FromSeconds(1000);
};

// Immediate tasks in FIFO order plus one optional delayed wake-up. Posting
// is thread-safe; everything else runs on the controller's thread.
class FakeTaskSource : public TaskSource {
 public:
  void Push(OnceClosure task) {
    std::lock_guard<std::mutex> hold(mutex_);
    tasks_.push_back(std::move(task));
  }

  RunningTaskRecord* SelectNextTask() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (tasks_.empty())
      return nullptr;
    // The front task moves out of the queue into a record that stays in current_ until DidRunTask,
    // which keeps the returned raw pointer valid while the task runs and posts more.
    current_.emplace_back(std::make_unique<RunningTaskRecord>(
        Task(PostedTask(nullptr, std::move(tasks_.front()), FROM_HERE),
             TimeTicks(), ++sequence_number_),
        nullptr, "test_tq", TaskRunTiming()));
    tasks_.pop_front();
    return current_.back().get();
  }

  void DidRunTask() override {
    std::lock_guard<std::mutex> hold(mutex_);
    current_.pop_back();
  }

  TimeDelta DelayTillNextTask(LazyNow* lazy_now) override {
    if (on_delay_query_)
      on_delay_query_.Run();
    // Locked after the hook has run, so the hook may call Push, which takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!tasks_.empty())
      return TimeDelta();
    if (!next_wake_up_)
      return TimeDelta::Max();
    // An overdue wake-up gives zero, not a negative delay. No task is queued for it and it is not
    // cleared when it passes, so it keeps reporting ready work until the test resets it.
    const TimeDelta delay = *next_wake_up_ - lazy_now->Now();
    return delay > TimeDelta() ? delay : TimeDelta();
  }

  bool HasPendingHighResolutionTasks() override { return false; }

  bool OnSystemIdle() override {
    ++system_idle_calls_;
    return system_idle_answer_;
  }

  size_t pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return tasks_.size();
  }

  std::optional<TimeTicks> next_wake_up_;
  // Runs inside the check for more work, before its answer is computed.
  RepeatingClosure on_delay_query_;
  bool system_idle_answer_ = false;
  int system_idle_calls_ = 0;

 private:
  std::mutex mutex_;
  std::deque<OnceClosure> tasks_;
  // Works as a stack: a task selected in a nested loop goes on top of the outer one and is popped
  // first. Each record has its own allocation, so growth of the vector does not move one the
  // controller is still using.
  std::vector<std::unique_ptr<RunningTaskRecord>> current_;  // nested runs
  int64_t sequence_number_ = 0;
};

// Counts the controller's requests. Run calls DoWork until the delegate
// reports no immediate work, then DoIdleWork, then sleeps until ScheduleWork
// (a sleep without a wake-up within 20 s fails the test instead of hanging).
class TestPump : public MessagePump {
 public:
  void Run(Delegate* delegate) override {
    // One flag per active Run, so a Quit inside a nested loop ends just that loop and the outer
    // one goes on.
    quit_.push_back(false);
    for (;;) {
      const NextWorkInfo next = delegate->DoWork();
      // Checked before the answer is used: a quit made during DoWork ends the loop even if the
      // answer is immediate.
      if (quit_.back())
        break;
      if (next.is_immediate())
        continue;
      if (delegate->DoIdleWork())
        continue;
      if (quit_.back())
        break;
      std::unique_lock<std::mutex> hold(mutex_);
      // The predicate keeps a wake-up that came before the wait: with woken_ already true the call
      // returns at once. Without the flag, a notify sent while DoWork was running would be lost
      // and the pump would sleep with work queued.
      if (!wake_.wait_for(hold, std::chrono::seconds(20),
                          [this] { return woken_; })) {
        ADD_FAILURE() << "the pump slept and was never woken";
        break;
      }
      // Cleared under mutex_, so a ScheduleWork that comes later sets it again and cuts the next
      // sleep short.
      woken_ = false;
    }
    quit_.pop_back();
  }

  void Quit() override {
    // With no Run active, as when a test calls DoWork directly, the call is only counted.
    ++quit_calls_;
    if (!quit_.empty())
      quit_.back() = true;
  }

  void ScheduleWork() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++schedule_work_calls_;
    woken_ = true;
    wake_.notify_one();
  }

  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override {
    // Recorded, not acted on: no timer is set, so a delayed wake-up does not end the sleep in Run.
    delayed_work_times_.push_back(delayed_work_time);
  }

  void SetTimerSlack(TimerSlack timer_slack) override {
    timer_slack_ = timer_slack;
  }

  int schedule_work_calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return schedule_work_calls_;
  }

  std::vector<TimeTicks> delayed_work_times_;
  int quit_calls_ = 0;
  TimerSlack timer_slack_ = TIMER_SLACK_NONE;

 private:
  std::vector<bool> quit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  int schedule_work_calls_ = 0;
};

// The thread's default runner: queues into the fake source and asks the
// controller to schedule work, as a task queue does.
class FakeTaskRunner : public SingleThreadTaskRunner {
 public:
  FakeTaskRunner(FakeTaskSource* source,
                 ThreadControllerWithMessagePumpImpl* controller)
      : source_(source), controller_(controller) {}

  // The delay is ignored; each task is queued as ready.
  [[nodiscard]] bool PostDelayedTask(const Location&,
                                     OnceClosure task,
                                     TimeDelta) override {
    // The task has to be queued before the wake-up is requested. The other way round, the
    // controller could look, find nothing and go to sleep just before the task arrives.
    source_->Push(std::move(task));
    controller_->ScheduleWork();
    return true;
  }
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return controller_->RunsTasksInCurrentSequence();
  }

 private:
  ~FakeTaskRunner() override = default;

  FakeTaskSource* const source_;
  ThreadControllerWithMessagePumpImpl* const controller_;
};

SequenceManagerSettings SettingsWithClock(const TickClock* clock) {
  SequenceManagerSettings settings;
  settings.clock = clock;
  return settings;
}

class ThreadControllerTest : public testing::Test {
 public:
  ThreadControllerTest()
      : controller_(ThreadControllerWithMessagePumpImpl::CreateUnbound(
            SettingsWithClock(&clock_))),
        runner_(MakeRefCounted<FakeTaskRunner>(&source_, controller_.get())) {
    controller_->SetTaskSource(&source_);
  }

  ~ThreadControllerTest() override {
    // A bound controller may have installed this thread's runner handle, which has to go before
    // the next test on the same thread. An unbound one has installed none.
    if (controller_->GetBoundMessagePump())
      controller_->RestoreDefaultTaskRunner();
  }

  // Binds on the calling thread with a TestPump.
  void Bind() {
    auto pump = std::make_unique<TestPump>();
    // Kept for inspection only. The controller owns the pump, so pump_ is valid only while
    // controller_ lives.
    pump_ = pump.get();
    controller_->BindToCurrentThread(std::move(pump));
  }

  void PostLogged(const std::string& entry) {
    source_.Push(BindOnce(&ThreadControllerTest::Log, Unretained(this), entry));
  }
  void Log(const std::string& entry) { log_.push_back(entry); }

  // The clock and the source are declared before controller_, and so destroyed after it, because
  // the controller keeps raw pointers to both.
  ManualTickClock clock_;
  FakeTaskSource source_;
  std::unique_ptr<ThreadControllerWithMessagePumpImpl> controller_;
  RefPtr<FakeTaskRunner> runner_;
  TestPump* pump_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(ThreadControllerTest, BindingInstallsTheDefaultRunner) {
  controller_->SetDefaultTaskRunner(runner_);
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  Bind();
  ASSERT_TRUE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), runner_);
  EXPECT_TRUE(controller_->RunsTasksInCurrentSequence());

  // A runner set after binding replaces the installed one.
  auto other = MakeRefCounted<FakeTaskRunner>(&source_, controller_.get());
  controller_->SetDefaultTaskRunner(other);
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), other);
  EXPECT_EQ(controller_->GetDefaultTaskRunner(), other);

  controller_->RestoreDefaultTaskRunner();
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_EQ(controller_->GetDefaultTaskRunner(), other);
}

TEST_F(ThreadControllerTest, RunsTasksOnlyOnTheBoundThread) {
  Bind();
  // Starts as true, so the check below fails if the thread does not write its answer.
  bool other_thread_answer = true;
  std::thread([&] {
    other_thread_answer = controller_->RunsTasksInCurrentSequence();
  }).join();
  EXPECT_FALSE(other_thread_answer);
}

TEST_F(ThreadControllerTest, WorkRequestedBeforeBindingWakesAtBinding) {
  // The controller has no pump yet, so the request has to be remembered until Bind.
  controller_->ScheduleWork();
  Bind();
  EXPECT_EQ(pump_->schedule_work_calls(), 1);
}

// Whichever thread comes first causes the wake-up; the other finds one already pending, as no
// DoWork has run in between.
TEST_F(ThreadControllerTest, PostsFromOtherThreadsWhileIdleWakeOnce) {
  Bind();
  std::thread first([&] { controller_->ScheduleWork(); });
  std::thread second([&] { controller_->ScheduleWork(); });
  first.join();
  second.join();
  EXPECT_EQ(pump_->schedule_work_calls(), 1);
}

TEST_F(ThreadControllerTest, PostDuringTaskMakesNoPumpCall) {
  Bind();
  source_.Push(BindOnce(
      [](ThreadControllerTest* test) {
        test->PostLogged("posted during task");
        test->controller_->ScheduleWork();
      },
      this));
  // The post happens after OnWorkStarted, so the deduplicator withholds the wake-up. With the
  // default batch size of 1 the new task stays queued, DelayTillNextTask returns zero, and that
  // becomes the default NextWorkInfo.
  const NextWorkInfo next = controller_->DoWork();
  EXPECT_EQ(pump_->schedule_work_calls(), 0);
  // The manager reports the new task as ready.
  EXPECT_TRUE(next.delayed_run_time.is_null());
  EXPECT_TRUE(next.recent_now.is_null());
  EXPECT_EQ(source_.pending(), 1u);
}

TEST_F(ThreadControllerTest, PostRacingTheCheckForMoreWorkRunsAgain) {
  Bind();
  source_.next_wake_up_ = clock_.NowTicks() + TimeDelta::FromSeconds(10);
  // The post lands after WillCheckForMoreWork, and the manager's answer
  // (computed as if before it) is a delay.
  source_.on_delay_query_ = BindRepeating(
      [](ThreadControllerWithMessagePumpImpl* controller) {
        controller->ScheduleWork();
      },
      controller_.get());
  // The source answers 10 s, but the request made during the query turns the closing check into an
  // immediate one: the returned time is null and no pump call is needed.
  const NextWorkInfo next = controller_->DoWork();
  EXPECT_TRUE(next.delayed_run_time.is_null());
  EXPECT_EQ(pump_->schedule_work_calls(), 0);
}

TEST_F(ThreadControllerTest, DoWorkAnswers) {
  Bind();
  const TimeTicks now = clock_.NowTicks();
  // With two tasks and the default batch size of 1, one runs and the other makes the answer
  // immediate. For 72 hours the cap gives now plus 24 hours, while recent_now stays the plain
  // clock reading.
  const struct {
    const char* name;
    int tasks;
    std::optional<TimeDelta> wake_up_in;
    TimeTicks expected_run_time;
    TimeTicks expected_recent_now;
  } kCases[] = {
      {"nothing at all", 0, std::nullopt, TimeTicks::Max(), TimeTicks()},
      {"more ready tasks", 2, std::nullopt, TimeTicks(), TimeTicks()},
      {"delayed task in 5 s", 0, TimeDelta::FromSeconds(5),
       now + TimeDelta::FromSeconds(5), now},
      {"delayed task in 3 days is cut to one day", 0, TimeDelta::FromHours(72),
       now + TimeDelta::FromHours(24), now},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    for (int i = 0; i < test_case.tasks; ++i)
      PostLogged("task");
    source_.next_wake_up_.reset();
    if (test_case.wake_up_in)
      source_.next_wake_up_ = now + *test_case.wake_up_in;
    const NextWorkInfo next = controller_->DoWork();
    EXPECT_EQ(next.delayed_run_time, test_case.expected_run_time);
    EXPECT_EQ(next.recent_now, test_case.expected_recent_now);
    while (source_.pending())
      controller_->DoWork();
  }
}

TEST_F(ThreadControllerTest, FarDelayedTaskRearmsTheTimerEachDay) {
  Bind();
  const TimeTicks start = clock_.NowTicks();
  LazyNow lazy_now(&clock_);
  controller_->SetNextDelayedDoWork(&lazy_now,
                                    start + TimeDelta::FromHours(72));
  ASSERT_EQ(pump_->delayed_work_times_.size(), 1u);
  EXPECT_EQ(pump_->delayed_work_times_[0], start + TimeDelta::FromHours(24));

  source_.next_wake_up_ = start + TimeDelta::FromHours(72);
  clock_.Advance(TimeDelta::FromHours(24));
  // At 24 hours the remaining delay is 48 hours and is cut again, giving start plus 48 hours. At
  // 48 hours the remaining 24 hours just fit the cap, so the pump gets the true time, start plus
  // 72 hours.
  NextWorkInfo next = controller_->DoWork();
  EXPECT_EQ(next.delayed_run_time, start + TimeDelta::FromHours(48));
  clock_.Advance(TimeDelta::FromHours(24));
  next = controller_->DoWork();
  EXPECT_EQ(next.delayed_run_time, start + TimeDelta::FromHours(72));
}

TEST_F(ThreadControllerTest, SetNextDelayedDoWorkAsksThePumpOnlyOnChange) {
  Bind();
  const TimeTicks run_time = clock_.NowTicks() + TimeDelta::FromSeconds(2);
  LazyNow lazy_now(&clock_);
  controller_->SetNextDelayedDoWork(&lazy_now, run_time);
  controller_->SetNextDelayedDoWork(&lazy_now, run_time);
  EXPECT_EQ(pump_->delayed_work_times_.size(), 1u);

  // Inside DoWork the next wake-up travels in DoWork's answer instead.
  source_.Push(BindOnce(
      [](ThreadControllerWithMessagePumpImpl* controller, TimeTicks time) {
        LazyNow inner_now(TimeTicks::Now());
        controller->SetNextDelayedDoWork(&inner_now, time);
      },
      controller_.get(), run_time + TimeDelta::FromSeconds(1)));
  // The task asks for a time one second later, so it passes the equality test in
  // SetNextDelayedDoWork. The deduplicator then answers kNotNeeded because DoWork is in progress,
  // and the count stays at 1.
  controller_->DoWork();
  EXPECT_EQ(pump_->delayed_work_times_.size(), 1u);
}

TEST_F(ThreadControllerTest, BatchSizeLimitsTasksPerDoWork) {
  Bind();
  // With size 2 and three tasks, two run and one is left, so the answer is immediate. With size 5
  // the fourth selection finds nothing and ends the batch; no wake-up is set, so the answer is not
  // immediate.
  const struct {
    int batch_size;
    int tasks;
    size_t expected_ran;
    bool expected_immediate;
  } kCases[] = {
      {1, 3, 1, true},
      {2, 3, 2, true},
      {3, 3, 3, false},
      {5, 3, 3, false},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.batch_size);
    log_.clear();
    controller_->SetWorkBatchSize(test_case.batch_size);
    for (int i = 0; i < test_case.tasks; ++i)
      PostLogged("task");
    const NextWorkInfo next = controller_->DoWork();
    EXPECT_EQ(log_.size(), test_case.expected_ran);
    EXPECT_EQ(next.is_immediate(), test_case.expected_immediate);
    while (source_.pending())
      controller_->DoWork();
  }
}

TEST_F(ThreadControllerTest, QuitInsideTaskEndsTheBatch) {
  Bind();
  // All three tasks fit in one batch, so it is the quit and not the batch size that keeps the
  // third from running.
  controller_->SetWorkBatchSize(3);
  PostLogged("first");
  source_.Push(BindOnce(
      [](ThreadControllerTest* test) {
        test->Log("quits");
        static_cast<RunLoop::Delegate*>(test->controller_.get())->Quit();
      },
      this));
  PostLogged("third");
  const NextWorkInfo next = controller_->DoWork();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "quits"}));
  // The third task is still queued, yet the answer is Max: a pending quit skips the question to
  // the source.
  EXPECT_TRUE(next.delayed_run_time.is_max());
  EXPECT_EQ(pump_->quit_calls_, 1);
}

TEST_F(ThreadControllerTest, CountsTasksAndIdleWork) {
  Bind();
  TaskCounter* counter = TaskCounter::GetForCurrentThread();
  const int32_t before = counter->value();
  PostLogged("a");
  PostLogged("b");
  controller_->SetWorkBatchSize(2);
  controller_->DoWork();
  controller_->DoIdleWork();
  controller_->BeforeWorkItem();
  // Two tasks, one idle step and one BeforeWorkItem make 4. Only the difference is compared,
  // because the counter belongs to the thread and may already have counted in other tests.
  EXPECT_EQ(counter->value() - before, 4);
}

TEST_F(ThreadControllerTest, IdleWorkThatFindsWorkSchedulesThePump) {
  Bind();
  source_.system_idle_answer_ = true;
  EXPECT_FALSE(controller_->DoIdleWork());
  EXPECT_EQ(source_.system_idle_calls_, 1);
  EXPECT_EQ(pump_->schedule_work_calls(), 1);
}

TEST_F(ThreadControllerTest, DisallowedTaskExecutionRunsNothing) {
  Bind();
  PostLogged("held back");
  controller_->SetTaskExecutionAllowed(false);
  EXPECT_FALSE(controller_->IsTaskExecutionAllowed());
  const NextWorkInfo next = controller_->DoWork();
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(next.delayed_run_time.is_max());
  controller_->SetTaskExecutionAllowed(true);
  // PostLogged does not call ScheduleWork, so this one wake-up comes from allowing execution
  // again.
  EXPECT_EQ(pump_->schedule_work_calls(), 1);
  controller_->DoWork();
  EXPECT_EQ(log_, std::vector<std::string>{"held back"});
}

TEST_F(ThreadControllerTest, OlderPumpEntries) {
  Bind();
  PostLogged("a");
  PostLogged("b");
  // A task ran: call again.
  EXPECT_TRUE(controller_->DoImmediateWork());
  EXPECT_TRUE(controller_->DoImmediateWork());
  // Nothing left and nothing delayed.
  EXPECT_FALSE(controller_->DoImmediateWork());

  source_.next_wake_up_ = clock_.NowTicks() + TimeDelta::FromSeconds(4);
  TimeTicks next_time = TimeTicks::Max();
  EXPECT_FALSE(controller_->DoDelayedWork(&next_time));
  EXPECT_EQ(next_time, clock_.NowTicks() + TimeDelta::FromSeconds(4));

  source_.next_wake_up_.reset();
  PostLogged("c");
  // Runs the last task and then finds neither a task nor a wake-up, which the out value reports as
  // null.
  EXPECT_TRUE(controller_->DoDelayedWork(&next_time));
  EXPECT_TRUE(next_time.is_null());
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ThreadControllerTest, TimerSlackGoesToThePump) {
  Bind();
  controller_->SetTimerSlack(TIMER_SLACK_MAXIMUM);
  EXPECT_EQ(pump_->timer_slack_, TIMER_SLACK_MAXIMUM);
}

class RecordingNestingObserver : public RunLoop::NestingObserver {
 public:
  void OnNestedLoopBegin() override { ++begins_; }
  void OnNestedLoopExit() override { ++exits_; }
  int begins_ = 0;
  int exits_ = 0;
};

void RunNestedLoop(RunLoop::Type type, ThreadControllerTest* test) {
  test->Log("nested start");
  // Runs inside a task, so it enters TestPump::Run again through the controller while the outer
  // DoWork is still on the stack.
  RunLoop(type).RunUntilIdle();
  test->Log("nested end");
}

TEST_F(ThreadControllerTest, NestedRunLoops) {
  // Both tasks are queued before the outer loop starts. kNestableTasksAllowed lets the nested loop
  // turn execution back on and run the second task. Under kDefault the nested DoWork returns Max
  // at once, the loop goes idle and ends, and the second task waits for the outer loop.
  const struct {
    RunLoop::Type type;
    std::vector<std::string> expected;
  } kCases[] = {
      {RunLoop::Type::kNestableTasksAllowed,
       {"nested start", "second", "nested end"}},
      {RunLoop::Type::kDefault, {"nested start", "nested end", "second"}},
  };
  controller_->SetDefaultTaskRunner(runner_);
  Bind();
  RecordingNestingObserver observer;
  // Comes after Bind, because the controller registers itself with RunLoop only once it has a
  // pump.
  controller_->AddNestingObserver(&observer);
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(static_cast<int>(test_case.type));
    log_.clear();
    EXPECT_TRUE(runner_->PostTask(
        FROM_HERE, BindOnce(&RunNestedLoop, test_case.type, this)));
    EXPECT_TRUE(runner_->PostTask(
        FROM_HERE,
        BindOnce(&ThreadControllerTest::Log, Unretained(this), "second")));
    RunLoop().RunUntilIdle();
    EXPECT_EQ(log_, test_case.expected);
    EXPECT_TRUE(controller_->IsTaskExecutionAllowed());
  }
  // One nested loop per case; the outer RunLoop does not count as nested.
  EXPECT_EQ(observer.begins_, 2);
  EXPECT_EQ(observer.exits_, 2);
  controller_->RemoveNestingObserver(&observer);
}

TEST_F(ThreadControllerTest, ShouldQuitRunLoopWhenIdleOnlyInsideRun) {
  controller_->SetDefaultTaskRunner(runner_);
  Bind();
  EXPECT_FALSE(controller_->ShouldQuitRunLoopWhenIdle());
  bool inside = false;
  EXPECT_TRUE(runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](ThreadControllerWithMessagePumpImpl* controller, bool* inside) {
            *inside = controller->ShouldQuitRunLoopWhenIdle();
          },
          controller_.get(), &inside)));
  // RunUntilIdle marks the loop to quit when idle, so the task sees true while that loop is
  // running.
  RunLoop().RunUntilIdle();
  EXPECT_TRUE(inside);
}

// Posters on many threads race the controller's thread going to sleep; a
// lost wake-up leaves the pump asleep with work queued, which the pump's
// bounded sleep reports.
TEST(ThreadControllerStressTest, PostsFromManyThreadsAllRun) {
  constexpr int kPosters = 6;
  constexpr int kPostsPerPoster = 3000;
  ManualTickClock clock;
  FakeTaskSource source;
  auto controller = ThreadControllerWithMessagePumpImpl::CreateUnbound(
      SettingsWithClock(&clock));
  controller->SetTaskSource(&source);
  auto runner = MakeRefCounted<FakeTaskRunner>(&source, controller.get());
  controller->SetDefaultTaskRunner(runner);

  std::atomic<int> ran{0};
  std::mutex mutex;
  std::condition_variable bound_cv;
  bool bound = false;
  std::thread owner([&] {
    // Binds on the owner thread, which thereby becomes the one that runs the tasks and holds the
    // runner handle.
    controller->BindToCurrentThread(std::make_unique<TestPump>());
    {
      RunLoop run_loop;
      {
        std::lock_guard<std::mutex> hold(mutex);
        bound = true;
      }
      bound_cv.notify_all();
      run_loop.Run();
    }
    controller->RestoreDefaultTaskRunner();
  });
  {
    // Posting starts only once the controller is bound, so the posts race a live pump and are not
    // just collected before binding.
    std::unique_lock<std::mutex> hold(mutex);
    bound_cv.wait(hold, [&] { return bound; });
  }

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPostsPerPoster; ++i) {
        EXPECT_TRUE(runner->PostTask(
            FROM_HERE, BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran)));
        // Yielding on every 16th post mixes the posters and gives the owner chances to drain the
        // queue and go idle, the moment at which a wake-up could be lost.
        if (i % 16 == 0)
          std::this_thread::yield();
      }
    });
  }
  // Joined first, so that the quit task is queued behind each counted post; the source is FIFO, so
  // all 6 * 3000 = 18000 tasks run before it.
  for (auto& poster : posters)
    poster.join();
  // Quits once everything queued before it has run.
  EXPECT_TRUE(runner->PostTask(FROM_HERE,
                               BindOnce(
                                   [](ThreadControllerWithMessagePumpImpl* c) {
                                     static_cast<RunLoop::Delegate*>(c)->Quit();
                                   },
                                   controller.get())));
  owner.join();
  EXPECT_EQ(ran.load(), kPosters * kPostsPerPoster);
  // Not on the owner: the quit task may run before the post that queued it
  // has returned from ScheduleWork.
  controller.reset();
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
