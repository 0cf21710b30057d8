// AudioPreprocessor2: takes raw 20 ms capture frames off the capture thread
// and runs them, on the processing thread (type 101), through the record
// filters into every output track; and hands the played audio to the
// playout filters as echo reference.
//
//   auto pre = nuvela::AudioPreprocessor2::Create(weak_observer);
//   pre->Init();
//   pre->AddCaptureTrack(asr_track->GetWriter());    // a capture consumer
//   pre->AddRecordFilter(1, dsp_filter);             // posted
//   pre->ProcessCaptureFrame(frame);                 // capture thread
//   // later, on thread 101: filters, then asr_track gets the frame
//
// Capture pass, one per raw frame: the format is normalised (rates up to
// 16000 Hz become 16000 Hz, higher ones 48000 Hz; at most two channels);
// every record filter sees OnBeforeProcess and UpdateDeviceStatus in
// ascending position order, then filters outside 5..8 Process (the 3A
// stage), the observer's OnCaptureAfter3A, the effects at 5, 8, 6 and 7,
// the observer's OnCaptureProcessed, and the output tracks, the second and
// later each with a copy of its own. The levels before and after the 3A
// stage go to the capture state. While the capture track's backlog keeps
// growing the power-save controller's decisions reach the filters
// (SetPowerSaveFeature). Playout: each 20 ms of the echo-reference track
// goes to the playout filters in ascending position order.
//
// Threading: ProcessCaptureFrame on the capture thread and
// ProcessPlayoutFrame on the playout thread only write into tracks; the
// output-track operations and GetAverageProcessTimeMs may come from any
// thread; every other operation is posted to the processing thread and
// returns at once. Filters and the observer are called on the processing
// thread only.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_
#define AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/common/audio_state.h"
#include "audio/common/audio_types.h"
#include "audio/common/audio_util.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"
#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class PcmFormatConverter;
class PresentationTimestamp;

// What the audio I/O service does with a capture frame between the
// preprocessor's stages. Called on the processing thread; |frame| lives
// only during the call.
class AudioPreprocessorObserver {
 public:
  // After the 3A stage, before the effects; may change the frame in place,
  // also into stereo.
  virtual void OnCaptureAfter3A(AudioFrame* frame) = 0;
  // After the effects, before the output tracks.
  virtual void OnCaptureProcessed(AudioFrame* frame) = 0;
  virtual ~AudioPreprocessorObserver() = default;
};

