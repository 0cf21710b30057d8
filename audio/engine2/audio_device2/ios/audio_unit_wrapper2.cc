/*
 * Runs a single platform audio unit that serves playout and capture together, and brings it back
 * after disturbances. StartRecord and StartPlayout store a sink and set an enabled flag; Start
 * then opens the session, builds, initializes and starts the unit, and Stop takes it all down
 * again. The real-time callbacks find their sink, format and watchdog through atomics and a swap
 * lock. Interruptions, route changes, activation, calls and watchdog reports do not touch the
 * enabled flags: they stop the unit or compare the flags with unit_state_ to decide on a new
 * start. Delayed restarts go through the device queue.
 */
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"

#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "base/bind.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"
#include "nuvela_base/system/app_state_monitor.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/foundation/ns_autorelease_pool.h"

namespace nuvela {

namespace {

constexpr int32_t kDeviceRunnerThreadType = 100;
// A mask, not a level: a configured value of 20 (16 + 4) has the bit set, 15 does not.
constexpr int32_t kRecordForbiddenBit = 16;

// Interleaved 16-bit PCM with one frame per packet, so packet and frame sizes are equal: 4 bytes
// in stereo, 2 in mono. OnCaptureInput sizes its buffer by the same rule, so the two must change
// together.
AudioStreamBasicDescription StreamFormat(int32_t channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = AudioUnitWrapper2::kSampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 2 * static_cast<uint32_t>(channels);
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 2 * static_cast<uint32_t>(channels);
  f.mChannelsPerFrame = static_cast<uint32_t>(channels);
  f.mBitsPerChannel = 16;
  f.mReserved = 0;
  return f;
}

bool IsAppActive() {
  return VoxCore_ZRCAppStateMonitor::isAppActive();
}

// The callbacks' clock: the monotonic clock read directly, without the
// replaceable clock of base::TimeTicks (one indirect call and checks less
// on every real-time call).
int64_t CallbackClockUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds, rounded down: 2 s and 1500 ns become 2000001.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Set around the sink calls of a callback (see CallbackStartUs).
thread_local int64_t t_callback_start_us = 0;

// Publishes a callback's start for the layers below while they run.
class CallbackStartScope {
 public:
  // The end of the scope writes 0 and does not restore an earlier value, so scopes must not be
  // nested on one thread.
  explicit CallbackStartScope(int64_t now_us) { t_callback_start_us = now_us; }
  ~CallbackStartScope() { t_callback_start_us = 0; }
  CallbackStartScope(const CallbackStartScope&) = delete;
  CallbackStartScope& operator=(const CallbackStartScope&) = delete;
};

}  // namespace

// The holder is allocated once and not deleted, so the instance is not torn down by static
// destruction at exit. The initialization of the local static is thread-safe, which also keeps the
// handler from being registered twice.
std::shared_ptr<AudioUnitWrapper2> AudioUnitWrapper2::GetSharedInstance() {
  static std::shared_ptr<AudioUnitWrapper2>* const holder = [] {
    auto* h = new std::shared_ptr<AudioUnitWrapper2>(Create());
    std::weak_ptr<AudioUnitWrapper2> weak = *h;
    // The handler holds a weak reference, so the registration by itself does not keep the wrapper
    // alive.
    SetVoipModeHandler([weak](bool enabled) {
      if (auto wrapper = weak.lock())
        wrapper->SetVoipModeEnabled(enabled);
    });
    return h;
  }();
  return *holder;
}

// The object has to be owned by a shared_ptr, since Start uses shared_from_this and the posted
// tasks use weak_from_this. A missing queue is replaced by the shared device runner.
std::shared_ptr<AudioUnitWrapper2> AudioUnitWrapper2::Create(
    std::shared_ptr<DispatchQueue> device_queue,
    const base::TickClock* clock) {
  if (!device_queue)
    device_queue = GetDispatchQueue(kDeviceRunnerThreadType, -1, {});
  return std::shared_ptr<AudioUnitWrapper2>(
      new AudioUnitWrapper2(std::move(device_queue), clock));
}

// The category limiter gets the same clock as the event stamps, so an injected clock moves both
// together. A null clock makes EventNowUs fall back to the monotonic time of NowUs.
AudioUnitWrapper2::AudioUnitWrapper2(
    std::shared_ptr<DispatchQueue> device_queue,
    const base::TickClock* clock)
    : device_queue_(std::move(device_queue)),
      clock_(clock),
      category_change_limiter_(kCategoryChangeIntervalMs, clock) {
  properties_.source = kAudioSourcePlayer;
  properties_.sample_rate = kSampleRate;
  properties_.channels = 2;
  properties_.value = 99;
  properties_.volume_type = kVolumeTypeMedia;
}

AudioUnitWrapper2::~AudioUnitWrapper2() {
  // With both flags cleared first, Stop takes its idle path and also ends the polling, the restart
  // timer and the watchdog. The unit holds a raw pointer to this object, so it must be disposed of
  // before the members go.
  recording_enabled_ = false;
  playout_enabled_ = false;
  Stop();
}

int64_t AudioUnitWrapper2::NowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// Clock for the start, interruption and activation stamps. A stamp must be compared with a reading
// of the same clock: once a clock is injected, values from NowUs no longer match these.
int64_t AudioUnitWrapper2::EventNowUs() const {
  if (!clock_)
    return NowUs();
  return (clock_->NowTicks() - base::TimeTicks()).InMicroseconds();
}

// Gives the start of the sink call running on the current thread, or 0 when there is none, because
// the value is thread-local and cleared after the call.
int64_t AudioUnitWrapper2::CallbackStartUs() {
  return t_callback_start_us;
}

// Tests record_active_ and not recording_enabled_, because recording can be wanted while the
// running unit was started for playout alone, as after a forbidden StartRecord.
bool AudioUnitWrapper2::IsRecording() const {
  return record_active_ && unit_state_ == kStarted;
}

bool AudioUnitWrapper2::IsPlaying() const {
  return playout_enabled_ && unit_state_ == kStarted;
}

// Looks at what was requested, not at the unit, so it can be true while nothing runs.
bool AudioUnitWrapper2::IsPlayoutOnly() const {
  return playout_enabled_ && !recording_enabled_;
}

// Takes over the volume type alone; the rate, channels and other fields passed in are ignored. A
// running unit is left as it is, so the new type counts from the next Start, unlike in
// SetVoipModeEnabled, which schedules a restart.
void AudioUnitWrapper2::SetDeviceProperties(
    const AudioDeviceProperties& properties) {
  properties_.volume_type =
      properties.volume_type == kVolumeTypeVoip && !IsVoipModeDisabledDevice()
          ? kVolumeTypeVoip
          : kVolumeTypeMedia;
  LogPrint(0, __FILE__, __LINE__, "set device properties: %s",
           properties.ToString().c_str());
}

AudioDeviceProperties AudioUnitWrapper2::GetDeviceProperties() const {
  return properties_;
}

// Both conditions are needed: the configured bit and an application that is not active. Without a
// configured value the flags are 0 and recording is allowed.
bool AudioUnitWrapper2::IsRecordForbidden() const {
  const int32_t flags = GetConfigInt(
      IosAudioConfigKeys::GetInstance()
          .ios_audio_device_advanced_options_disable_bitflags,
      0);
  return (flags & kRecordForbiddenBit) != 0 && !IsAppActive();
}

// Each step runs if the result so far is 0, and a failure in any of them goes through Stop, which
// releases whatever was set up. The enabled flags stay as they are, so a later event can try
// again. The event monitor and the watchdog run even after a failed start. While the application
// is terminating, no unit is made but the code is still 0.
AudioApiResult AudioUnitWrapper2::Start(bool record, bool playout) {
  LogPrint(0, __FILE__, __LINE__,
           "starting audiounit. enable_record=%d enable_playout=%d",
           record ? 1 : 0, playout ? 1 : 0);
  // Stamped before the session is configured, because that can change the audio category by
  // itself; OnRouteChange ignores such changes for a while after this moment.
  start_time_us_ = EventNowUs();
  if (unit_.load() != nullptr)
    Stop();
  // The callbacks read this raw pointer, so it is cleared before the owning pointer lets the
  // watchdog go; otherwise a callback could pick up a dangling address.
  live_watchdog_ = nullptr;
  if (watchdog_) {
    watchdog_->Stop();
    watchdog_.reset();
  }
  std::shared_ptr<AudioDeviceEventMonitor> monitor =
      AudioDeviceEventMonitor::GetInstance();
  // Listening begins with the first Start and is registered once, however many restarts follow.
  if (!monitor_listening_) {
    monitor->AddListener(weak_from_this());
    monitor_listening_ = true;
  }
  monitor->Start();
  monitor->StartPolling();

  AudioApiResult result;
  const bool voip = properties_.volume_type == kVolumeTypeVoip;
  if (monitor->IsAppTerminating()) {
    result = {0, "app is terminating"};
  } else {
    // Set before the call, so that a configuration that fails halfway is still ended by Stop.
    session_begun_ = true;
    result = AudioSessionManager::GetInstance()->BeginConfiguration(record, voip);
    if (result.code == 0) {
      properties_.sample_rate = kSampleRate;
      properties_.channels = voip ? 1 : 2;
      // Copies for the callbacks, which must not read properties_ while another thread changes it.
      // They are written before the unit exists, so the first callback already sees the right
      // format.
      rate_ = kSampleRate;
      channels_ = properties_.channels;
      result = CreateAudioUnit(record, playout);
    }
    if (result.code == 0) {
      // The latencies are read once the session is configured, since they depend on its settings.
      UpdateLatencies();
      result = InitializeAudioUnit();
    }
    if (result.code == 0) {
      // Cleared before the unit starts, because the first callbacks may arrive before
      // AudioOutputUnitStart returns and their marks would be wiped out.
      capture_seen_ = false;
      render_seen_ = false;
      const OSStatus status = AudioOutputUnitStart(unit_.load());
      if (status != noErr)
        result = {status, "start audio unit failed"};
      else
        unit_state_ = kStarted;
    }
    if (result.code != 0)
      Stop();
  }
  if (!watchdog_) {
    // The watchdog gets a weak listener, so it does not keep the wrapper alive in a cycle of
    // owners.
    watchdog_ = AudioIoWatchdog::Create(
        std::weak_ptr<AudioIoWatchdogListener>(
            std::static_pointer_cast<AudioIoWatchdogListener>(shared_from_this())),
        {});
  }
  watchdog_->Start(properties_);
  live_watchdog_ = watchdog_.get();
  // Kept for CanRestartAbnormalDevice, which refuses some restarts according to this code. It
  // comes after the Stop of a failed start, which would clear it if nothing was enabled.
  last_start_result_ = result.code;
  LogPrint(0, __FILE__, __LINE__,
           "start audiounit %s%s using sample_rate=%d channels=%d",
           result.code == 0 ? "successfully." : "failed.",
           result.ToString().c_str(), properties_.sample_rate,
           properties_.channels);
  const bool active = IsAppActive();
  if (result.code == 0)
    monitor->ResumeIfInterrupted();
  if (result.code != 0) {
    // Callers get the session's state along with the error text; the code itself stays unchanged.
    result.message = result.ToString() + "," +
                     AudioSessionManager::GetInstance()->GetSessionDescription();
  }
  started_while_inactive_ = !active;
  return result;
}

// Bus 1 is the capture side and bus 0 the playout side. Formats are set where the unit faces the
// application: on the output scope of bus 1, which hands out captured samples, and on the input
// scope of bus 0, which takes samples to play. The first failure skips the remaining steps up to
// the common exit.
AudioApiResult AudioUnitWrapper2::CreateAudioUnit(bool record, bool playout) {
  const int32_t channels = properties_.channels;
  if (properties_.sample_rate < 1 || (channels != 1 && channels != 2))
    return {-1, "CreateAudioUnit failed. Invalid property."};
  const bool voip = properties_.volume_type == kVolumeTypeVoip;
  // Voip uses the voice-processing unit, media the plain remote unit; Start has matched the
  // channel count to the same choice.
  AudioComponentDescription description = {
      kAudioUnitType_Output,
      voip ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_RemoteIO,
      kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  if (!component)
    return {-1, "AudioComponentInstanceNew failed"};
  AudioUnit unit = nullptr;
  const OSStatus created = AudioComponentInstanceNew(component, &unit);
  // A success status with no unit is turned into -1, as a code of 0 would count as a good start.
  if (created != noErr || !unit)
    return {created != noErr ? created : -1, "AudioComponentInstanceNew failed"};
  // Published before the properties are set, so that Stop can dispose of a half-configured unit.
  // The state kNoUnit makes Stop skip the stop and uninitialize calls, which such a unit does not
  // need.
  unit_ = unit;
  unit_state_ = kNoUnit;

  auto set = [unit](AudioUnitPropertyID id, AudioUnitScope scope,
                    AudioUnitElement element, const void* data, UInt32 size) {
    return AudioUnitSetProperty(unit, id, scope, element, data, size);
  };
  AudioApiResult result;
  const uint32_t one = 1;
  // Output is enabled by default on these units and input is not, so the play bus is written
  // either way while the capture bus is touched just for recording.
  const uint32_t play_flag = playout ? 1 : 0;
  OSStatus status = noErr;
  // Buses.
  if (record &&
      (status = set(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                    &one, sizeof(one))) != noErr) {
    result = {status, "enable capture bus of audio unit failed"};
  } else if ((status = set(kAudioOutputUnitProperty_EnableIO,
                           kAudioUnitScope_Output, 0, &play_flag,
                           sizeof(play_flag))) != noErr) {
    result = {status, "enable play bus of audio unit failed"};
  }
  // Callbacks.
  if (result.code == 0 && playout) {
    AURenderCallbackStruct cb = {&AudioUnitWrapper2::RenderCallback, this};
    if ((status = set(kAudioUnitProperty_SetRenderCallback,
                      kAudioUnitScope_Input, 0, &cb, sizeof(cb))) != noErr)
      result = {status, "set audio unit callback to play bus failed"};
  }
  if (result.code == 0 && record) {
    // This callback announces that input is ready and carries no samples; OnCaptureInput fetches
    // them with AudioUnitRender.
    AURenderCallbackStruct cb = {&AudioUnitWrapper2::InputCallback, this};
    if ((status = set(kAudioOutputUnitProperty_SetInputCallback,
                      kAudioUnitScope_Global, 1, &cb, sizeof(cb))) != noErr)
      result = {status, "set audio unit callback to capture bus failed"};
  }
  // Formats.
  const AudioStreamBasicDescription format = StreamFormat(channels);
  if (result.code == 0 && record &&
      (status = set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                    &format, sizeof(format))) != noErr)
    result = {status, "set capture bus data format of audio unit failed"};
  if (result.code == 0 && playout &&
      (status = set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                    &format, sizeof(format))) != noErr)
    result = {status, "set play bus data format of audio unit failed"};
  if (result.code != 0) {
    // Start will call Stop once more for the same failure. By then there is neither a unit nor an
    // open session, so the session is not ended twice.
    Stop();
    return result;
  }
  if (record && voip) {
    // A failure here is logged and the start goes on, unlike with the settings above.
    const uint32_t unmute = 0;
    if (set(kAUVoiceIOProperty_MuteOutput, kAudioUnitScope_Input, 0, &unmute,
            sizeof(unmute)) != noErr)
      LogPrint(1, __FILE__, __LINE__, "%s capture bus failed", "unmute");
  }
  return result;
}

