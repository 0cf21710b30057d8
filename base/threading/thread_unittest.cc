/*
 * Exercises Thread from outside: starting it with different options, posting tasks, stopping it
 * from several places and restarting it. Several tests have RunContextTask post RecordContext to
 * the thread and compare what the task saw with what the Thread reports. Tasks hold raw pointers
 * to the test's locals, so a test waits for an event or for Stop before those locals go out of
 * scope. Subclasses that record hooks or post late, and a delegate that counts posts, pin down the
 * order at shutdown: accepted tasks run, the queue closes, then CleanUp runs.
 */
#include "base/threading/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/simple_task_executor.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/threading/thread_type_tag.h"
#include "platform/foundation/ns_thread.h"
#include "platform/pthread/pthread_np.h"

namespace base {
namespace {

WaitableEvent MakeEvent() {
  // A manual-reset event stays signalled, so a Wait that begins after the Signal returns at once.
  return WaitableEvent(WaitableEvent::ResetPolicy::MANUAL,
                       WaitableEvent::InitialState::NOT_SIGNALED);
}

// What a task saw of the thread it ran on.
struct TaskContext {
  PlatformThreadId thread_id = 0;
  uint32_t type_tag = 0;
  std::string os_name;
  // Both runners are expected to equal Thread::GetTaskRunner, reached by two routes: the thread's
  // handle and its task executor.
  RefPtr<SingleThreadTaskRunner> current_runner;
  RefPtr<SingleThreadTaskRunner> executor_runner;
  bool runs_in_sequence = false;
  // NSThread priorities lie between 0.0 and 1.0, so -1 cannot be mistaken for a recorded one.
  double thread_priority = -1;
};

void RecordContext(TaskContext* context,
                   RefPtr<SingleThreadTaskRunner> runner,
                   WaitableEvent* done) {
  context->thread_id = PlatformThread::CurrentId();
  context->type_tag = GetCurrentThreadTypeTag();
  context->os_name = pthread_testing::CurrentThreadName();
  context->current_runner = ThreadTaskRunnerHandle::Get();
  if (TaskExecutor* executor = GetTaskExecutorForCurrentThread())
    context->executor_runner = executor->CreateSingleThreadTaskRunner({});
  context->runs_in_sequence = runner->RunsTasksInCurrentSequence();
  context->thread_priority = NSThread::currentThread()->threadPriority();
  // Signalled last, because the waiting thread may read context as soon as Wait returns.
  done->Signal();
}

// Runs RecordContext on the thread and blocks until it has signalled, which keeps the locals it
// points to alive. The thread must be accepting tasks, since only the task ends the wait.
TaskContext RunContextTask(Thread& thread) {
  TaskContext context;
  WaitableEvent done = MakeEvent();
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  EXPECT_TRUE(runner->PostTask(
      FROM_HERE, BindOnce(&RecordContext, &context, runner, &done)));
  done.Wait();
  return context;
}

std::unique_ptr<MessagePump> MakeKqueuePump(int* calls) {
  ++*calls;
  return MessagePump::Create(MessagePumpType::IO);
}

TEST(ThreadTest, StartPostStopWithEachPump) {
  const MessagePumpType kTypes[] = {MessagePumpType::DEFAULT,
                                    MessagePumpType::IO};
  for (MessagePumpType type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    Thread thread("pump_test");
    Thread::Options options;
    options.message_pump_type = type;
    ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
    const TaskContext context = RunContextTask(thread);
    EXPECT_NE(context.thread_id, PlatformThread::CurrentId());
    EXPECT_EQ(context.thread_id, thread.GetThreadId());
    EXPECT_EQ(context.current_runner, thread.GetTaskRunner());
    EXPECT_EQ(context.executor_runner, thread.GetTaskRunner());
    EXPECT_TRUE(context.runs_in_sequence);
    // The same runner answers by calling thread: true inside the task, false here on the test
    // thread.
    EXPECT_FALSE(thread.GetTaskRunner()->RunsTasksInCurrentSequence());
    thread.Stop();
  }
}

TEST(ThreadTest, PumpFactoryRunsOnTheNewThread) {
  int factory_calls = 0;
  Thread thread("factory");
  Thread::Options options;
  options.message_pump_factory = BindOnce(&MakeKqueuePump, &factory_calls);
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  RunContextTask(thread);
  thread.Stop();
  EXPECT_EQ(factory_calls, 1);
}

TEST(ThreadTest, TypeTagInsideTasks) {
  {
    Thread thread("untyped");
    ASSERT_TRUE(thread.Start());
    // An untyped thread still carries a tag, kUnspecifiedThreadType; a thread with no tag at all
    // would read as 0x10000.
    EXPECT_EQ(RunContextTask(thread).type_tag, 0xFFFFu);
  }
  {
    Thread thread("typed", 708);
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(RunContextTask(thread).type_tag, 708u);
  }
}

TEST(ThreadTest, LongNameIsCutForTheOsOnly) {
  // The name has 25 + 50 = 75 characters. The OS is expected to hold the first 63, the prefix and
  // 38 of the x's, while thread_name() keeps all 75.
  const std::string name = "NuvelaBase_LoggingThread_" + std::string(50, 'x');
  Thread thread(name);
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(RunContextTask(thread).os_name, name.substr(0, 63));
  EXPECT_EQ(thread.thread_name(), name);
}

TEST(ThreadTest, PriorityIsApplied) {
  Thread thread("background");
  Thread::Options options;
  options.priority = ThreadPriority::BACKGROUND;
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  EXPECT_EQ(RunContextTask(thread).thread_priority, 0.0);
}

void Increment(std::atomic<int>* counter) {
  ++*counter;
}

TEST(ThreadTest, StopRunsQueuedTasksFirst) {
  Thread thread("drain");
  ASSERT_TRUE(thread.Start());
  // Declared after the thread and so destroyed before it; the explicit Stop makes sure that no
  // task still points at the counter by then.
  std::atomic<int> counter{0};
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(thread.GetTaskRunner()->PostTask(
        FROM_HERE, BindOnce(&Increment, &counter)));
  }
  thread.Stop();
  EXPECT_EQ(counter.load(), 100);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, StopSoonFromAnotherThread) {
  Thread thread("stop_soon");
  ASSERT_TRUE(thread.Start());
  std::atomic<int> counter{0};
  EXPECT_TRUE(thread.GetTaskRunner()->PostTask(FROM_HERE,
                                               BindOnce(&Increment, &counter)));
  // The request comes from a thread that is neither the test's nor the one being stopped, and the
  // join places it before Stop and behind the queued Increment.
  std::thread([&] { thread.StopSoon(); }).join();
  thread.Stop();
  EXPECT_EQ(counter.load(), 1);
}

TEST(ThreadTest, StopSoonFromInsideATask) {
  Thread thread("self_stop");
  ASSERT_TRUE(thread.Start());
  std::atomic<int> counter{0};
  // Held until both tasks are queued: an idle thread that stopped itself
  // would have no runner left to take the second.
  WaitableEvent release = MakeEvent();
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  EXPECT_TRUE(runner->PostTask(
      FROM_HERE, BindOnce(&WaitableEvent::Wait, Unretained(&release))));
  EXPECT_TRUE(runner->PostTask(
      FROM_HERE, BindOnce(&Thread::StopSoon, Unretained(&thread))));
  // Queued behind StopSoon, yet expected to run: a stop requested inside a task does not drop
  // tasks already accepted.
  EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce(&Increment, &counter)));
  release.Signal();
  thread.Stop();
  EXPECT_EQ(counter.load(), 1);
}

