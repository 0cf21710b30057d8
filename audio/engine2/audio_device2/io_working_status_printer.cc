/*
 * Counts a stream's callbacks and audio milliseconds over 40 s windows and logs a line when a
 * window differs enough from the one before. Start opens a window and arms a delayed task; that
 * task runs Report, which prints if needed, takes the counters back to zero and arms the next task
 * with the old figures. OnIoData touches only atomics, while the device properties and the changed
 * flag are guarded by a mutex.
 */
#include "audio/engine2/audio_device2/io_working_status_printer.h"

#include <stdlib.h>

#include "base/bind.h"
#include "base/task_runner.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

int64_t PrinterNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// The limit is 10 % of the earlier value and must be exceeded: after 4000, 4400 counts as equal
// and 4401 as different. After 0, any nonzero value differs, while 0 again does not.
bool Differs(int64_t now, int64_t before) {
  return static_cast<double>(llabs(now - before)) > 0.1 * before;
}

}  // namespace

IoWorkingStatusPrinter::IoWorkingStatusPrinter(int32_t io_type)
    : io_type_(io_type) {}

std::string IoWorkingStatusPrinter::TypeName(int32_t io_type) {
  switch (io_type) {
    case kCapture:
      return "kCapture";
    case kPlayout:
      return "kPlayout";
    case kPublish:
      return "kPublish";
    case kLoopback:
      return "kLoopback";
    default:
      return "IOType::UN_DEF(" + std::to_string(io_type) + ")";
  }
}

// Setting the changed flag makes the first report print whatever the counters say. The properties
// are cleared too, so SetDeviceInfo has to come after Start to appear in the line.
void IoWorkingStatusPrinter::ResetWindow() {
  sum_ = 0;
  count_ = 0;
  std::lock_guard<std::mutex> hold(mutex_);
  properties_.reset();
  changed_ = true;
}

void IoWorkingStatusPrinter::Start() {
  if (running_)
    return;
  running_ = true;
  if (!pending_) {
    ResetWindow();
    window_start_us_ = PrinterNowUs();
    Arm(0, 0);
    LogPrint(0, __FILE__, __LINE__, "Start %s io working status printer.",
             TypeName(io_type_).c_str());
  }
}

// The finished window's figures travel inside the posted task, to be compared when the next window
// ends. The task holds a weak pointer, so it does not keep the printer alive, and it reports only
// if no later Arm or Stop has moved the generation on.
void IoWorkingStatusPrinter::Arm(int32_t previous_sum, int32_t previous_count) {
  if (!HasCurrentTaskRunner())
    return;
  pending_ = true;
  const int64_t mine = ++generation_;
  std::weak_ptr<IoWorkingStatusPrinter> weak = weak_from_this();
  // A runner that refuses (its thread is ending) leaves no report pending.
  pending_ = GetCurrentTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<IoWorkingStatusPrinter> w, int64_t g, int32_t s,
             int32_t c) {
            auto self = w.lock();
            if (self && self->generation_.load() == g)
              self->Report(s, c);
          },
          weak, mine, previous_sum, previous_count),
      base::TimeDelta::FromMicroseconds(kPeriodUs));
}

void IoWorkingStatusPrinter::Stop() {
  if (!running_)
    return;
  running_ = false;
  ++generation_;  // cancels the pending report
  pending_ = false;
  ResetWindow();
  LogPrint(0, __FILE__, __LINE__, "Stop %s io working status printer.",
           TypeName(io_type_).c_str());
}

void IoWorkingStatusPrinter::OnIoData(int32_t ms) {
  if (!running_.load(std::memory_order_relaxed))
    return;
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(ms, std::memory_order_relaxed);
}

void IoWorkingStatusPrinter::SetDeviceInfo(
    const AudioDeviceProperties& properties) {
  std::lock_guard<std::mutex> hold(mutex_);
  properties_ = properties;
  changed_ = true;
}

// Averages are whole milliseconds, and 0 for a window without callbacks. After 40000 ms in 4000
// callbacks, 40000 ms in 2000 prints: the sum is equal, but the count halved and the average went
// from 10 to 20.
bool IoWorkingStatusPrinter::ShouldPrint(int32_t previous_sum,
                                         int32_t previous_count) {
  const int32_t sum = sum_;
  const int32_t count = count_;
  const int32_t previous_avg = previous_count ? previous_sum / previous_count : 0;
  const int32_t avg = count ? sum / count : 0;
  std::lock_guard<std::mutex> hold(mutex_);
  return Differs(avg, previous_avg) || Differs(sum, previous_sum) ||
         Differs(count, previous_count) || changed_;
}

// Reads the counters without clearing them, so a call in mid-window does not disturb the next
// report. Until properties are set, the line starts at " Within".
std::string IoWorkingStatusPrinter::ReportLine(int64_t elapsed_ms) {
  const int32_t sum = sum_;
  const int32_t count = count_;
  std::string line;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (properties_) {
      line = AudioSourceTypeToString(properties_->source) +
             "volume type: " + VolumeTypeToString(properties_->volume_type) +
             ", sample rate: " + std::to_string(properties_->sample_rate) +
             " ,channels: " + std::to_string(properties_->channels);
    }
  }
  return line + " Within " + std::to_string(elapsed_ms) + " ms, " +
         std::to_string(io_type_) + " produced " + std::to_string(sum) +
         " ms data, callback count is " + std::to_string(count) +
         ", average io duration is " + std::to_string(count ? sum / count : 0) +
         " ms.";
}

void IoWorkingStatusPrinter::Report(int32_t previous_sum,
                                    int32_t previous_count) {
  pending_ = false;
  if (!running_)
    return;
  if (ShouldPrint(previous_sum, previous_count)) {
    LogPrintPlain(0, __FILE__, __LINE__, "%s",
                  ReportLine((PrinterNowUs() - window_start_us_) / 1000).c_str());
  }
  window_start_us_ = PrinterNowUs();
  // exchange reads and clears in one step, so a callback arriving at this moment is counted in
  // either the old or the new window and not lost.
  const int32_t sum = sum_.exchange(0);
  const int32_t count = count_.exchange(0);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    changed_ = false;
  }
  Arm(sum, count);
}

}  // namespace nuvela
