// StatusCenterDataProcessingTimer: one shared 500 ms timer on "nuvela_main"
// that drives the components gathering statistics over time, so they run no
// timers of their own. A listener registers with a period in ms and is
// called on every tick where its period has come round.
//
//   auto observer = std::make_shared<VolumeObserver>();   // a listener
//   nuvela::StatusCenterDataProcessingTimer::GetInstance()->AddListener(
//       observer, 2000);
//   // ProcessData(2000), then PostProcessData(2000), on ticks 4, 8, 12, ...
//   nuvela::StatusCenterDataProcessingTimer::GetInstance()->RemoveListener(
//       observer.get());
//
// The timer runs only while it has listeners; removing the last one stops it
// and resets the tick count, so the count restarts with the next listener.
//
// Threading: AddListener and RemoveListener may be called from any thread.
// Listeners are called on the timer's queue ("nuvela_main"), outside the
// timer's lock, so they may add or remove listeners from their callbacks.
#ifndef NUVELA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_
#define NUVELA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/synchronization/lock.h"

namespace nuvela {

class DispatchQueue;
class RepeatingTimer;

// Implemented by components that gather statistics over time; held weakly.
class StatusCenterDataProcessingListener {
 public:
  virtual ~StatusCenterDataProcessingListener() = default;
  // Called first on a due tick with the period the listener registered.
  virtual void ProcessData(int32_t period_ms) = 0;
  // Called on the same tick once every due listener has had ProcessData.
  virtual void PostProcessData(int32_t period_ms) = 0;
};

class StatusCenterDataProcessingTimer {
 public:
  static constexpr int64_t kTickIntervalUs = 500000;
  static constexpr int32_t kTickUnitMs = 500;

  // The singleton on "nuvela_main", made on first use, never destroyed.
  static StatusCenterDataProcessingTimer* GetInstance();

  // A timer ticking on |queue|; null means "nuvela_main", looked up when the
  // timer starts.
  explicit StatusCenterDataProcessingTimer(
      std::shared_ptr<DispatchQueue> queue);
  StatusCenterDataProcessingTimer(const StatusCenterDataProcessingTimer&) =
      delete;
  StatusCenterDataProcessingTimer& operator=(
      const StatusCenterDataProcessingTimer&) = delete;
  ~StatusCenterDataProcessingTimer();

  // Registers |listener| with |period_ms| (a multiple of 500 is expected;
  // below 500 it is called on every tick). The same listener and period are
  // kept once; another period adds a second entry. Starts the timer when it
  // is the first. A listener already gone is ignored.
  void AddListener(std::weak_ptr<StatusCenterDataProcessingListener> listener,
                   int32_t period_ms);
  // Drops every entry of |listener| and of listeners gone; stops the timer
  // when none remains. Null is ignored.
  void RemoveListener(StatusCenterDataProcessingListener* listener);

  bool IsRunning() const;
  int64_t tick_count() const;

 private:
  struct Entry {
    std::weak_ptr<StatusCenterDataProcessingListener> listener;
    int32_t period_ms;
  };

  void Tick();

  const std::shared_ptr<DispatchQueue> queue_;
  mutable base::Lock lock_;
  std::vector<Entry> entries_;
  std::shared_ptr<RepeatingTimer> timer_;
  int64_t tick_count_ = 0;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_