TEST(ThreadTest, NeverStartedThread) {
  Thread thread("never");
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  EXPECT_FALSE(thread.IsRunning());
  thread.StopSoon();
  thread.Stop();
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
}

TEST(ThreadTest, PostingAfterStopFails) {
  Thread thread("after_stop");
  ASSERT_TRUE(thread.Start());
  // This reference keeps the runner object alive after Stop, when the Thread itself no longer
  // hands one out.
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  thread.Stop();
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  std::atomic<int> counter{0};
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce(&Increment, &counter)));
  EXPECT_EQ(counter.load(), 0);
  thread.StopSoon();  // nothing to stop
}

TEST(ThreadTest, RestartAfterStop) {
  Thread thread("restart");
  ASSERT_TRUE(thread.Start());
  RunContextTask(thread);
  thread.Stop();
  ASSERT_TRUE(thread.Start());
  const TaskContext second = RunContextTask(thread);
  EXPECT_EQ(second.thread_id, thread.GetThreadId());
  EXPECT_NE(second.thread_id, 0u);
  thread.Stop();
}

TEST(ThreadTest, FailedStartLeavesThreadUnstarted) {
  Thread thread("too_big");
  Thread::Options options;
  // A stack of 2^62 bytes cannot be mapped, which makes the creation of the thread fail.
  options.stack_size = size_t{1} << 62;
  EXPECT_FALSE(thread.StartWithOptions(std::move(options)));
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  thread.Stop();
  // The Thread can still be started normally.
  ASSERT_TRUE(thread.Start());
  RunContextTask(thread);
}

