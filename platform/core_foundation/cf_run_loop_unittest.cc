#include "platform/core_foundation/cf_run_loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core_foundation/cf_date_testing.h"
#include "platform/foundation/ns_run_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A version-0 source that runs a function.
class Source {
 public:
  explicit Source(CFIndex order = 0, std::function<void()> perform = nullptr)
      : perform_(std::move(perform)) {
    CFRunLoopSourceContext context = {};
    context.info = this;
    context.perform = [](void* info) {
      auto* self = static_cast<Source*>(info);
      ++self->runs;
      if (self->perform_)
        self->perform_();
    };
    ref_ = CFRunLoopSourceCreate(nullptr, order, &context);
  }
  ~Source() { CFRelease(ref_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  CFRunLoopSourceRef get() const { return ref_; }
  std::atomic<int> runs{0};

 private:
  std::function<void()> perform_;
  CFRunLoopSourceRef ref_;
};

// A timer that runs a function.
class Timer {
 public:
  Timer(CFAbsoluteTime fire_date,
        CFTimeInterval interval,
        std::function<void()> fired = nullptr)
      : fired_(std::move(fired)) {
    CFRunLoopTimerContext context = {};
    context.info = this;
    ref_ = CFRunLoopTimerCreate(
        nullptr, fire_date, interval, 0, 0,
        [](CFRunLoopTimerRef, void* info) {
          auto* self = static_cast<Timer*>(info);
          ++self->fires;
          if (self->fired_)
            self->fired_();
        },
        &context);
  }
  ~Timer() { CFRelease(ref_); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  CFRunLoopTimerRef get() const { return ref_; }
  int fires = 0;

 private:
  std::function<void()> fired_;
  CFRunLoopTimerRef ref_;
};

// Records the activities it sees, tagged with |tag|.
class Observer {
 public:
  Observer(CFOptionFlags activities,
           std::vector<std::string>* log,
           std::string tag,
           bool repeats = true,
           CFIndex order = 0)
      : log_(log), tag_(std::move(tag)) {
    CFRunLoopObserverContext context = {};
    context.info = this;
    ref_ = CFRunLoopObserverCreate(
        nullptr, activities, repeats, order,
        [](CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
          auto* self = static_cast<Observer*>(info);
          self->log_->push_back(self->tag_ + Name(activity));
        },
        &context);
  }
  ~Observer() { CFRelease(ref_); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  CFRunLoopObserverRef get() const { return ref_; }

  static std::string Name(CFRunLoopActivity activity) {
    switch (activity) {
      case kCFRunLoopEntry:
        return "entry";
      case kCFRunLoopBeforeTimers:
        return "timers";
      case kCFRunLoopBeforeSources:
        return "sources";
      case kCFRunLoopBeforeWaiting:
        return "wait";
      case kCFRunLoopAfterWaiting:
        return "woke";
      case kCFRunLoopExit:
        return "exit";
      default:
        return "?";
    }
  }

 private:
  std::vector<std::string>* log_;
  std::string tag_;
  CFRunLoopObserverRef ref_;
};

class CFRunLoopTest : public testing::Test {
 protected:
  CFRunLoopRef loop_ = CFRunLoopGetCurrent();
};

TEST_F(CFRunLoopTest, EachThreadHasItsOwnLoop) {
  EXPECT_EQ(loop_, CFRunLoopGetCurrent());
  CFRunLoopRef other = nullptr;
  std::thread([&] { other = CFRunLoopGetCurrent(); }).join();
  EXPECT_NE(nullptr, other);
  EXPECT_NE(loop_, other);
  EXPECT_EQ(loop_, NSRunLoop::currentRunLoop()->getCFRunLoop());
}

TEST_F(CFRunLoopTest, AnEmptyModeFinishesAtOnce) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(kCFRunLoopRunFinished,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_FALSE(NSRunLoop::currentRunLoop()->runModeBeforeDate(
      NSDefaultRunLoopMode, NSDate::distantFuture()));
}

TEST_F(CFRunLoopTest, SignalledSourcesRunInOrder) {
  std::vector<int> order;
  Source late(5, [&] { order.push_back(5); });
  Source early(1, [&] { order.push_back(1); });
  CFRunLoopAddSource(loop_, late.get(), kCFRunLoopCommonModes);
  CFRunLoopAddSource(loop_, early.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(late.get());
  CFRunLoopSourceSignal(early.get());
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  EXPECT_EQ((std::vector<int>{1, 5}), order);

  // The signals were cleared before each perform.
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  EXPECT_EQ(1, early.runs.load());

  // Returning after one source leaves the next signalled.
  CFRunLoopSourceSignal(late.get());
  CFRunLoopSourceSignal(early.get());
  EXPECT_EQ(kCFRunLoopRunHandledSource,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true));
  EXPECT_EQ(2, early.runs.load());
  EXPECT_EQ(1, late.runs.load());
  EXPECT_EQ(kCFRunLoopRunHandledSource,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true));
  EXPECT_EQ(2, late.runs.load());

  CFRunLoopRemoveSource(loop_, late.get(), kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(loop_, early.get(), kCFRunLoopDefaultMode);
}

// A pass looks its items up once; what a callback changes during the pass
// still counts at once: a source removed by an earlier one does not run, an
// observer removed by another is not called, and a run whose last source
// goes finishes.
TEST_F(CFRunLoopTest, ChangesMadeDuringAPassTakeEffectAtOnce) {
  std::vector<std::string> log;
  Observer second(kCFRunLoopBeforeSources, &log, "second", true, 2);
  Observer first(kCFRunLoopBeforeSources, &log, "first", true, 1);
  Source removed(5);
  Source remover(1, [&] {
    CFRunLoopRemoveSource(loop_, removed.get(), kCFRunLoopDefaultMode);
  });
  CFRunLoopAddObserver(loop_, first.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddObserver(loop_, second.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop_, removed.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop_, remover.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(removed.get());
  CFRunLoopSourceSignal(remover.get());
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  EXPECT_EQ(1, remover.runs.load());
  EXPECT_EQ(0, removed.runs.load());
  EXPECT_EQ((std::vector<std::string>{"firstsources", "secondsources"}), log);

  // An observer that removes the next one of its stage.
  log.clear();
  CFRunLoopObserverContext context = {};
  struct Removal {
    CFRunLoopRef loop;
    CFRunLoopObserverRef observer;
  } removal = {loop_, second.get()};
  context.info = &removal;
  CFRunLoopObserverRef removing = CFRunLoopObserverCreate(
      nullptr, kCFRunLoopBeforeSources, true, 0,
      [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
        auto* r = static_cast<Removal*>(info);
        CFRunLoopRemoveObserver(r->loop, r->observer, kCFRunLoopDefaultMode);
      },
      &context);
  CFRunLoopAddObserver(loop_, removing, kCFRunLoopDefaultMode);
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  EXPECT_EQ((std::vector<std::string>{"firstsources"}), log);
  CFRunLoopRemoveObserver(loop_, removing, kCFRunLoopDefaultMode);
  CFRelease(removing);

  // The last sources of the mode go during a pass: the run is over.
  CFRunLoopSourceRef finisher_ref = nullptr;
  Source finisher(0, [&] {
    CFRunLoopRemoveSource(loop_, remover.get(), kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(loop_, finisher_ref, kCFRunLoopDefaultMode);
  });
  finisher_ref = finisher.get();
  CFRunLoopAddSource(loop_, finisher.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(finisher.get());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(kCFRunLoopRunFinished,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(1, finisher.runs.load());
  CFRunLoopRemoveObserver(loop_, first.get(), kCFRunLoopDefaultMode);
}

TEST_F(CFRunLoopTest, RunsUntilTheTimeLimit) {
  Source idle;
  CFRunLoopAddSource(loop_, idle.get(), kCFRunLoopDefaultMode);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false));
  EXPECT_GE(SecondsSince(start), 0.05);
  CFRunLoopRemoveSource(loop_, idle.get(), kCFRunLoopDefaultMode);
}

TEST_F(CFRunLoopTest, SignalAndWakeUpFromAnotherThread) {
  Source work;
  CFRunLoopAddSource(loop_, work.get(), kCFRunLoopCommonModes);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CFRunLoopSourceSignal(work.get());
    CFRunLoopWakeUp(loop_);
  });
  EXPECT_EQ(kCFRunLoopRunHandledSource,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true));
  poster.join();
  EXPECT_EQ(1, work.runs.load());
  CFRunLoopRemoveSource(loop_, work.get(), kCFRunLoopCommonModes);
}

// Wake-ups that find the loop spinning, falling asleep or asleep: none is
// lost (a lost one leaves a run waiting for its 10 s limit).
TEST_F(CFRunLoopTest, NoWakeUpOfASleepingLoopIsLost) {
  constexpr int kRounds = 2000;
  Source work;
  CFRunLoopAddSource(loop_, work.get(), kCFRunLoopCommonModes);
  std::atomic<bool> failed{false};
  std::thread poster([&] {
    for (int round = 0; round < kRounds && !failed.load(); ++round) {
      // 0 to 7 µs: around the loop's few microseconds of watching.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(round % 8);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (round % 64 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      CFRunLoopSourceSignal(work.get());
      CFRunLoopWakeUp(loop_);
      while (work.runs.load() == round && !failed.load())
        std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true) !=
        kCFRunLoopRunHandledSource) {
      ADD_FAILURE() << "round " << round;
      failed.store(true);
      break;
    }
  }
  poster.join();
  EXPECT_EQ(kRounds, work.runs.load());
  CFRunLoopRemoveSource(loop_, work.get(), kCFRunLoopCommonModes);
}

TEST_F(CFRunLoopTest, StopEndsTheInnermostRun) {
  Source idle;
  CFRunLoopAddSource(loop_, idle.get(), kCFRunLoopCommonModes);
  // From another thread, while sleeping without a limit.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CFRunLoopStop(loop_);
  });
  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false));
  stopper.join();

