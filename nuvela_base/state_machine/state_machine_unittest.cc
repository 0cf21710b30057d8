/*
 * Drives a StateMachine by hand and checks the order of what it does. FakeDelegate writes each
 * call into a Journal but never reports completion; the tests do that through StartCompleted,
 * StopCompleted and RestartCompleted. Start callbacks write entries such as "a=7" and stop
 * callbacks write their bare name, so one journal shows calls and answers together. Each step runs
 * on the main queue through OnMain, which returns after the callbacks it posted have run, so Take
 * can be compared straight away.
 */
#include "nuvela_base/state_machine/state_machine.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

using Machine = StateMachine;

// Records the delegate calls and the delivered callbacks, in order.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Empties the journal, so each expectation covers just what happened since the previous Take;
  // Peek leaves it as it is.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(entries_);
    return taken;
  }

 private:
  // Entries are added on the main queue and taken on the test's thread.
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeDelegate : public StateMachineDelegate {
 public:
  explicit FakeDelegate(Journal* journal) : journal_(journal) {}
  void DoStart() override { journal_->Add("DoStart"); }
  void DoRestart() override { journal_->Add("DoRestart"); }
  void DoStop() override { journal_->Add("DoStop"); }
  // Invalidating these pointers lets a test make the delegate vanish while the object still
  // exists.
  base::WeakPtrFactory<StateMachineDelegate> weak_factory{this};

 private:
  Journal* journal_;
};

// Every operation runs on "nuvela_main", as in the system; each step waits
// until the callbacks it posted have run.
class StateMachineTest : public ::testing::Test {
 protected:
  StateMachineTest() {
    machine_.SetDelegate(delegate_.weak_factory.GetWeakPtr());
  }

  template <class F>
  void OnMain(F body) {
    // The body is passed by address, which holds because RunAndWait returns after the closure has
    // run.
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce([](F* body) { (*body)(); }, &body));
    // Callbacks posted by |body| ran before this second round trip.
    test::RunAndWait(GetMainDispatchQueue().get(), base::OnceClosure());
  }
  int32_t Start(const std::string& name) {
    int32_t result = 0;
    OnMain([&] {
      const size_t before = journal_.Peek().size();
      result = machine_.Start(base::BindOnce(
          [](Journal* journal, std::string name, int32_t value) {
            journal->Add(name + "=" + std::to_string(value));
          },
          &journal_, name));
      // Never delivered inside the call that passed it.
      const std::vector<std::string> after = journal_.Peek();
      // Start callbacks are the entries that contain '=', so finding one here would mean it ran
      // inside Start. Delegate calls may appear, as they are made directly.
      for (size_t i = before; i < after.size(); ++i)
        EXPECT_EQ(std::string::npos, after[i].find('=')) << after[i];
    });
    return result;
  }
  int32_t Stop(const std::string& name) {
    int32_t result = 0;
    OnMain([&] {
      result = machine_.Stop(base::BindOnce(
          [](Journal* journal, std::string name) { journal->Add(name); },
          &journal_, name));
    });
    return result;
  }
  int32_t Restart() {
    int32_t result = 0;
    OnMain([&] { result = machine_.Restart(); });
    return result;
  }
  void StartCompleted(bool started, int32_t result) {
    OnMain([&] { machine_.OnStartCompleted(started, result); });
  }
  void StopCompleted(bool stopped) {
    OnMain([&] { machine_.OnStopCompleted(stopped); });
  }
  void RestartCompleted() {
    OnMain([&] { machine_.OnRestartCompleted(); });
  }
  std::vector<std::string> Take() { return journal_.Take(); }

  // Declared first, since delegate_ takes its address; machine_ is destroyed before both.
  Journal journal_;
  FakeDelegate delegate_{&journal_};
  Machine machine_{0};
};

using V = std::vector<std::string>;

TEST_F(StateMachineTest, SecondStartWaitsThenRestartIsReplayed) {
  EXPECT_EQ(Machine::kTransitionBegan, Start("a"));
  EXPECT_EQ(V{"DoStart"}, Take());
  EXPECT_EQ(Machine::kStarting, machine_.GetState());
  EXPECT_TRUE(machine_.dispatch_queue());
  EXPECT_EQ(Machine::kDeferred, Start("b"));
  EXPECT_TRUE(Take().empty());
  StartCompleted(true, 7);
  // DoRestart comes first though the callbacks were delivered earlier: they are posted, while the
  // queued restart begins inside OnStartCompleted.
  EXPECT_EQ((V{"DoRestart", "a=7", "b=7"}), Take());
  EXPECT_EQ(Machine::kRestarting, machine_.GetState());
  RestartCompleted();
  EXPECT_EQ(Machine::kStarted, machine_.GetState());
}

// With nothing to stop, the callback is posted without any delegate call, and a restart is
// ignored.
TEST_F(StateMachineTest, StopWhenIdleDeliversAtOnce) {
  EXPECT_EQ(Machine::kNothingBegan, Stop("s"));
  EXPECT_EQ(V{"s"}, Take());
  EXPECT_EQ(Machine::kNothingBegan, Restart());
  EXPECT_EQ(Machine::kIdle, machine_.GetState());
}

