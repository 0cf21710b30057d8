/*
 * Exercises WaitableEvent alone and across threads: reset policies, time-outs, signals that reach
 * a sleeping waiter, interrupted waits and the ports behind events. The threaded tests start their
 * waiters, hold the main thread until mach_testing reports them blocked, and only then signal, so
 * that the sleeping path runs and not the path of a signal already there. The blocked count is not
 * tied to one event, so a test has to join or collect its waiters before another test counts
 * again.
 */
#include "base/synchronization/waitable_event.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "platform/mach/mach_testing.h"
#include "platform/test/mach_name_leak_test.h"

namespace base {
namespace {

using Policy = WaitableEvent::ResetPolicy;
using State = WaitableEvent::InitialState;

// Returns once |count| threads are blocked waiting on any event.
void WaitForBlockedWaiters(int count) {
  // The check is "at least", so a |count| of 0 returns at once and by itself shows nothing about
  // threads still running.
  while (mach_testing::BlockedReceiveCount() < count)
    sched_yield();
}

// Returns once a thread is blocked waiting, or |waiter| has returned without
// blocking (which the caller's expectations then catch).
void WaitForBlockedWaiter(const std::future<bool>& waiter) {
  // Waiting for zero seconds polls the future without blocking. This needs a future from
  // std::launch::async, because a deferred one does not report ready until someone asks for its
  // result.
  while (mach_testing::BlockedReceiveCount() < 1 &&
         waiter.wait_for(std::chrono::seconds(0)) !=
             std::future_status::ready) {
    sched_yield();
  }
}

// Every test must free the ports of its events.
class WaitableEventTest : public MachNameLeakTest {};

TEST_F(WaitableEventTest, InitialStateAndPolicy) {
  struct Case {
    const char* name;
    Policy policy;
    State state;
    bool first, second;  // Two IsSignaled() answers in a row.
  } cases[] = {
      {"manual signalled", Policy::MANUAL, State::SIGNALED, true, true},
      {"manual not signalled", Policy::MANUAL, State::NOT_SIGNALED, false,
       false},
      // IsSignaled() consumes the signal of an automatic event.
      {"automatic signalled", Policy::AUTOMATIC, State::SIGNALED, true, false},
      {"automatic not signalled", Policy::AUTOMATIC, State::NOT_SIGNALED, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitableEvent event(c.policy, c.state);
    EXPECT_EQ(c.first, event.IsSignaled());
    EXPECT_EQ(c.second, event.IsSignaled());
  }
}

TEST_F(WaitableEventTest, NonPositiveWaitsDoNotBlock) {
  struct Case {
    const char* name;
    Policy policy;
    bool signal;
    TimeDelta delta;
    bool result;
    // Answer of a second zero wait: a manual event is still signalled, while an automatic one gave
    // its signal to the first wait.
    bool signalled_after;
  } cases[] = {
      {"manual, zero, signalled", Policy::MANUAL, true, TimeDelta(), true,
       true},
      {"manual, negative, signalled", Policy::MANUAL, true,
       TimeDelta::FromSeconds(-5), true, true},
      {"manual, zero, not signalled", Policy::MANUAL, false, TimeDelta(), false,
       false},
      {"automatic, zero, signalled", Policy::AUTOMATIC, true, TimeDelta(), true,
       false},
      {"automatic, Min, signalled", Policy::AUTOMATIC, true, TimeDelta::Min(),
       true, false},
      {"automatic, negative, not signalled", Policy::AUTOMATIC, false,
       TimeDelta::FromMicroseconds(-1), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitableEvent event(c.policy, State::NOT_SIGNALED);
    if (c.signal)
      event.Signal();
    // Taken after Signal(), so that only the wait itself is timed.
    TimeTicks start = TimeTicks::Now();
    EXPECT_EQ(c.result, event.TimedWait(c.delta));
    // A blocking wait would have taken at least a millisecond.
    EXPECT_LT(TimeTicks::Now() - start, TimeDelta::FromSeconds(1));
    EXPECT_EQ(c.signalled_after, event.TimedWait(TimeDelta()));
  }
}

TEST_F(WaitableEventTest, ManualSignalSatisfiesEveryWaitUntilReset) {
  WaitableEvent event(Policy::MANUAL, State::NOT_SIGNALED);
  event.Signal();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(event.TimedWait(TimeDelta::FromMilliseconds(10)));
    // Wait() has no time-out: if the TimedWait() before it had used up the signal, the test would
    // hang here instead of failing.
    event.Wait();
    EXPECT_TRUE(event.IsSignaled());
  }
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(5)));
}

TEST_F(WaitableEventTest, AutomaticSignalSatisfiesOneWait) {
  WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
  event.Signal();
  EXPECT_TRUE(event.TimedWait(TimeDelta::FromMilliseconds(10)));
  // The first wait has consumed the signal by now, so the lower bound below covers the second wait
  // alone.
  TimeTicks start = TimeTicks::Now();
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(30)));
  EXPECT_GE(TimeTicks::Now() - start, TimeDelta::FromMilliseconds(30));
}