void SignalAfterDelay(TimeTicks posted, TimeDelta* elapsed, WaitableEvent* e) {
  *elapsed = TimeTicks::Now() - posted;
  e->Signal();
}

TEST(ThreadTest, DelayedTaskRunsNoEarlierThanItsDelay) {
  Thread thread("delayed");
  ASSERT_TRUE(thread.Start());
  constexpr TimeDelta kDelay = TimeDelta::FromMilliseconds(30);
  TimeDelta elapsed;
  WaitableEvent done = MakeEvent();
  // The start time is bound before the task is posted, so elapsed also covers the posting and can
  // only overshoot the delay. The test sets no upper bound.
  EXPECT_TRUE(thread.GetTaskRunner()->PostDelayedTask(
      FROM_HERE, BindOnce(&SignalAfterDelay, TimeTicks::Now(), &elapsed, &done),
      kDelay));
  done.Wait();
  EXPECT_GE(elapsed, kDelay);
}

// Records the order of the hooks and what the thread's state was in each.
class HookThread : public Thread {
 public:
  HookThread() : Thread("hooks") {}
  // Stops while the hooks and events_ still exist. The thread may use them until Stop returns, and
  // a base class destructor runs only after they are gone.
  ~HookThread() override { Stop(); }

  std::vector<std::string> events() {
    AutoLock hold(lock_);
    return events_;
  }

  void Record(const std::string& event) {
    AutoLock hold(lock_);
    events_.push_back(event);
  }

 protected:
  void Init() override {
    Record(std::string("Init running=") + (IsRunning() ? "1" : "0"));
  }
  void Run(RunLoop* run_loop) override {
    Record("Run");
    Thread::Run(run_loop);
  }
  void CleanUp() override {
    Record(std::string("CleanUp running=") + (IsRunning() ? "1" : "0"));
  }

 private:
  // Guards events_, which the hooks and tasks append to on the new thread and the test reads from
  // its own.
  Lock lock_;
  std::vector<std::string> events_;
};

TEST(ThreadTest, HooksRunInOrderOnTheThread) {
  HookThread thread;
  ASSERT_TRUE(thread.Start());
  // IsRunning is still false during Init, so the test waits for the start to complete before it
  // expects true.
  thread.WaitUntilThreadStarted();
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(&HookThread::Record, Unretained(&thread), "task")));
  thread.Stop();
  // Both hooks see the thread as not running: the running state begins after Init and has ended
  // before CleanUp.
  EXPECT_EQ(thread.events(),
            (std::vector<std::string>{"Init running=0", "Run", "task",
                                      "CleanUp running=0"}));
}

// Forwards to the queue's runner and counts the posts.
class CountingRunner : public SingleThreadTaskRunner {
 public:
  CountingRunner(RefPtr<SingleThreadTaskRunner> target, std::atomic<int>* posts)
      : target_(std::move(target)), posts_(posts) {}

