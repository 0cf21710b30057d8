// TaskQueue: a named, ordered stream of tasks run by a sequence manager on its
// thread. Code posts into it through its task runner from any thread.
//
//   RefPtr<TaskQueue> queue =
//       manager->CreateTaskQueue(TaskQueue::Spec("default_tq"));
//   queue->task_runner()->PostTask(FROM_HERE, base::BindOnce(&Work));
//   queue->task_runner()->PostDelayedTask(FROM_HERE, base::BindOnce(&Later),
//                                         base::TimeDelta::FromSeconds(2));
//   queue = nullptr;  // shuts down gracefully: pending tasks still run
//
// Immediate tasks run in posting order; delayed tasks run once their run time
// has come, in run-time order (equal times in posting order), and against
// immediate tasks in the order they became ready.
//
// Lifetime: the handle is reference counted. Dropping the last reference lets
// the queue run until it is empty and then unregisters it; ShutdownTaskQueue
// unregisters at once, destroying the pending tasks. After either, posts
// through the queue's runners return false.
//
// Threading: task_runner() and the runners may be used from any thread; all
// other members, and the release of the last reference of a registered
// queue, belong to the manager's thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class TaskObserver;

namespace sequence_manager {

class TimeDomain;

namespace internal {
class AssociatedThreadId;
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

// Hears of posts to one queue and of changes of its next wake-up. Set by the
// queue's owner with TaskQueue::SetObserver.
class QueueObserver {
 public:
  virtual ~QueueObserver() = default;

  // A task was posted with |delay| (zero for immediate tasks). Called on the
  // posting thread, without a lock; an immediate task is already queued
  // (and may have run), a delayed one not yet. Do not post from here.
  virtual void OnTaskPosted(const Location& posted_from, TimeDelta delay) = 0;

  // The queue's next delayed wake-up is now |wake_up|; a null time means it
  // has immediate work. Called on the queue's thread.
  virtual void OnNextWakeUpChanged(TimeTicks wake_up) = 0;
};

class TaskQueue : public RefCountedThreadSafe<TaskQueue> {
 public:
  // Priorities, most urgent first. Every queue runs at kNormalPriority.
  enum QueuePriority : uint8_t {
    kControlPriority = 0,
    kHighestPriority = 1,
    kVeryHighPriority = 2,
    kHighPriority = 3,
    kNormalPriority = 4,
    kLowPriority = 5,
    kBestEffortPriority = 6,
    kQueuePriorityCount = 7,
  };

  // How to create a queue.
  struct Spec {
    // |name| must outlive the queue (a string literal).
    explicit Spec(const char* name) : name(name) {}

    const char* name;
    // Running a task of the queue sets the manager's quiescence bit.
    bool should_monitor_quiescence = false;
    // Null selects the manager's real-time domain.
    TimeDomain* time_domain = nullptr;
    // False hides the queue's tasks from task and duration observers.
    bool should_notify_observers = true;
    // Immediate tasks get their post time as delayed_run_time.
    bool stamp_immediate_tasks = false;
  };

  // Wraps |impl| (null gives a queue that refuses every post). Made by
  // SequenceManager::CreateTaskQueue.
  TaskQueue(std::unique_ptr<internal::TaskQueueImpl> impl,
            WeakPtr<internal::SequenceManagerImpl> sequence_manager);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Unregisters the queue at once: pending tasks are destroyed and later
  // posts fail. Does nothing the second time.
  virtual void ShutdownTaskQueue();

  // Queue's thread: refuses posts from now on, while the tasks accepted so
  // far stay and still run. A post that returned true before this returns
  // is among them. Does nothing the second time or after shutdown.
  void StopAcceptingTasks();

  // The spec's name; still answered after shutdown.
  virtual const char* GetName() const;

  // Any thread: the runner for task type 0.
  const RefPtr<SingleThreadTaskRunner>& task_runner() const {
    return default_task_runner_;
  }

  // Tasks posted and not yet run or destroyed (a cross-thread delayed post
  // counts once while it travels); 0 after shutdown.
  size_t GetNumberOfPendingTasks() const;

  // Observers told before and after each task of this queue runs. Adding one
  // twice keeps one entry.
  void AddTaskObserver(TaskObserver* task_observer);
  void RemoveTaskObserver(TaskObserver* task_observer);

  // Sets (or clears with null) the queue's observer. Once it returns, no
  // post still tells the previous observer, which may then be destroyed.
  void SetObserver(QueueObserver* observer);

 protected:
  friend class RefCountedThreadSafe<TaskQueue>;
  // Hands a registered queue to its manager to run until empty.
  virtual ~TaskQueue();

 private:
  // The implementation, taken out of the handle under its lock.
  std::unique_ptr<internal::TaskQueueImpl> TakeTaskQueueImpl();

  mutable Lock impl_lock_;
  // Null after shutdown. Guarded by |impl_lock_| for the hand-over; used
  // without the lock on the queue's thread, which alone takes it out.
  std::unique_ptr<internal::TaskQueueImpl> impl_;
  const WeakPtr<internal::SequenceManagerImpl> sequence_manager_;
  const RefPtr<internal::AssociatedThreadId> associated_thread_;
  const RefPtr<SingleThreadTaskRunner> default_task_runner_;
  const char* const name_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
