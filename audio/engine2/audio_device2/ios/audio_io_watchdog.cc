/*
 * Watches a running audio device for two signs of trouble: an amount of data that does not fit the
 * time passed, and a recorded signal whose peak stays the same. OnIoData counts bytes and follows
 * the peak as buffers arrive, while a repeating timer closes a window at every second tick,
 * compares the counted audio with the clock and keeps the latest results. A full history of
 * abnormal windows in the foreground leads to a report. Reports are posted to the report queue, or
 * to the main thread if none is set, and reach the listener there. Start and Stop switch both
 * paths on and off.
 */
#include "audio/engine2/audio_device2/ios/audio_io_watchdog.h"

#include <sstream>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_state.h"
#include "base/bind.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/system/app_state_monitor.h"

namespace nuvela {

namespace {

constexpr int32_t kAudioDeviceThreadType = 100;

}  // namespace

// A value that was never set gives the default; otherwise any number but 0 is true.
bool AudioStateValueGetBool(const AudioStateValue& value, bool default_value) {
  const std::optional<int32_t> v = value.GetOptional();
  return v ? *v != 0 : default_value;
}

// The watchdog must be owned by a shared_ptr, because its timer and report tasks are built on
// weak_from_this().
std::shared_ptr<AudioIoWatchdog> AudioIoWatchdog::Create(
    std::weak_ptr<AudioIoWatchdogListener> listener,
    Settings settings) {
  return std::shared_ptr<AudioIoWatchdog>(
      new AudioIoWatchdog(std::move(listener), std::move(settings)));
}

AudioIoWatchdog::AudioIoWatchdog(
    std::weak_ptr<AudioIoWatchdogListener> listener,
    Settings settings)
    : listener_(std::move(listener)), settings_(std::move(settings)) {}

AudioIoWatchdog::~AudioIoWatchdog() {
  if (timer_)
    timer_->Stop();
}

// Microseconds from the tick clock's own origin, so only differences between two results mean
// anything. A clock in the settings replaces the default one.
int64_t AudioIoWatchdog::NowUs() const {
  const base::TickClock* clock = settings_.clock
                                     ? settings_.clock
                                     : base::DefaultTickClock::GetInstance();
  return (clock->NowTicks() - base::TimeTicks()).InMicroseconds();
}

bool AudioIoWatchdog::InBackground() const {
  return settings_.in_background ? settings_.in_background()
                                 : IsAppInBackground();
}

// Only the lowest bit decides: 1 and 3 allow a restart, 0 and 2 do not.
bool AudioIoWatchdog::GetRestartUnhealthyDeviceConfig() {
  return (GetConfigInt(AudioConfigKeys::GetInstance()
                           .restart_unhealthy_device_enabled,
                       1) &
          1) != 0;
}

// Start time, byte count and ticks belong together. If the ticks were kept, a window begun between
// two evaluations would be judged after a single period.
void AudioIoWatchdog::ResetWindow() {
  window_start_ms_ = NowUs() / 1000;
  window_bytes_ = 0;
  ticks_ = 0;
}

// Does nothing while already started, and custom io devices and the app recorder are not watched
// at all.
void AudioIoWatchdog::Start(const AudioDeviceProperties& properties) {
  if (started_ || properties.device.device_type == kAudioDeviceCustomIo ||
      properties.source == kAudioSourceAppRecorder)
    return;
  properties_ = properties;
  source_ = properties.source;
  // Counts as a restart, so the first one can be allowed only after a full restart interval has
  // passed since Start.
  last_restart_us_ = NowUs();
  // Taken now so that the first tick does not mistake the present state for a switch.
  in_background_ = InBackground();
  ResetWindow();
  // Set after the window has been reset: OnIoData ignores buffers until then, so none is counted
  // into a stale window.
  started_ = true;
  if (!timer_) {
    std::shared_ptr<DispatchQueue> queue = settings_.timer_queue;
    if (!queue)
      queue = GetDispatchQueue(kAudioDeviceThreadType, -1, {});
    timer_ = MakeRepeatingTimer(queue);
  }
  if (!timer_->IsRunning()) {
    // The watchdog owns the timer, and the timer keeps the callback; a strong pointer here would
    // keep both alive for good.
    std::weak_ptr<AudioIoWatchdog> weak = weak_from_this();
    timer_->Start(FROM_HERE, kTimerPeriodUs,
                  base::BindRepeating(
                      [](std::weak_ptr<AudioIoWatchdog> w) {
                        if (auto self = w.lock())
                          self->OnTimer();
                      },
                      weak));
  }
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sStart watchdog for type %s", "",
                 AudioSourceTypeToString(properties.source).c_str());
}

