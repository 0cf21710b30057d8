// DispatchQueue: the handle through which the system runs work on one
// thread — run a closure now when already there, post it, post it after a
// delay, ask whether the caller is there, get the thread's task runner.
// DefaultDispatchQueue is the one implementation: it owns a started
// base::Thread. The thread manager (thread_manager.h) makes every queue.
//
//   std::shared_ptr<nuvela::DispatchQueue> queue =
//   nuvela::GetMainDispatchQueue(); queue->PostTask(FROM_HERE,
//   base::BindOnce(&Session::Start, weak_session));
//   nuvela::PostToMain(FROM_HERE, std::move(closure));  // inline on
//                                                       // "nuvela_main"
//
// "nuvela_main" is the pooled worker of thread type 0, not the platform's
// main thread (for that, see callback_executor.h).
//
// Threading: every operation may be called from any thread. RunOrPostTask on
// the queue's own thread runs the closure on the caller's stack, so it may run
// before tasks posted earlier. A post happens-before the closure runs:
// everything the poster did before posting is visible to the closure.
// Destroying a queue never waits for its thread, so a queue may be destroyed
// on its own thread.
#ifndef NUVELA_BASE_CORE_DISPATCH_QUEUE_H_
#define NUVELA_BASE_CORE_DISPATCH_QUEUE_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"

namespace nuvela {

class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;

  // Runs |task| at once when the caller is on the queue's thread, else posts.
  virtual void RunOrPostTask(const base::Location& from_here,
                             base::OnceClosure task) = 0;
  virtual void PostTask(const base::Location& from_here,
                        base::OnceClosure task) = 0;
  // |delay| in microseconds.
  virtual void PostDelayedTask(const base::Location& from_here,
                               base::OnceClosure task,
                               base::TimeDelta delay) = 0;
  virtual bool IsCurrentThread() = 0;
  virtual void NoOp() {}
  virtual base::RefPtr<base::TaskRunner> GetTaskRunner() = 0;
};

// Holds the runner a worker hands out; shared by the worker's queue and the
// worker thread's current-runner slot.
class TaskRunnerHolder {
 public:
  explicit TaskRunnerHolder(base::RefPtr<base::TaskRunner> runner)
      : task_runner(std::move(runner)) {}
  virtual ~TaskRunnerHolder() = default;
  base::RefPtr<base::TaskRunner> task_runner;
};

// Takes ownership of a queue's thread when the queue is destroyed.
using ThreadDeleter = base::OnceCallback<void(std::unique_ptr<base::Thread>)>;

class DefaultDispatchQueue : public DispatchQueue {
 public:
  // Starts a thread named |name| with |options|. A thread that cannot be
  // started is logged; its queue accepts posts that never run.
  DefaultDispatchQueue(const std::string& name,
                       ThreadDeleter thread_deleter,
                       base::Thread::Options options,
                       std::shared_ptr<TaskRunnerHolder> runner_holder);
  DefaultDispatchQueue(const DefaultDispatchQueue&) = delete;
  DefaultDispatchQueue& operator=(const DefaultDispatchQueue&) = delete;
  // Hands the thread to the deleter, or stops and destroys it on a stopper
  // thread of its own; never waits for it.
  ~DefaultDispatchQueue() override;

  void RunOrPostTask(const base::Location& from_here,
                     base::OnceClosure task) override;
  void PostTask(const base::Location& from_here,
                base::OnceClosure task) override;
  void PostDelayedTask(const base::Location& from_here,
                       base::OnceClosure task,
                       base::TimeDelta delay) override;
  bool IsCurrentThread() override;
  // The holder's runner when a holder is set, else the thread's own runner.
  base::RefPtr<base::TaskRunner> GetTaskRunner() override;

  const std::string& name() const { return thread_->thread_name(); }

 private:
  std::unique_ptr<base::Thread> thread_;
  base::RefPtr<base::SingleThreadTaskRunner> task_runner_;
  std::shared_ptr<TaskRunnerHolder> runner_holder_;
  ThreadDeleter thread_deleter_;
};

// The shared worker "nuvela_main" (thread type 0, key -1).
std::shared_ptr<DispatchQueue> GetMainDispatchQueue();
// The low-priority worker (thread type 700, key -1).
std::shared_ptr<DispatchQueue> GetLowPriorityDispatchQueue();
// The helpers below find "nuvela_main" in the thread manager on their first
// call only, and then post without any lock of the manager.
//
// RunOrPostTask on "nuvela_main": inline there, posted elsewhere.
void PostToMain(const base::Location& from_here, base::OnceClosure task);
// Always posts, even from "nuvela_main".
void PostTaskToMain(const base::Location& from_here, base::OnceClosure task);
void PostDelayedTaskToMain(const base::Location& from_here,
                           base::OnceClosure task,
                           base::TimeDelta delay);
base::RefPtr<base::TaskRunner> GetMainTaskRunner();

// The calling thread's runner: a worker thread's forwarding runner, else the
// thread's default runner. Stops the process on a thread the base library
// does not drive.
base::RefPtr<base::TaskRunner> GetCurrentTaskRunner();
// Whether GetCurrentTaskRunner has a runner to return.
bool HasCurrentTaskRunner();

namespace internal {
// Sets (or clears, with null) the calling thread's worker runner holder; the
// pointee must stay valid until cleared.
void SetCurrentRunnerHolder(const std::shared_ptr<TaskRunnerHolder>* holder);
}  // namespace internal

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_DISPATCH_QUEUE_H_