  // From a source inside a nested run: only the nested run stops.
  CFRunLoopRunResult inner = 0;
  Source stop_inner(0, [&] { CFRunLoopStop(loop_); });
  Source nest(0, [&] {
    CFRunLoopSourceSignal(stop_inner.get());
    inner = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
  });
  Timer safety(CFAbsoluteTimeGetCurrent() + 0.05, 0);
  CFRunLoopAddSource(loop_, stop_inner.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop_, nest.get(), kCFRunLoopDefaultMode);
  CFRunLoopAddTimer(loop_, safety.get(), kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(nest.get());
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false));
  EXPECT_EQ(kCFRunLoopRunStopped, inner);
  EXPECT_EQ(1, stop_inner.runs.load());
  CFRunLoopRemoveSource(loop_, idle.get(), kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(loop_, stop_inner.get(), kCFRunLoopDefaultMode);
  CFRunLoopRemoveSource(loop_, nest.get(), kCFRunLoopDefaultMode);
}

TEST_F(CFRunLoopTest, TimersFireWhenDue) {
  CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  CFAbsoluteTime fired_at = 0;
  Timer once(start + 0.03, 0, [&] {
    fired_at = CFAbsoluteTimeGetCurrent();
    CFRunLoopStop(loop_);
  });
  CFRunLoopAddTimer(loop_, once.get(), kCFRunLoopDefaultMode);
  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  EXPECT_EQ(1, once.fires);
  EXPECT_GE(fired_at, start + 0.03);
  EXPECT_FALSE(CFRunLoopTimerIsValid(once.get()));
  // The fired one-shot timer left the loop, so the mode is empty.
  EXPECT_EQ(kCFRunLoopRunFinished,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));

  // Stops at its third firing (a stall of the thread skips periods, so no
  // count within a fixed time is certain); the run's limit bounds a failure.
  Timer repeating(CFAbsoluteTimeGetCurrent() + 0.01, 0.01, [&] {
    if (repeating.fires == 3)
      CFRunLoopStop(loop_);
  });
  CFRunLoopAddTimer(loop_, repeating.get(), kCFRunLoopCommonModes);
  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  EXPECT_EQ(repeating.fires, 3);
  EXPECT_TRUE(CFRunLoopTimerIsValid(repeating.get()));
  CFRunLoopRemoveTimer(loop_, repeating.get(), kCFRunLoopCommonModes);
}

