#include "base/run_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_task_runner_handle.h"

namespace base {
namespace {

// A FIFO runner for the test thread; delays are ignored.
class TestTaskRunner : public SingleThreadTaskRunner {
 public:
  // The constructing thread becomes the owner, so a runner must be made on the thread that will
  // run its tasks.
  TestTaskRunner() : owner_(PlatformThread::CurrentId()) {}

  [[nodiscard]] bool PostDelayedTask(const Location&,
                                     OnceClosure task,
                                     TimeDelta) override {
    // Quit requests from other threads arrive here too, so the queue and the counter share one
    // lock.
    std::lock_guard<std::mutex> hold(mutex_);
    tasks_.push_back(std::move(task));
    ++post_count_;
    wake_.notify_one();
    return true;
  }
  [[nodiscard]] bool PostNonNestableDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                TimeDelta delay) override {
    // Nesting makes no difference to this runner: such a task may run in a nested loop as well.
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return PlatformThread::CurrentId() == owner_;
  }

  // Takes the next task, or returns false when there is none.
  bool TakeTask(OnceClosure* task) {
    // The task is only moved out under the lock; the caller runs it afterwards, so that a task can
    // post without deadlock.
    std::lock_guard<std::mutex> hold(mutex_);
    if (tasks_.empty())
      return false;
    *task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
  }

  void WaitForTask() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate covers a post that came before the wait began, as well as spurious wakeups.
    wake_.wait(hold, [this] { return !tasks_.empty(); });
  }

  int post_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return post_count_;
  }

 private:
  // Private, as reference counting ends the runner's life.
  ~TestTaskRunner() override = default;

  const PlatformThreadId owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OnceClosure> tasks_;
  int post_count_ = 0;
};

// Runs the test runner's tasks the way the thread controller does: tasks
// while allowed, then quit when idle if asked, else sleep until a post.
class TestDelegate : public RunLoop::Delegate {
 public:
  explicit TestDelegate(RefPtr<TestTaskRunner> runner)
      : runner_(std::move(runner)) {
    BindToCurrentThread();
  }

  void Run(bool application_tasks_allowed, TimeDelta timeout) override {
    EXPECT_TRUE(timeout.is_max());
    run_allowed_.push_back(application_tasks_allowed);
    // One entry per active Run, innermost last, so that ending a nested run leaves the outer entry
    // as it was.
    quit_.push_back(false);
    while (!quit_.back()) {
      OnceClosure task;
      if (application_tasks_allowed && runner_->TakeTask(&task)) {
        task.RunOnce();
        continue;
      }
      // Reached only when no task could be taken, which is why work already queued runs before a
      // quit when idle.
      if (ShouldQuitWhenIdle())
        break;
      if (!application_tasks_allowed) {
        // Only system work, of which this delegate has none.
        ADD_FAILURE() << "a loop without application tasks would hang";
        break;
      }
      // A quit from another thread is itself a posted task, so it ends this wait.
      runner_->WaitForTask();
    }
    quit_.pop_back();
  }

  // Needs an active Run, or quit_ would be empty; RunLoop calls it only while a loop is running.
  void Quit() override { quit_.back() = true; }
  void EnsureWorkScheduled() override { ++ensure_work_scheduled_calls_; }

  // In order of start, the outer run before the nested one; entries stay after a run ends so tests
  // can compare them.
  std::vector<bool> run_allowed_;
  int ensure_work_scheduled_calls_ = 0;

 private:
  RefPtr<TestTaskRunner> runner_;
  std::vector<bool> quit_;
};

class RunLoopTest : public testing::Test {
 protected:
  RunLoopTest()
      : runner_(MakeRefCounted<TestTaskRunner>()),
        handle_(runner_),
        delegate_(runner_) {}

 public:
  // Public, since lambdas in the tests reach it through a RunLoopTest pointer, which protected
  // access from a derived fixture would not allow.
  void Post(OnceClosure task) {
    EXPECT_TRUE(runner_->PostTask(FROM_HERE, std::move(task)));
  }

  // The order matters: handle_ and delegate_ are built from runner_, and destruction in reverse
  // unbinds the delegate before the handle and the runner go.
  RefPtr<TestTaskRunner> runner_;
  ThreadTaskRunnerHandle handle_;
  TestDelegate delegate_;
  std::vector<std::string> log_;
};

