/*
 * Runs a closure periodically through a chain of delayed tasks, each of which posts its successor.
 * Start claims the running flag on the caller's thread and hands the settings to the queue; Stop
 * only clears the flag, which the next tick notices. Each start also raises a generation number,
 * so ticks left from an older chain end themselves.
 */
#include "nuvela_base/core/repeating_timer.h"

#include <utility>

#include "base/bind.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

RepeatingTimer::RepeatingTimer(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)) {}

std::shared_ptr<RepeatingTimer> MakeRepeatingTimer(
    std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<RepeatingTimer>(std::move(queue));
}

void RepeatingTimer::Start(const base::Location& from_here,
                           int64_t interval_us,
                           base::RepeatingClosure closure) {
  bool expected = false;
  // The atomic exchange lets just one of several concurrent Starts through.
  if (!running_.compare_exchange_strong(expected, true))
    return;
  if (!queue_)
    return;
  // weak_from_this needs the timer to be owned by a shared_ptr; otherwise the lock fails and
  // nothing is armed.
  queue_->RunOrPostTask(
      from_here,
      base::BindOnce(
          [](std::weak_ptr<RepeatingTimer> weak, base::Location from_here,
             int64_t interval_us, base::RepeatingClosure closure) {
            if (std::shared_ptr<RepeatingTimer> self = weak.lock())
              self->StartOnQueue(from_here, interval_us, std::move(closure));
          },
          weak_from_this(), from_here, interval_us, std::move(closure)));
}

void RepeatingTimer::StartOnQueue(const base::Location& from_here,
                                  int64_t interval_us,
                                  base::RepeatingClosure closure) {
  location_ = from_here;
  interval_us_ = interval_us;
  closure_ = std::move(closure);
  // Raised even when the interval arms nothing, so an older chain ends either way.
  ++generation_;
  if (interval_us_ <= 0 || !queue_)
    return;
  PostTick(generation_);
}

void RepeatingTimer::PostTick(int32_t generation) {
  queue_->PostDelayedTask(
      location_,
      base::BindOnce(
          [](std::weak_ptr<RepeatingTimer> weak, int32_t generation) {
            // The strong reference keeps the timer alive through OnTick even if the closure drops
            // the last outside one.
            if (std::shared_ptr<RepeatingTimer> self = weak.lock())
              self->OnTick(generation);
          },
          weak_from_this(), generation),
      base::TimeDelta::FromMicroseconds(interval_us_));
}

void RepeatingTimer::OnTick(int32_t generation) {
  // The flag alone is not enough: after Stop and a new Start it is true again when the old tick
  // comes due.
  if (!running_.load() || generation != generation_)
    return;
  PostTick(generation);
  // A copy: the closure may stop and restart this timer with another one.
  base::RepeatingClosure closure = closure_;
  closure.Run();
}

void RepeatingTimer::Stop() {
  running_.store(false);
}

}  // namespace nuvela
