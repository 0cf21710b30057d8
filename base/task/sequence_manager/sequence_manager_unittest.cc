// The manager behind CreateUnboundSequenceManager, driven by the real thread
// controller and message pump on a thread of its own.
#include "base/task/sequence_manager/sequence_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"

namespace base {
namespace sequence_manager {
namespace {

using ::testing::ElementsAre;

// A thread that owns a manager made by CreateUnboundSequenceManager with a
// "default_tq" queue and runs it until its run loop quits.
class ManagerThread {
 public:
  // Starts the thread, then blocks until Main signals ready_. By then runner_, quit_ and
  // current_manager_was_set_ have been written, and Main doesn't write them again, so the
  // accessors read them without a lock.
  explicit ManagerThread(MessagePumpType pump_type)
      : ready_(WaitableEvent::ResetPolicy::MANUAL,
               WaitableEvent::InitialState::NOT_SIGNALED),
        thread_([this, pump_type] { Main(pump_type); }) {
    ready_.Wait();
  }
  // Joining waits for Main to return, which happens only after its run loop quits. The user must
  // therefore have run or posted quit() before the object goes out of scope, or the destructor
  // blocks forever.
  ~ManagerThread() { thread_.join(); }

  const RefPtr<SingleThreadTaskRunner>& runner() const { return runner_; }
  RepeatingClosure quit() const { return quit_; }
  bool current_manager_was_set() const { return current_manager_was_set_; }

 private:
  void Main(MessagePumpType pump_type) {
    std::unique_ptr<SequenceManager> manager =
        CreateUnboundSequenceManager(SequenceManagerSettings::Builder()
                                         .SetMessagePumpType(pump_type)
                                         .Build());
    RefPtr<TaskQueue> queue =
        manager->CreateTaskQueue(TaskQueue::Spec("default_tq"));
    manager->SetDefaultTaskRunner(queue->task_runner());
    manager->BindToMessagePump(MessagePump::Create(pump_type));
    current_manager_was_set_ =
        internal::SequenceManagerImpl::GetCurrent() == manager.get();
    RunLoop run_loop;
    runner_ = queue->task_runner();
    quit_ = run_loop.QuitClosure();
    // Must come after the three assignments above: the constructor returns on this signal and its
    // caller may read them at once. Tasks posted before Run() starts wait in the queue.
    ready_.Signal();
    run_loop.Run();
    // The queue reference and the manager go here, on the thread that created them. runner_ is a
    // member, so the task runner object stays referenced until the ManagerThread itself is
    // destroyed.
    queue = nullptr;
    manager.reset();
    EXPECT_EQ(internal::SequenceManagerImpl::GetCurrent(), nullptr);
  }

  WaitableEvent ready_;
  RefPtr<SingleThreadTaskRunner> runner_;
  RepeatingClosure quit_;
  bool current_manager_was_set_ = false;
  // Declared last because members are initialised in declaration order: Main starts running during
  // this initialisation and uses the members above. Were the flag declared after it, its false
  // initialiser could overwrite what Main stored.
  std::thread thread_;
};

// Records the order in which closures run. An entry is appended when the closure from Add runs,
// not when Add is called; the closure keeps a raw pointer, so the Log must outlive it.
class Log {
 public:
  OnceClosure Add(std::string entry) {
    return BindOnce(&Log::Append, Unretained(this), std::move(entry));
  }
  std::vector<std::string> entries() {
    AutoLock lock(lock_);
    return entries_;
  }

 private:
  void Append(std::string entry) {
    AutoLock lock(lock_);
    entries_.push_back(std::move(entry));
  }