void Append(std::vector<std::string>* log, const std::string& entry) {
  log->push_back(entry);
}

// Turns a repeating closure into a task that can be posted as a OnceClosure.
void RunClosure(RepeatingClosure closure) {
  closure.Run();
}

TEST_F(RunLoopTest, QuitClosureEndsRunAfterTheTask) {
  RunLoop run_loop;
  Post(BindOnce(&Append, &log_, "a"));
  Post(BindOnce(&RunClosure, run_loop.QuitClosure()));
  Post(BindOnce(&Append, &log_, "after quit"));
  // The quit task sets the delegate's flag, which is tested before the next task is taken, so
  // "after quit" is not run here.
  run_loop.Run();
  EXPECT_EQ(log_, std::vector<std::string>{"a"});
  EXPECT_FALSE(run_loop.running());
  // The task behind the quit stays queued for the next loop.
  RunLoop().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "after quit"}));
}

TEST_F(RunLoopTest, QuitBeforeRunReturnsAtOnce) {
  RunLoop run_loop;
  Post(BindOnce(&Append, &log_, "queued"));
  run_loop.Quit();
  run_loop.Run();
  EXPECT_TRUE(log_.empty());
  // Empty, as BeforeRun returned false and the delegate's Run was never entered.
  EXPECT_TRUE(delegate_.run_allowed_.empty());
}

void QuitWhenIdleThenLog(RunLoop* run_loop, std::vector<std::string>* log) {
  run_loop->QuitWhenIdle();
  // Logged after the request to show that the current task runs to its end.
  log->push_back("quit requested");
}

TEST_F(RunLoopTest, QuitWhenIdleOnOwnThreadRunsQueuedWorkFirst) {
  RunLoop run_loop;
  const int posts_before = runner_->post_count();
  Post(BindOnce(&QuitWhenIdleThenLog, &run_loop, &log_));
  Post(BindOnce(&Append, &log_, "b"));
  Post(BindOnce(&Append, &log_, "c"));
  run_loop.Run();
  EXPECT_EQ(log_, (std::vector<std::string>{"quit requested", "b", "c"}));
  // Setting the flag on the loop's own thread posts nothing.
  EXPECT_EQ(runner_->post_count(), posts_before + 3);
}

TEST_F(RunLoopTest, RunUntilIdleRunsTasksPostedByTasks) {
  Post(BindOnce(
      [](RunLoopTest* test) {
        // The second task is queued while the first runs, so the delegate finds it before it
        // checks for idle.
        test->log_.push_back("first");
        test->Post(BindOnce(&Append, &test->log_, "posted by first"));
      },
      this));
  RunLoop().RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "posted by first"}));
}

// From another thread QuitWhenIdle posts exactly one task, and the flag is
// set only when that task runs: work queued behind it still runs.
TEST_F(RunLoopTest, QuitWhenIdleFromAnotherThreadPostsOneTask) {
  RunLoop run_loop;
  int posts_by_other_thread = -1;
  Post(BindOnce(
      [](RunLoopTest* test, RunLoop* loop, int* posts) {
        const int before = test->runner_->post_count();
        // Joined at once, so the difference in the count covers exactly what this thread posted.
        std::thread([loop] { loop->QuitWhenIdle(); }).join();
        *posts = test->runner_->post_count() - before;
        test->Post(BindOnce(&Append, &test->log_, "queued after"));
      },
      this, &run_loop, &posts_by_other_thread));
  run_loop.Run();
  EXPECT_EQ(posts_by_other_thread, 1);
  EXPECT_EQ(log_, std::vector<std::string>{"queued after"});
}

TEST_F(RunLoopTest, QuitClosuresFromAnotherThreadWakeTheLoop) {
  const struct {
    const char* name;
    RepeatingClosure (RunLoop::*closure)();
  } kCases[] = {
      {"QuitClosure", &RunLoop::QuitClosure},
      {"QuitWhenIdleClosure", &RunLoop::QuitWhenIdleClosure},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    RunLoop run_loop;
    RepeatingClosure quit = (run_loop.*test_case.closure)();
    // The loop sleeps with nothing queued until the other thread's post.
    std::thread other([quit] { quit.Run(); });
    // If the other thread posts before Run starts, the task waits in the queue, so either order
    // ends the loop.
    run_loop.Run();
    // Run may return before the thread function does; joining keeps run_loop alive until then, and
    // a std::thread must not be destroyed unjoined.
    other.join();
    EXPECT_FALSE(run_loop.running());
  }
}

