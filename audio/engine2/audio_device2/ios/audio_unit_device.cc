/*
 * Connects the audio unit wrapper to the engine's play source and capture sink. Start registers
 * the device object with the wrapper as both data sink and event listener; from then on each
 * real-time callback is timed, passed on, and its timing summarized. The source, sink and listener
 * references are swapped under a SwapLock, while the data callbacks read theirs through
 * ReadFromCallback. Errors get a device-level code before they reach the listener, and the
 * original code travels along. The factories at the end pick the class from the source in the
 * properties.
 */
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"

#include "audio/engine2/audio_device2/ios/audio_loopback_recorder.h"

#include <string.h>

#include "audio/engine2/audio_device2/ios/permission_requester_apple.h"
#include "base/bind.h"
#include "base/time/time.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"
#include "nuvela_base/system/app_state_monitor.h"
#include "platform/system_configuration/reachability.h"

namespace nuvela {

namespace {

constexpr int32_t kPermissionDenied = -2;
constexpr int32_t kRecorderStartFailed = -15;
constexpr int32_t kPlayerStartFailed = -16;
constexpr int32_t kRecorderStartFailedInBackground = -25;
constexpr char kNoPermission[] = "no microphone permission";

int64_t DeviceNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// Under the unit's callback the wrapper's clock read serves: the clock is
// the costliest part of a real-time call.
int64_t CallbackNowUs() {
  // A wrapper time of 0 means there is none to use, and the clock is read here after all.
  const int64_t now = AudioUnitWrapper2::CallbackStartUs();
  return now != 0 ? now : DeviceNowUs();
}

// Nominal duration of a 16-bit buffer, cut to whole milliseconds. 1920 bytes in 2 channels at
// 48000 Hz are 480 frames, so 10 ms; 1024 bytes mono at 44100 Hz are 512 frames, 11.6 ms, so 11.
// Zero channels or a zero rate give 0, which switches off the late and slow checks.
float ExpectedMs(int32_t length, int32_t channels, int32_t rate) {
  if (channels == 0 || rate == 0)
    return 0;
  return static_cast<float>(static_cast<int64_t>(
      static_cast<float>((length / channels) / 2) * 1000.0f /
      static_cast<float>(rate)));
}

}  // namespace

// --- AudioCallbackStatistics -------------------------------------------------

bool AudioCallbackStatistics::OnCallback(int32_t length,
                                         float expected_ms,
                                         int64_t now) {
  now_us_ = now;
  // The stored time is atomic because MarkNow writes it from the thread that starts the device.
  // Relaxed order is enough, since no other data is published through it.
  const int64_t interval =
      now - last_callback_us_.load(std::memory_order_relaxed);
  bool late = false;
  // For an expected 10 ms, a gap of exactly 15 ms is still on time and anything longer is late.
  // The sum takes the whole gap, not just the excess.
  if (expected_ms > 0 && interval / 1000.0 > 1.5 * expected_ms) {
    late = true;
    ++late_count_;
    late_sum_us_ += interval;
  }
  // Counts 16-bit samples over all channels, not frames: a stereo buffer of 1920 bytes adds 960.
  total_samples_ += static_cast<uint32_t>(length / 2);
  ++callbacks_;
  last_callback_us_.store(now, std::memory_order_relaxed);
  return late;
}

void AudioCallbackStatistics::OnSlowCheck(int64_t sink_us,
                                          int64_t own_us,
                                          float expected_ms,
                                          float factor) {
  // The time of both directions decides, but only this direction's share is summed. With 10 ms
  // expected and a factor of 0.7, 3 ms of its own plus 5 ms of the other make 8 ms, over the limit
  // of 7, and add 3 ms.
  if (expected_ms > 0 && sink_us / 1000.0 > factor * expected_ms) {
    ++slow_count_;
    slow_sum_us_ += own_us;
  }
}

void AudioCallbackStatistics::MaybeSummarize(bool samples_signed) {
  constexpr int64_t kIntervalUs = int64_t{kSummaryIntervalMs} * 1000;
  // A gap of exactly 20 s is not yet due. The time comes from the last OnCallback, so that must
  // run first in each callback.
  if (last_summary_us_ != 0 && now_us_ - last_summary_us_ <= kIntervalUs)
    return;
  // Zero is reserved for "no summary yet", so a time of 0 is stored as 1.
  last_summary_us_ = now_us_ != 0 ? now_us_ : 1;
  if (late_count_ > 0 || slow_count_ > 0) {
    const char* format =
        samples_signed
            ? "Bad system callback duration: block %d time(s) add up to "
              "%lldms, bad data processing duration: block %d time(s) add up "
              "to %lldms, total samples: %d, total system callback count: %d"
            : "Bad system callback duration: block %d time(s) add up to "
              "%lldms, bad data processing duration: block %d time(s) add up "
              "to %lldms, total samples: %u, total system callback count: %d";
    LogPrintPlain(0, __FILE__, __LINE__, format, late_count_,
                  static_cast<long long>(late_sum_us_ / 1000), slow_count_,
                  static_cast<long long>(slow_sum_us_ / 1000), total_samples_,
                  callbacks_);
  }
  // Clears even when nothing was logged, so the totals in a summary cover one interval only.
  Clear();
}

// Leaves the timestamps alone. With last_callback_us_ back at 0, the next gap would be measured
// from the clock's origin and count as late.
void AudioCallbackStatistics::Clear() {
  late_count_ = 0;
  late_sum_us_ = 0;
  slow_count_ = 0;
  slow_sum_us_ = 0;
  total_samples_ = 0;
  callbacks_ = 0;
}

// Sets the point from which the next gap is measured, so the idle time before a start is not taken
// for a late callback.
void AudioCallbackStatistics::MarkNow() {
  last_callback_us_ = DeviceNowUs();
}

// --- AudioUnitPlayer --------------------------------------------------------

AudioUnitPlayer::AudioUnitPlayer(std::shared_ptr<AudioUnitWrapper2> wrapper)
    : wrapper_(wrapper ? std::move(wrapper)
                       : AudioUnitWrapper2::GetSharedInstance()) {}

AudioUnitPlayer::~AudioUnitPlayer() = default;

void AudioUnitPlayer::Start() {
  // Asks the wrapper, which may be shared, and not this object: playout already running there also
  // ends the call here.
  if (wrapper_->IsPlaying()) {
    LogPrint(1, __FILE__, __LINE__, "AudioUnitPlayer already started!");
    return;
  }
  // The object is passed twice, as data sink and as event listener. It must be owned by a
  // shared_ptr, otherwise weak_from_this yields empty pointers and no callback arrives.
  const AudioApiResult result =
      wrapper_->StartPlayout(weak_from_this(), weak_from_this());
  // 11017 is set whether or not the start worked, 11018 only after success, and both only in
  // playout-only mode.
  if (wrapper_->IsPlayoutOnly())
    SetStatusInt(11017, 1);
  if (result.code != 0) {
    LogPrint(1, __FILE__, __LINE__, "AudioUnitPlayer start failed. %s",
             result.ToString().c_str());
    OnError(kPlayerStartFailed, result, "AudioUnitPlayer start failed. ",
            wrapper_->GetDeviceProperties());
  } else if (wrapper_->IsPlayoutOnly()) {
    SetStatusInt(11018, 1);
  }
  stats_.MarkNow();
}

// Playout ends before the source is dropped. The listener stays, but the source has to be set
// again before the next Start, or only silence is played.
void AudioUnitPlayer::Stop() {
  wrapper_->StopPlayout();
  std::lock_guard<SwapLock> hold(source_mutex_);
  source_.reset();
}

void AudioUnitPlayer::SetDataSource(std::weak_ptr<AudioPlayDataSource> source) {
  std::lock_guard<SwapLock> hold(source_mutex_);
  source_ = std::move(source);
}

void AudioUnitPlayer::SetEventListener(
    std::weak_ptr<AudioDeviceStateListener> listener) {
  std::lock_guard<SwapLock> hold(source_mutex_);
  listener_ = std::move(listener);
}

void AudioUnitPlayer::SetDeviceProperties(
    const AudioDeviceProperties& properties) {
  wrapper_->SetDeviceProperties(properties);
}

int32_t AudioUnitPlayer::GetLatencyMs() const {
  return static_cast<int32_t>(wrapper_->GetOutputLatencyMs());
}

void AudioUnitPlayer::OnPlayData(int32_t sample_rate,
                                 int32_t channels,
                                 int32_t length,
                                 void* buffer) {
  if (length <= 0 || !buffer)
    return;
  // The gap is judged by the duration of the previous buffer, because that is the one that had to
  // last until now. On the very first call expected_ms_ is 0, so nothing counts as late.
  const bool late = stats_.OnCallback(length, expected_ms_, CallbackNowUs());
  // Never waits: while a setter holds the lock, the source read last plays.
  const std::shared_ptr<AudioPlayDataSource> source =
      source_.ReadFromCallback(source_mutex_);
  // Without a source the buffer is zeroed, which is silence in signed 16-bit PCM; left alone, it
  // would play whatever it held.
  if (source)
    source->OnPlayData(sample_rate, channels, buffer, length, nullptr, 0);
  else
    memset(buffer, 0, static_cast<size_t>(length));
  // Slow processing is looked at only after a late callback, so a slow but punctual one is not
  // counted.
  if (late) {
    stats_.OnSlowCheck(
        wrapper_->GetRenderSinkDuration() + wrapper_->GetCaptureSinkDuration(),
        wrapper_->GetRenderSinkDuration(), expected_ms_, 0.7f);
  }
  // Stored only after the checks above, which still need the previous buffer's value.
  expected_ms_ = ExpectedMs(length, channels, sample_rate);
  stats_.MaybeSummarize(false);
}

void AudioUnitPlayer::OnError(int32_t code,
                              const AudioApiResult& result,
                              const std::string& message,
                              const AudioDeviceProperties& properties) {
  // The listener gets the device code inside the copy and the original one as last argument: a
  // result with code 5 from a failed start arrives as -16 and 5.
  AudioApiResult copy = result;
  copy.code = code;
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    // The lock covers only the copy of the pointer. The listener is called after its release, so
    // it may call a setter of this object without meeting a lock held by its own thread.
    std::lock_guard<SwapLock> hold(source_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnError(copy, message, properties, result.code);
}

void AudioUnitPlayer::OnInterrupted() {
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(source_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnInterrupted();
}

void AudioUnitPlayer::OnResumed() {
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(source_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnResumed();
}

// --- AudioUnitRecorder ------------------------------------------------------

AudioUnitRecorder::AudioUnitRecorder(std::shared_ptr<AudioUnitWrapper2> wrapper)
    : wrapper_(wrapper ? std::move(wrapper)
                       : AudioUnitWrapper2::GetSharedInstance()) {}

AudioUnitRecorder::~AudioUnitRecorder() = default;

void AudioUnitRecorder::Start() {
  // Set before the permission question, so that a Stop during the prompt can withdraw the request.
  // IsStarted reports this request, not whether the unit runs.
  start_requested_ = true;
  const int32_t status = AVCaptureDeviceAudioAuthorizationStatus();
  constexpr int32_t kNotDetermined = 0;
  constexpr int32_t kAuthorized = 3;
  if (status == kAuthorized) {
    DoStart();
    return;
  }
  // Any status other than authorized or undetermined counts as a refusal and brings up no prompt.
  if (status != kNotDetermined) {
    ReportPermissionDenied();
    return;
  }
  LogPrintPlain(0, __FILE__, __LINE__, "Request recording permission ...");
  // The user may answer long after the recorder is gone; the weak pointer then turns the answer
  // into a no-op.
  std::weak_ptr<AudioUnitRecorder> weak = weak_from_this();
  PermissionRequesterApple::GetInstance()->RequestRecordPermission(
      base::BindOnce(
          [](std::weak_ptr<AudioUnitRecorder> w, bool granted) {
            if (auto self = w.lock())
              self->OnPermission(granted);
          },
          weak));
}

void AudioUnitRecorder::OnPermission(bool granted) {
  // Plain: every answer is printed, also one equal to the last.
  LogPrintPlain(0, __FILE__, __LINE__,
                "Request recording permission done. granted=%d",
                granted ? 1 : 0);
  // A refusal is reported even after Stop, while a grant starts recording only if the request
  // still stands.
  if (!granted)
    ReportPermissionDenied();
  else if (start_requested_)
    DoStart();
}

void AudioUnitRecorder::ReportPermissionDenied() {
  LogPrintPlain(1, __FILE__, __LINE__, "%s", kNoPermission);
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    listener = listener_.lock();
  }
  if (listener) {
    // No unit call has failed here, so the last argument, which otherwise carries the original
    // code, is 0.
    listener->OnError({kPermissionDenied, kNoPermission}, kNoPermission,
                      wrapper_->GetDeviceProperties(), 0);
  }
}

AudioApiResult AudioUnitRecorder::DoStart() {
  if (wrapper_->IsRecording()) {
    LogPrint(1, __FILE__, __LINE__, "AudioUnitRecorder already started!");
    return {};
  }
  // Marks the attempt before its outcome is known; 11016 below follows only on success.
  SetStatusInt(11015, 1);
  const AudioApiResult result =
      wrapper_->StartRecord(weak_from_this(), weak_from_this());
  if (result.code != 0) {
    const bool background_code =
        result.code == kAudioSessionCannotStartRecordingError ||
        result.code == kAudioSessionCannotStartPlayingError;
    // Both conditions are needed for -25: the same session error with the app active is reported
    // as -15, as is any other error in the background.
    if (!VoxCore_ZRCAppStateMonitor::isAppActive() && background_code) {
      OnError(kRecorderStartFailedInBackground, result,
              "AudioUnitRecorder start failed when app in background.",
              wrapper_->GetDeviceProperties());
    } else {
      OnError(kRecorderStartFailed, result, "AudioUnitRecorder start failed.",
              wrapper_->GetDeviceProperties());
    }
    LogPrint(1, __FILE__, __LINE__, "AudioUnitRecorder start failed. %s",
             result.ToString().c_str());
  } else {
    SetStatusInt(11016, 1);
  }
  stats_.MarkNow();
  return result;
}

void AudioUnitRecorder::Stop() {
  // Cleared first, so a permission answer that is still pending no longer starts the unit.
  start_requested_ = false;
  const AudioApiResult result = wrapper_->StopRecord();
  // A failed stop is only logged; the listener does not hear of it. Unlike the player, the
  // recorder keeps its sink for the next Start.
  if (result.code != 0)
    LogPrint(1, __FILE__, __LINE__, "AudioUnitRecorder stop record failed. %s",
             result.ToString().c_str());
}

void AudioUnitRecorder::SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) {
  std::lock_guard<SwapLock> hold(sink_mutex_);
  sink_ = std::move(sink);
}

void AudioUnitRecorder::SetEventListener(
    std::weak_ptr<AudioDeviceStateListener> listener) {
  std::lock_guard<SwapLock> hold(sink_mutex_);
  listener_ = std::move(listener);
}

void AudioUnitRecorder::SetDeviceProperties(
    const AudioDeviceProperties& properties) {
  wrapper_->SetDeviceProperties(properties);
}

int32_t AudioUnitRecorder::GetLatencyMs() const {
  return static_cast<int32_t>(wrapper_->GetInputLatencyMs());
}

void AudioUnitRecorder::OnCaptureData(int32_t sample_rate,
                                      int32_t channels,
                                      void* buffer,
                                      int32_t length) {
  if (!buffer || length <= 0)
    return;
  // Computed from the buffer at hand, since a captured buffer was filled during the gap that just
  // ended. The player has to remember the previous one instead.
  const float expected = ExpectedMs(length, channels, sample_rate);
  const bool late = stats_.OnCallback(length, expected, CallbackNowUs());
  const std::shared_ptr<AudioCaptureDataSink> sink =
      sink_.ReadFromCallback(sink_mutex_);
  // Without a sink the buffer is dropped, but its timing has already been counted.
  if (sink)
    sink->OnCaptureData(sample_rate, channels, buffer, length, 0, nullptr);
  if (late) {
    // The limit is the full buffer duration: with 10 ms expected, 8 ms of processing passes here
    // but would count as slow in the player.
    stats_.OnSlowCheck(
        wrapper_->GetCaptureSinkDuration() + wrapper_->GetRenderSinkDuration(),
        wrapper_->GetCaptureSinkDuration(), expected, 1.0f);
  }
  stats_.MaybeSummarize(true);
}

void AudioUnitRecorder::OnError(int32_t code,
                                const AudioApiResult& result,
                                const std::string& message,
                                const AudioDeviceProperties& properties) {
  // The same split as in the player: the device code goes into the copy, and the original code is
  // passed separately.
  AudioApiResult copy = result;
  copy.code = code;
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnError(copy, message, properties, result.code);
}

void AudioUnitRecorder::OnInterrupted() {
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnInterrupted();
}

void AudioUnitRecorder::OnResumed() {
  std::shared_ptr<AudioDeviceStateListener> listener;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    listener = listener_.lock();
  }
  if (listener)
    listener->OnResumed();
}

std::shared_ptr<AudioUnitPlayer> CreateDevicePlayer(
    const AudioDeviceProperties& properties) {
  // Callers must expect null, which is the answer for any source but the player's.
  if (properties.source != kAudioSourcePlayer)
    return nullptr;
  // Made without a wrapper, so it uses the shared instance, as does the recorder made below;
  // playout and capture then run on the same wrapper.
  return std::make_shared<AudioUnitPlayer>();
}

std::shared_ptr<AudioDeviceRecorder> CreateDeviceRecorder(
    const AudioDeviceProperties& properties) {
  if (properties.source == kAudioSourceRecorder)
    return std::make_shared<AudioUnitRecorder>();
  if (properties.source == kAudioSourceLoopbackRecorder)
    return audio::AudioLoopbackRecorder::Create();
  return nullptr;
}

}  // namespace nuvela