  [[nodiscard]] bool PostDelayedTask(const Location& from_here,
                                     OnceClosure task,
                                     TimeDelta delay) override {
    // Counted before forwarding, so a refused post counts too. A plain PostTask is counted as
    // well, which StopSoonTwicePostsOneQuitTask relies on.
    ++*posts_;
    return target_->PostDelayedTask(from_here, std::move(task), delay);
  }
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override {
    ++*posts_;
    return target_->PostNonNestableDelayedTask(from_here, std::move(task),
                                               delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return target_->RunsTasksInCurrentSequence();
  }

 private:
  ~CountingRunner() override = default;

  const RefPtr<SingleThreadTaskRunner> target_;
  // Not owned; the counter must outlive the runner.
  std::atomic<int>* const posts_;
};

// A thread delegate given through the options: a sequence manager on a
// kqueue pump whose default runner counts posts.
class CountingDelegate : public Thread::Delegate {
 public:
  // The members build on one another in declaration order: the manager makes the queue, and
  // runner_ wraps the queue's runner. Reordering the fields would use them before they are set.
  explicit CountingDelegate(std::atomic<int>* posts)
      : manager_(sequence_manager::CreateUnboundSequenceManager(
            sequence_manager::SequenceManagerSettings())),
        queue_(manager_->CreateTaskQueue(
            sequence_manager::TaskQueue::Spec("default_tq"))),
        runner_(MakeRefCounted<CountingRunner>(queue_->task_runner(), posts)) {
    // The manager gets the queue's plain runner while Thread gets the counting one from
    // GetDefaultTaskRunner, so the count covers posts made through the Thread's runner.
    manager_->SetDefaultTaskRunner(queue_->task_runner());
  }

  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    return runner_;
  }
  void BindToCurrentThread(TimerSlack) override {
    // The manager is created unbound on the starting thread and gets its pump only here, on the
    // thread that will run it. The timer slack is ignored.
    manager_->BindToMessagePump(MessagePump::Create(MessagePumpType::IO));
  }
  void StopAcceptingTasks() override { queue_->StopAcceptingTasks(); }

 private:
  std::unique_ptr<sequence_manager::SequenceManager> manager_;
  RefPtr<sequence_manager::TaskQueue> queue_;
  RefPtr<SingleThreadTaskRunner> runner_;
};

TEST(ThreadTest, StopSoonTwicePostsOneQuitTask) {
  std::atomic<int> posts{0};
  Thread thread("stop_twice");
  Thread::Options options;
  options.delegate = std::make_unique<CountingDelegate>(&posts);
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));

  // Holds the thread inside its first task, so the quit task cannot run between the StopSoon
  // calls.
  WaitableEvent release = MakeEvent();
  EXPECT_TRUE(thread.GetTaskRunner()->PostTask(
      FROM_HERE, BindOnce(&WaitableEvent::Wait, Unretained(&release))));
  EXPECT_EQ(posts.load(), 1);
  thread.StopSoon();
  thread.StopSoon();
  std::thread([&] { thread.StopSoon(); }).join();
  // One post is the Wait task, the other the quit task that three StopSoon calls share. Stop below
  // must not add another.
  EXPECT_EQ(posts.load(), 2);
  release.Signal();
  thread.Stop();
  EXPECT_EQ(posts.load(), 2);
}

TEST(ThreadTest, NonJoinableThreadQuitsOnStop) {
  // A non-joinable Thread must outlive its thread; this one is never freed.
  static auto* const cleaned_up =
      new WaitableEvent(WaitableEvent::ResetPolicy::MANUAL,
                        WaitableEvent::InitialState::NOT_SIGNALED);
  class DetachedThread : public Thread {
   public:
    DetachedThread() : Thread("detached") {}
    // A local class may use the static cleaned_up of the enclosing function; an ordinary local
    // variable could not be named here.
    void CleanUp() override { cleaned_up->Signal(); }
  };
  static auto* const thread = new DetachedThread;
  Thread::Options options;
  options.joinable = false;
  ASSERT_TRUE(thread->StartWithOptions(std::move(options)));
  RunContextTask(*thread);
  thread->Stop();  // asks it to quit; cannot join
  // With no join to rely on, this signal is how the test learns that the loop ended and CleanUp
  // ran.
  cleaned_up->Wait();
}

// Many threads post while the thread runs; every task runs exactly once
// before Stop returns.
TEST(ThreadTest, ConcurrentPostersAllRun) {
  // 6 posters with 2000 posts each make 12000 tasks. Each poster sends 40 of them (i = 0, 50, up
  // to 1950) as delayed tasks, with delays from 0 us for the first poster to 50 us for the last.
  constexpr int kPosters = 6;
  constexpr int kPostsPerPoster = 2000;
  Thread thread("stress");
  ASSERT_TRUE(thread.Start());
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  std::atomic<int> counter{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPostsPerPoster; ++i) {
        if (i % 50 == 0) {
          EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce(&Increment, &counter),
                                  TimeDelta::FromMicroseconds(p * 10)));
        } else {
          EXPECT_TRUE(
              runner->PostTask(FROM_HERE, BindOnce(&Increment, &counter)));
        }
      }
    });
  }
  for (auto& poster : posters)
    poster.join();
  // Delayed tasks due in under 60 us: wait for all before stopping, since a
  // stop does not wait for delayed work.
  const TimeTicks deadline = TimeTicks::Now() + TimeDelta::FromSeconds(30);
  // The deadline turns a lost task into a failed count below instead of an endless loop.
  while (counter.load() < kPosters * kPostsPerPoster &&
         TimeTicks::Now() < deadline) {
    std::this_thread::yield();
  }
  thread.Stop();
  EXPECT_EQ(counter.load(), kPosters * kPostsPerPoster);
}


