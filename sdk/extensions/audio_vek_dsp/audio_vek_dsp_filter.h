// AudioVekDspFilter: the process-wide filter that runs the audio-processing
// library (through one VekWrapper) inside the audio I/O service: every 20 ms
// playout frame becomes the echo reference, every 20 ms capture frame gets
// echo cancellation, noise suppression and gain control in place, as decided
// per frame from the device status and the configuration keys
// (AudioVekDspConfigDecider). It keeps capture and playout aligned, resets
// the echo canceller when the audio situation changes and lowers its load on
// weak devices.
//
//   AudioVekDspFilter::GetInstance()->Initialize();   // registers once
//   // then, from the preprocessor, for every frame:
//   //   UpdateDeviceStatus(status); Process(&capture_frame);   (capture)
//   //   OnPlayoutFrame(&playout_frame);                         (playout)
//
// Frames are 20 ms of interleaved 16-bit PCM. Until a configuration enables
// AEC, ANS or AGC, frames pass unchanged; frames of 0 samples pass unchanged.
// On the loudspeaker with playback (the feed-patch key's bit 2) capture
// frames are processed one per playout frame: the first capture frame
// comes out silent, later ones carry audio processed during playout.
//
// Threading: the capture operations run on the capture processing thread,
// OnPlayoutFrame on the playout thread, interruption resets on the
// preprocessing runner. One lock serialises them, so re-creating the wrapper
// never races a playout call; the wrapper's observer events run inside them.
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/common/audio_frame.h"
#include "audio/common/audio_state.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "audio/engine2/io_service/vek_dsp_config.h"
#include "base/time/time.h"
#include "sdk/extensions/audio_vek_dsp/impl/audio_content_statistics.h"
#include "sdk/extensions/audio_vek_dsp/impl/audio_vek_dsp_config_decider.h"
#include "sdk/extensions/audio_vek_dsp/impl/vek_ai_model_path_manager.h"
#include "sdk/extensions/audio_vek_dsp/impl/vek_capture_cache_buffer.h"
#include "vek_wrapper/vek_wrapper.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class AudioIOService;
struct AudioSourceEventArgs;
class DispatchQueue;
class DspCommandRecorder;
class PcmFormatConverter;

// Whether a stereo capture really carries two different signals: more than
// 5 s of frames with a left/right difference above 500.
class StereoContentDetector {
 public:
  void Feed(const AudioFrame& frame);
  bool detected() const { return detected_; }
  void Clear();

 private:
  base::TimeDelta accumulated_;
  bool detected_ = false;
};

// Makes a wrapper as VekWrapper::Create does: (use_32k, linear filter type,
// low-power delay estimation, network factory); null when it refuses.
using VekDspWrapperCreator =
    std::function<VekWrapper*(bool, int32_t, bool, NetFactory)>;