// Tries once and then up to kInitializeRetries more times with 100 ms between attempts, so two
// failures before a success cost 200 ms. The sleep blocks the calling thread.
AudioApiResult AudioUnitWrapper2::InitializeAudioUnit() {
  AudioUnit unit = unit_.load();
  if (!unit)
    return {-1, "audiounit not created."};
  OSStatus status = AudioUnitInitialize(unit);
  for (int retry = 0; status != noErr && retry < kInitializeRetries; ++retry) {
    LogPrint(1, __FILE__, __LINE__,
             "Failed to initialize the audiounit. code=%ld",
             static_cast<long>(status));
    LogPrint(0, __FILE__, __LINE__, "try audio unit initialization again...");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = AudioUnitInitialize(unit);
  }
  if (status != noErr)
    return {status, "initialize audio unit failed"};
  unit_state_ = kInitialized;
  return {};
}

AudioApiResult AudioUnitWrapper2::UninitializeAudioUnit() {
  const OSStatus status = AudioUnitUninitialize(unit_.load());
  if (status != noErr)
    return {status, "uninitialize audio unit failed"};
  unit_state_ = kNoUnit;
  return {};
}

// Works in two modes, chosen by the enabled flags at the time of the call. With one of them still
// set it is a pause: unit and session go, but polling, watchdog and restart timer stay for the
// next start. With both cleared it shuts those down as well. Callers that want a full stop must
// therefore clear their flag first. Platform errors are logged and do not cut the teardown short.
AudioApiResult AudioUnitWrapper2::Stop() {
  const int64_t began = NowUs();
  const bool idle = !recording_enabled_ && !playout_enabled_;
  AudioUnit unit = unit_.load();
  if (unit) {
    LogPrint(0, __FILE__, __LINE__, "stopping audiounit.");
    if (unit_state_ == kInitialized) {
      UninitializeAudioUnit();
    } else if (unit_state_ == kStarted) {
      const OSStatus status = AudioOutputUnitStop(unit);
      if (status != noErr)
        LogPrint(1, __FILE__, __LINE__, "AudioOutputUnitStop failed. Code=%ld",
                 static_cast<long>(status));
      // Lets the next run report a render error without waiting out the limit of this one.
      render_error_limiter_.Reset();
      unit_state_ = kInitialized;
      UninitializeAudioUnit();
    }
    const OSStatus disposed = AudioComponentInstanceDispose(unit);
    if (disposed != noErr)
      LogPrint(1, __FILE__, __LINE__,
               "AudioComponentInstanceDispose failed. Code=%ld",
               static_cast<long>(disposed));
    unit_ = nullptr;
  }
  // The session was configured by any Start that got that far, with or
  // without a unit: end it so the application's settings come back.
  if (unit || session_begun_) {
    // Done while the session is still open, and just when nothing is wanted any more; during a
    // pause the interruption mark has to survive so that the audio can resume.
    if (idle)
      AudioDeviceEventMonitor::GetInstance()->ClearInterrupted();
    AudioSessionManager::GetInstance()->EndConfiguration();
    session_begun_ = false;
    if (idle) {
      StopTimer(&restart_timer_);
      AudioDeviceEventMonitor::GetInstance()->StopPolling();
      // A result left over from a finished run must not block a restart in a later one.
      last_start_result_ = 0;
    }
    LogPrint(0, __FILE__, __LINE__, "stop audiounit successfully.");
  }
  if (idle) {
    live_watchdog_ = nullptr;
    if (watchdog_) {
      watchdog_->Stop();
      watchdog_.reset();
    }
  }
  unit_state_ = kNoUnit;
  stop_duration_us_ = NowUs() - began;
  capture_sink_us_ = 0;
  render_sink_us_ = 0;
  return {};
}

