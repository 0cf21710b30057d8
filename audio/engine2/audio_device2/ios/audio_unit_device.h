// AudioUnitPlayer and AudioUnitRecorder: the iOS playout and capture device
// objects over the shared AudioUnitWrapper2. The player turns each render
// request into a pull from its data source; the recorder checks the
// microphone permission and hands every captured buffer to its data sink.
// Both watch the timing of the real-time callbacks and log a summary of
// late callbacks and slow processing at most every 20 s.
//
//   auto player = std::make_shared<AudioUnitPlayer>();
//   player->SetDataSource(weak_source);
//   player->SetEventListener(weak_listener);
//   player->Start();   // on the audio device runner; OnPlayData follows
//   player->Stop();
//
// PCM is interleaved signed 16-bit; lengths are bytes.
//
// Threading: Start, Stop and the setters on the audio device runner;
// OnPlayData and OnCaptureData on the unit's real-time thread, which never
// blocks (the player try-locks its source; a busy lock costs one buffer,
// played as silence); the event calls on the device runner.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_DEVICE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_DEVICE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/engine2/audio_device2/audio_device_recorder.h"
#include "audio/engine2/audio_device2/audio_device_state_listener.h"
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"
#include "audio/engine2/audio_device2/swap_lock.h"

namespace nuvela {

// Late callbacks and slow processing of one direction (real-time thread).
class AudioCallbackStatistics {
 public:
  static constexpr int32_t kSummaryIntervalMs = 20000;

  // A callback of |length| bytes arrives at |now_us|; |expected_ms| its
  // nominal duration. Returns whether it came late (over 1.5 x expected).
  bool OnCallback(int32_t length, float expected_ms, int64_t now_us);
  // The sinks took |sink_us| in all, |own_us| of it this direction's.
  void OnSlowCheck(int64_t sink_us, int64_t own_us, float expected_ms,
                   float factor);
  // Logs the summary when due (by the last callback's time) and something
  // was bad; clears when due. One clock read per callback is all the
  // statistics cost.
  void MaybeSummarize(bool samples_signed);
  void Clear();
  void MarkNow();

 private:
  int32_t late_count_ = 0;
  int64_t late_sum_us_ = 0;
  int32_t slow_count_ = 0;
  int64_t slow_sum_us_ = 0;
  uint32_t total_samples_ = 0;
  int32_t callbacks_ = 0;
  std::atomic<int64_t> last_callback_us_{0};
  int64_t now_us_ = 0;           // of the last callback
  int64_t last_summary_us_ = 0;  // 0: none yet, the first call is due
};

class AudioUnitPlayer : public AudioUnitDataSink,
                        public AudioUnitEventListener,
                        public std::enable_shared_from_this<AudioUnitPlayer> {
 public:
  // |wrapper| null: the shared one.
  explicit AudioUnitPlayer(std::shared_ptr<AudioUnitWrapper2> wrapper = nullptr);
  AudioUnitPlayer(const AudioUnitPlayer&) = delete;
  AudioUnitPlayer& operator=(const AudioUnitPlayer&) = delete;
  ~AudioUnitPlayer() override;

  void Start();
  void Stop();
  void SetDataSource(std::weak_ptr<AudioPlayDataSource> source);
  void SetEventListener(std::weak_ptr<AudioDeviceStateListener> listener);
  void SetDeviceProperties(const AudioDeviceProperties& properties);
  int32_t GetLatencyMs() const;

  // AudioUnitDataSink:
  void OnPlayData(int32_t sample_rate, int32_t channels, int32_t length,
                  void* buffer) override;
  // AudioUnitEventListener:
  void OnError(int32_t code, const AudioApiResult& result,
               const std::string& message,
               const AudioDeviceProperties& properties) override;
  void OnInterrupted() override;
  void OnResumed() override;

 private:
  const std::shared_ptr<AudioUnitWrapper2> wrapper_;
  SwapLock source_mutex_;
  CallbackRef<AudioPlayDataSource> source_;
  std::weak_ptr<AudioDeviceStateListener> listener_;
  AudioCallbackStatistics stats_;
  float expected_ms_ = 0;  // real-time thread
};

class AudioUnitRecorder : public AudioDeviceRecorder,
                          public AudioUnitDataSink,
                          public AudioUnitEventListener,
                          public std::enable_shared_from_this<AudioUnitRecorder> {
 public:
  explicit AudioUnitRecorder(
      std::shared_ptr<AudioUnitWrapper2> wrapper = nullptr);
  AudioUnitRecorder(const AudioUnitRecorder&) = delete;
  AudioUnitRecorder& operator=(const AudioUnitRecorder&) = delete;
  ~AudioUnitRecorder() override;

  // Asks for the permission first when it is undetermined; the start
  // follows a grant unless Stop came before.
  void Start() override;
  void Stop() override;
  bool IsStarted() const override { return start_requested_.load(); }
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) override;
  void SetEventListener(std::weak_ptr<AudioDeviceStateListener> listener) override;
  void SetDeviceProperties(const AudioDeviceProperties& properties) override;
  int32_t GetLatencyMs() const override;

  // AudioUnitDataSink:
  void OnCaptureData(int32_t sample_rate, int32_t channels, void* buffer,
                     int32_t length) override;
  // AudioUnitEventListener:
  void OnError(int32_t code, const AudioApiResult& result,
               const std::string& message,
               const AudioDeviceProperties& properties) override;
  void OnInterrupted() override;
  void OnResumed() override;

 private:
  AudioApiResult DoStart();
  void OnPermission(bool granted);
  void ReportPermissionDenied();

  const std::shared_ptr<AudioUnitWrapper2> wrapper_;
  SwapLock sink_mutex_;
  CallbackRef<AudioCaptureDataSink> sink_;
  std::weak_ptr<AudioDeviceStateListener> listener_;
  std::atomic<bool> start_requested_{false};
  AudioCallbackStatistics stats_;
};

// The platform's device factories: an AudioUnitPlayer for source Player
// (2); an AudioUnitRecorder for source Recorder (0) and the system-audio
// AudioLoopbackRecorder for source LoopbackRecorder (1); none for any other
// source.
std::shared_ptr<AudioUnitPlayer> CreateDevicePlayer(
    const AudioDeviceProperties& properties);
std::shared_ptr<AudioDeviceRecorder> CreateDeviceRecorder(
    const AudioDeviceProperties& properties);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_UNIT_DEVICE_H_
