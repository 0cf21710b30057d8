/*
 * Drives a list of weakly held listeners from one repeating timer, calling each when the tick
 * count is a multiple of its period. The first entry added starts the timer; dropping the last one
 * stops it and clears the count. lock_ guards the entries, the timer and the count. A tick copies
 * the entries under the lock, then makes two passes over the copy without it.
 */
#include "nuvela_base/statistics/status_center_data_processing_timer.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"

namespace nuvela {

StatusCenterDataProcessingTimer*
StatusCenterDataProcessingTimer::GetInstance() {
  static StatusCenterDataProcessingTimer* const instance =
      new StatusCenterDataProcessingTimer(nullptr);
  return instance;
}

StatusCenterDataProcessingTimer::StatusCenterDataProcessingTimer(
    std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)) {}

StatusCenterDataProcessingTimer::~StatusCenterDataProcessingTimer() {
  base::AutoLock lock(lock_);
  if (timer_)
    timer_->Stop();
}

void StatusCenterDataProcessingTimer::AddListener(
    std::weak_ptr<StatusCenterDataProcessingListener> listener,
    int32_t period_ms) {
  std::shared_ptr<StatusCenterDataProcessingListener> strong = listener.lock();
  if (!strong)
    return;
  base::AutoLock lock(lock_);
  if (entries_.empty() && !timer_) {
    timer_ = MakeRepeatingTimer(queue_ ? queue_ : GetMainDispatchQueue());
    // The timer is stopped before this object could go (the singleton never
    // does), so an unretained receiver is safe.
    timer_->Start(FROM_HERE, kTickIntervalUs,
                  base::BindRepeating(&StatusCenterDataProcessingTimer::Tick,
                                      base::Unretained(this)));
  }
  // An entry is a duplicate only if listener and period both match. A dead entry locks to null, so
  // it can't match |strong|.
  for (const Entry& entry : entries_) {
    if (entry.period_ms == period_ms && entry.listener.lock() == strong)
      return;
  }
  entries_.push_back({std::move(listener), period_ms});
}

void StatusCenterDataProcessingTimer::RemoveListener(
    StatusCenterDataProcessingListener* listener) {
  if (!listener)
    return;
  std::vector<Entry> removed;  // released outside the lock
  // Taken after |removed| is declared: locals go in reverse order, so the lock is released first.
  base::AutoLock lock(lock_);
  // Stable, because Tick calls the entries in the order they were added.
  auto keep_end = std::stable_partition(
      entries_.begin(), entries_.end(), [listener](const Entry& entry) {
        std::shared_ptr<StatusCenterDataProcessingListener> strong =
            entry.listener.lock();
        return strong && strong.get() != listener;
      });
  std::move(keep_end, entries_.end(), std::back_inserter(removed));
  entries_.erase(keep_end, entries_.end());
  // Sweeping dead entries can empty the list even when |listener| itself was never registered.
  if (entries_.empty() && timer_) {
    timer_->Stop();
    timer_.reset();
    tick_count_ = 0;
  }
}

bool StatusCenterDataProcessingTimer::IsRunning() const {
  base::AutoLock lock(lock_);
  return timer_ != nullptr;
}

int64_t StatusCenterDataProcessingTimer::tick_count() const {
  base::AutoLock lock(lock_);
  return tick_count_;
}

void StatusCenterDataProcessingTimer::Tick() {
  std::vector<Entry> entries;
  int64_t tick;
  {
    base::AutoLock lock(lock_);
    tick = ++tick_count_;
    // Changes made by a callback apply from the next tick.
    entries = entries_;
  }
  auto due = [tick](const Entry& entry) {
    // The period in ticks, at least 1 to avoid a modulo by zero: 2000 gives 4, 1200 gives 2, 300
    // gives 1.
    const int64_t divisor = std::max(entry.period_ms / kTickUnitMs, 1);
    return tick % divisor == 0;
  };
  for (const Entry& entry : entries) {
    if (!due(entry))
      continue;
    // The strong reference keeps the listener alive through the call.
    if (auto listener = entry.listener.lock())
      listener->ProcessData(entry.period_ms);
  }
  for (const Entry& entry : entries) {
    if (!due(entry))
      continue;
    if (auto listener = entry.listener.lock())
      listener->PostProcessData(entry.period_ms);
  }
}

}  // namespace nuvela
