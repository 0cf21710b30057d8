// ThreadTaskRunnerHandle: tells code which SingleThreadTaskRunner runs the
// tasks of the calling thread. The thread controller installs one when it
// binds to its thread.
//
//   base::ThreadTaskRunnerHandle handle(runner);
//   base::ThreadTaskRunnerHandle::Get();        // |runner|
//   base::SequencedTaskRunnerHandle::Get();     // |runner| too
//
// Installing the thread handle also installs a SequencedTaskRunnerHandle for
// the same runner; both are removed when the handle is destroyed.
//
// Threading: a handle is created and destroyed on one thread; IsSet and Get
// answer for the calling thread.
#ifndef BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_
#define BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_

#include "base/memory/ref_counted.h"
#include "base/single_thread_task_runner.h"
#include "base/threading/sequenced_task_runner_handle.h"

namespace base {

class ThreadTaskRunnerHandle {
 public:
  // Installs |task_runner| (non-null) for the calling thread, which must have
  // neither handle yet.
  explicit ThreadTaskRunnerHandle(RefPtr<SingleThreadTaskRunner> task_runner);
  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;
  // Uninstalls both handles. On the thread that made the handle.
  ~ThreadTaskRunnerHandle();

  // True when the calling thread has a ThreadTaskRunnerHandle.
  static bool IsSet();

  // The calling thread's runner. Stops the process when the thread has none.
  static const RefPtr<SingleThreadTaskRunner>& Get();

 private:
  RefPtr<SingleThreadTaskRunner> task_runner_;
  SequencedTaskRunnerHandle sequenced_task_runner_handle_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_TASK_RUNNER_HANDLE_H_
