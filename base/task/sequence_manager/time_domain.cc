/*
 * Keeps at most one heap entry per task queue and passes changes of the earliest time on to the
 * sequence manager. The traits store an entry's heap position in its queue, so the entry is found
 * without a search. Updates go through SetNextWakeUpForQueue, unregistering included, which
 * compares the heap minimum before and after the change. Registration must come first, because the
 * forwarding calls here use the stored manager pointer.
 */
#include "base/task/sequence_manager/time_domain.h"

#include "base/logging.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base {
namespace sequence_manager {

namespace {
// Room reserved in the wake-up heap at creation.
constexpr size_t kInitialWakeUpCapacity = 4;
}  // namespace

// static
bool TimeDomain::ScheduledWakeUpTraits::Less(const ScheduledWakeUp& a,
                                             const ScheduledWakeUp& b) {
  // At equal times the lower sequence number wins: (10 ms, 4) sorts ahead of (10 ms, 7), so
  // simultaneous wake-ups have a fixed order.
  if (a.time != b.time)
    return a.time < b.time;
  if (a.sequence_num != b.sequence_num)
    return a.sequence_num < b.sequence_num;
  return a.resolution < b.resolution;
}

// static
void TimeDomain::ScheduledWakeUpTraits::SetHandle(ScheduledWakeUp& element,
                                                  size_t handle) {
  element.queue->set_heap_handle(handle);
}

// static
void TimeDomain::ScheduledWakeUpTraits::ClearHandle(ScheduledWakeUp& element) {
  element.queue->set_heap_handle(internal::kInvalidHeapHandle);
}

TimeDomain::TimeDomain() {
  wake_up_heap_.reserve(kInitialWakeUpCapacity);
}

TimeDomain::~TimeDomain() {
  DCHECK(wake_up_heap_.empty()) << "time domain destroyed with wake-ups";
}

void TimeDomain::OnRegisterWithSequenceManager(
    internal::SequenceManagerImpl* sequence_manager) {
  sequence_manager_ = sequence_manager;
  associated_thread_ = sequence_manager->associated_thread();
}

void TimeDomain::SetNextDelayedDoWork(LazyNow* lazy_now, TimeTicks run_time) {
  sequence_manager_->SetNextDelayedDoWork(lazy_now, run_time);
}

void TimeDomain::RequestDoWork() {
  sequence_manager_->ScheduleWork();
}

void TimeDomain::SetNextWakeUpForQueue(internal::TaskQueueImpl* queue,
                                       std::optional<DelayedWakeUp> wake_up,
                                       WakeUpResolution resolution,
                                       LazyNow* lazy_now) {
  std::optional<TimeTicks> previous = NextScheduledRunTime();

  bool was_high_res = false;
  // The old resolution has to be read before ChangeKey overwrites it or erase drops it; otherwise
  // the high-resolution count would drift.
  if (queue->heap_handle() != internal::kInvalidHeapHandle) {
    was_high_res = wake_up_heap_.at(queue->heap_handle()).resolution ==
                   WakeUpResolution::kHigh;
  }

  if (wake_up) {
    ScheduledWakeUp element{wake_up->time, wake_up->sequence_num, resolution,
                            queue};
    if (queue->heap_handle() == internal::kInvalidHeapHandle)
      wake_up_heap_.insert(element);
    else
      wake_up_heap_.ChangeKey(queue->heap_handle(), element);
  } else if (queue->heap_handle() != internal::kInvalidHeapHandle) {
    wake_up_heap_.erase(queue->heap_handle());
  }

  std::optional<TimeTicks> next = NextScheduledRunTime();

  if (was_high_res)
    --pending_high_res_wake_up_count_;
  if (wake_up && resolution == WakeUpResolution::kHigh)
    ++pending_high_res_wake_up_count_;
  DCHECK_GE(pending_high_res_wake_up_count_, 0);

  // With the minimum at 10 s, moving this queue from 20 s to 15 s leaves both values at 10 s, and
  // the controller is not bothered.
  if (next == previous)
    return;
  // Without wake-ups the controller gets the maximum, which disarms it.
  TimeTicks run_time = next.value_or(TimeTicks::Max());
  // A run time equal to now counts as due and goes to RequestDoWork.
  if (lazy_now->Now() < run_time)
    SetNextDelayedDoWork(lazy_now, run_time);
  else
    RequestDoWork();
}

void TimeDomain::UnregisterQueue(internal::TaskQueueImpl* queue) {
  LazyNow lazy_now = CreateLazyNow();
  // The low resolution is a filler: without a wake-up the argument is not counted.
  SetNextWakeUpForQueue(queue, std::nullopt, WakeUpResolution::kLow, &lazy_now);
}

void TimeDomain::MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now) {
  // The loop ends only because moving a queue's ripe tasks also changes or removes its wake-up; an
  // entry left due at the top would be visited forever.
  while (!wake_up_heap_.empty() &&
         wake_up_heap_.Min().time <= lazy_now->Now()) {
    internal::TaskQueueImpl* queue = wake_up_heap_.Min().queue;
    queue->MoveReadyDelayedTasksToWorkQueue(lazy_now);
  }
}

std::optional<TimeTicks> TimeDomain::NextScheduledRunTime() const {
  if (wake_up_heap_.empty())
    return std::nullopt;
  return wake_up_heap_.Min().time;
}

}  // namespace sequence_manager
}  // namespace base
