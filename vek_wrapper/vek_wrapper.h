// VekWrapper: how the voice-enhancement hosts drive the audio-processing
// library. It owns one library handle, turns the host's levels, modes and
// model information into configuration requests (sent only on a change),
// hands the library the AI filters the host's creators make, and supervises
// the run: processing time, inference errors and the fall-back from AI to
// classic processing, the acoustic scene, observer events and a status line
// after configuration changes.
//
//   std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)> w(
//       VekWrapper::Create(false, 0, false, &MyNetFactory), &VekWrapper::Destroy);
//   w->SetModelInfo(12, "/models/ns.bin", "/models/ns.param");
//   w->SetAinsDf2MeetingCreator(&CreateAinsFilterDf2Meeting);
//   w->SetAnsLevel(120);                                  // AI noise suppression
//   w->Process(pcm, 32000, 1, 640, true);                 // every 20 ms, in place
//
// Levels: echo control 0 off, 40/60/80/100 classic, 120 AI; noise
// suppression 0 off, 10..100 classic, 120 AI; gain control 0 off, else on
// (100 and 120 pick presets 1 and 2). An AI level without a fitting model id
// falls back to echo 60 / noise 80 and stays requested: it is applied as AI
// once a fitting model arrives.
//
// Frames are 20 ms of interleaved 16-bit PCM: rate / 50 samples per channel,
// rates 16000, 32000, 44100 or 48000, one or two channels.
//
// Threads: one wrapper is used from one thread at a time (the host's audio
// thread); observer calls run synchronously inside Process. The process-wide
// values (last confident delay, saved gain, timeout count, log callback) are
// shared by all wrappers and are atomics. The library's log delegate names
// the wrapper created last; destroying that wrapper clears it.
#ifndef VEK_WRAPPER_VEK_WRAPPER_H_
#define VEK_WRAPPER_VEK_WRAPPER_H_

#include <stdint.h>

#include <memory>

#include "src/ai_detect/ai_detect_filter.h"
#include "src/aiec/aiec_filter.h"
#include "src/ains/ains_filter.h"
#include "src/common/inference_net.h"
#include "src/vek_audio_enhance.h"

// The library's records under the names the wrapper's callers use.
using VekAivadConfig = VekAiVadConfig;
using VekCoreSelectConfig = VekAiChannelConfig;

// Model ids and what they serve.
enum VekModelId : int32_t {
  kModelAiSuperNoiseReduction = 0,
  kModelAiVoiceProtection = 1,
  kModelAiNsPercepnet = 2,
  kModelAiEchoCancellationLargeHIFI = 3,
  kModelAiEchoCancellationLargeKTV = 5,
  kModelAiEchoCancellationLargeKTV32K = 6,
  kModelAiEchoCancellationAsr = 7,
  kModelAiMusicDetect = 8,
  kModelAiNsAsr = 9,
  kModelAiEchoCancellationIccrnKTV32K = 10,
  kModelAiEchoCancellationIccrnSpeech32K = 11,
  kModelAiNsDf2Meeting32K = 12,
  kModelAiWeKwsPemba = 13,
  kModelAiWeKwsCorvus = 14,
  kModelAiEchoCancellationIccrnSpeech32KLarge = 15,
  kModelAiEchoCancellationIccrnSpeech32KLargeNs = 16,
};

// Acoustic scenes of the adaptive noise suppression.
enum AnsScene : int32_t {
  kAnsSceneQuietIndoor = 0,
  kAnsSceneNoisyIndoor = 1,
  kAnsSceneQuietOutdoor = 2,
  kAnsSceneNoisyOutdoor = 3,
  kAnsSceneMusic = 4,
  kAnsScenePureNoise = 5,
};

// Events of a wrapper, called synchronously on the thread inside
// VekWrapper::Process; each must return quickly. Not owned by the wrapper.
class VekProcessorObserver {
 public:
  virtual ~VekProcessorObserver() = default;
  // The library's detection statistic reached 1; at most once per wrapper.
  virtual void OnDetection() {}
  // Never called by the wrapper; hosts raise it for their own notices.
  virtual void OnAiecDowngrade() {}
  // More than ten AI inference errors: AI levels fall back to classic.
  virtual void OnDowngradeToClassic() {}
  // Never called.
  virtual void OnReserved() {}
  // Six slow two-second windows in a row; |count| is the process-wide total.
  virtual void OnProcessTimeout(int32_t /*count*/) {}
  // Every 30 s of audio while the adaptive noise mode is 0.
  virtual void OnAnsSceneDetected(int32_t /*scene*/) {}
  // The keyword result rose to 1.
  virtual void OnKeywordDetected() {}
};
using VekWrapperObserver = VekProcessorObserver;

// (user, always null; level; text) for every library line, except the
// inference failures a wrapper at AI level 120 counts for its fallback; a
// failure line of a model that cannot load or run (levels 11 and 12) comes
// once, and again after a wrapper is configured anew.
typedef void (*VekWrapperLogCallback)(void* user, int32_t level,
                                      const char* text);
// Monotonic milliseconds.
typedef int64_t (*VekWrapperClock)();

class VekWrapper {
 public:
  // Never null (unless out of memory); without a library handle every
  // operation does nothing. |clock| is the monotonic clock (tests only).
  static VekWrapper* Create(bool use_32k, int32_t filter_type,
                            bool low_power_delay_estimation,
                            NetFactory factory,
                            VekWrapperClock clock = nullptr);
  static void Destroy(VekWrapper* wrapper);
  static void SetLogCallback(VekWrapperLogCallback callback);
  // Installs |callback| unless one is set already; true when installed. For
  // a host that only needs the lines to reach its log, so that a host with
  // its own reading of them keeps it.
  static bool SetLogCallbackIfNone(VekWrapperLogCallback callback);
  // "kModelUnknown" outside the table (and for 4).
  static const char* GetModelIdName(int32_t id);

