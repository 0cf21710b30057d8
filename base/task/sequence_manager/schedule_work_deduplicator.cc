/*
 * Turns each event around a thread's DoWork into one atomic operation on state_, mostly answering
 * from the value that was there before. Requests set the pending bit, and the bound thread moves
 * between idle and running. A run calls OnWorkStarted, WillCheckForMoreWork and then one of the
 * DidCheck methods. last_work_check_result_ carries the answer of one check over to the next.
 */
#include "base/task/sequence_manager/schedule_work_deduplicator.h"

#include <utility>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

ScheduleWorkDeduplicator::ScheduleWorkDeduplicator(
    RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

ScheduleWorkDeduplicator::~ScheduleWorkDeduplicator() = default;

ScheduleWorkDeduplicator::ShouldScheduleWork
ScheduleWorkDeduplicator::BindToCurrentThread() {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  // A request made before binding saw 0, not kIdle, and was told kNotNeeded. Its flag survives the
  // fetch_or (2 becomes 6), and this call has to report it or the work would wait for a wake-up
  // nobody sends.
  const uint32_t previous =
      state_.fetch_or(kBoundFlag, std::memory_order_acq_rel);
  DCHECK_EQ(previous & kBoundFlag, 0u) << "bound twice";
  return (previous & kPendingDoWorkFlag)
             ? ShouldScheduleWork::kScheduleImmediate
             : ShouldScheduleWork::kNotNeeded;
}

ScheduleWorkDeduplicator::ShouldScheduleWork
ScheduleWorkDeduplicator::OnWorkRequested() {
  // Only the request that moves an idle thread to "pending" wakes it; every
  // other request finds it busy, woken or not yet bound.
  const uint32_t previous =
      state_.fetch_or(kPendingDoWorkFlag, std::memory_order_acq_rel);
  return previous == kIdle ? ShouldScheduleWork::kScheduleImmediate
                           : ShouldScheduleWork::kNotNeeded;
}

ScheduleWorkDeduplicator::ShouldScheduleWork
ScheduleWorkDeduplicator::OnDelayedWorkRequested() const {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  // Only reads, so repeated calls on an idle thread each get kScheduleImmediate and a later
  // OnWorkRequested still wakes it.
  return state_.load(std::memory_order_acquire) == kIdle
             ? ShouldScheduleWork::kScheduleImmediate
             : ShouldScheduleWork::kNotNeeded;
}

void ScheduleWorkDeduplicator::OnWorkStarted() {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  // Overwrites the pending bit (6 becomes 5), as this run serves those requests. kInDoWork
  // includes the bound bit, so the store keeps it.
  state_.store(kInDoWork, std::memory_order_release);
}

void ScheduleWorkDeduplicator::WillCheckForMoreWork() {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  // Clears the pending flag: a post from here on is either seen by the
  // check or leaves the flag for DidCheckForMoreWork.
  state_.store(kInDoWork, std::memory_order_release);
}

ScheduleWorkDeduplicator::ShouldScheduleWork
ScheduleWorkDeduplicator::DidCheckForMoreWork(NextTask next_task) {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  last_work_check_result_ = ShouldScheduleWork::kScheduleImmediate;
  if (next_task == NextTask::kIsImmediate) {
    state_.store(kDoWorkPending, std::memory_order_release);
    return ShouldScheduleWork::kScheduleImmediate;
  }
  // Leaves DoWork and reads the pending bit in one step: 7 becomes 6 and runs again, 5 becomes 4
  // and goes idle. With a separate load and store, a request landing between them would be erased
  // after being told kNotNeeded.
  const uint32_t previous =
      state_.fetch_and(~kInDoWorkFlag, std::memory_order_acq_rel);
  if (previous & kPendingDoWorkFlag)
    return last_work_check_result_;
  last_work_check_result_ = ShouldScheduleWork::kNotNeeded;
  return last_work_check_result_;
}

ScheduleWorkDeduplicator::ShouldScheduleWork
ScheduleWorkDeduplicator::DidCheckForMoreWorkOnce(NextTask next_task) {
  // Must be read first, since DidCheckForMoreWork overwrites it.
  const ShouldScheduleWork previous_result = last_work_check_result_;
  const ShouldScheduleWork result = DidCheckForMoreWork(next_task);
  return previous_result != ShouldScheduleWork::kScheduleImmediate
             ? result
             : ShouldScheduleWork::kNotNeeded;
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