// A thread that posts to itself after its run loop ended (from Run, once
// the loop returned, and from CleanUp), and lets another thread post while
// CleanUp waits.
class LatePostThread : public Thread {
 public:
  LatePostThread() : Thread("late_post") {}
  ~LatePostThread() override { Stop(); }

  std::atomic<int> ran{0};
  // Both flags start as the opposite of the expected result, so a hook that did not run fails the
  // test. They are plain bools because the test reads them only after Stop has joined the thread.
  bool accepted_in_run = false;
  bool accepted_in_cleanup = true;
  WaitableEvent in_cleanup = MakeEvent();
  WaitableEvent leave_cleanup = MakeEvent();

 protected:
  void Run(RunLoop* run_loop) override {
    // Runs the loop directly so that the post below comes after the loop has ended but before the
    // queue closes.
    run_loop->Run();
    accepted_in_run = ThreadTaskRunnerHandle::Get()->PostTask(
        FROM_HERE, BindOnce(&Increment, &ran));
  }
  void CleanUp() override {
    accepted_in_cleanup = ThreadTaskRunnerHandle::Get()->PostTask(
        FROM_HERE, BindOnce(&Increment, &ran));
    in_cleanup.Signal();
    leave_cleanup.Wait();
  }
};

// Once a post is accepted it runs: the queue closes to new posts when the
// run loop has ended, and what it accepted until then still runs before the
// thread cleans up. Posts after the close are refused, so the poster knows.
TEST(ThreadTest, AcceptedPostsRunAndLatePostsAreRefused) {
  LatePostThread thread;
  ASSERT_TRUE(thread.Start());
  RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  // Stop would deadlock here: it waits for the thread to end, while CleanUp waits for
  // leave_cleanup, which this thread signals further down.
  thread.StopSoon();
  thread.in_cleanup.Wait();
  std::atomic<int> late{0};
  const bool accepted_from_outside =
      runner->PostTask(FROM_HERE, BindOnce(&Increment, &late));
  thread.leave_cleanup.Signal();
  thread.Stop();
  runner = nullptr;

  EXPECT_TRUE(thread.accepted_in_run);
  // Two tasks were aimed at ran: the one from Run was accepted, the one from CleanUp refused.
  EXPECT_EQ(thread.ran.load(), 1) << "a task accepted before the close ran";
  EXPECT_FALSE(thread.accepted_in_cleanup);
  EXPECT_FALSE(accepted_from_outside);
  EXPECT_EQ(late.load(), 0);
}

// Posters racing a stop: every post that returned true ran before Stop
// returned; the others were refused.
TEST(ThreadTest, EveryAcceptedPostRunsWhenStopRacesPosters) {
  constexpr int kPosters = 4;
  for (int round = 0; round < 40; ++round) {
    Thread thread("stop_race");
    ASSERT_TRUE(thread.Start());
    RefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        started.fetch_add(1);
        // Until the queue refuses (bounded: the stop waits for idle).
        for (int i = 0; i < 5000; ++i) {
          if (!runner->PostTask(FROM_HERE, BindOnce(&Increment, &ran)))
            break;
          // Raised only after a post returned true, so it can lag behind ran. The two are compared
          // once Stop has settled ran and the joins have settled accepted.
          accepted.fetch_add(1);
        }
      });
    }
    // Stop waits until all four posters are running, so that it really competes with their posts.
    while (started.load() < kPosters)
      std::this_thread::yield();
    thread.Stop();
    for (auto& poster : posters)
      poster.join();
    EXPECT_EQ(ran.load(), accepted.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace base