// Recording needs a unit with the capture bus open, so a running playout-only unit is replaced by
// one that serves both directions.
AudioApiResult AudioUnitWrapper2::StartRecord(
    std::weak_ptr<AudioUnitDataSink> sink,
    std::weak_ptr<AudioUnitEventListener> listener) {
  if (record_active_ && unit_state_ == kStarted)
    return {};
  StopTimer(&restart_timer_);
  {
    // The lock covers the swap of the pointers and is released before Start, so a callback waits
    // at most for that short exchange.
    std::lock_guard<SwapLock> hold(sink_mutex_);
    capture_sink_ = std::move(sink);
    recorder_listener_ = std::move(listener);
  }
  recording_enabled_ = true;
  if (IsRecordForbidden()) {
    LogPrint(1, __FILE__, __LINE__, "start record is currently forbidden");
    // Reported as success with recording_enabled_ left set. RestartCheck finds the flag without
    // record_active_ once the application is active and starts the recording then.
    return {};
  }
  if (playout_enabled_ && unit_state_ == kStarted)
    Stop();
  AudioApiResult result = Start(true, true);
  // Set even when Start failed: Resume brings recording back just when this flag is set, so a
  // failed start can still be repeated after an interruption.
  record_active_ = true;
  return result;
}

AudioApiResult AudioUnitWrapper2::StopRecord() {
  if (!recording_enabled_)
    return {};
  // Cleared before Stop, so that Stop shuts down fully if playout is off too and merely pauses if
  // it is on.
  recording_enabled_ = false;
  Stop();
  record_active_ = false;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    // The capture sink is dropped after the unit has stopped; playout then goes on with a new unit
    // that has no capture bus.
    capture_sink_.reset();
  }
  if (playout_enabled_)
    return Start(false, true);
  return {};
}