TEST_F(RunLoopTest, QuitClosureOfDestroyedLoopDoesNothing) {
  RepeatingClosure quit;
  {
    RunLoop run_loop;
    quit = run_loop.QuitClosure();
  }
  quit.Run();                                  // on the loop's thread
  std::thread([quit] { quit.Run(); }).join();  // posts a task to a dead loop
  RunLoop second;
  Post(BindOnce(&Append, &log_, "second loop ran"));
  // The task for the dead loop is first in the queue. If it stopped this loop instead of doing
  // nothing, the log would stay empty.
  second.RunUntilIdle();
  EXPECT_EQ(log_, std::vector<std::string>{"second loop ran"});
}

class RecordingObserver : public RunLoop::NestingObserver {
 public:
  RecordingObserver(const std::string& name, std::vector<std::string>* log)
      : name_(name), log_(log) {}

  void OnNestedLoopBegin() override {
    // Logged before on_begin_ runs, so an observer that removes itself still leaves its "begin"
    // entry.
    log_->push_back(name_ + " begin");
    if (on_begin_)
      std::move(on_begin_).RunOnce();
  }
  void OnNestedLoopExit() override { log_->push_back(name_ + " exit"); }

  // Optional action for the first begin notification; it is moved out when run, so it happens
  // once.
  OnceClosure on_begin_;

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
};

void RunNestedLoop(RunLoop::Type type, std::vector<std::string>* log) {
  log->push_back("nested start");
  RunLoop nested(type);
  // Quitting when idle matters for kDefault: TestDelegate takes no tasks in such a loop and would
  // report a failure if it were not asked to quit.
  nested.RunUntilIdle();
  log->push_back("nested end");
}

TEST_F(RunLoopTest, NestedLoopNotifiesObserversAndRunsTasksWhenAllowed) {
  RecordingObserver observer("obs", &log_);
  RunLoop::AddNestingObserverOnCurrentThread(&observer);
  RunLoop::AddNestingObserverOnCurrentThread(&observer);  // kept once

  Post(BindOnce(&RunNestedLoop, RunLoop::Type::kNestableTasksAllowed, &log_));
  Post(BindOnce(&Append, &log_, "task"));
  RunLoop().RunUntilIdle();
  // "task" between the observer's two entries shows that the nested loop ran it. A second
  // registration of the observer would have doubled those entries.
  EXPECT_EQ(log_, (std::vector<std::string>{"nested start", "obs begin", "task",
                                            "obs exit", "nested end"}));
  EXPECT_EQ(delegate_.run_allowed_, (std::vector<bool>{true, true}));
  // One call for the nested loop; the outermost loop makes none.
  EXPECT_EQ(delegate_.ensure_work_scheduled_calls_, 1);
  // The observer is a local, while the delegate holding its pointer lives on in the fixture.
  RunLoop::RemoveNestingObserverOnCurrentThread(&observer);
}

TEST_F(RunLoopTest, NestedDefaultLoopRunsNoApplicationTasks) {
  Post(BindOnce(&RunNestedLoop, RunLoop::Type::kDefault, &log_));
  Post(BindOnce(&Append, &log_, "task"));
  RunLoop().RunUntilIdle();
  // The nested loop leaves "task" in the queue, and the outer loop runs it after "nested end".
  EXPECT_EQ(log_,
            (std::vector<std::string>{"nested start", "nested end", "task"}));
  EXPECT_EQ(delegate_.run_allowed_, (std::vector<bool>{true, false}));
  EXPECT_EQ(delegate_.ensure_work_scheduled_calls_, 0);
}