TEST_F(WaitableEventTest, SignalsDoNotAccumulate) {
  for (Policy policy : {Policy::MANUAL, Policy::AUTOMATIC}) {
    SCOPED_TRACE(static_cast<int>(policy));
    // Starting signalled means that both Signal() calls below meet an event that already holds a
    // signal.
    WaitableEvent event(policy, State::SIGNALED);
    // The queue is full: these return normally.
    event.Signal();
    event.Signal();
    event.Reset();
    EXPECT_FALSE(event.IsSignaled());
    // A second probe is needed for the automatic event: had one stored signal survived Reset(),
    // the IsSignaled() above would have consumed it, and a further one would show up here.
    EXPECT_FALSE(event.TimedWait(TimeDelta()));
  }
}

TEST_F(WaitableEventTest, ResetOfAnUnsignalledEventKeepsItUnsignalled) {
  WaitableEvent event(Policy::MANUAL, State::NOT_SIGNALED);
  // With no signal to take away, Reset() must still return, and the event must accept a later
  // signal.
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  EXPECT_TRUE(event.IsSignaled());
}

TEST_F(WaitableEventTest, TimeOutIsRoundedUpToWholeMilliseconds) {
  // Rounding down would turn 1 and 999 microseconds into a zero time-out that returns at once, and
  // 1001 into 1 ms instead of 2. Only a lower bound is checked, because the scheduler may wake the
  // thread late.
  struct Case {
    int64_t microseconds;
    int64_t at_least_microseconds;
  } cases[] = {
      {1, 1000},
      {999, 1000},
      {1001, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
    TimeTicks start = TimeTicks::Now();
    EXPECT_FALSE(event.TimedWait(TimeDelta::FromMicroseconds(c.microseconds)));
    EXPECT_GE((TimeTicks::Now() - start).InMicroseconds(),
              c.at_least_microseconds);
  }
}

TEST_F(WaitableEventTest, WaitReturnsWhenAnotherThreadSignals) {
  for (Policy policy : {Policy::MANUAL, Policy::AUTOMATIC}) {
    SCOPED_TRACE(static_cast<int>(policy));
    WaitableEvent event(policy, State::NOT_SIGNALED);
    WaitableEvent done(Policy::MANUAL, State::NOT_SIGNALED);
    std::thread waiter([&] {
      event.Wait();
      done.Signal();
    });
    // Must come before the check of |done|: once the thread sleeps in Wait(), an unsignalled
    // |done| shows that Wait() has not returned early.
    WaitForBlockedWaiters(1);
    EXPECT_FALSE(done.IsSignaled());
    event.Signal();
    // The 60 seconds only limit how long a failure takes; a working wake-up ends the wait much
    // sooner.
    EXPECT_TRUE(done.TimedWait(TimeDelta::FromSeconds(60)));
    waiter.join();
    // A manual event stays signalled after it releases the waiter, while an automatic one handed
    // its signal over, so the expected answer follows the policy.
    EXPECT_EQ(policy == Policy::MANUAL, event.IsSignaled());
  }
}

TEST_F(WaitableEventTest, TimedWaitSeesASignalFromAnotherThread) {
  WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
  // The future carries the result of TimedWait() back to this thread. It is declared after
  // |event|, so it is destroyed first, and the destructor of a std::async future waits for the
  // thread, which keeps |event| alive for the lambda's reference.
  auto waiter = std::async(std::launch::async, [&] {
    return event.TimedWait(TimeDelta::FromSeconds(60));
  });
  WaitForBlockedWaiter(waiter);
  event.Signal();
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(event.IsSignaled());
}

TEST_F(WaitableEventTest, EachAutomaticSignalReleasesExactlyOneWaiter) {
  constexpr int kWaiters = 3;
  WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++released;
    });
  }
  WaitForBlockedWaiters(kWaiters);
  // Each round sends one signal and waits for its effect before the next. With 3 waiters, round 1
  // expects 1 released and 2 blocked, round 2 expects 2 and 1, and round 3 expects 3 and 0.
  // Sending the signals back to back would not work: they do not accumulate, so two could merge
  // into one and leave a waiter asleep at the join.
  for (int round = 1; round <= kWaiters; ++round) {
    SCOPED_TRACE(round);
    event.Signal();
    while (released.load() < round)
      sched_yield();
    // The others are back asleep and nobody else got through.
    WaitForBlockedWaiters(kWaiters - round);
    EXPECT_EQ(round, released.load());
  }
  for (std::thread& waiter : waiters)
    waiter.join();
}