class AudioPreprocessor2
    : public AudioTrackDataListener,
      public ConfigObserver,
      public AudioCaptureStateHolder,
      public std::enable_shared_from_this<AudioPreprocessor2> {
 public:
  struct Settings {
    // The processing queue; null takes the thread manager's queue of type
    // 101.
    std::shared_ptr<DispatchQueue> queue;
    // Processing time and power-save timing; null is the default clock.
    // Must outlive the preprocessor.
    const base::TickClock* clock = nullptr;
    // The tracks' presentation clock; null is the process-wide one.
    PresentationTimestamp* timestamps = nullptr;
  };

  static constexpr const char* kCaptureTrackId = "kCaptureTrackId";
  static constexpr const char* kPlayoutTrackId = "kPlayoutTrackId";
  static constexpr int32_t kFrameMs = 20;
  // Backlog above which each pass counts 20 ms of overflow.
  static constexpr int32_t kOverflowBacklogMs = 1800;
  // Overflow from which Reset reports it.
  static constexpr int32_t kReportedOverflowMs = 5000;
  static constexpr int32_t kProcessTimeWindow = 100;
  // Status flags of the DSP in use: custom 3A, the classic DSP, the
  // audio-processing filter's DSP.
  static constexpr uint64_t kCustom3AStatus = 11918;
  static constexpr uint64_t kClassicDspStatus = 11919;
  static constexpr uint64_t kFilterDspStatus = 11920;

  static std::shared_ptr<AudioPreprocessor2> Create(
      std::weak_ptr<AudioPreprocessorObserver> observer,
      Settings settings);
  static std::shared_ptr<AudioPreprocessor2> Create(
      std::weak_ptr<AudioPreprocessorObserver> observer) {
    return Create(std::move(observer), Settings());
  }

  AudioPreprocessor2(std::weak_ptr<AudioPreprocessorObserver> observer,
                     Settings settings);
  AudioPreprocessor2(const AudioPreprocessor2&) = delete;
  AudioPreprocessor2& operator=(const AudioPreprocessor2&) = delete;
  ~AudioPreprocessor2() override;

  // Listens to both tracks and to "Nuvela.Audio.common.dsp.version".
  void Init();

  // Output tracks; a writer already held is not added twice.
  void AddCaptureTrack(std::shared_ptr<AudioTrackWriter> writer);
  void RemoveCaptureTrack(const std::shared_ptr<AudioTrackWriter>& writer);
  int32_t GetOutputTrackCount();

  // A raw 20 ms capture frame (capture thread).
  void ProcessCaptureFrame(std::shared_ptr<AudioFrame> frame);
  // A produced playout chunk: the echo reference (playout thread). Ignored
  // while the reference track is replaced.
  void ProcessPlayoutFrame(std::shared_ptr<AudioFrame> frame);

  // Posted. A filter replaces the one at its position; removal needs the
  // very filter held there.
  void AddRecordFilter(int32_t position, std::shared_ptr<AudioFilter> filter);
  void RemoveRecordFilter(int32_t position,
                          std::shared_ptr<AudioFilter> filter);
  void AddPlayoutFilter(int32_t position,
                        std::shared_ptr<AudioPlayoutFilter> filter);
  void RemovePlayoutFilter(int32_t position,
                           std::shared_ptr<AudioPlayoutFilter> filter);

  // Posted settings that reach the filters through the device status.
  void SetAudioQuality(int32_t quality);
  void SetCustom3AImplement(intptr_t processor_creator,
                            intptr_t processor_destroyer,
                            intptr_t strategy_creator,
                            intptr_t strategy_destroyer);
  void SetIoDuration(int32_t ms);
  void SetVolumeType(int32_t type);
  void SetHasBgmPlayout(bool has);
  void SetRoute(int32_t route);
  void OnDeviceStarted(const AudioDeviceProperties& properties);
  // |source|: 0 the recorder, else the player.
  void OnDeviceStopped(int32_t source);
  void Enable3ASampling(bool enable, const std::string& path);
  // Posted. A track supplies the echo reference from now on (the service's
  // chunks are ignored); null goes back to a track of its own.
  void ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track);
  // Posted. Processing waits until |ms| of raw capture is buffered.
  void SetMicToDspDelay(int32_t ms);
  // Posted. Forgets the power-save state and reports its summary as audio
  // notification 38 when there is one.
  void Reset();

  // Average processing time of a capture frame over 100 frames, whole ms.
  int32_t GetAverageProcessTimeMs() const;

  // AudioTrackDataListener:
  void OnDataAvailable(const std::string& track_id,
                       int32_t cached_ms,
                       bool first_frame) override;
  // ConfigObserver:
  void OnConfigChanged(const std::string& key) override;

 private:
  template <typename... Params, typename... Args>
  void Post(void (AudioPreprocessor2::*method)(Params...), Args&&... args) {
    queue_->PostTask(
        FROM_HERE,
        base::BindOnce(&AudioPreprocessor2::RunIfAlive<Params...>,
                       weak_from_this(), method,
                       std::decay_t<Params>(std::forward<Args>(args))...));
  }
  template <typename... Params>
  static void RunIfAlive(std::weak_ptr<AudioPreprocessor2> weak,
                         void (AudioPreprocessor2::*method)(Params...),
                         std::decay_t<Params>... args) {
    if (std::shared_ptr<AudioPreprocessor2> self = weak.lock())
      (self.get()->*method)(std::move(args)...);
  }

  // On the processing thread.
  void DoAddRecordFilter(int32_t position, std::shared_ptr<AudioFilter> f);
  void DoRemoveRecordFilter(int32_t position, std::shared_ptr<AudioFilter> f);
  void DoAddPlayoutFilter(int32_t position,
                          std::shared_ptr<AudioPlayoutFilter> f);
  void DoRemovePlayoutFilter(int32_t position,
                             std::shared_ptr<AudioPlayoutFilter> f);
  void DoSetCustom3A(bool custom_3a);
  void DoSetIoDuration(int32_t ms);
  void DoSetVolumeType(int32_t type);
  void DoSetHasBgmPlayout(bool has);
  void DoSetRoute(int32_t route);
  void DoOnDeviceStarted(AudioDeviceProperties properties);
  void DoOnDeviceStopped(int32_t source);
  void DoEnable3ASampling(bool enable, std::string path);
  void DoReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track);
  void DoSetMicToDspDelay(int32_t ms);
  void DoReset();
  void ApplyDspVersion();
  void ProcessCapture();
  void ProcessPlayout();
  void NormalizeFormat(AudioFrame* frame);
  void RunCaptureFilters(AudioFrame* frame);
  void DeliverCapture(std::shared_ptr<AudioFrame> frame);
  void UpdatePowerSave(int32_t cached_ms);
  void ApplyPowerSave(int32_t position,
                      AudioFilter* filter,
                      const std::vector<PowerSaveFeature>& list);
  void UpdateAllDeviceStatus(const AudioDeviceStatus& status);
  void AddProcessTime(base::TimeDelta elapsed);
  std::shared_ptr<AudioTrack> MakePlayoutTrack();

  std::map<int32_t, std::shared_ptr<AudioFilter>> record_filters_;
  std::map<int32_t, std::shared_ptr<AudioPlayoutFilter>> playout_filters_;
  AudioDeviceStatus status_;
  std::mutex output_mutex_;
  std::vector<std::shared_ptr<AudioTrackWriter>> outputs_;
  const std::weak_ptr<AudioPreprocessorObserver> observer_;
  AudioLevelMeter level_meter_;
  std::unique_ptr<PcmFormatConverter> converter_;
  std::unique_ptr<AudioFrame> converted_;
  const std::shared_ptr<AudioTrack> capture_track_;
  std::shared_ptr<AudioTrack> playout_track_;
  // reference_replaced: the echo reference comes from a caller's track.
  std::atomic<bool> reference_replaced_{false};
  std::mutex playout_mutex_;
  std::atomic<int64_t> average_process_us_{0};
  int32_t process_count_ = 0;
  base::TimeDelta process_sum_;
  bool custom_3a_ = false;
  std::unique_ptr<AudioPowerSaveController> power_save_;
  std::vector<PowerSaveFeature> downgraded_;
  int32_t overflow_ms_ = 0;
  const std::shared_ptr<DispatchQueue> queue_;
  // The passes the tracks' listener posts; bound by Init.
  base::RepeatingClosure process_capture_;
  base::RepeatingClosure process_playout_;
  const base::TickClock* const clock_;
  PresentationTimestamp* const timestamps_;
  const base::TickClock* const track_clock_;  // null: the tracks' default
  // Processing-thread scratch reused from frame to frame.
  std::vector<std::shared_ptr<AudioTrackWriter>> delivery_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_