AudioApiResult AudioUnitWrapper2::StartPlayout(
    std::weak_ptr<AudioUnitDataSink> sink,
    std::weak_ptr<AudioUnitEventListener> listener) {
  if (playout_enabled_ && unit_state_ == kStarted)
    return {};
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    play_sink_ = std::move(sink);
    player_listener_ = std::move(listener);
  }
  playout_enabled_ = true;
  // A recording unit was started with its play bus open, so storing the sink and setting the flag
  // is enough: the next render callback finds both.
  if (record_active_ && unit_state_ == kStarted)
    return {};
  return Start(recording_enabled_ && !IsRecordForbidden(), true);
}

// A unit that is recording keeps running and its render callback writes silence from now on.
// Otherwise the unit is stopped, and with no recording wanted that is a full shutdown.
AudioApiResult AudioUnitWrapper2::StopPlayout() {
  playout_enabled_ = false;
  if (!(record_active_ && unit_state_ == kStarted))
    Stop();
  return {};
}

// The session reports seconds and the fraction of a millisecond is cut off, so 0.0129 s becomes
// 12. The figure of a direction that is not enabled keeps its last value.
void AudioUnitWrapper2::UpdateLatencies() {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  if (recording_enabled_)
    input_latency_ms_ = static_cast<uint32_t>(session->inputLatency() * 1000);
  if (playout_enabled_)
    output_latency_ms_ = static_cast<uint32_t>(session->outputLatency() * 1000);
}

