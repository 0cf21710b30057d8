/*
 * Checks the behaviour that the run-loop and kqueue pumps have in common, and which pump the
 * factory makes for each type number. The shared tests run once per pump type on a fixture that
 * owns a pump and a delegate: they post tasks through the delegate, call Run() on the test thread
 * and have a task call Quit(). The tasks leave their results in locals, which are compared after
 * Run() returns. Several tests first queue a delayed quit that fails them if nothing else ends the
 * Run.
 */
#include "base/message_loop/message_pump.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop/message_pump_cf_run_loop.h"
#include "base/message_loop/message_pump_kqueue.h"
#include "base/message_loop/message_pump_test_controller.h"
#include "platform/foundation/ns_autorelease_pool.h"

namespace base {
namespace {

TimeDelta ThreadCpuTime() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Whole microseconds, with the rest cut off: 2 s and 5,000,999 ns give 2,005,000. The seconds
  // are widened to 64 bits before the multiplication, so a narrower time_t cannot overflow in it.
  return TimeDelta::FromMicroseconds(int64_t{now.tv_sec} * 1000000 +
                                     now.tv_nsec / 1000);
}

TEST(MessagePumpCreateTest, MakesThePumpOfEachType) {
  struct Case {
    int32_t type;
    const char* expected;  // Null: no pump.
  } cases[] = {
      {0, "cf"}, {1, nullptr}, {2, nullptr},  {3, "kqueue"},
      {4, "ns"}, {5, nullptr}, {-1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The enum has a fixed 32-bit base, so casting 5 or -1, which name no enumerator, is well
    // defined and reaches Create() as an unknown type.
    std::unique_ptr<MessagePump> pump =
        MessagePump::Create(static_cast<MessagePumpType>(c.type));
    std::string kind = !pump                                          ? "none"
                       : dynamic_cast<MessagePumpKqueue*>(pump.get()) ? "kqueue"
                       : dynamic_cast<MessagePumpNSRunLoop*>(pump.get()) ? "ns"
                       : dynamic_cast<MessagePumpCFRunLoop*>(pump.get())
                           ? "cf"
                           : "other";
    EXPECT_EQ(c.expected ? c.expected : "none", kind);
  }
}

// The behaviour every pump shares, run for each type.
class MessagePumpTest : public testing::TestWithParam<MessagePumpType> {
 protected:
  void SetUp() override {
    pump_ = MessagePump::Create(GetParam());
    ASSERT_TRUE(pump_);
    controller_ = std::make_unique<TestController>(pump_.get());
  }

  // Quits the pump after |timeout| whatever the test is waiting for.
  void AddSafetyQuit(TimeDelta timeout = TimeDelta::FromSeconds(10)) {
    // PostDelayedTask() belongs to the pump's thread, so it is called from a task; the timeout
    // thus counts from when that task runs, not from this call. If the test ends first, the
    // delayed task is destroyed unrun with the controller.
    controller_->PostTask([this, timeout] {
      controller_->PostDelayedTask(timeout, [this] {
        ADD_FAILURE() << "timed out";
        pump_->Quit();
      });
    });
  }

  std::unique_ptr<MessagePump> pump_;
  std::unique_ptr<TestController> controller_;
};

std::string TypeName(const testing::TestParamInfo<MessagePumpType>& info) {
  switch (info.param) {
    case MessagePumpType::DEFAULT:
      return "CFRunLoop";
    case MessagePumpType::IO:
      return "Kqueue";
    case MessagePumpType::NS_RUNLOOP:
      return "NSRunLoop";
    default:
      return "Other";
  }
}

INSTANTIATE_TEST_SUITE_P(AllPumps,
                         MessagePumpTest,
                         testing::Values(MessagePumpType::DEFAULT,
                                         MessagePumpType::IO,
                                         MessagePumpType::NS_RUNLOOP),
                         TypeName);

TEST_P(MessagePumpTest, ScheduleWorkFromAnotherThreadWakesASleepingPump) {
  AddSafetyQuit();
  std::thread poster;
  bool started = false;
  bool ran = false;
  // Once the pump has gone idle, another thread posts; the pump must wake.
  controller_->on_idle = [&] {
    // Idle work can come round more than once; the flag keeps it to one thread, since assigning
    // over a joinable std::thread ends the process.
    if (!started) {
      started = true;
      poster = std::thread([this, &ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        controller_->PostTask([this, &ran] {
          ran = true;
          pump_->Quit();
        });
      });
    }
    return false;
  };
  pump_->Run(controller_.get());
  poster.join();
  EXPECT_TRUE(ran);
}

TEST_P(MessagePumpTest, SleepingPumpUsesNoCpu) {
  AddSafetyQuit();
  TimeDelta cpu_before;
  TimeDelta cpu_after;
  int calls_before = 0;
  int calls_after = 0;
  controller_->PostTask([&] {
    // Both samples are taken inside tasks, on the pump's own thread, because the clock covers just
    // the calling thread and the setup before Run() should not count.
    cpu_before = ThreadCpuTime();
    calls_before = controller_->do_work_calls + controller_->idle_calls;
    controller_->PostDelayedTask(TimeDelta::FromMilliseconds(200), [&] {
      cpu_after = ThreadCpuTime();
      calls_after = controller_->do_work_calls + controller_->idle_calls;
      pump_->Quit();
    });
  });
  pump_->Run(controller_.get());
  // A polling loop would burn most of the 200 ms and call its delegate
  // thousands of times.
  EXPECT_LT(cpu_after - cpu_before, TimeDelta::FromMilliseconds(30));
  EXPECT_LE(calls_after - calls_before, 10);
}

TEST_P(MessagePumpTest, DelayedWorkRunsAtItsTime) {
  AddSafetyQuit();
  struct Case {
    int delay_ms;
  } cases[] = {{-5}, {0}, {30}, {1100}};
  std::vector<TimeDelta> elapsed(std::size(cases));
  size_t next = 0;
  // Each delay is posted once the previous one has fired, so the four waits do not overlap: about
  // 1.13 s in all, well within the 10 s safety quit. The run time for -5 ms has already passed
  // when it is posted, so that task is due at once.
  std::function<void()> start_next = [&] {
    if (next == std::size(cases)) {
      pump_->Quit();
      return;
    }
    const TimeDelta delay = TimeDelta::FromMilliseconds(cases[next].delay_ms);
    const TimeTicks posted = TimeTicks::Now();
    // The start time is copied because start_next has returned by the time the task runs; the
    // locals captured by reference outlive the Run.
    controller_->PostDelayedTask(delay, [&, posted] {
      elapsed[next++] = TimeTicks::Now() - posted;
      start_next();
    });
  };
  controller_->PostTask(start_next);
  pump_->Run(controller_.get());
  ASSERT_EQ(std::size(cases), next);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].delay_ms);
    EXPECT_GE(elapsed[i], TimeDelta::FromMilliseconds(cases[i].delay_ms));
    // Generous: only a wake-up that never came is wrong here.
    EXPECT_LT(elapsed[i],
              TimeDelta::FromMilliseconds(cases[i].delay_ms + 2000));
  }
}

