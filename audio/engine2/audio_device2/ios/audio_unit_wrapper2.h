// AudioUnitWrapper2: owns the process's one I/O audio unit and drives the
// microphone (input bus 1) and the loudspeaker (output bus 0) through it.
// The AudioUnit player and recorder share it: the player registers a play
// sink, the recorder a capture sink, and the unit's real-time thread calls
// them. The wrapper picks the unit (VoiceProcessingIO for kVoip, RemoteIO
// otherwise), configures the audio session around start and stop, resumes
// or restarts the unit after interruptions, media-services resets, calls,
// VoIP-mode changes and watchdog reports, and reports failures to the
// player's or recorder's event listener.
//
//   auto wrapper = AudioUnitWrapper2::GetSharedInstance();
//   wrapper->StartPlayout(weak_play_sink, weak_player_listener);
//   // RemoteIO, 48000 Hz stereo; OnPlayData(48000, 2, 1920, buffer) every
//   // 10 ms on the unit's thread
//   wrapper->StartRecord(weak_capture_sink, weak_recorder_listener);
//   // the unit is recreated with both buses; OnCaptureData follows
//   wrapper->StopRecord();   // back to playout alone
//   wrapper->StopPlayout();  // unit disposed, session restored
//
// PCM is interleaved signed 16-bit at 48000 Hz, 1 channel (kVoip) or 2.
//
// Threading: Start, Stop and the setters run on the audio device runner
// (thread type 100), where the device event monitor calls the event
// handlers; the sink calls come on the unit's real-time thread and never
// block: the render callback try-locks the sink SwapLock to copy the play
// sink, the input callback the same for the capture sink, and a busy lock
// costs the buffer (zero-filled on playout). Listener reports run on the
// calling thread (the device runner).
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_WRAPPER2_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_WRAPPER2_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/ios/audio_buffer_list_holder.h"
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"
#include "audio/engine2/audio_device2/ios/audio_io_watchdog.h"
#include "audio/engine2/audio_device2/swap_lock.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "platform/audio_toolbox/audio_unit.h"

namespace base {
class TickClock;
}

