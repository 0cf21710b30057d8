// A small stand-in for the thread controller, for driving message pumps in
// tests: a queue of immediate tasks that any thread may post to, and delayed
// tasks posted on the pump's thread, run one per pump callback.
//
//   auto pump = base::MessagePump::Create(base::MessagePumpType::IO);
//   base::TestController controller(pump.get());
//   controller.PostTask([&] { pump->Quit(); });
//   pump->Run(&controller);
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_CONTROLLER_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_CONTROLLER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/message_loop/message_pump.h"
#include "base/time/time.h"

namespace base {

class TestController : public MessagePump::Delegate {
 public:
  using Task = std::function<void()>;

  explicit TestController(MessagePump* pump) : pump_(pump) {}
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  // Any thread: queues |task| and wakes the pump.
  void PostTask(Task task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      immediate_.push_back(std::move(task));
    }
    pump_->ScheduleWork();
  }

  // Pump thread: runs |task| once |delay| has passed.
  void PostDelayedTask(TimeDelta delay, Task task) {
    TimeTicks run_time = TimeTicks::Now() + delay;
    TimeTicks earliest;
    {
      std::lock_guard<std::mutex> hold(lock_);
      delayed_.emplace(run_time, std::move(task));
      earliest = delayed_.begin()->first;
    }
    pump_->ScheduleDelayedWork(earliest);
  }

  // Called first in DoWork and DoImmediateWork, on the pump's thread.
  std::function<void()> on_do_work;
  // Called from DoIdleWork on the pump's thread; its result is returned.
  std::function<bool()> on_idle;

  std::atomic<int> do_work_calls{0};
  std::atomic<int> idle_calls{0};

  // MessagePump::Delegate:
  void BeforeWorkItem() override {}

  NextWorkInfo DoWork() override {
    ++do_work_calls;
    if (on_do_work)
      on_do_work();
    RunOneTask(/*immediate_only=*/false);
    std::lock_guard<std::mutex> hold(lock_);
    NextWorkInfo next;
    if (!immediate_.empty())
      return next;
    if (delayed_.empty()) {
      next.delayed_run_time = TimeTicks::Max();
      return next;
    }
    next.recent_now = TimeTicks::Now();
    if (delayed_.begin()->first > next.recent_now)
      next.delayed_run_time = delayed_.begin()->first;
    return next;
  }

  bool DoImmediateWork() override {
    ++do_work_calls;
    if (on_do_work)
      on_do_work();
    RunOneTask(/*immediate_only=*/true);
    std::lock_guard<std::mutex> hold(lock_);
    return !immediate_.empty();
  }

  bool DoDelayedWork(TimeTicks* next_delayed_work_time) override {
    bool ran = RunDueDelayedTask();
    std::lock_guard<std::mutex> hold(lock_);
    *next_delayed_work_time =
        delayed_.empty() ? TimeTicks() : delayed_.begin()->first;
    return ran;
  }

  bool DoIdleWork() override {
    ++idle_calls;
    return on_idle ? on_idle() : false;
  }

 private:
  void RunOneTask(bool immediate_only) {
    Task task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!immediate_.empty()) {
        task = std::move(immediate_.front());
        immediate_.pop_front();
      }
    }
    if (task) {
      task();
      return;
    }
    if (!immediate_only)
      RunDueDelayedTask();
  }

  bool RunDueDelayedTask() {
    Task task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (delayed_.empty() || delayed_.begin()->first > TimeTicks::Now())
        return false;
      task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
    }
    task();
    return true;
  }

  MessagePump* const pump_;
  std::mutex lock_;
  std::deque<Task> immediate_;
  std::multimap<TimeTicks, Task> delayed_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_CONTROLLER_H_