OSStatus AudioUnitWrapper2::RenderCallback(void* context,
                                           AudioUnitRenderActionFlags*,
                                           const AudioTimeStamp*,
                                           UInt32,
                                           UInt32 frames,
                                           AudioBufferList* data) {
  return static_cast<AudioUnitWrapper2*>(context)->OnRenderPlayout(frames, data);
}

OSStatus AudioUnitWrapper2::InputCallback(void* context,
                                          AudioUnitRenderActionFlags* flags,
                                          const AudioTimeStamp* time_stamp,
                                          UInt32 bus,
                                          UInt32 frames,
                                          AudioBufferList*) {
  return static_cast<AudioUnitWrapper2*>(context)->OnCaptureInput(
      flags, time_stamp, bus, frames);
}

// Returns noErr in every case, so a missing sink or an empty buffer does not look like a failure
// to the platform.
OSStatus AudioUnitWrapper2::OnRenderPlayout(UInt32, AudioBufferList* data) {
  if (!data || data->mNumberBuffers < 1 || !unit_.load() ||
      !data->mBuffers[0].mData || data->mBuffers[0].mDataByteSize == 0)
    return noErr;
  AudioBuffer& buffer = data->mBuffers[0];
  const int32_t bytes = static_cast<int32_t>(buffer.mDataByteSize);
  const int32_t rate = rate_.load(std::memory_order_relaxed);
  const int32_t channels = channels_.load(std::memory_order_relaxed);
  // Happens when the unit runs for recording alone: its play bus is open all the same and must be
  // filled with silence.
  if (!playout_enabled_.load(std::memory_order_relaxed)) {
    memset(buffer.mData, 0, buffer.mDataByteSize);
    return noErr;
  }
  AudioIoWatchdog* watchdog = live_watchdog_.load();
  // The watchdog is fed by one callback at a time: by this one for playout alone, by
  // OnCaptureInput as soon as recording is enabled.
  if (!recording_enabled_.load(std::memory_order_relaxed) && watchdog)
    watchdog->OnIoData(buffer.mData, bytes, rate, channels);
  // Objects autoreleased during the sink call are freed at the end of this callback and do not
  // pile up on the real-time thread.
  NSAutoreleasePool pool;
  // The local shared_ptr keeps the sink alive until the call is over, even if another thread
  // replaces or drops it meanwhile.
  const std::shared_ptr<AudioUnitDataSink> sink =
      play_sink_.ReadFromCallback(sink_mutex_);
  if (sink) {
    const int64_t began = CallbackClockUs();
    {
      CallbackStartScope scope(began);
      sink->OnPlayData(rate, channels, bytes, buffer.mData);
    }
    render_sink_us_.store(CallbackClockUs() - began, std::memory_order_relaxed);
  } else {
    // Nobody wrote it: silence, not what the platform left there.
    memset(buffer.mData, 0, buffer.mDataByteSize);
  }
  render_seen_.store(true, std::memory_order_relaxed);
  return noErr;
}

OSStatus AudioUnitWrapper2::OnCaptureInput(AudioUnitRenderActionFlags* flags,
                                           const AudioTimeStamp* time_stamp,
                                           UInt32 bus,
                                           UInt32 frames) {
  AudioUnit unit = unit_.load();
  if (!unit)
    return noErr;
  const int32_t rate = rate_.load(std::memory_order_relaxed);
  const int32_t channels = channels_.load(std::memory_order_relaxed);
  // Two bytes per sample: 480 frames make 1920 bytes in stereo and 960 in mono.
  const uint32_t bytes = static_cast<uint32_t>(channels) * frames * 2;
  AudioBufferList* list = capture_buffer_.EnsureCapacity(bytes)->list();
  if (!list)
    return noErr;
  // Filled in anew on each call, since AudioUnitRender may change the byte size in the list and
  // the next call needs the full size again.
  list->mNumberBuffers = 1;
  list->mBuffers[0].mNumberChannels = static_cast<uint32_t>(channels);
  list->mBuffers[0].mDataByteSize = bytes;
  const OSStatus status =
      AudioUnitRender(unit, flags, time_stamp, bus, frames, list);
  // Called for successes too, because a good buffer is what permits the next failure to be
  // reported.
  RecordRenderResult(status);
  if (status != noErr)
    return status;
  void* pcm = list->mBuffers[0].mData;
  AudioIoWatchdog* watchdog = live_watchdog_.load();
  if (watchdog && recording_enabled_.load(std::memory_order_relaxed))
    watchdog->OnIoData(pcm, static_cast<int32_t>(bytes), rate, channels);
  NSAutoreleasePool pool;
  const std::shared_ptr<AudioUnitDataSink> sink =
      capture_sink_.ReadFromCallback(sink_mutex_);
  if (sink && pcm) {
    const int64_t began = CallbackClockUs();
    {
      CallbackStartScope scope(began);
      sink->OnCaptureData(rate, channels, pcm, static_cast<int32_t>(bytes));
    }
    capture_sink_us_.store(CallbackClockUs() - began, std::memory_order_relaxed);
  }
  // Flags and figures other threads only look at: no barrier per buffer.
  capture_seen_.store(true, std::memory_order_relaxed);
  return noErr;
}