  VekWrapper(const VekWrapper&) = delete;
  VekWrapper& operator=(const VekWrapper&) = delete;
  virtual ~VekWrapper();

  // Frame path.
  virtual void Process(int16_t* samples, int32_t rate, int32_t channels,
                       int32_t samples_per_channel, bool flag);
  virtual void PushFarend(const int16_t* samples, int32_t rate,
                          int32_t channels, int32_t samples_per_channel);
  virtual void ResetAecAnsState(int32_t flag);

  // Configuration; each applies only on a change.
  virtual void SetAecLevel(int32_t level);
  virtual void SetAnsLevel(int32_t level);
  virtual void SetAgcLevel(int32_t level);
  virtual void SetMusicDetectMode(int32_t mode);
  virtual void SetKwsMode(int32_t mode);
  virtual void SetAiecFilterCreator(int32_t model_id, AiecFilterCreator creator);
  virtual void SetAinsDccrnCreator(AinsFilterDccrnCreator creator);
  virtual void SetAinsPercepnetCreator(AinsFilterCreator creator);
  virtual void SetAinsDf2AsrFriendlyCreator(AinsFilterCreator creator);
  virtual void SetAinsDf2MeetingCreator(AinsFilterCreator creator);
  virtual void SetAivadCreator(AivadFilterCreator creator);
  virtual void SetMusicDetectCreator(MusicDetectFilterCreator creator);
  virtual void SetKwsCreator(int32_t value, KwsFilterCreator creator);
  virtual void SetAecBeginningMute(bool mute);
  virtual void SetAecSoundcardMode(int32_t mode);
  virtual void SetAdaptiveAnsMode(int32_t mode);
  virtual void SetAgcMode(int32_t mode);
  virtual void SetFarFieldThreshold(float threshold);
  virtual void SetAinsWeakSuppress(bool weak);
  // Null paths leave the stored ones; paths are cut to 2047 bytes.
  virtual void SetModelInfo(int32_t model_id, const char* model_path,
                            const char* proto_path);

  // Milliseconds; the last delay any wrapper measured with confidence.
  virtual float GetEstimatedDelay();
  // The snapshot of the last processed frame; zero before the first.
  virtual VekStatusSnapshot GetStatusSnapshot();
  virtual float GetMusicDetectResult();
  virtual void SetObserver(VekProcessorObserver* observer);

  VekStatusSnapshot GetStatus() { return GetStatusSnapshot(); }
  float GetMusicDetectProbability() { return GetMusicDetectResult(); }

  // The library's log delegate: |user| is the wrapper the library names, or
  // null once that wrapper is gone; every line it does not keep goes to the
  // log callback.
  static void OnLibraryLog(void* user, int32_t level, const char* text);

 protected:
  VekWrapper(bool use_32k, int32_t filter_type, bool low_power_delay_estimation,
             NetFactory factory, VekWrapperClock clock);

 private:
  void CreateVekProcessor();
  void SetAecLevelToProcessor(int32_t level, int32_t soundcard_mode,
                              bool beginning_mute);
  void SetAnsLevelToProcessor(int32_t level, int32_t adaptive_mode,
                              bool weak_suppress, float far_field_threshold);
  void SetAgcLevelToProcessor(int32_t level, int32_t mode);
  void SendMusicDetectConfig();
  void SendKwsConfig();
  void SendFilters(const VekAiFilterObjects& objects);
  void StatisticProcessTime(int64_t t0, int64_t t1);
  void DowngradeToClassic3AIfNeeded();
  void DetectAnsScene();
  void Print3aStatusIfNeeded();
  const char* model_path() const;
  const char* proto_path() const;

  int32_t aec_level_ = 0;
  int32_t ans_level_ = 0;
  int32_t agc_level_ = 0;
  int32_t asd_mode_ = -1;
  int32_t kws_mode_ = -1;
  int32_t soundcard_mode_ = -1;
  int32_t adaptive_ans_mode_ = -1;
  int32_t agc_mode_ = 0;
  bool aec_beginning_mute_ = true;
  float far_field_threshold_ = -1.0f;
  bool ains_weak_suppress_ = false;
  const bool use_32k_;
  const int32_t filter_type_;
  const bool low_power_delay_estimation_;
  const NetFactory net_factory_;
  const VekWrapperClock clock_;
  float last_kws_result_ = 0.0f;
  int32_t model_id_ = -1;
  std::unique_ptr<char[]> model_path_;
  std::unique_ptr<char[]> proto_path_;
  VekAudioEnhance* handle_ = nullptr;
  VekStatusSnapshot snapshot_ = {};
  int64_t frame_count_ = 0;
  int64_t process_time_sum_ms_ = 0;
  int64_t two_seconds_avg_process_time_ = 0;
  int32_t continuous_slow_windows_ = 0;
  int32_t inference_error_count_ = 0;
  // The handle's failure count after the last frame.
  uint32_t inference_failures_seen_ = 0;
  int32_t speech_frames_ = 0;
  int32_t music_frames_ = 0;
  int32_t noise_frames_ = 0;
  int32_t ai_noise_frames_ = 0;
  float speech_level_sum_ = 0.0f;
  float noise_level_sum_ = 0.0f;
  float ai_noise_level_sum_ = 0.0f;
  VekProcessorObserver* observer_ = nullptr;
  bool status_dirty_ = false;
  bool detection_reported_ = false;
};

#endif  // VEK_WRAPPER_VEK_WRAPPER_H_