// The wall clock as a test steps it: the system's plus an offset.
std::atomic<double> g_wall_clock_offset{0};
CFAbsoluteTime SteppedWallClock() {
  return CFAbsoluteTimeGetSystemCurrentForTesting() + g_wall_clock_offset;
}

// A step of the wall clock after a timer was armed neither delays nor
// hastens it: it fires when its delay has passed on the monotonic clock.
TEST_F(CFRunLoopTest, AWallClockStepDoesNotMoveATimer) {
  constexpr double kDelay = 0.1;
  for (double step : {-5.0, 5.0}) {
    SCOPED_TRACE(step);
    g_wall_clock_offset = 0;
    CFAbsoluteTimeSetClockForTesting(&SteppedWallClock);
    // Taken before the fire date is read, so the timer can only be late.
    const auto armed = std::chrono::steady_clock::now();
    Timer timer(CFAbsoluteTimeGetCurrent() + kDelay, 0,
                [&] { CFRunLoopStop(loop_); });
    CFRunLoopAddTimer(loop_, timer.get(), kCFRunLoopDefaultMode);
    g_wall_clock_offset = step;
    EXPECT_EQ(kCFRunLoopRunStopped,
              CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - armed)
            .count();
    CFAbsoluteTimeSetClockForTesting(nullptr);
    EXPECT_EQ(1, timer.fires);
    // Never early (CFAbsoluteTime's doubles round to about 0.1 us); far
    // below the 5 s step, generous for a loaded machine.
    EXPECT_GE(elapsed, kDelay - 1e-4);
    EXPECT_LT(elapsed, 2.0);
  }
}

