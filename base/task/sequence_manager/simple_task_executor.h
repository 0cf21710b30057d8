// SimpleTaskExecutor: the per-thread task executor a thread installs over its
// sequence manager and default task runner. Every post goes to that runner.
//
//   {
//     SimpleTaskExecutor executor(manager, queue->task_runner());
//     GetTaskExecutorForCurrentThread();   // &executor
//     executor.PostTask(FROM_HERE, TaskTraits(), BindOnce(&Work),
//                       TimeDelta());
//   }                                      // the previous executor is back
//
// Construction remembers the executor installed on the thread and installs
// this one; destruction puts the remembered one back. Create and destroy it
// on the thread it serves, innermost last.
//
// Threading: the posting members may be used from any thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SIMPLE_TASK_EXECUTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_SIMPLE_TASK_EXECUTOR_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/sequenced_task_runner.h"
#include "base/single_thread_task_runner.h"
#include "base/task_runner.h"
#include "base/time/time.h"

namespace base {

namespace sequence_manager {
class SequenceManager;
}  // namespace sequence_manager

// How a task should be run; the executors of this library ignore it.
struct TaskTraits {};

// Posts tasks and hands out runners on behalf of a thread.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;

  // Posts |task| to run after |delay|; false when it was refused.
  virtual bool PostTask(const Location& from_here,
                        const TaskTraits& traits,
                        OnceClosure task,
                        TimeDelta delay) = 0;
  virtual RefPtr<TaskRunner> CreateTaskRunner(const TaskTraits& traits) = 0;
  virtual RefPtr<SequencedTaskRunner> CreateSequencedTaskRunner(
      const TaskTraits& traits) = 0;
  virtual RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskTraits& traits) = 0;
  // The runner that posted the task running now.
  virtual const RefPtr<SequencedTaskRunner>& GetContinuationTaskRunner() = 0;
};

// The executor installed on the calling thread, or null.
TaskExecutor* GetTaskExecutorForCurrentThread();

class SimpleTaskExecutor : public TaskExecutor {
 public:
  // |sequence_manager| (may be null; must outlive this) answers
  // GetContinuationTaskRunner; |task_runner| takes every post.
  SimpleTaskExecutor(sequence_manager::SequenceManager* sequence_manager,
                     RefPtr<SingleThreadTaskRunner> task_runner);
  SimpleTaskExecutor(const SimpleTaskExecutor&) = delete;
  SimpleTaskExecutor& operator=(const SimpleTaskExecutor&) = delete;
  // Reinstalls the executor that was current at construction.
  ~SimpleTaskExecutor() override;

  bool PostTask(const Location& from_here,
                const TaskTraits& traits,
                OnceClosure task,
                TimeDelta delay) override;
  // Each returns the default runner.
  RefPtr<TaskRunner> CreateTaskRunner(const TaskTraits& traits) override;
  RefPtr<SequencedTaskRunner> CreateSequencedTaskRunner(
      const TaskTraits& traits) override;
  RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskTraits& traits) override;
  // The manager's runner of the current task, or the default runner when
  // there is no manager.
  const RefPtr<SequencedTaskRunner>& GetContinuationTaskRunner() override;

 private:
  sequence_manager::SequenceManager* const sequence_manager_;
  const RefPtr<SingleThreadTaskRunner> task_runner_;
  const RefPtr<SequencedTaskRunner> sequenced_task_runner_;
  TaskExecutor* const previous_task_executor_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SIMPLE_TASK_EXECUTOR_H_
