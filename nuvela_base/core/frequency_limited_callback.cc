#include "nuvela_base/core/frequency_limited_callback.h"

#include <utility>

#include "base/bind.h"

namespace nuvela {

// Shared with the tasks it posts through weak pointers, so that a task
// outliving the owner does nothing.
class FrequencyLimitedCallback::Core
    : public std::enable_shared_from_this<FrequencyLimitedCallback::Core> {
 public:
  Core(int32_t interval_ms,
       Target target,
       std::shared_ptr<DispatchQueue> queue,
       bool leading_edge)
      : interval_ms_(interval_ms),
        target_(std::move(target)),
        queue_(std::move(queue)),
        leading_edge_(leading_edge) {}

  void Run(int64_t value) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++calls_;
      latest_ = value;
      if (scheduled_)
        return;
      scheduled_ = true;
      generation = generation_;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    if (leading_edge_) {
      if (queue_->IsCurrentThread()) {
        target_.Run(value);
      } else {
        queue_->PostTask(FROM_HERE, base::BindOnce(&Core::Deliver, weak, value));
      }
    }
    queue_->PostDelayedTask(FROM_HERE,
                            base::BindOnce(&Core::Fire, weak, generation),
                            base::TimeDelta::FromMilliseconds(interval_ms_));
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++generation_;
    scheduled_ = false;
    calls_ = 0;
  }

 private:
  static void Deliver(const std::weak_ptr<Core>& weak, int64_t value) {
    if (std::shared_ptr<Core> core = weak.lock())
      core->target_.Run(value);
  }

  static void Fire(const std::weak_ptr<Core>& weak, uint64_t generation) {
    std::shared_ptr<Core> core = weak.lock();
    if (!core)
      return;
    int64_t value;
    bool deliver;
    {
      std::lock_guard<std::mutex> hold(core->mutex_);
      if (generation != core->generation_)
        return;  // cleared meanwhile
      core->scheduled_ = false;
      // A lone call went out at the leading edge. The count restarts in
      // every case: a count left at 1 would make the next lone call go out
      // twice, at its leading edge and again here.
      deliver = !(core->leading_edge_ && core->calls_ == 1);
      core->calls_ = 0;
      value = core->latest_;
    }
    if (deliver)
      core->target_.Run(value);
  }

  const int32_t interval_ms_;
  const Target target_;
  const std::shared_ptr<DispatchQueue> queue_;
  const bool leading_edge_;

  std::mutex mutex_;
  int64_t latest_ = 0;
  bool scheduled_ = false;
  // Calls since the last delivery.
  int32_t calls_ = 0;
  // Tells a firing timer whether Clear came after it was started.
  uint64_t generation_ = 0;
};

FrequencyLimitedCallback::FrequencyLimitedCallback(
    int32_t interval_ms,
    Target target,
    std::shared_ptr<DispatchQueue> queue,
    bool leading_edge)
    : core_(std::make_shared<Core>(interval_ms,
                                   std::move(target),
                                   std::move(queue),
                                   leading_edge)) {}

FrequencyLimitedCallback::~FrequencyLimitedCallback() = default;

void FrequencyLimitedCallback::Run(int64_t value) {
  core_->Run(value);
}

void FrequencyLimitedCallback::Clear() {
  core_->Clear();
}

}  // namespace nuvela