// Reports a run of failures once. In the sequence fail, fail, good, fail the first and the last
// may be reported, if the limiter allows. A failure the limiter refuses leaves the flag clear, so
// a later one in the same run still has its chance.
void AudioUnitWrapper2::RecordRenderResult(OSStatus status) {
  if (status == noErr) {
    render_error_reported_ = false;
    return;
  }
  if (render_error_reported_ || !render_error_limiter_.Allow())
    return;
  render_error_reported_ = true;
  // Reported from the device runner: listeners never run on the real-time
  // thread.
  std::weak_ptr<AudioUnitWrapper2> weak = weak_from_this();
  device_queue_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioUnitWrapper2> w, OSStatus code) {
                       auto self = w.lock();
                       if (!self)
                         return;
                       std::shared_ptr<AudioUnitEventListener> listener;
                       {
                         // The listener is copied out and the lock released before the call, so a
                         // listener that calls StartRecord or StartPlayout does not meet a lock
                         // already held by this thread.
                         std::lock_guard<SwapLock> hold(self->sink_mutex_);
                         listener = self->recorder_listener_.lock();
                       }
                       if (listener)
                         listener->OnError(-3,
                                           {code, "audiounit render failed"},
                                           "microphone can not capture data",
                                           self->properties_);
                     },
                     weak, status));
}

// Calls the listener directly on the current thread, outside the lock for the same reason as
// above. An error whose listener is gone is dropped.
void AudioUnitWrapper2::ReportError(bool to_recorder,
                                    int32_t code,
                                    const AudioApiResult& result,
                                    const std::string& message) {
  std::shared_ptr<AudioUnitEventListener> listener;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    listener = to_recorder ? recorder_listener_.lock() : player_listener_.lock();
  }
  if (listener)
    listener->OnError(code, result, message, properties_);
}

// Each start raises the generation, and a task runs if it still holds the current number: after
// three quick starts numbered 1, 2 and 3, just the third acts. Timers that share a counter replace
// one another, so a resume after a call also cancels a pending RestartCheck. The counter lives
// inside the wrapper, so it is read after the weak pointer has been locked.
void AudioUnitWrapper2::StartTimer(std::atomic<int64_t>* generation,
                                   int64_t delay_ms,
                                   void (AudioUnitWrapper2::*task)()) {
  const int64_t mine = ++*generation;
  std::weak_ptr<AudioUnitWrapper2> weak = weak_from_this();
  device_queue_->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioUnitWrapper2> w, std::atomic<int64_t>* g,
             int64_t expected, void (AudioUnitWrapper2::*t)()) {
            auto self = w.lock();
            if (self && g->load() == expected)
              (self.get()->*t)();
          },
          weak, generation, mine, task),
      base::TimeDelta::FromMilliseconds(delay_ms));
}

// Reason 0 stops the unit; with other reasons it keeps running and the listeners are merely told.
// The enabled flags stay set in both cases, which is how Resume knows later what to bring back.
void AudioUnitWrapper2::OnInterruptionBegin(uint32_t reason) {
  interruption_ended_us_.reset();
  became_active_us_.reset();
  if (reason == 0) {
    if (recording_enabled_ || playout_enabled_) {
      SetStatusInt(11011, 1);
      interrupted_while_running_ = true;
    }
    Stop();
  }
  std::shared_ptr<AudioUnitEventListener> recorder;
  std::shared_ptr<AudioUnitEventListener> player;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    // Both listeners are taken under one lock and called after it, recorder first.
    recorder = recorder_listener_.lock();
    player = player_listener_.lock();
  }
  if (recorder)
    recorder->OnInterrupted();
  if (player)
    player->OnInterrupted();
}

// Starts again what had been running and does nothing if the unit is up. Recording needs
// record_active_ as well: with both directions enabled but no recording begun yet, Start(false,
// true) brings back playout alone. RestartCheck covers the other case.
AudioUnitWrapper2::ResumeOutcome AudioUnitWrapper2::Resume() {
  ResumeOutcome outcome;
  const bool not_started = unit_state_ != kStarted;
  const bool record = recording_enabled_ && record_active_ && not_started;
  if ((playout_enabled_ && not_started) || record) {
    outcome.attempted = true;
    outcome.code = Start(record, true).code;
    if (outcome.code != 0)
      LogPrint(1, __FILE__, __LINE__, "Resume audio unit failed, Code=%lld",
               static_cast<long long>(outcome.code));
  }
  return outcome;
}