class AudioVekDspFilter
    : public AudioFilter,
      public AudioPlayoutFilter,
      public AudioCaptureStateHolder,
      public VekWrapperObserver,
      public std::enable_shared_from_this<AudioVekDspFilter> {
 public:
  // Seams; production leaves every field empty.
  struct Settings {
    // Null: VekWrapper::Create.
    VekDspWrapperCreator create_wrapper;
    VekAiModelPathManager::Settings path_manager;
    // Null: IsLowPerformanceDevice.
    std::function<bool()> is_low_performance_device;
    // The device's CPU share 0..1; null: GetCpuUsage().device.
    std::function<float()> system_cpu_usage;
    // Not owned; null: the default clock.
    const base::TickClock* clock = nullptr;
    // Interruption resets; null: the preprocessing runner (type 101).
    std::shared_ptr<DispatchQueue> runner;
    // Null: the registry's service 5.
    std::function<std::shared_ptr<AudioIOService>()> io_service;
  };

  // The process-wide filter, made on first use and never destroyed.
  static std::shared_ptr<AudioVekDspFilter> GetInstance();
  // A filter of its own (tests).
  static std::shared_ptr<AudioVekDspFilter> Create(Settings settings);

  AudioVekDspFilter(const AudioVekDspFilter&) = delete;
  AudioVekDspFilter& operator=(const AudioVekDspFilter&) = delete;
  ~AudioVekDspFilter() override;

  // The first call registers the filter with the audio I/O service (record
  // filter 1, playout filter 1) and subscribes to interruption ends; later
  // calls do nothing.
  void Initialize();
  bool initialized() const { return initialized_.load(); }

  // The preprocessor's faces.
  void Process(AudioFrame* frame) override { ProcessCapture(*frame); }
  void UpdateDeviceStatus(const AudioDeviceStatus& status) override {
    UpdateConfig(status);
  }
  void SetPowerSaveFeature(PowerSaveFeature feature, bool downgraded) override {
    SetPowerSaveMode(feature, downgraded ? 1 : 0);
  }
  void OnPlayoutFrame(AudioFrame* frame) override { ProcessPlayout(*frame); }

  void ProcessCapture(AudioFrame& frame);
  void UpdateConfig(const AudioDeviceStatus& status);
  // |feature|: PowerSaveFeature 1..4; others are ignored.
  void SetPowerSaveMode(int32_t feature, int32_t mode);
  void ProcessPlayout(AudioFrame& frame);

  // VekWrapperObserver; inside the calls above.
  void OnDetection() override;
  void OnAiecDowngrade() override;
  void OnProcessTimeout(int32_t count) override;
  void OnAnsSceneDetected(int32_t scene) override;

  // The library's log lines.
  static void OnWrapperLog(void* user, int32_t type, const char* text);

  // Test views.
  VekDspConfig current_config();
  bool has_wrapper();
  bool has_content_statistics();
  int32_t scene();

 private:
  explicit AudioVekDspFilter(Settings settings);

  void OnAudioResumed(const AudioSourceEventArgs& args);
  void ResetAfterInterruption();

  // Under |lock_|.
  void ProcessWithDsp(AudioFrame& frame);
  void UpdateEchoDelay(int32_t delay);
  void CheckCpuOverload();
  void CheckStatusChange(const AudioDeviceStatus& status,
                         const VekDspConfig& config);
  void ResetAecState(bool reset_delay);
  void ReportDifference();
  void PrintStatus();
  void DownmixToMono(AudioFrame& frame);
  void CheckModelsAndOverload(VekDspConfig* config);
  void CreateWrapper(const VekDspConfig& config);
  void ApplyAgc(const VekDspConfig& config);
  void ApplyAec(const VekDspConfig& config);
  void ApplyAns(const VekDspConfig& config);
  void ApplyMusicDetect(const VekDspConfig& config);
  void ApplyKws(const VekDspConfig& config);
  bool StereoProcessingDisabled() const;
  int32_t FeedPatchStrategy() const;
  void SetStateValue(AudioStateValue AudioCaptureState::*value, int32_t v);
  base::TimeTicks Now() const;

  const VekDspWrapperCreator create_wrapper_;
  const std::function<bool()> is_low_performance_device_;
  const std::function<float()> system_cpu_usage_;
  const base::TickClock* const clock_;
  const std::shared_ptr<DispatchQueue> runner_;
  const std::function<std::shared_ptr<AudioIOService>()> io_service_;

  std::atomic<bool> initialized_{false};

  std::mutex lock_;
  // Everything below is guarded by |lock_|.
  int32_t capture_rate_ = 0;
  int32_t capture_channels_ = 0;
  VekDspConfig config_;
  AudioDeviceStatus status_;
  std::unique_ptr<AudioVekDspConfigDecider> decider_;
  std::shared_ptr<VekWrapper> wrapper_;
  std::shared_ptr<DspCommandRecorder> recorder_;
  VekCaptureCacheBuffer cache_;
  std::shared_ptr<VekAiModelPathManager> path_manager_;
  std::unique_ptr<AudioFrame> mono_frame_;
  std::unique_ptr<PcmFormatConverter> converter_;
  int32_t last_delay_ = 0;
  int32_t equal_delay_count_ = 0;
  bool delay_pending_ = true;
  int32_t capture_count_ = 0;
  int32_t playout_count_ = 0;
  int32_t capture_sync_ = 0;
  int32_t playout_sync_ = 0;
  int32_t min_diff_ = INT32_MAX;
  int32_t printed_diff_ = INT32_MAX;
  int32_t drop_candidates_ = 0;
  base::TimeTicks reset_time_;
  std::unique_ptr<StereoContentDetector> stereo_detector_;
  base::TimeTicks cpu_sample_time_;
  int32_t cpu_high_count_ = 0;
  bool low_performance_ = false;
  bool seriously_low_ = false;
  bool power_save_aiec_ = false;
  bool power_save_ains_ = false;
  bool power_save_scene_ = false;
  bool power_save_music_ = false;
  std::string delay_text_;
  // While the configuration asks for content detection.
  std::shared_ptr<AudioContentStatistics> content_statistics_;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_
