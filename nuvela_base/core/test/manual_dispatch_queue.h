// A DispatchQueue whose tasks run only when a test says so, on the test's
// thread, in due-time order (posting order among equal times). Delays are
// virtual: RunNext jumps the queue's clock to the next task's due time, so
// timer code is tested without sleeping.
//
//   auto queue = std::make_shared<nuvela::test::ManualDispatchQueue>();
//   auto timer = nuvela::MakeRepeatingTimer(queue);
//   timer->Start(FROM_HERE, 500000, closure);
//   queue->RunNext();   // the first tick: now_us() == 500000
//
// Threading: posts may come from any thread; RunNext and RunUntilIdle from
// one thread at a time. IsCurrentThread is true only inside a task run here.
#ifndef NUVELA_BASE_CORE_TEST_MANUAL_DISPATCH_QUEUE_H_
#define NUVELA_BASE_CORE_TEST_MANUAL_DISPATCH_QUEUE_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <utility>

#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {
namespace test {

class ManualDispatchQueue : public DispatchQueue {
 public:
  ManualDispatchQueue() = default;
  ManualDispatchQueue(const ManualDispatchQueue&) = delete;
  ManualDispatchQueue& operator=(const ManualDispatchQueue&) = delete;

  void RunOrPostTask(const base::Location& from_here,
                     base::OnceClosure task) override;
  void PostTask(const base::Location& from_here,
                base::OnceClosure task) override;
  void PostDelayedTask(const base::Location& from_here,
                       base::OnceClosure task,
                       base::TimeDelta delay) override;
  bool IsCurrentThread() override { return running_; }
  // No runner: code under test must not need one.
  base::RefPtr<base::TaskRunner> GetTaskRunner() override { return nullptr; }

  // Runs the earliest task; false when none is queued.
  bool RunNext();
  // Runs the tasks due at the current virtual time, including those they
  // post without delay.
  void RunUntilIdle();
  size_t pending() const;
  int64_t now_us() const { return now_us_; }

 private:
  mutable std::mutex mutex_;
  // (due time µs, posting number) -> task.
  std::map<std::pair<int64_t, uint64_t>, base::OnceClosure> tasks_;
  uint64_t next_number_ = 0;
  int64_t now_us_ = 0;
  bool running_ = false;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_TEST_MANUAL_DISPATCH_QUEUE_H_
