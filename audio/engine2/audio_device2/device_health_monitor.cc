/*
 * Compares the milliseconds of audio a stream delivers with the clock time that passed, and stores
 * the ratio, scaled to 2000, in the shared audio state. Start resets the counters and registers
 * with a periodic timer; OnIoData adds to an atomic total, and OnTimer takes the growth since its
 * last evaluation and passes the result to ReportHealth. Data that arrives while the monitor is
 * not running is not counted.
 */
#include "audio/engine2/audio_device2/device_health_monitor.h"

#include <algorithm>

#include "base/time/default_tick_clock.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

DeviceHealthMonitor::DeviceHealthMonitor(int32_t direction,
                                         const base::TickClock* clock,
                                         StatusCenterDataProcessingTimer* timer)
    : direction_(direction),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      timer_(timer) {}

DeviceHealthMonitor::~DeviceHealthMonitor() {
  if (running_) {
    (timer_ ? timer_ : StatusCenterDataProcessingTimer::GetInstance())
        ->RemoveListener(this);
  }
}

const char* DeviceHealthMonitor::TypeName(int32_t direction) {
  switch (direction) {
    case kRecorder:
      return "capture";
    case kPlayer:
      return "playout";
    case kPreprocessor:
      return "preprocessor";
    default:
      return "unknown";
  }
}

int64_t DeviceHealthMonitor::NowMs() const {
  return (clock_->NowTicks() - base::TimeTicks()).InMilliseconds();
}

void DeviceHealthMonitor::Start() {
  if (running_)
    return;
  LogPrint(0, __FILE__, __LINE__, "Start %s health monitoring.",
           TypeName(direction_));
  running_ = true;
  health_ = kHealthScale;
  total_ = 0;
  last_total_ = 0;
  first_data_ms_ = 0;
  start_ms_ = NowMs();
  (timer_ ? timer_ : StatusCenterDataProcessingTimer::GetInstance())
      ->AddListener(weak_from_this(), kPeriodMs);
}

void DeviceHealthMonitor::Stop() {
  if (!running_)
    return;
  LogPrint(0, __FILE__, __LINE__, "Stop %s health monitoring.",
           TypeName(direction_));
  (timer_ ? timer_ : StatusCenterDataProcessingTimer::GetInstance())
      ->RemoveListener(this);
  running_ = false;
  health_ = kHealthScale;
  total_ = 0;
  last_total_ = 0;
  first_data_ms_ = 0;
}

void DeviceHealthMonitor::OnIoData(int32_t ms) {
  if (!running_.load(std::memory_order_relaxed))
    return;
  // Zero stands for no audio yet. The first block's time later opens the first span, so the wait
  // before it does not lower the figure.
  if (first_data_ms_.load(std::memory_order_relaxed) == 0)
    first_data_ms_ = NowMs();
  total_.fetch_add(ms, std::memory_order_relaxed);
}

void DeviceHealthMonitor::OnTimer() {
  const int64_t now = NowMs();
  const int64_t first = first_data_ms_.load();
  // Returning before the bookkeeping below leaves the first 500 ms of audio to be counted by the
  // next evaluation.
  if (first != 0 && now - first < kSettleMs)
    return;
  const int64_t total = total_.load();
  // The span starts at the later of the last evaluation and the first block. 1000 ms of audio in a
  // 2000 ms span gives 1000 / 2000 * 2000 = 1000; a span under 1 ms gives 0 and avoids dividing by
  // zero.
  const int64_t span = now - std::max(last_evaluation_ms_.load(), first);
  const int32_t health =
      span < 1 ? 0
               : static_cast<int32_t>(static_cast<double>(total - last_total_) /
                                      static_cast<double>(span) * kHealthScale);
  last_evaluation_ms_ = now;
  last_total_ = total;
  if (!running_)
    return;
  // Without any audio, ticks at 2000 and 4000 ms after Start publish nothing; the one at 6000 ms
  // is past the grace time and publishes 0.
  if (first == 0) {
    if (now - start_ms_ <= kGraceMs)
      return;
    health_ = 0;
    ReportHealth(direction_, 0);
    return;
  }
  health_ = health;
  ReportHealth(direction_, health);
}

void DeviceHealthMonitor::ReportHealth(int32_t direction, int32_t health) {
  switch (direction) {
    case kRecorder:
      AudioCaptureStateHolder::Get()->recorder_health.Set(health);
      break;
    case kPlayer:
      AudioPlayoutStateHolder::Get()->player_health.Set(health);
      break;
    case kLoopback:
      AudioCaptureStateHolder::Get()->loopback_health.Set(health);
      break;
    case kPreprocessor:
      AudioCaptureStateHolder::Get()->capture_health.Set(health);
      break;
    default:
      break;
  }
}

}  // namespace nuvela