TEST_F(CFRunLoopTest, ToleranceLetsATimerFireLate) {
  const double kDelay = 0.02;
  const double kTolerance = 0.03;
  CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  CFAbsoluteTime fired_at = 0;
  Timer timer(start + kDelay, 0, [&] {
    fired_at = CFAbsoluteTimeGetCurrent();
    CFRunLoopStop(loop_);
  });
  CFRunLoopTimerSetTolerance(timer.get(), kTolerance);
  EXPECT_DOUBLE_EQ(kTolerance, CFRunLoopTimerGetTolerance(timer.get()));
  CFRunLoopTimerSetTolerance(timer.get(), -1);
  EXPECT_EQ(0, CFRunLoopTimerGetTolerance(timer.get()));
  CFRunLoopTimerSetTolerance(timer.get(), kTolerance);
  CFRunLoopAddTimer(loop_, timer.get(), kCFRunLoopDefaultMode);
  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  // Never early; the loop slept to the end of the tolerance window.
  EXPECT_GE(fired_at, start + kDelay + kTolerance);
}

TEST_F(CFRunLoopTest, ANewFireDateFromAnotherThreadIsNoticed) {
  Timer timer(1e300, 1e300, [&] { CFRunLoopStop(loop_); });
  CFRunLoopAddTimer(loop_, timer.get(), kCFRunLoopDefaultMode);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CFRunLoopTimerSetNextFireDate(timer.get(),
                                  CFAbsoluteTimeGetCurrent() + 0.01);
  });
  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false));
  setter.join();
  EXPECT_EQ(1, timer.fires);
  // A huge interval makes the next fire date effectively never.
  EXPECT_GT(CFRunLoopTimerGetNextFireDate(timer.get()), 1e299);
  CFRunLoopRemoveTimer(loop_, timer.get(), kCFRunLoopDefaultMode);
}