TEST_F(RunLoopTest, RemovingObserversDuringNotificationSkipsNoOther) {
  // Notification goes by index over a, b, c. When a removes itself, slot 0 becomes null while b
  // and c stay at 1 and 2, so both still hear the begin; the null is dropped afterwards and only b
  // and c hear the exit. When b removes a, a has already logged its begin but gets no exit.
  const struct {
    const char* name;
    int remover;  // index of the observer whose OnNestedLoopBegin removes
    int removed;  // index of the observer it removes
    std::vector<std::string> expected;
  } kCases[] = {
      {"removes itself",
       0,
       0,
       {"nested start", "a begin", "b begin", "c begin", "b exit", "c exit",
        "nested end"}},
      {"removes a later one",
       0,
       1,
       {"nested start", "a begin", "c begin", "a exit", "c exit",
        "nested end"}},
      {"removes an earlier one",
       1,
       0,
       {"nested start", "a begin", "b begin", "c begin", "b exit", "c exit",
        "nested end"}},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    log_.clear();
    RecordingObserver a("a", &log_), b("b", &log_), c("c", &log_);
    RecordingObserver* observers[] = {&a, &b, &c};
    for (RecordingObserver* observer : observers)
      RunLoop::AddNestingObserverOnCurrentThread(observer);
    observers[test_case.remover]->on_begin_ =
        BindOnce(&RunLoop::RemoveNestingObserverOnCurrentThread,
                 observers[test_case.removed]);
    Post(BindOnce(&RunNestedLoop, RunLoop::Type::kNestableTasksAllowed, &log_));
    RunLoop().RunUntilIdle();
    EXPECT_EQ(log_, test_case.expected);
    // Also removes the one that is already gone, which does nothing; the others must go before
    // these locals do.
    for (RecordingObserver* observer : observers)
      RunLoop::RemoveNestingObserverOnCurrentThread(observer);
  }
}

TEST_F(RunLoopTest, ObserverAddedDuringNotificationIsNotified) {
  RecordingObserver a("a", &log_), late("late", &log_);
  RunLoop::AddNestingObserverOnCurrentThread(&a);
  a.on_begin_ = BindOnce(&RunLoop::AddNestingObserverOnCurrentThread, &late);
  Post(BindOnce(&RunNestedLoop, RunLoop::Type::kNestableTasksAllowed, &log_));
  RunLoop().RunUntilIdle();
  // "late" is appended at index 1 while index 0 is being notified, and the size is read again at
  // each step, so it gets the same begin.
  EXPECT_EQ(log_,
            (std::vector<std::string>{"nested start", "a begin", "late begin",
                                      "a exit", "late exit", "nested end"}));
  RunLoop::RemoveNestingObserverOnCurrentThread(&a);
  RunLoop::RemoveNestingObserverOnCurrentThread(&late);
}

// Quit of the outer loop from inside the nested one takes effect when the
// nested loop ends.
TEST_F(RunLoopTest, OuterQuitWhileNestedEndsOuterAfterInner) {
  RunLoop outer;
  Post(BindOnce(
      [](RunLoop* outer, std::vector<std::string>* log) {
        RunLoop inner(RunLoop::Type::kNestableTasksAllowed);
        // Inner is not running yet, so outer is still innermost and its entry in the delegate's
        // quit_ is set at once. Running inner pushes a second entry, making it {true, false}, so
        // inner goes on until its own quit.
        outer->Quit();
        log->push_back("outer quit");
        EXPECT_TRUE(ThreadTaskRunnerHandle::Get()->PostTask(
            FROM_HERE, BindOnce(&RunClosure, inner.QuitClosure())));
        inner.Run();
        log->push_back("inner ended");
      },
      &outer, &log_));
  // Queued before the outer loop starts, hence ahead of inner's quit task, so it is the inner loop
  // that runs it.
  Post(BindOnce(&Append, &log_, "left for later"));
  outer.Run();
  EXPECT_EQ(log_, (std::vector<std::string>{"outer quit", "left for later",
                                            "inner ended"}));
}

// Uses no fixture, so no delegate is bound to this thread. The handle is still set up, as the
// constructor asks for the task runner before it checks the delegate.
TEST(RunLoopDeathTest, ThreadWithoutDelegateCannotMakeARunLoop) {
  auto runner = MakeRefCounted<TestTaskRunner>();
  ThreadTaskRunnerHandle handle(runner);
  EXPECT_DEATH(RunLoop(), "RunLoop needs a RunLoop::Delegate");
}

}  // namespace
}  // namespace base