void AudioUnitWrapper2::ResumeOnInterruptionEnd() {
  const ResumeOutcome r = Resume();
  if (r.attempted)
    LogPrintPlain(0, __FILE__, __LINE__,
             "Resume audio unit %s on interruption end. Code=%lld",
             r.code == 0 ? "successfully" : "failed",
             static_cast<long long>(r.code));
}

void AudioUnitWrapper2::ResumeOnCallEnd() {
  const ResumeOutcome r = Resume();
  if (r.attempted)
    LogPrintPlain(0, __FILE__, __LINE__,
             "Resume audio unit %s on telephone call end. Code=%lld",
             r.code == 0 ? "successfully" : "failed",
             static_cast<long long>(r.code));
}

void AudioUnitWrapper2::OnInterruptionEnd(bool) {
  interruption_ended_us_ = EventNowUs();
  if (interrupted_while_running_) {
    SetStatusInt(11012, 1);
    // Both stamps are set if the application became active during the interruption. They are
    // dropped together, so CanRestartAbnormalDevice imposes no quiet time on account of them.
    if (interruption_ended_us_ && became_active_us_) {
      interruption_ended_us_.reset();
      became_active_us_.reset();
    }
    interrupted_while_running_ = false;
  }
  // An active application resumes at once, before the listeners hear of it. Otherwise the resume
  // waits kResumeDelayMs and may be replaced by a later use of the same timer.
  if (IsAppActive())
    ResumeOnInterruptionEnd();
  else
    StartTimer(&resume_timer_, kResumeDelayMs,
               &AudioUnitWrapper2::ResumeOnInterruptionEnd);
  std::shared_ptr<AudioUnitEventListener> recorder;
  std::shared_ptr<AudioUnitEventListener> player;
  {
    std::lock_guard<SwapLock> hold(sink_mutex_);
    recorder = recorder_listener_.lock();
    player = player_listener_.lock();
  }
  if (recorder)
    recorder->OnResumed();
  if (player)
    player->OnResumed();
}

void AudioUnitWrapper2::OnRouteChange(uint32_t reason,
                                      int32_t,
                                      int32_t,
                                      int32_t,
                                      int32_t) {
  // Any route change can alter the latencies, so they are refreshed before the filter below
  // discards most reasons.
  UpdateLatencies();
  constexpr uint32_t kCategoryChange = 3;
  if (reason != kCategoryChange || (!recording_enabled_ && !playout_enabled_))
    return;
  // The stamps are in microseconds, hence the factor 1000. This test precedes the limiter, so
  // changes caused by a start do not use up its allowance.
  if (EventNowUs() - start_time_us_ <= kCategoryChangeQuietMs * 1000)
    return;
  if (!category_change_limiter_.Allow())
    return;
  ReportError(recording_enabled_, -26,
              {0, "Audio session category has been changed."},
              std::string());
}

void AudioUnitWrapper2::OnMediaServicesWereLost() {
  // The enabled flags remain set, so Resume can build a new unit and session in
  // OnMediaServicesWereReset.
  Stop();
}

void AudioUnitWrapper2::OnMediaServicesWereReset() {
  const ResumeOutcome r = Resume();
  if (r.attempted)
    LogPrintPlain(0, __FILE__, __LINE__,
             "Resume audio unit %s on media server reset. Code=%lld",
             r.code == 0 ? "successfully" : "failed",
             static_cast<long long>(r.code));
}

void AudioUnitWrapper2::OnApplicationBecomeActive() {
  // The check is delayed, which leaves an interruption that ends at about the same time the chance
  // to resume first or to take over the timer.
  StartTimer(&resume_timer_, kResumeDelayMs, &AudioUnitWrapper2::RestartCheck);
  if (recording_enabled_ || playout_enabled_)
    became_active_us_ = EventNowUs();
}

// Goes further than Resume: it also acts when recording is enabled but was not begun, even if a
// playout-only unit is running. This is how a recording forbidden in the background gets started
// after activation.
void AudioUnitWrapper2::RestartCheck() {
  const bool not_started = unit_state_ != kStarted;
  if ((playout_enabled_ && not_started) ||
      (recording_enabled_ && (!record_active_ || not_started))) {
    Stop();
    Start(recording_enabled_, true);
    if (recording_enabled_)
      record_active_ = true;
  }
}

void AudioUnitWrapper2::OnApplicationWillResignActive() {
  // The quiet time after an activation no longer applies once the application is leaving the
  // active state.
  became_active_us_.reset();
}

// The start of a call needs nothing here; its end schedules a resume on the shared timer.
void AudioUnitWrapper2::OnTelephoneCallStatusChanged(bool on_call) {
  if (!on_call)
    StartTimer(&resume_timer_, kResumeDelayMs,
               &AudioUnitWrapper2::ResumeOnCallEnd);
}

// Acts on a real change of type alone, so asking for voip on a device that has it disabled does
// nothing when media is already set. Several switches within the delay lead to one restart, which
// uses the type set last.
void AudioUnitWrapper2::SetVoipModeEnabled(bool enabled) {
  const bool effective = enabled && !IsVoipModeDisabledDevice();
  const int32_t type = effective ? kVolumeTypeVoip : kVolumeTypeMedia;
  if (properties_.volume_type == type)
    return;
  LogPrint(0, __FILE__, __LINE__, "set voip mode enabled=%d", effective ? 1 : 0);
  // Changed ahead of the restart, so a watchdog report that still carries the old type no longer
  // matches in HandleAbnormal and is ignored.
  properties_.volume_type = type;
  StopTimer(&restart_timer_);
  StartTimer(&restart_timer_, kVoipRestartDelayMs, &AudioUnitWrapper2::Restart);
}