TEST_F(CFRunLoopTest, ObserversSeeEachStage) {
  std::vector<std::string> log;
  Observer all(kCFRunLoopAllActivities, &log, "");
  Observer once(kCFRunLoopBeforeSources, &log, "once-", /*repeats=*/false,
                /*order=*/-1);
  CFRunLoopAddObserver(loop_, all.get(), kCFRunLoopCommonModes);
  CFRunLoopAddObserver(loop_, once.get(), kCFRunLoopCommonModes);
  Source work;
  CFRunLoopAddSource(loop_, work.get(), kCFRunLoopDefaultMode);
  Timer stop(1e300, 0, [&] { CFRunLoopStop(loop_); });
  CFRunLoopAddTimer(loop_, stop.get(), kCFRunLoopDefaultMode);
  // The stop falls due only as the loop goes to sleep, however slow the
  // passes before.
  CFRunLoopObserverContext context = {};
  context.info = stop.get();
  CFRunLoopObserverRef arm = CFRunLoopObserverCreate(
      nullptr, kCFRunLoopBeforeWaiting, /*repeats=*/false, /*order=*/1,
      [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
        CFRunLoopTimerSetNextFireDate(static_cast<CFRunLoopTimerRef>(info),
                                      CFAbsoluteTimeGetCurrent() + 0.01);
      },
      &context);
  CFRunLoopAddObserver(loop_, arm, kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(work.get());

  EXPECT_EQ(kCFRunLoopRunStopped,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false));
  CFRunLoopRemoveObserver(loop_, arm, kCFRunLoopDefaultMode);
  CFRelease(arm);
  // Pass 1 runs the source and does not sleep; pass 2 sleeps until the timer.
  const std::vector<std::string> expected = {
      "entry",   "timers", "once-sources", "sources", "timers",
      "sources", "wait",   "woke",         "exit"};
  EXPECT_EQ(expected, log);
  EXPECT_EQ(1, work.runs.load());

  // An observer added to no mode this loop runs in sees nothing.
  log.clear();
  CFRunLoopRemoveObserver(loop_, all.get(), kCFRunLoopCommonModes);
  CFRunLoopAddObserver(loop_, all.get(), CFSTR("other"));
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  EXPECT_TRUE(log.empty());
  CFRunLoopRemoveObserver(loop_, all.get(), CFSTR("other"));
  CFRunLoopRemoveSource(loop_, work.get(), kCFRunLoopDefaultMode);
}

TEST_F(CFRunLoopTest, CommonModes) {
  // The thread's loop outlives the test, so each run uses a fresh mode.
  static int run = 0;
  const std::string name = "custom" + std::to_string(++run);
  Source common;
  Source custom;
  CFRunLoopAddSource(loop_, common.get(), kCFRunLoopCommonModes);
  CFRunLoopSourceSignal(common.get());
  CFRunLoopSourceSignal(custom.get());

  // A mode made from other bytes with the same text is the same mode.
  CFStringRef same = CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
      static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
  CFStringRef mode = CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
      static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
  CFRunLoopAddSource(loop_, custom.get(), mode);
  EXPECT_EQ(kCFRunLoopRunTimedOut, CFRunLoopRunInMode(same, 0, false));
  EXPECT_EQ(0, common.runs.load()) << "custom is not a common mode yet";
  EXPECT_EQ(1, custom.runs.load());

  CFRunLoopAddCommonMode(loop_, same);
  EXPECT_EQ(kCFRunLoopRunTimedOut, CFRunLoopRunInMode(same, 0, false));
  EXPECT_EQ(1, common.runs.load());
  EXPECT_EQ(kCFRunLoopRunFinished,
            CFRunLoopRunInMode(CFSTR("empty"), 0, false));

  CFRunLoopRemoveSource(loop_, common.get(), kCFRunLoopCommonModes);
  CFRunLoopRemoveSource(loop_, custom.get(), same);
  EXPECT_EQ(kCFRunLoopRunFinished, CFRunLoopRunInMode(same, 0, false));
  CFRelease(same);
  CFRelease(mode);
}

TEST_F(CFRunLoopTest, LoopsRetainWhatTheyHold) {
  int released = 0;
  CFRunLoopSourceContext context = {};
  context.info = &released;
  context.release = [](const void* info) {
    ++*static_cast<int*>(const_cast<void*>(info));
  };
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
  EXPECT_EQ(1, CFGetRetainCount(source));
  CFRunLoopAddSource(loop_, source, kCFRunLoopDefaultMode);
  CFRunLoopAddSource(loop_, source, kCFRunLoopDefaultMode);  // No-op.
  CFRunLoopAddSource(loop_, source, kCFRunLoopCommonModes);
  EXPECT_EQ(3, CFGetRetainCount(source));
  CFRelease(source);
  CFRunLoopRemoveSource(loop_, source, kCFRunLoopDefaultMode);
  EXPECT_EQ(0, released);
  CFRunLoopRemoveSource(loop_, source, kCFRunLoopCommonModes);
  EXPECT_EQ(1, released);

  // A thread's loop frees what it holds when the thread exits.
  released = 0;
  std::thread([&] {
    CFRunLoopSourceRef held = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), held, kCFRunLoopCommonModes);
    CFRelease(held);
  }).join();
  EXPECT_EQ(1, released);
}

