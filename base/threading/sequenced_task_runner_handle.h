// SequencedTaskRunnerHandle: tells code which SequencedTaskRunner the calling
// thread is running tasks for.
//
//   {
//     base::SequencedTaskRunnerHandle handle(runner);   // installs |runner|
//     base::SequencedTaskRunnerHandle::Get();           // |runner|
//   }
//   base::SequencedTaskRunnerHandle::IsSet();           // false again
//
// The handle keeps a reference to its runner and points a thread-local slot
// at itself for its lifetime; at most one lives per thread. A
// ThreadTaskRunnerHandle installs one of these for its runner.
//
// Threading: a handle is created and destroyed on one thread; IsSet and Get
// answer for the calling thread.
#ifndef BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_
#define BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_

#include "base/memory/ref_counted.h"
#include "base/sequenced_task_runner.h"

namespace base {

class SequencedTaskRunnerHandle {
 public:
  // Installs |task_runner| (non-null) as the calling thread's runner; the
  // thread must have none.
  explicit SequencedTaskRunnerHandle(RefPtr<SequencedTaskRunner> task_runner);
  SequencedTaskRunnerHandle(const SequencedTaskRunnerHandle&) = delete;
  SequencedTaskRunnerHandle& operator=(const SequencedTaskRunnerHandle&) =
      delete;
  // Uninstalls it. On the thread that made the handle.
  ~SequencedTaskRunnerHandle();

  // True when the calling thread has a handle.
  static bool IsSet();

  // The calling thread's runner. Stops the process when the thread has none.
  static const RefPtr<SequencedTaskRunner>& Get();

 private:
  RefPtr<SequencedTaskRunner> task_runner_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCED_TASK_RUNNER_HANDLE_H_