// Does nothing if both directions were disabled while the timer was pending. Recording brings the
// play bus along, as in StartRecord, so that StartPlayout can join without a new unit.
void AudioUnitWrapper2::Restart() {
  if (!recording_enabled_ && !playout_enabled_)
    return;
  LogPrint(0, __FILE__, __LINE__, "restart audiounit.");
  Stop();
  live_watchdog_ = nullptr;
  if (watchdog_)
    watchdog_->Stop();
  Start(recording_enabled_, recording_enabled_ || playout_enabled_);
}

// Hands the report to the device queue, so the watchdog can call from its own thread and is not
// stopped and destroyed in the middle of its own call. The properties are copied for the later
// comparison.
void AudioUnitWrapper2::OnAudioIoAbnormal(
    const AudioDeviceProperties& properties,
    int32_t restart) {
  std::weak_ptr<AudioUnitWrapper2> weak = weak_from_this();
  device_queue_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioUnitWrapper2> w, AudioDeviceProperties p,
             int32_t r) {
            if (auto self = w.lock())
              self->HandleAbnormal(std::move(p), r);
          },
          weak, properties, restart));
}

// Refuses a restart when silence has a likely outside cause or a new start would probably fail
// again. Saying no is not final: nothing is changed here, so a later report is judged afresh.
bool AudioUnitWrapper2::CanRestartAbnormalDevice() {
  const bool active = IsAppActive();
  // Taken together, these two checks refuse whenever other audio is playing, whether or not the
  // application is active.
  if (AVAudioSession::sharedInstance()->isOtherAudioPlaying() && !active)
    return false;
  if (active && AVAudioSession::sharedInstance()->isOtherAudioPlaying())
    return false;
  const int64_t now = EventNowUs();
  // An empty stamp means that no such event is on record, so there is no quiet time to wait for.
  if (interruption_ended_us_ &&
      now - *interruption_ended_us_ < kRestartQuietAfterResumeMs * 1000)
    return false;
  if (became_active_us_ &&
      now - *became_active_us_ < kRestartQuietAfterResumeMs * 1000)
    return false;
  const std::optional<int64_t> route_switch =
      AudioSessionManager::GetInstance()->GetLastOutputRouteSwitchTime();
  // The session manager stamps switches with the monotonic clock.
  if (route_switch &&
      NowUs() - *route_switch < kRestartQuietAfterRouteSwitchMs * 1000)
    return false;
  if (last_start_result_ == kAudioSessionNoHardwareError)
    return false;
  // The platform refused the last start while the application was inactive, and it still is, so
  // another attempt would meet the same refusal. Once it is active the old code no longer blocks.
  if (started_while_inactive_ && !active &&
      (last_start_result_ == kAudioSessionCannotStartRecordingError ||
       last_start_result_ == kAudioSessionCannotStartPlayingError))
    return false;
  if (recording_enabled_ && IsRecordForbidden())
    return false;
  return true;
}

void AudioUnitWrapper2::HandleAbnormal(AudioDeviceProperties properties,
                                       int32_t restart) {
  const AudioDeviceProperties& mine = properties_;
  // A report describes the setup its watchdog was started with. If the rate, channels, volume type
  // or device has changed since, it concerns a unit that has been replaced and is dropped.
  const bool same = properties.source == mine.source &&
                    properties.sample_rate == mine.sample_rate &&
                    properties.channels == mine.channels &&
                    properties.value == mine.value &&
                    properties.volume_type == mine.volume_type &&
                    properties.last_value == mine.last_value &&
                    properties.device.id == mine.device.id &&
                    properties.device.name == mine.device.name;
  if (!same || restart == 0 || (!recording_enabled_ && !playout_enabled_) ||
      !watchdog_)
    return;
  if (!CanRestartAbnormalDevice())
    return;
  // Both flags are read before the listener is called, since it may start or stop a direction; the
  // log line and the notification then describe the state in which the fault was found.
  const bool playout = playout_enabled_;
  const bool record = recording_enabled_;
  // With both directions enabled the fault goes to the recorder, because the watchdog was being
  // fed by the capture callback.
  if (record)
    ReportError(true, -5, {0, "may be a problem with the audio capture device"},
                std::string());
  else
    ReportError(false, -6,
                {0, "may be a problem with the audio playback device"},
                std::string());
  LogPrint(1, __FILE__, __LINE__, "%s is abnormal. playout=%d record=%d",
           properties.ToString().c_str(), playout ? 1 : 0, record ? 1 : 0);
  Restart();
  // Posted to the main thread once Restart has returned, and independent of whether the new start
  // succeeded.
  PostToMain(FROM_HERE, base::BindOnce(
                            [](bool playout) {
                              AudioDeviceRestartedArgs args;
                              args.source_type = playout ? 2 : 0;
                              args.reason = AudioEventReason(
                                  playout ? "player device restarted."
                                          : "recorder device restarted.");
                              PostAudioNotification(kAudioDeviceRestarted,
                                                    args);
                            },
                            playout));
}

}  // namespace nuvela