// Another thread adds and removes sources and observers while the loop
// runs pass after pass: an item freed by its removal is never called
// again (ASan would see its freed |info|), and none is lost or freed twice.
TEST_F(CFRunLoopTest, ItemsRemovedWhileTheLoopRunsAreFreedOnce) {
  struct Counts {
    std::atomic<int> performed{0};
    std::atomic<int> observed{0};
    std::atomic<int> freed{0};
  };
  struct Info {
    Counts* counts;
    std::atomic<int> calls{0};
  };
  Counts counts;
  auto release = [](const void* info) {
    auto* item = static_cast<Info*>(const_cast<void*>(info));
    item->counts->freed.fetch_add(1);
    delete item;
  };
  std::atomic<bool> done{false};
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::thread runner([&] {
    CFRunLoopRef own = CFRunLoopGetCurrent();
    Source keep_alive;
    CFRunLoopAddSource(own, keep_alive.get(), kCFRunLoopDefaultMode);
    // The test thread's reference: the loop outlives this thread.
    loop.store(CFRetain(own));
    while (!done.load())
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, false);
    CFRunLoopRemoveSource(own, keep_alive.get(), kCFRunLoopDefaultMode);
  });
  CFRunLoopRef target;
  while (!(target = loop.load()))
    std::this_thread::yield();

  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    CFRunLoopSourceContext source_context = {};
    auto* source_info = new Info{&counts};
    source_context.info = source_info;
    source_context.release = release;
    source_context.perform = [](void* info) {
      auto* item = static_cast<Info*>(info);
      item->calls.fetch_add(1);
      item->counts->performed.fetch_add(1);
    };
    CFRunLoopSourceRef source =
        CFRunLoopSourceCreate(nullptr, round % 3, &source_context);
    CFRunLoopObserverContext observer_context = {};
    auto* observer_info = new Info{&counts};
    observer_context.info = observer_info;
    observer_context.release = release;
    CFRunLoopObserverRef observer = CFRunLoopObserverCreate(
        nullptr, kCFRunLoopBeforeSources | kCFRunLoopBeforeTimers,
        /*repeats=*/true, round % 2,
        [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
          auto* item = static_cast<Info*>(info);
          item->calls.fetch_add(1);
          item->counts->observed.fetch_add(1);
        },
        &observer_context);
    CFRunLoopAddSource(target, source, kCFRunLoopCommonModes);
    CFRunLoopAddObserver(target, observer, kCFRunLoopDefaultMode);
    CFRelease(source);
    CFRelease(observer);
    CFRunLoopSourceSignal(source);
    CFRunLoopWakeUp(target);
    // Every other round the items go while the loop still uses them.
    if (round % 2 == 0) {
      while (source_info->calls.load() == 0 || observer_info->calls.load() == 0)
        std::this_thread::yield();
    }
    CFRunLoopRemoveObserver(target, observer, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(target, source, kCFRunLoopCommonModes);
  }
  done.store(true);
  CFRunLoopWakeUp(target);
  runner.join();
  CFRelease(target);
  EXPECT_EQ(2 * kRounds, counts.freed.load());
  EXPECT_GE(counts.performed.load(), kRounds / 2);
  EXPECT_GE(counts.observed.load(), kRounds / 2);
}

TEST_F(CFRunLoopTest, NSRunLoopReturnsAfterASource) {
  Source work;
  CFRunLoopAddSource(loop_, work.get(), kCFRunLoopCommonModes);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CFRunLoopSourceSignal(work.get());
    CFRunLoopWakeUp(loop_);
  });
  EXPECT_TRUE(NSRunLoop::currentRunLoop()->runModeBeforeDate(
      NSDefaultRunLoopMode, NSDate::distantFuture()));
  poster.join();
  EXPECT_EQ(1, work.runs.load());
  // A date in the past runs one pass.
  EXPECT_TRUE(NSRunLoop::currentRunLoop()->runModeBeforeDate(
      NSDefaultRunLoopMode, NSDate(0)));
  CFRunLoopRemoveSource(loop_, work.get(), kCFRunLoopCommonModes);
}

}  // namespace