TEST_F(StateMachineTest, StopDuringStartBeginsAfterStart) {
  Start("a");
  EXPECT_EQ(Machine::kDeferred, Stop("s"));
  Take();
  StartCompleted(true, 0);
  EXPECT_EQ((V{"DoStop", "a=0"}), Take());
  EXPECT_EQ(Machine::kStopping, machine_.GetState());
  // The queue is let go when the stop begins, not when it completes.
  EXPECT_FALSE(machine_.dispatch_queue());
  StopCompleted(true);
  EXPECT_EQ(V{"s"}, Take());
  EXPECT_EQ(Machine::kIdle, machine_.GetState());
}

// Start("b") removes the queued stop and shares the running start. Unlike a second start with
// nothing queued, it leaves no restart behind, so no DoRestart follows.
TEST_F(StateMachineTest, StartCancelsQueuedStopAndJoinsWaiters) {
  Start("a");
  Stop("s");
  Take();
  EXPECT_EQ(Machine::kDeferred, Start("b"));
  EXPECT_EQ(V{"s"}, Take());  // the cancelled stop is answered
  EXPECT_EQ(0u, machine_.pending_request_count());
  StartCompleted(true, 3);
  EXPECT_EQ((V{"a=3", "b=3"}), Take());
  EXPECT_EQ(Machine::kStarted, machine_.GetState());
}

// The first stop owns the transition and the others join it, which is why they return
// kNothingBegan; all are answered in the order they were made.
TEST_F(StateMachineTest, TwoStopsWhileStoppingBothDelivered) {
  Start("a");
  StartCompleted(true, 0);
  EXPECT_EQ(Machine::kTransitionBegan, Stop("s1"));
  EXPECT_EQ(Machine::kNothingBegan, Stop("s2"));
  EXPECT_EQ(Machine::kNothingBegan, Stop("s3"));
  Take();
  StopCompleted(true);
  EXPECT_EQ((V{"s1", "s2", "s3"}), Take());
}

// The failed stop answers "s" at once, so the later successful completion does not deliver it
// again. It moves the machine to kIdle, and the queued start then begins.
TEST_F(StateMachineTest, FailedStopStaysStoppingAndQueuesStarts) {
  Start("a");
  StartCompleted(true, 0);
  Stop("s");
  Take();
  StopCompleted(false);
  EXPECT_EQ(V{"s"}, Take());
  EXPECT_EQ(Machine::kStopping, machine_.GetState());
  EXPECT_EQ(Machine::kDeferred, Start("b"));
  StopCompleted(true);
  EXPECT_EQ(V{"DoStart"}, Take());
  EXPECT_EQ(Machine::kStarting, machine_.GetState());
}

// A failed start is answered as well, with the result that was reported for it.
TEST_F(StateMachineTest, FailedStartReturnsToIdleWithItsResult) {
  Start("a");
  Take();
  StartCompleted(false, -5);
  EXPECT_EQ(V{"a=-5"}, Take());
  EXPECT_EQ(Machine::kIdle, machine_.GetState());
}

TEST_F(StateMachineTest, StartWhenStartedDeliversThenRestarts) {
  Start("a");
  StartCompleted(true, 4);
  Take();
  EXPECT_EQ(Machine::kTransitionBegan, Start("b"));
  // "b" receives 4, the result of the first start, because a restart reports no result of its own.
  EXPECT_EQ((V{"DoRestart", "b=4"}), Take());
  // While restarting: delivered at once, and a restart is queued.
  EXPECT_EQ(Machine::kDeferred, Start("c"));
  EXPECT_EQ(V{"c=4"}, Take());
  // Completing the first restart begins the one queued by "c".
  RestartCompleted();
  EXPECT_EQ(V{"DoRestart"}, Take());
}

TEST_F(StateMachineTest, QueuedRestartReplacedByStop) {
  Start("a");
  Restart();  // queued behind the start
  EXPECT_EQ(Machine::kDeferred, Stop("s"));
  // The stop took the place of the restart instead of queuing behind it, so no DoRestart appears
  // below.
  EXPECT_EQ(1u, machine_.pending_request_count());
  Take();
  StartCompleted(true, 0);
  EXPECT_EQ((V{"DoStop", "a=0"}), Take());
}

// The state advances without a delegate, and the machine then stays in kStarting because nobody
// reports completion.
TEST_F(StateMachineTest, GoneDelegateEntersTransitionWithoutCalls) {
  delegate_.weak_factory.InvalidateWeakPtrs();
  EXPECT_EQ(Machine::kTransitionBegan, Start("a"));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Machine::kStarting, machine_.GetState());
}

TEST_F(StateMachineTest, DestroyingDropsHeldCallbacks) {
  auto machine = std::make_unique<Machine>(0);
  bool ran = false;
  OnMain([&] {
    machine->Start(
        base::BindOnce([](bool* ran, int32_t) { *ran = true; }, &ran));
    machine->Stop(base::BindOnce([](bool* ran) { *ran = true; }, &ran));
    // Here the machine still holds the start callback in pending_start_ and the stop callback in
    // its queue. Had either been posted, the second round trip in OnMain would have run it before
    // the check.
    machine.reset();
  });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nuvela
