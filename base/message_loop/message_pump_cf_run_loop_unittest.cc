#include "base/message_loop/message_pump_cf_run_loop.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop/message_pump_test_controller.h"

namespace base {
namespace {

// Counts the times the current thread's run loop went to sleep; runs before
// the pumps' own pre-wait observer.
class WaitCounter {
 public:
  WaitCounter() {
    CFRunLoopObserverContext context = {};
    context.info = this;
    observer_ = CFRunLoopObserverCreate(
        nullptr, kCFRunLoopBeforeWaiting, true, /*order=*/-1,
        [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
          ++static_cast<WaitCounter*>(info)->waits;
        },
        &context);
    CFRunLoopAddObserver(CFRunLoopGetCurrent(), observer_,
                         kCFRunLoopCommonModes);
  }
  ~WaitCounter() {
    CFRunLoopRemoveObserver(CFRunLoopGetCurrent(), observer_,
                            kCFRunLoopCommonModes);
    CFRelease(observer_);
  }
  WaitCounter(const WaitCounter&) = delete;
  WaitCounter& operator=(const WaitCounter&) = delete;

  int waits = 0;

 private:
  CFRunLoopObserverRef observer_;
};

template <typename Pump>
class MessagePumpCFTest : public testing::Test {
 protected:
  void SetUp() override {
    pump_ = std::make_unique<Pump>();
    controller_ = std::make_unique<TestController>(pump_.get());
  }
  void TearDown() override {
    controller_.reset();
    pump_.reset();
    // Destruction took every source, timer and observer off the loop.
    EXPECT_EQ(kCFRunLoopRunFinished,
              CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false));
  }

  std::unique_ptr<Pump> pump_;
  std::unique_ptr<TestController> controller_;
};

using PumpTypes = testing::Types<MessagePumpCFRunLoop, MessagePumpNSRunLoop>;
TYPED_TEST_SUITE(MessagePumpCFTest, PumpTypes);

TYPED_TEST(MessagePumpCFTest, IdleWorkRecordedWithoutADelegateRunsOnRun) {
  WaitCounter counter;
  // The loop runs (and goes idle) before any Run gave the pump a delegate.
  EXPECT_EQ(kCFRunLoopRunTimedOut,
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false));
  ASSERT_GE(counter.waits, 1);
  const int waits_before_run = counter.waits;

  int waits_at_first_idle = -1;
  this->controller_->on_idle = [&] {
    if (waits_at_first_idle < 0) {
      waits_at_first_idle = counter.waits;
      this->pump_->Quit();
    }
    return false;
  };
  this->pump_->Run(this->controller_.get());
  // The recorded idle work ran from its source in the first pass, before the
  // loop could go to sleep again.
  EXPECT_EQ(waits_before_run, waits_at_first_idle);
}

TYPED_TEST(MessagePumpCFTest, TimerSlackLetsTheWakeUpFireLate) {
  struct Case {
    TimerSlack slack;
    double expected_tolerance;
  } cases[] = {{TIMER_SLACK_NONE, 0}, {TIMER_SLACK_MAXIMUM, 0.005}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slack);
    this->pump_->SetTimerSlack(c.slack);
    const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
    this->pump_->ScheduleDelayedWork(TimeTicks::Now() +
                                     TimeDelta::FromMilliseconds(10));
    CFRunLoopTimerRef timer = this->pump_->delayed_work_timer_for_testing();
    EXPECT_NEAR(c.expected_tolerance, CFRunLoopTimerGetTolerance(timer),
                0.0005);
    EXPECT_NEAR(now + 0.010, CFRunLoopTimerGetNextFireDate(timer), 0.003);
  }

  // With maximum slack a wake-up 10 ms ahead fires no earlier than asked.
  const TimeTicks start = TimeTicks::Now();
  TimeTicks ran;
  this->controller_->PostTask([&] {
    this->controller_->PostDelayedTask(TimeDelta::FromMilliseconds(10), [&] {
      ran = TimeTicks::Now();
      this->pump_->Quit();
    });
  });
  this->pump_->Run(this->controller_.get());
  EXPECT_GE(ran - start, TimeDelta::FromMilliseconds(10));
}

// Every pass that leaves a delayed task pending asks for the same wake-up:
// the armed timer is kept as it is, not set again (each setting takes the
// timer's and the loop's locks and wakes the loop's sleepers).
TYPED_TEST(MessagePumpCFTest, APendingWakeUpIsNotArmedAgainOnEachPass) {
  CFRunLoopTimerRef timer = this->pump_->delayed_work_timer_for_testing();
  std::vector<CFAbsoluteTime> fire_dates;
  constexpr size_t kTasks = 50;
  this->controller_->PostTask([&] {
    this->controller_->PostDelayedTask(TimeDelta::FromSeconds(100), [] {});
  });
  // One task at a time, each posted once the loop went idle: every work
  // pass ends with the queue empty and the delayed task pending.
  this->controller_->on_idle = [&] {
    fire_dates.push_back(CFRunLoopTimerGetNextFireDate(timer));
    if (fire_dates.size() == kTasks)
      this->pump_->Quit();
    else
      this->controller_->PostTask([] {});
    return false;
  };
  this->pump_->Run(this->controller_.get());
  ASSERT_EQ(kTasks, fire_dates.size());
  EXPECT_NEAR(CFAbsoluteTimeGetCurrent() + 100, fire_dates[0], 1);
  for (size_t i = 1; i < fire_dates.size(); ++i)
    EXPECT_EQ(fire_dates[0], fire_dates[i]) << "task " << i;
}

TEST(MessagePumpCFRunLoopTest, QuitInsideANestedLoopWaitsForItsExit) {
  auto pump = std::make_unique<MessagePumpCFRunLoop>();
  TestController controller(pump.get());
  std::vector<std::string> log;
  CFRunLoopRunResult nested_result = 0;
  controller.PostTask([&] {
    controller.PostTask([&] {
      log.push_back("quit in nested loop");
      pump->Quit();
    });
    controller.PostTask([&] { log.push_back("nested loop keeps running"); });
    // A platform loop nested inside a task, not a Run of the pump.
    nested_result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
    log.push_back("nested loop exited");
    controller.PostTask([&] { log.push_back("after quit"); });
  });
  pump->Run(&controller);
  EXPECT_EQ(kCFRunLoopRunTimedOut, nested_result)
      << "Quit must not stop the nested loop";
  EXPECT_EQ((std::vector<std::string>{"quit in nested loop",
                                      "nested loop keeps running",
                                      "nested loop exited"}),
            log);
}

}  // namespace
}  // namespace base