TEST_F(WaitableEventTest, ManualSignalReleasesEveryWaiter) {
  constexpr int kWaiters = 3;
  WaitableEvent event(Policy::MANUAL, State::NOT_SIGNALED);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      return event.TimedWait(TimeDelta::FromSeconds(60));
    }));
  }
  // All waiters must be asleep first; a late one would just find the event signalled and would not
  // test the wake-up of several threads.
  WaitForBlockedWaiters(kWaiters);
  event.Signal();
  for (std::future<bool>& waiter : waiters)
    EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(event.IsSignaled());
}

TEST_F(WaitableEventTest, InterruptedWaitStillSeesTheSignal) {
  for (Policy policy : {Policy::MANUAL, Policy::AUTOMATIC}) {
    SCOPED_TRACE(static_cast<int>(policy));
    WaitableEvent event(policy, State::NOT_SIGNALED);
    auto waiter = std::async(std::launch::async, [&] {
      return event.TimedWait(TimeDelta::FromSeconds(60));
    });
    WaitForBlockedWaiter(waiter);
    // The count of 1 shows that the interruption reached the sleeping waiter; otherwise the test
    // could pass with nothing interrupted.
    EXPECT_EQ(1, mach_testing::InterruptBlockedReceives());
    // Blocked again: the wait resumed instead of returning.
    WaitForBlockedWaiter(waiter);
    event.Signal();
    EXPECT_TRUE(waiter.get());
  }
}

TEST_F(WaitableEventTest, InterruptedWaitKeepsItsDeadline) {
  const TimeDelta kWait = TimeDelta::FromMilliseconds(300);
  WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
  // Read before the thread starts, so the measured time includes the whole wait and the lower
  // bound of 300 ms holds.
  TimeTicks start = TimeTicks::Now();
  auto waiter =
      std::async(std::launch::async, [&] { return event.TimedWait(kWait); });
  // Interrupt again and again for up to two seconds. A wait that restarted its
  // full time-out after each interruption would outlast them all.
  const TimeTicks give_up = start + TimeDelta::FromSeconds(2);
  int interruptions = 0;
  // Each pass waits up to 10 ms, so a 300 ms wait is interrupted about thirty times at most. A
  // wait that restarted each time would still be running at two seconds and would end about 300 ms
  // later, over the limit checked below.
  while (waiter.wait_for(std::chrono::milliseconds(10)) !=
             std::future_status::ready &&
         TimeTicks::Now() < give_up) {
    interruptions += mach_testing::InterruptBlockedReceives();
  }
  EXPECT_FALSE(waiter.get());
  TimeDelta elapsed = TimeTicks::Now() - start;
  EXPECT_GT(interruptions, 0);
  EXPECT_GE(elapsed, kWait);
  EXPECT_LT(elapsed, TimeDelta::FromSeconds(2));
}

TEST_F(WaitableEventTest, InfiniteWaitIsNotInterruptible) {
  WaitableEvent event(Policy::MANUAL, State::NOT_SIGNALED);
  std::thread waiter([&] { event.Wait(); });
  WaitForBlockedWaiters(1);
  // One thread is known to be blocked, so a result of 0 means that its receive was passed over,
  // unlike the receives of timed waits.
  EXPECT_EQ(0, mach_testing::InterruptBlockedReceives());
  event.Signal();
  waiter.join();
}

TEST_F(WaitableEventTest, WaitLongerThanOneReceiveTimeOut) {
  // 2^32 ms does not fit a receive time-out; it must not become 0.
  WaitableEvent event(Policy::AUTOMATIC, State::NOT_SIGNALED);
  auto waiter = std::async(std::launch::async, [&] {
    // The shift needs a 64-bit operand, since 1 << 32 overflows an int. The low 32 bits of the
    // result are all zero, so a plain truncation would make the wait a poll that returns false,
    // which the last expectation catches.
    return event.TimedWait(TimeDelta::FromMilliseconds(int64_t{1} << 32));
  });
  WaitForBlockedWaiter(waiter);
  event.Signal();
  EXPECT_TRUE(waiter.get());
}

TEST_F(WaitableEventTest, DestructionFreesThePort) {
  // The process holds other names too, so the counts are compared with this starting value.
  int names = mach_testing::LiveNameCount();
  {
    // Created signalled, so that the event is destroyed while a signal is still pending.
    WaitableEvent event(Policy::MANUAL, State::SIGNALED);
    EXPECT_EQ(names + 1, mach_testing::LiveNameCount());
  }
  EXPECT_EQ(names, mach_testing::LiveNameCount());
}

}  // namespace
}  // namespace base