namespace nuvela {

class DispatchQueue;

// Where the unit's audio goes or comes from; the AudioUnit player and
// recorder implement it. Called on the unit's real-time thread.
class AudioUnitDataSink {
 public:
  // Fill |length| bytes of |buffer| with playout.
  virtual void OnPlayData(int32_t /*sample_rate*/, int32_t /*channels*/,
                          int32_t /*length*/, void* /*buffer*/) {}
  // |length| bytes of |buffer| were captured (valid during the call).
  virtual void OnCaptureData(int32_t /*sample_rate*/, int32_t /*channels*/,
                             void* /*buffer*/, int32_t /*length*/) {}
  virtual ~AudioUnitDataSink() = default;
};

// The unit's events, on the device runner.
class AudioUnitEventListener {
 public:
  // |code| is the device layer's (-3, -5, -6, -26, ...); |result| carries
  // the platform's code and text.
  virtual void OnError(int32_t code, const AudioApiResult& result,
                       const std::string& message,
                       const AudioDeviceProperties& properties) = 0;
  virtual void OnInterrupted() = 0;
  virtual void OnResumed() = 0;
  virtual ~AudioUnitEventListener() = default;
};

class AudioUnitWrapper2 : public AudioDeviceEventListener,
                          public AudioIoWatchdogListener,
                          public std::enable_shared_from_this<AudioUnitWrapper2> {
 public:
  enum UnitState : int32_t { kNoUnit = 0, kInitialized = 1, kStarted = 2 };
  static constexpr int32_t kSampleRate = 48000;
  static constexpr int64_t kResumeDelayMs = 1500;
  static constexpr int64_t kVoipRestartDelayMs = 200;
  static constexpr int64_t kCategoryChangeQuietMs = 3000;
  static constexpr int32_t kCategoryChangeIntervalMs = 2000;
  static constexpr int32_t kRenderErrorIntervalMs = 2000;
  static constexpr int64_t kRestartQuietAfterResumeMs = 1500;
  static constexpr int64_t kRestartQuietAfterRouteSwitchMs = 5000;
  static constexpr int32_t kInitializeRetries = 2;

  // The process's wrapper (made on first use; registers the VoIP-mode
  // handler of the audio session manager).
  static std::shared_ptr<AudioUnitWrapper2> GetSharedInstance();
  // A wrapper of its own (tests); |device_queue| null: the device runner.
  // |clock| (not owned, outlives the wrapper) times the events: the last
  // start, the quiet periods after an interruption end or an activation,
  // and the category-change limit; null: the monotonic clock. The
  // callbacks' own timing always reads the monotonic clock.
  static std::shared_ptr<AudioUnitWrapper2> Create(
      std::shared_ptr<DispatchQueue> device_queue = nullptr,
      const base::TickClock* clock = nullptr);
  // On a unit's real-time thread inside the render or input callback: the
  // monotonic time (us) the callback read before calling its sink, so the
  // layers below need no clock read of their own; 0 elsewhere.
  static int64_t CallbackStartUs();
  AudioUnitWrapper2(const AudioUnitWrapper2&) = delete;
  AudioUnitWrapper2& operator=(const AudioUnitWrapper2&) = delete;
  ~AudioUnitWrapper2() override;

  AudioApiResult StartRecord(std::weak_ptr<AudioUnitDataSink> sink,
                             std::weak_ptr<AudioUnitEventListener> listener);
  AudioApiResult StopRecord();
  AudioApiResult StartPlayout(std::weak_ptr<AudioUnitDataSink> sink,
                              std::weak_ptr<AudioUnitEventListener> listener);
  AudioApiResult StopPlayout();
  bool IsRecording() const;
  bool IsPlaying() const;
  bool IsPlayoutOnly() const;
  void SetDeviceProperties(const AudioDeviceProperties& properties);
  AudioDeviceProperties GetDeviceProperties() const;
  void SetVoipModeEnabled(bool enabled);
  uint32_t GetInputLatencyMs() const { return input_latency_ms_; }
  uint32_t GetOutputLatencyMs() const { return output_latency_ms_; }
  int64_t GetCaptureSinkDuration() const { return capture_sink_us_; }
  int64_t GetRenderSinkDuration() const { return render_sink_us_; }
  int32_t unit_state() const { return unit_state_; }

  // The unit's run: Start(record, playout) and Stop (always success).
  AudioApiResult Start(bool record, bool playout);
  AudioApiResult Stop();

  // AudioDeviceEventListener:
  void OnInterruptionBegin(uint32_t reason) override;
  void OnInterruptionEnd(bool should_resume) override;
  void OnRouteChange(uint32_t reason, int32_t previous_input,
                     int32_t current_input, int32_t previous_output,
                     int32_t current_output) override;
  void OnMediaServicesWereLost() override;
  void OnMediaServicesWereReset() override;
  void OnApplicationBecomeActive() override;
  void OnApplicationWillResignActive() override;
  void OnTelephoneCallStatusChanged(bool on_call) override;
  // AudioIoWatchdogListener:
  void OnAudioIoAbnormal(const AudioDeviceProperties& properties,
                         int32_t restart) override;
  void OnAudioIoEnergyConstant(const AudioDeviceProperties&,
                               int32_t) override {}

  // The platform callbacks (context: the wrapper).
  static OSStatus RenderCallback(void* context, AudioUnitRenderActionFlags* flags,
                                 const AudioTimeStamp* time_stamp, UInt32 bus,
                                 UInt32 frames, AudioBufferList* data);
  static OSStatus InputCallback(void* context, AudioUnitRenderActionFlags* flags,
                                const AudioTimeStamp* time_stamp, UInt32 bus,
                                UInt32 frames, AudioBufferList* data);

 private:
  AudioUnitWrapper2(std::shared_ptr<DispatchQueue> device_queue,
                    const base::TickClock* clock);

  OSStatus OnRenderPlayout(UInt32 frames, AudioBufferList* data);
  OSStatus OnCaptureInput(AudioUnitRenderActionFlags* flags,
                          const AudioTimeStamp* time_stamp, UInt32 bus,
                          UInt32 frames);
  AudioApiResult CreateAudioUnit(bool record, bool playout);
  AudioApiResult InitializeAudioUnit();
  AudioApiResult UninitializeAudioUnit();
  void UpdateLatencies();
  bool IsRecordForbidden() const;
  struct ResumeOutcome {
    bool attempted = false;
    int32_t code = 0;
  };
  ResumeOutcome Resume();
  void Restart();
  void RestartCheck();
  bool CanRestartAbnormalDevice();
  void HandleAbnormal(AudioDeviceProperties properties, int32_t restart);
  void RecordRenderResult(OSStatus status);
  void ReportError(bool to_recorder, int32_t code, const AudioApiResult& result,
                   const std::string& message);
  // Runs |task| after |delay_ms| on the device runner unless the timer is
  // started again or stopped before.
  void StartTimer(std::atomic<int64_t>* generation, int64_t delay_ms,
                  void (AudioUnitWrapper2::*task)());
  void StopTimer(std::atomic<int64_t>* generation) { ++*generation; }
  void ResumeOnInterruptionEnd();
  void ResumeOnCallEnd();
  static int64_t NowUs();
  // The event clock (see Create).
  int64_t EventNowUs() const;

  std::shared_ptr<DispatchQueue> device_queue_;
  const base::TickClock* const clock_;
  SwapLock sink_mutex_;
  CallbackRef<AudioUnitDataSink> capture_sink_;
  std::weak_ptr<AudioUnitEventListener> recorder_listener_;
  CallbackRef<AudioUnitDataSink> play_sink_;
  std::weak_ptr<AudioUnitEventListener> player_listener_;
  std::atomic<bool> recording_enabled_{false};
  std::atomic<bool> playout_enabled_{false};
  std::atomic<bool> capture_seen_{false};
  std::atomic<bool> render_seen_{false};
  // Read by the callbacks.
  std::atomic<int32_t> rate_{kSampleRate};
  std::atomic<int32_t> channels_{2};
  AudioDeviceProperties properties_;
  std::atomic<AudioUnit> unit_{nullptr};
  std::atomic<int32_t> unit_state_{kNoUnit};
  AudioBufferListHolder capture_buffer_{0};
  FrequencyLimiter render_error_limiter_{kRenderErrorIntervalMs};
  bool render_error_reported_ = false;  // real-time thread
  std::atomic<bool> record_active_{false};  // IsRecording: any thread
  bool session_begun_ = false;
  int32_t last_start_result_ = 0;
  // Set by the device runner, read by the callbacks.
  std::shared_ptr<AudioIoWatchdog> watchdog_;
  // What the callbacks feed: set once the unit runs, cleared before the
  // watchdog is dropped (never while a unit runs).
  std::atomic<AudioIoWatchdog*> live_watchdog_{nullptr};
  bool interrupted_while_running_ = false;
  bool started_while_inactive_ = false;
  std::optional<int64_t> interruption_ended_us_;
  std::optional<int64_t> became_active_us_;
  std::atomic<uint32_t> input_latency_ms_{0};
  std::atomic<uint32_t> output_latency_ms_{0};
  std::atomic<int64_t> capture_sink_us_{0};
  std::atomic<int64_t> render_sink_us_{0};
  int64_t stop_duration_us_ = 0;
  int64_t start_time_us_ = 0;
  std::atomic<int64_t> restart_timer_{0};
  std::atomic<int64_t> resume_timer_{0};
  FrequencyLimiter category_change_limiter_;
  bool monitor_listening_ = false;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_WRAPPER2_H_