TEST_P(MessagePumpTest, QuitInsideATaskEndsRunAfterThatTask) {
  std::vector<std::string> log;
  controller_->PostTask([&] {
    log.push_back("quit");
    pump_->Quit();
  });
  controller_->PostTask([&] { log.push_back("next"); });
  pump_->Run(controller_.get());
  EXPECT_EQ(std::vector<std::string>{"quit"}, log);

  // The next Run picks up where the last one stopped.
  controller_->PostTask([&] {
    log.push_back("last");
    pump_->Quit();
  });
  pump_->Run(controller_.get());
  EXPECT_EQ((std::vector<std::string>{"quit", "next", "last"}), log);
}

TEST_P(MessagePumpTest, NestedRunRestoresTheOuterLoop) {
  AddSafetyQuit();
  std::vector<std::string> log;
  controller_->PostTask([&] {
    log.push_back("outer task");
    controller_->PostTask([&] {
      log.push_back("inner task");
      pump_->Quit();
    });
    // Entered while the outer Run() is inside a task. The inner Quit() must end this call alone:
    // were the outer loop stopped as well, the last task would not run.
    pump_->Run(controller_.get());
    log.push_back("nested run returned");
    controller_->PostTask([&] {
      log.push_back("outer again");
      pump_->Quit();
    });
  });
  pump_->Run(controller_.get());
  EXPECT_EQ((std::vector<std::string>{"outer task", "inner task",
                                      "nested run returned", "outer again"}),
            log);
}

TEST_P(MessagePumpTest, WorkRunsInsideAnAutoreleasePool) {
  // -1 tells a task that never ran from one that ran without a pool, which would give 0.
  int depth = -1;
  controller_->PostTask([&] {
    depth = NSAutoreleasePool::Depth();
    pump_->Quit();
  });
  EXPECT_EQ(0, NSAutoreleasePool::Depth());
  pump_->Run(controller_.get());
  EXPECT_GE(depth, 1);
  EXPECT_EQ(0, NSAutoreleasePool::Depth());
}

}  // namespace
}  // namespace base
