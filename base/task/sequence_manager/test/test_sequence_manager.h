// TestSequenceManager: a SequenceManagerImpl bound to the calling thread over
// a TestThreadController and a ManualTickClock, for tests that drive the
// manager task by task.
//
//   TestSequenceManager env;
//   RefPtr<TaskQueue> queue = env.CreateTaskQueue();
//   queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce(&Work),
//                                         TimeDelta::FromHours(48));
//   env.controller()->FastForwardBy(TimeDelta::FromHours(48));  // Work ran
//
// Threading: the creating thread is the manager's thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_SEQUENCE_MANAGER_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/task/sequence_manager/test/test_thread_controller.h"

namespace base {
namespace sequence_manager {

class TestSequenceManager {
 public:
  // |settings|' clock is replaced by the manual clock. |bind| false leaves
  // the manager unbound.
  explicit TestSequenceManager(
      SequenceManagerSettings settings = SequenceManagerSettings(),
      bool bind = true);
  TestSequenceManager(const TestSequenceManager&) = delete;
  TestSequenceManager& operator=(const TestSequenceManager&) = delete;
  ~TestSequenceManager();

  ManualTickClock* clock() { return &clock_; }
  internal::TestThreadController* controller() { return controller_; }
  // Null after DestroyManager.
  internal::SequenceManagerImpl* manager() { return manager_.get(); }

  RefPtr<TaskQueue> CreateTaskQueue(const char* name = "test_tq");

  // Destroys the manager (its controller goes with it).
  void DestroyManager();

 private:
  ManualTickClock clock_;
  internal::TestThreadController* controller_;
  std::unique_ptr<internal::SequenceManagerImpl> manager_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TEST_TEST_SEQUENCE_MANAGER_H_