  Lock lock_;
  std::vector<std::string> entries_;
};

TEST(SequenceManagerTest, RealControllerRunsImmediateAndDelayedWork) {
  Log log;
  // Taken before anything is posted, so thread start-up can only lengthen the measured interval
  // and the 30 ms lower bound at the end still holds.
  TimeTicks start = TimeTicks::Now();
  // Written by the delayed task on the manager's thread and read only after the block below has
  // joined that thread, so it needs no lock.
  TimeTicks delayed_ran_at;
  {
    ManagerThread thread(MessagePumpType::IO);
    EXPECT_TRUE(thread.current_manager_was_set());
    const RefPtr<SingleThreadTaskRunner>& runner = thread.runner();
    EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
    // A thread that starts late finds the delayed task due before "c" is
    // posted, so the order between the two is not fixed; quitting through a
    // post lets whichever of them is still queued run first.
    EXPECT_TRUE(runner->PostDelayedTask(
        FROM_HERE,
        BindOnce(
            [](Log* log, TimeTicks* ran_at, RefPtr<SingleThreadTaskRunner> runner,
               RepeatingClosure quit) {
              *ran_at = TimeTicks::Now();
              // Runs the closure on the spot, so the entry is in the log before the quit is
              // posted.
              log->Add("delayed").RunOnce();
              EXPECT_TRUE(runner->PostTask(FROM_HERE, quit));
            },
            &log, &delayed_ran_at, runner, thread.quit()),
        TimeDelta::FromMilliseconds(30)));
    EXPECT_TRUE(runner->PostTask(FROM_HERE, log.Add("a")));
    EXPECT_TRUE(runner->PostTask(
        FROM_HERE, BindOnce(
                       [](Log* log, RefPtr<SingleThreadTaskRunner> runner) {
                         log->Add("b").RunOnce();
                         // Posted from the manager's thread.
                         EXPECT_TRUE(
                             runner->PostTask(FROM_HERE, log->Add("c")));
                       },
                       &log, runner)));
  }
  std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 4u);
  auto delayed = std::find(entries.begin(), entries.end(), "delayed");
  ASSERT_NE(delayed, entries.end());
  // Index 2 is the late-start order "a", "b", "delayed", "c"; index 3 is the usual one with
  // "delayed" last. Both pass.
  EXPECT_GE(delayed - entries.begin(), 2) << "ran before the immediate tasks";
  // With the one movable entry removed, the remaining three have a fixed order that can be
  // compared exactly.
  entries.erase(delayed);
  EXPECT_THAT(entries, ElementsAre("a", "b", "c"));
  EXPECT_GE(delayed_ran_at - start, TimeDelta::FromMilliseconds(30));
}

TEST(SequenceManagerTest, RealControllerWakesForPostsFromManyThreads) {
  std::atomic<int> ran{0};
  constexpr int kThreads = 4;
  constexpr int kPostsPerThread = 200;
  {
    ManagerThread thread(MessagePumpType::IO);
    RefPtr<SingleThreadTaskRunner> runner = thread.runner();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kPostsPerThread; ++i) {
          // Cycles through 0, 500 and 1000 microseconds as i goes 0, 1, 2, so each thread mixes
          // immediate posts with delayed ones.
          TimeDelta delay = TimeDelta::FromMicroseconds((i % 3) * 500);
          EXPECT_TRUE(runner->PostDelayedTask(
              FROM_HERE, BindOnce([](std::atomic<int>* ran) { ++*ran; }, &ran),
              delay));
        }
      });
    }
    // Every post is made before the quit task is posted. Its 20 ms delay then ends well after the
    // longest task delay of 1 ms, so the quit comes due last.
    for (std::thread& poster : posters)
      poster.join();
    // Delayed past every other task.
    EXPECT_TRUE(runner->PostDelayedTask(
        FROM_HERE,
        BindOnce([](RepeatingClosure quit) { quit.Run(); }, thread.quit()),
        TimeDelta::FromMilliseconds(20)));
  }
  // 4 threads times 200 posts gives 800. The block's end joined the manager's thread, so the count
  // is final.
  EXPECT_EQ(ran.load(), kThreads * kPostsPerThread);
}

}  // namespace
}  // namespace sequence_manager
}  // namespace base
