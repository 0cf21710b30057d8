// TimeDomain: the clock of a set of task queues and the heap of their next
// delayed wake-ups. Each queue tells its time domain when its earliest
// delayed task is due; the domain keeps one wake-up per queue, moves ripe
// tasks into the queues' delayed work queues when the manager looks for work,
// and asks the thread controller to wake the thread when its earliest
// wake-up changes.
//
//   TimeDomain* domain = manager->GetRealTimeDomain();
//   domain->GetName();                          // "RealTimeDomain"
//   LazyNow lazy_now = domain->CreateLazyNow();
//   std::optional<TimeDelta> sleep = domain->DelayTillNextTask(&lazy_now);
//
// Wake-ups are ordered by time, then by the sequence number of the task that
// asked, then by resolution (low first).
//
// Threading: the manager's thread only, except Now and CreateLazyNow, which
// posting threads call under their queue's lock.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/intrusive_heap.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {

namespace internal {
class AssociatedThreadId;
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

// When a queue's earliest delayed task is due, and which task that is.
struct DelayedWakeUp {
  TimeTicks time;
  int sequence_num;

  bool operator==(const DelayedWakeUp& other) const {
    return time == other.time && sequence_num == other.sequence_num;
  }
  bool operator!=(const DelayedWakeUp& other) const {
    return !(*this == other);
  }
};

class TimeDomain {
 public:
  TimeDomain(const TimeDomain&) = delete;
  TimeDomain& operator=(const TimeDomain&) = delete;
  // Every queue must have left the domain.
  virtual ~TimeDomain();

  // A clock reading taken on first use.
  virtual LazyNow CreateLazyNow() const = 0;
  // The current time of this domain.
  virtual TimeTicks Now() const = 0;
  // None without wake-ups; else how long until the earliest (never below 0).
  virtual std::optional<TimeDelta> DelayTillNextTask(LazyNow* lazy_now) = 0;
  // Lets a virtual-time domain jump to its next task when the thread is
  // idle; true when it did.
  virtual bool MaybeFastForwardToNextTask(bool quit_when_idle_requested) = 0;

 protected:
  TimeDomain();

  // Asks the thread controller to run the manager at |run_time|.
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now, TimeTicks run_time);
  // Asks the thread controller to run the manager at once.
  virtual void RequestDoWork();

 public:
  virtual const char* GetName() const = 0;

 protected:
  friend class internal::SequenceManagerImpl;
  // Called once by RegisterTimeDomain.
  virtual void OnRegisterWithSequenceManager(
      internal::SequenceManagerImpl* sequence_manager);

 public:
  // Sets |queue|'s wake-up to |wake_up| (none removes it) and tells the
  // thread controller when the domain's earliest wake-up changed.
  void SetNextWakeUpForQueue(internal::TaskQueueImpl* queue,
                             std::optional<DelayedWakeUp> wake_up,
                             WakeUpResolution resolution,
                             LazyNow* lazy_now);

  // Removes |queue|'s wake-up.
  void UnregisterQueue(internal::TaskQueueImpl* queue);

  // Moves the ripe delayed tasks of every due queue to its delayed work
  // queue.
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);

  // The earliest wake-up time, if any.
  std::optional<TimeTicks> NextScheduledRunTime() const;

  // True when a wake-up asked for high resolution.
  bool HasPendingHighResolutionTasks() const {
    return pending_high_res_wake_up_count_ != 0;
  }

  // Number of queues with a wake-up.
  size_t NumberOfScheduledWakeUps() const { return wake_up_heap_.size(); }

 protected:
  internal::SequenceManagerImpl* sequence_manager() const {
    return sequence_manager_;
  }

 private:
  struct ScheduledWakeUp {
    TimeTicks time;
    int sequence_num;
    WakeUpResolution resolution;
    internal::TaskQueueImpl* queue;
  };
  struct ScheduledWakeUpTraits {
    static bool Less(const ScheduledWakeUp& a, const ScheduledWakeUp& b);
    static void SetHandle(ScheduledWakeUp& element, size_t handle);
    static void ClearHandle(ScheduledWakeUp& element);
  };

  internal::SequenceManagerImpl* sequence_manager_ = nullptr;
  internal::IntrusiveHeap<ScheduledWakeUp, ScheduledWakeUpTraits> wake_up_heap_;
  int32_t pending_high_res_wake_up_count_ = 0;
  RefPtr<internal::AssociatedThreadId> associated_thread_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
