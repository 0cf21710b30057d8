// TaskRunner: the reference-counted handle through which any thread hands a
// closure to a sequence of work.
//
//   base::RefPtr<base::TaskRunner> runner = ...;
//   runner->PostTask(FROM_HERE, base::BindOnce(&Compress, std::move(data)));
//   runner->PostDelayedTask(FROM_HERE, base::BindOnce(&Retry, weak),
//                           base::TimeDelta::FromSeconds(2));
//   // Runs Load on |runner|, then Show back on the posting sequence:
//   runner->PostTaskAndReply(FROM_HERE, base::BindOnce(&Load, &result),
//                            base::BindOnce(&Show, &result));
//
// A post returns false when the runner cannot accept work (its queue is shut
// down); the closure is then destroyed before the call returns, on the
// posting thread. The result is [[nodiscard]]: a caller says what a refusal
// means to it (often nothing: the sequence is going away). Delays are
// TimeDelta microseconds; zero or negative delays post an immediate task.
//
// Memory: everything the posting thread did before a post that returns true
// is visible to the task when it runs (the post releases, taking the task
// acquires), and a task sees what every task run before it on the same
// sequence did.
//
// Threading: every member may be called from any thread. The last release of
// a runner calls its OnDestruct() on the releasing thread; the default
// deletes the runner there.
#ifndef BASE_TASK_RUNNER_H_
#define BASE_TASK_RUNNER_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

class TaskRunner : public RefCountedThreadSafe<TaskRunner> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues |task| to run no earlier than |delay| from now. False when the
  // runner refused it (the task is then already destroyed).
  [[nodiscard]] virtual bool PostDelayedTask(const Location& from_here,
                                             OnceClosure task,
                                             TimeDelta delay) = 0;

  // True when the calling code runs on this runner's sequence.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // PostDelayedTask with no delay.
  [[nodiscard]] bool PostTask(const Location& from_here, OnceClosure task);

  // Runs |task| on this runner, then |reply| on the calling sequence, which
  // must have a SequencedTaskRunnerHandle. Whatever happens to the post, the
  // reply and what it owns are destroyed on the calling sequence (or leaked
  // when that sequence no longer accepts work); |task| is destroyed on this
  // runner once it ran, or on the calling thread when the post failed.
  [[nodiscard]] bool PostTaskAndReply(const Location& from_here,
                                      OnceClosure task,
                                      OnceClosure reply);

 protected:
  friend class RefCountedThreadSafe<TaskRunner>;

  TaskRunner();
  virtual ~TaskRunner();

  // Called when the last reference is released; deletes the runner.
  // Subclasses override it to destroy themselves elsewhere.
  virtual void OnDestruct() const;
};

}  // namespace base

#endif  // BASE_TASK_RUNNER_H_
