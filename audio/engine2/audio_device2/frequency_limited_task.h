// FrequencyLimitedTask<T>: runs a callback with a value at most once per
// interval, merging the values offered in between, either as a throttle
// (the first value of a quiet period at once, the latest at the end of the
// window) or as a debounce (the latest value, one interval after the last
// offer).
//
//   FrequencyLimitedTask<int32_t> route(200, base::BindRepeating(&Apply),
//                                       /*run_at_once=*/true,
//                                       /*restart=*/false);
//   route.Post(1, main_queue);   // Apply(1) now when on main_queue
//   route.Post(2, main_queue);
//   route.Post(3, main_queue);   // ~200 ms after the first: Apply(3)
//
// Each value comes with the queue on which the callback and the window's
// timer run; a null queue only records the value. Intervals are in ms of
// that queue's clock (virtual on a test queue). Equal values are not
// filtered.
//
// Threading: Post and Cancel may be called from any thread; the callback
// never runs under the task's lock. Destroying the task drops the pending
// run: tasks it posted find it gone and do nothing.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_FREQUENCY_LIMITED_TASK_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_FREQUENCY_LIMITED_TASK_H_

#include <stdint.h>

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

template <class T>
class FrequencyLimitedTask {
 public:
  using Callback = base::RepeatingCallback<void(const T&)>;

  // |interval_ms| ≥ 0. |run_at_once|: throttle (leading edge);
  // |restart|: every offer restarts the window (debounce).
  FrequencyLimitedTask(int64_t interval_ms,
                       Callback callback,
                       bool run_at_once,
                       bool restart)
      : core_(std::make_shared<Core>(interval_ms,
                                     std::move(callback),
                                     run_at_once,
                                     restart)) {}
  FrequencyLimitedTask(const FrequencyLimitedTask&) = delete;
  FrequencyLimitedTask& operator=(const FrequencyLimitedTask&) = delete;
  ~FrequencyLimitedTask() { Cancel(); }

  // Offers |value|; the callback and the timer run on |queue|.
  void Post(const T& value, const std::shared_ptr<DispatchQueue>& queue) {
    bool was_armed;
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      ++core_->call_count;
      core_->latest = value;
      if (!queue)
        return;
      was_armed = core_->armed;
      if (!core_->restart && was_armed)
        return;
      core_->armed = true;
    }
    std::weak_ptr<Core> weak = core_;
    if (!was_armed && core_->run_at_once) {
      if (queue->IsCurrentThread()) {
        core_->callback.Run(value);
      } else {
        queue->PostTask(FROM_HERE,
                        base::BindOnce(
                            [](Callback callback, T value) {
                              callback.Run(value);
                            },
                            core_->callback, value));
      }
    }
    queue->PostTask(FROM_HERE,
                    base::BindOnce(&Core::StartTimer, weak, queue));
  }

  // Stops the window: nothing pending runs, the count restarts.
  void Cancel() {
    std::lock_guard<std::mutex> hold(core_->mutex);
    ++core_->generation;
    core_->armed = false;
    core_->call_count = 0;
  }

  bool armed_for_testing() {
    std::lock_guard<std::mutex> hold(core_->mutex);
    return core_->armed;
  }

 private:
  struct Core {
    Core(int64_t interval_ms, Callback callback, bool run_at_once, bool restart)
        : interval_ms(interval_ms),
          callback(std::move(callback)),
          run_at_once(run_at_once),
          restart(restart) {}

    // (Re)starts the one-shot timer: an older pending tick finds a newer
    // generation and does nothing.
    static void StartTimer(const std::weak_ptr<Core>& weak,
                           std::shared_ptr<DispatchQueue> queue) {
      std::shared_ptr<Core> core = weak.lock();
      if (!core)
        return;
      uint64_t generation;
      {
        std::lock_guard<std::mutex> hold(core->mutex);
        if (!core->armed)
          return;  // cancelled before the timer started
        generation = ++core->generation;
      }
      const int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000;
      const int64_t delay_us =
          core->interval_ms >= kMaxMs ? std::numeric_limits<int64_t>::max()
          : core->interval_ms <= -kMaxMs
              ? std::numeric_limits<int64_t>::min()
              : core->interval_ms * 1000;
      queue->PostDelayedTask(
          FROM_HERE, base::BindOnce(&Core::OnTimer, weak, generation),
          base::TimeDelta::FromMicroseconds(delay_us));
    }

    static void OnTimer(const std::weak_ptr<Core>& weak, uint64_t generation) {
      std::shared_ptr<Core> core = weak.lock();
      if (!core)
        return;
      T value;
      {
        std::lock_guard<std::mutex> hold(core->mutex);
        if (generation != core->generation)
          return;
        core->armed = false;
        value = core->latest;
        const int32_t count = core->call_count;
        core->call_count = 0;
        // A lone value already ran at the window's start.
        if (core->run_at_once && count == 1)
          return;
      }
      core->callback.Run(value);
    }

    const int64_t interval_ms;
    const Callback callback;
    const bool run_at_once;
    const bool restart;
    std::mutex mutex;
    T latest{};
    bool armed = false;
    int32_t call_count = 0;
    uint64_t generation = 0;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_FREQUENCY_LIMITED_TASK_H_
