/*
 * Adds up the audio moved in each direction and passes every amount on to that direction's health
 * monitor and, for capture and playout, to a status printer. Processed capture has no start or
 * stop of its own but follows capture. Device properties and the playout processing time are kept
 * apart from these figures, the first under a mutex and the second without a lock.
 */
#include "audio/engine2/audio_device2/audio_io_statistics.h"

namespace nuvela {

namespace {

// Guards the arrays indexed by direction, whose valid indexes are 0 to 2.
bool IsDirection(int32_t direction) {
  return direction >= 0 && direction <= 2;
}

}  // namespace

AudioIoStatistics::AudioIoStatistics() {
  health_[kCapture] =
      std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kRecorder);
  health_[kProcessedCapture] =
      std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kPreprocessor);
  health_[kPlayout] =
      std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kPlayer);
  capture_printer_ =
      std::make_shared<IoWorkingStatusPrinter>(IoWorkingStatusPrinter::kCapture);
  playout_printer_ =
      std::make_shared<IoWorkingStatusPrinter>(IoWorkingStatusPrinter::kPlayout);
}

DeviceHealthMonitor* AudioIoStatistics::health_monitor(int32_t direction) const {
  // The monitor stays owned by this object, so the pointer must not outlive it. An unknown
  // direction gives null.
  return IsDirection(direction) ? health_[direction].get() : nullptr;
}

void AudioIoStatistics::StartMonitoring(int32_t direction) {
  // Processed capture is turned away here too, since starting capture starts its monitor and
  // clears its sum.
  if (direction != kCapture && direction != kPlayout)
    return;
  health_[direction]->Start();
  (direction == kCapture ? capture_printer_ : playout_printer_)->Start();
  if (direction == kCapture)
    health_[kProcessedCapture]->Start();
  io_ms_[direction] = 0;
  if (direction == kCapture)
    io_ms_[kProcessedCapture] = 0;
  monitoring_[direction] = true;
}

void AudioIoStatistics::StopMonitoring(int32_t direction) {
  if (direction != kCapture && direction != kPlayout)
    return;
  health_[direction]->Stop();
  (direction == kCapture ? capture_printer_ : playout_printer_)->Stop();
  if (direction == kCapture)
    health_[kProcessedCapture]->Stop();
  monitoring_[direction] = false;
}

bool AudioIoStatistics::IsMonitoring(int32_t direction) const {
  return IsDirection(direction) && monitoring_[direction];
}

void AudioIoStatistics::OnIoData(int32_t direction, int32_t ms) {
  if (IsDirection(direction) && ms > 0) {
    // Relaxed order is enough because the sum guards no other data; only the additions must not
    // get lost.
    io_ms_[direction].fetch_add(ms, std::memory_order_relaxed);
    health_[direction]->OnIoData(ms);
    if (direction == kCapture)
      capture_printer_->OnIoData(ms);
    else if (direction == kPlayout)
      playout_printer_->OnIoData(ms);
  }
}

int64_t AudioIoStatistics::GetIoMs(int32_t direction) const {
  return IsDirection(direction) ? io_ms_[direction].load() : 0;
}

void AudioIoStatistics::UpdateDeviceInfo(
    const AudioDeviceProperties& properties) {
  {
    std::lock_guard<std::mutex> guard(device_mutex_);
    // Whatever is not the player is stored as the recorder, and GetDeviceInfo chooses the same
    // way.
    if (properties.source == kAudioSourcePlayer)
      player_ = properties;
    else
      recorder_ = properties;
  }
  // The printers are called after the lock is released, so their code never runs under
  // device_mutex_.
  if (properties.source == kAudioSourceRecorder)
    capture_printer_->SetDeviceInfo(properties);
  else if (properties.source == kAudioSourcePlayer)
    playout_printer_->SetDeviceInfo(properties);
}

AudioDeviceProperties AudioIoStatistics::GetDeviceInfo(int32_t source) const {
  std::lock_guard<std::mutex> guard(device_mutex_);
  return source == kAudioSourcePlayer ? player_ : recorder_;
}

// With 1 ms spent on each 20 ms request, the hundredth call reaches 2000 ms of audio and publishes
// 100.
void AudioIoStatistics::AccumulateProcessTime(int64_t elapsed_ms,
                                              float audio_ms) {
  process_elapsed_ms_ += elapsed_ms;
  process_audio_ms_ += audio_ms;
  if (process_audio_ms_ < kProcessPeriodMs)
    return;
  AudioPlayoutStateHolder::Get()->playout_process_count.Set(
      static_cast<int32_t>(process_elapsed_ms_));
  // Both sums restart at zero, so audio beyond the period is not carried over: 2010 ms also starts
  // the next period at 0.
  process_elapsed_ms_ = 0;
  process_audio_ms_ = 0;
}

}  // namespace nuvela