void AudioIoWatchdog::Stop() {
  if (!started_)
    return;
  started_ = false;
  if (timer_ && timer_->IsRunning())
    timer_->Stop();
  abnormal_reports_ = 0;
  // The first window after the next Start is left unjudged, whatever it holds, and the cleared
  // history keeps old results from adding to new ones.
  skip_next_window_ = true;
  history_.clear();
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sStop watchdog for type %s", "",
                 AudioSourceTypeToString(properties_.source).c_str());
}

// |data| is read as 16-bit samples and |bytes| is the size of the buffer, not a count of samples.
void AudioIoWatchdog::OnIoData(const void* data,
                               int32_t bytes,
                               int32_t sample_rate,
                               int32_t channels) {
  if (!started_)
    return;
  // Bytes of two formats cannot be turned into time with one rate, so a change begins a new
  // window, and this buffer is its first. The ticks stay as they are: CheckDataSize measures from
  // window_start_ms_, so a shortened window is compared with its own length.
  if (sample_rate != sample_rate_.load(std::memory_order_relaxed) ||
      channels != channels_.load(std::memory_order_relaxed)) {
    window_start_ms_ = NowUs() / 1000;
    window_bytes_ = 0;
    sample_rate_ = sample_rate;
    channels_ = channels;
  }
  window_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (source_.load(std::memory_order_relaxed) != kAudioSourceRecorder)
    return;
  meter_.Update(static_cast<const int16_t*>(data),
                bytes > 0 ? static_cast<size_t>(bytes) : 0);
  const int16_t peak = meter_.TakePeak();
  // Quiet buffers reset the count, otherwise plain silence would pass for a stuck signal. The
  // first buffer with a new peak only sets last_peak_; the repeats after it are counted, so a
  // report takes kEqualPeakCount repeats on top of that first one.
  if (peak < kEnergyFloor || peak != last_peak_) {
    equal_peaks_ = 0;
    last_peak_ = peak;
    return;
  }
  if (++equal_peaks_ < kEqualPeakCount)
    return;
  // Zeroed before the interval check, so a run that falls inside the report interval is used up
  // and a whole new run is needed.
  equal_peaks_ = 0;
  const int64_t now = NowUs();
  if (now - last_energy_report_us_ < kEnergyReportIntervalUs)
    return;
  LogPrint(1, __FILE__, __LINE__, "audio io energy constant, energy: %d",
           static_cast<int>(peak));
  last_energy_report_us_ = now;
  // The listener is not called from here but from a posted task, which does nothing if the
  // watchdog has gone by then.
  std::weak_ptr<AudioIoWatchdog> weak = weak_from_this();
  auto task = base::BindOnce(
      [](std::weak_ptr<AudioIoWatchdog> w) {
        if (auto self = w.lock())
          self->OnEnergyConstant();
      },
      weak);
  if (settings_.report_queue)
    settings_.report_queue->PostTask(FROM_HERE, std::move(task));
  else
    PostTaskToMain(FROM_HERE, std::move(task));
}

void AudioIoWatchdog::OnTimer() {
  if (!started_)
    return;
  const bool bg = InBackground();
  const std::string type = AudioSourceTypeToString(properties_.source);
  // A window that spans a switch says nothing reliable about either state, so the window and all
  // earlier results are dropped. The reset also zeroes the ticks, which makes the next evaluation
  // come one tick after this one.
  if (bg != in_background_) {
    if (bg) {
      LogPrintTagged(1, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sApp switch to background, reset check tick for %s", "",
                     type.c_str());
    } else {
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sApp switch to foreground from background, reset check "
                     "tick for %s",
                     "", type.c_str());
    }
    in_background_ = bg;
    history_.clear();
    ResetWindow();
  }
  // Odd ticks only let time pass, so a window covers two timer periods.
  if (++ticks_ % 2 == 1)
    return;
  ticks_ = 0;
  // The order matters: the window is judged before its counters are cleared, and the decision
  // needs the result just added.
  EvaluateWindow();
  ResetWindow();
  Decide(bg);
  if (abnormal_reports_ >= 1) {
    abnormal_reports_ = 0;
    // Settled here because a granted restart also starts a new interval. The abnormal report is
    // posted either way and just carries the answer as 1 or 0.
    const int32_t restart = AllowRestart() ? 1 : 0;
    std::weak_ptr<AudioIoWatchdog> weak = weak_from_this();
    auto task = base::BindOnce(
        [](std::weak_ptr<AudioIoWatchdog> w, int32_t r) {
          if (auto self = w.lock())
            self->OnAbnormal(r);
        },
        weak, restart);
    if (settings_.report_queue)
      settings_.report_queue->PostTask(FROM_HERE, std::move(task));
    else
      PostTaskToMain(FROM_HERE, std::move(task));
  }
}

