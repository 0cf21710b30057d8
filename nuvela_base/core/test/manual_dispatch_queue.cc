/*
 * Keeps posted tasks in a map sorted by virtual due time and posting number, and runs them from
 * the front on the caller's thread. Posts end in PostDelayedTask unless RunOrPostTask is called
 * from inside a task, which runs the closure in place.
 */
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace test {

void ManualDispatchQueue::RunOrPostTask(const base::Location& from_here,
                                        base::OnceClosure task) {
  if (running_) {
    std::move(task).RunOnce();
    return;
  }
  PostTask(from_here, std::move(task));
}

void ManualDispatchQueue::PostTask(const base::Location& from_here,
                                   base::OnceClosure task) {
  PostDelayedTask(from_here, std::move(task), base::TimeDelta());
}

void ManualDispatchQueue::PostDelayedTask(const base::Location&,
                                          base::OnceClosure task,
                                          base::TimeDelta delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.emplace(
      std::make_pair(now_us_ + delay.ToInternalValue(), next_number_++),
      std::move(task));
}

bool ManualDispatchQueue::RunNext() {
  base::OnceClosure task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty())
      return false;
    auto it = tasks_.begin();
    // The clock never goes back: a task posted with a negative delay runs at the current time.
    if (it->first.first > now_us_)
      now_us_ = it->first.first;
    // Moved out so that it runs with the mutex released, as it may post here again.
    task = std::move(it->second);
    tasks_.erase(it);
  }
  running_ = true;
  std::move(task).RunOnce();
  running_ = false;
  return true;
}

void ManualDispatchQueue::RunUntilIdle() {
  for (;;) {
    {
      // RunNext would jump the clock to a later task, so the due time is checked first.
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() || tasks_.begin()->first.first > now_us_)
        return;
    }
    RunNext();
  }
}

size_t ManualDispatchQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace test
}  // namespace nuvela
