// ScheduleWorkDeduplicator: decides, without a lock, whether a request for
// work must wake the thread's message pump. At most one wake-up is in flight
// while the thread is busy or already woken, however many threads post.
//
//   // Any thread, after queuing a task:
//   if (dedup.OnWorkRequested() == ShouldScheduleWork::kScheduleImmediate)
//     pump->ScheduleWork();
//
//   // The bound thread, in DoWork:
//   dedup.OnWorkStarted();
//   ... run tasks ...
//   dedup.WillCheckForMoreWork();
//   TimeDelta delay = source->DelayTillNextTask(&lazy_now);
//   if (dedup.DidCheckForMoreWork(delay.is_zero() ? NextTask::kIsImmediate
//                                                 : NextTask::kIsDelayed) ==
//       ShouldScheduleWork::kScheduleImmediate) {
//     // run again at once
//   }
//
// A post that lands after WillCheckForMoreWork, which the check may have
// missed, leaves the pending flag for DidCheckForMoreWork to see; a post that
// lands after DidCheckForMoreWork finds the thread idle and wakes it.
//
// Threading: OnWorkRequested may be called on any thread; everything else on
// the bound thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_DEDUPLICATOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_DEDUPLICATOR_H_

#include <stdint.h>

#include <atomic>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base {
namespace sequence_manager {
namespace internal {

class ScheduleWorkDeduplicator {
 public:
  // What the caller must do about the pump.
  enum class ShouldScheduleWork : int32_t {
    kScheduleImmediate = 0,  // call the pump's ScheduleWork
    kNotNeeded = 1,          // the thread will look for work anyway
  };

  // What the last check for more work found.
  enum class NextTask {
    kIsImmediate,
    kIsDelayed,  // delayed, or none at all
  };

  // The values of state(): bit 1 in DoWork, bit 2 DoWork pending, bit 4
  // bound.
  enum State : uint32_t {
    kUnbound = 0,
    kIdle = 4,
    kInDoWork = 5,
    kDoWorkPending = 6,
  };

  explicit ScheduleWorkDeduplicator(
      RefPtr<AssociatedThreadId> associated_thread);
  ScheduleWorkDeduplicator(const ScheduleWorkDeduplicator&) = delete;
  ScheduleWorkDeduplicator& operator=(const ScheduleWorkDeduplicator&) = delete;
  ~ScheduleWorkDeduplicator();

  // Marks the deduplicator bound; kScheduleImmediate when work was requested
  // before.
  ShouldScheduleWork BindToCurrentThread();

  // Any thread: work was queued. kScheduleImmediate only when the bound
  // thread is idle.
  ShouldScheduleWork OnWorkRequested();

  // The earliest delayed task changed. kScheduleImmediate (arm the pump's
  // timer) only when the bound thread is idle; otherwise the running DoWork
  // reports the time to the pump.
  ShouldScheduleWork OnDelayedWorkRequested() const;

  // DoWork starts running tasks.
  void OnWorkStarted();

  // DoWork is about to ask whether more work is ready.
  void WillCheckForMoreWork();

  // DoWork found |next_task|. kScheduleImmediate when DoWork must run again
  // at once: the next task is ready, or a post arrived since
  // WillCheckForMoreWork.
  ShouldScheduleWork DidCheckForMoreWork(NextTask next_task);

  // As DidCheckForMoreWork, for the older pump entry that asks the pump
  // itself for a run: kNotNeeded when the previous check already did.
  ShouldScheduleWork DidCheckForMoreWorkOnce(NextTask next_task);

  // The current state, for tests and diagnostics.
  uint32_t state() const { return state_.load(std::memory_order_acquire); }

 private:
  enum Flags : uint32_t {
    kInDoWorkFlag = 1,
    kPendingDoWorkFlag = 2,
    kBoundFlag = 4,
  };

  std::atomic<uint32_t> state_{kUnbound};
  const RefPtr<AssociatedThreadId> associated_thread_;
  // Only the bound thread reads and writes it.
  ShouldScheduleWork last_work_check_result_ = ShouldScheduleWork::kNotNeeded;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_DEDUPLICATOR_H_