void AudioIoWatchdog::EvaluateWindow() {
  if (skip_next_window_) {
    skip_next_window_ = false;
    return;
  }
  // CheckDataSize returns true for a bad window, not for a good one.
  history_.push_back(CheckDataSize(kDataSizeTolerance) ? kAbnormal : kHealthy);
  while (history_.size() > kHistoryLength)
    history_.pop_front();
}

// Turns the bytes into milliseconds of audio and compares them with the time elapsed. For 192000
// bytes, 2 channels and 48000 Hz: 96000 bytes per channel, 48000 samples, 1000 ms. With a
// tolerance of 0.25 and 2000 ms elapsed, 1500 to 2500 ms pass, both ends included; too much audio
// fails as well as too little.
bool AudioIoWatchdog::CheckDataSize(double tolerance) {
  const int64_t bytes = window_bytes_.load();
  const std::string type = AudioSourceTypeToString(properties_.source);
  if (bytes == 0) {
    LogPrintTagged(1, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sno audio data, type is %s", "", type.c_str());
    return true;
  }
  const int32_t rate = sample_rate_.load();
  const int32_t channels = channels_.load();
  // Guards the divisions below against a format that has not been set.
  if (rate == 0 || channels == 0)
    return true;
  const int64_t elapsed = NowUs() / 1000 - window_start_ms_.load();
  const int64_t real = ((bytes / channels) / 2) * 1000 / rate;
  const int64_t low = static_cast<int64_t>((1 - tolerance) * elapsed);
  const int64_t high = static_cast<int64_t>((1 + tolerance) * elapsed);
  if (low <= real && real <= high)
    return false;
  std::ostringstream text;
  text.precision(3);
  text << "Audio total data size is under threshold: " << tolerance
       << " expect is " << elapsed << ", real is " << real << ", type is "
       << type << ", sample rate: " << rate << ", channels: " << channels;
  LogPrintTagged(1, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "",
                 text.str().c_str());
  return true;
}

// One healthy window blocks a report until newer results have pushed it out of the history. In the
// background results are collected but never acted on.
void AudioIoWatchdog::Decide(bool background) {
  if (background || history_.size() != kHistoryLength)
    return;
  for (int32_t result : history_) {
    if (result != kAbnormal)
      return;
  }
  // The next report needs a whole new run of abnormal windows.
  history_.clear();
  ++abnormal_reports_;
}

// Has a side effect: a true result starts a new interval, so call it once per decision. With the
// setting off it returns before touching the time.
bool AudioIoWatchdog::AllowRestart() {
  if (!GetRestartUnhealthyDeviceConfig())
    return false;
  const int64_t now = NowUs();
  if (now - last_restart_us_ < kRestartIntervalMs * 1000)
    return false;
  last_restart_us_ = now;
  return true;
}

void AudioIoWatchdog::OnAbnormal(int32_t restart) {
  std::shared_ptr<AudioIoWatchdogListener> listener = listener_.lock();
  if (!listener)
    return;
  LogPrint(1, __FILE__, __LINE__,
           "audio io abnormal, source type: %sdevice name: %s device id: %s",
           AudioSourceTypeToString(properties_.source).c_str(),
           properties_.device.name.c_str(), properties_.device.id.c_str());
  listener->OnAudioIoAbnormal(properties_, restart);
}

void AudioIoWatchdog::OnEnergyConstant() {
  std::shared_ptr<AudioIoWatchdogListener> listener = listener_.lock();
  // The source is checked again because Start may have replaced properties_ between the posting
  // and this run.
  if (!listener || properties_.source != kAudioSourceRecorder)
    return;
  std::shared_ptr<AudioCaptureState> state = GetAudioCaptureState();
  // An interrupted recorder, or one whose health already reads poor, is
  // not reported again here.
  const bool interrupted =
      AudioStateValueGetBool(state->recorder_interrupted, false);
  // Health that was never set reads as 100 and does not hold the report back. The limit is
  // inclusive: 10 is skipped, 11 is reported.
  const int32_t health = state->capture_health.Get(100);
  if (interrupted || health <= 10)
    return;
  LogPrint(1, __FILE__, __LINE__,
           "audio io energy constant, source type: %sdevice name: %s device "
           "id: %s",
           AudioSourceTypeToString(properties_.source).c_str(),
           properties_.device.name.c_str(), properties_.device.id.c_str());
  listener->OnAudioIoEnergyConstant(properties_, 0);
}

}  // namespace nuvela
