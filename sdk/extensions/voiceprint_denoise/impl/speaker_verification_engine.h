// SpeakerVerificationEngine: decides, 20 ms block by block, whether the
// person speaking is the enrolled target speaker. Every C blocks it embeds
// the last W ms of 16 kHz audio (SpeakerEmbeddingExtractor, model file 42),
// compares the embedding by cosine similarity with the enrolled voiceprints
// and moves a two-state decision with hysteresis: one judgement at or above
// the threshold (0.4) enters TARGET, six in a row below threshold - 0.05
// leave it.
//
//   auto engine = SpeakerVerificationEngine::Create();   // requests model 42
//   engine->SetConfig(config);         // voiceprint WAV files, or none
//   engine->StartDetection();
//   engine->Switch(block, 320);        // every 20 ms; true: judged
//   engine->is_target();
//
// Voiceprints come from the configured WAV files (";"-separated) or, without
// files, from automatic enrolment of the first seconds of speech (WebRTC VAD,
// most aggressive); a second voiceprint is learnt from speech that already
// matched well. Fail-open: TARGET until the model is ready, and before and
// during automatic enrolment; with files it is NON_TARGET from the moment
// they load until a judgement says TARGET. The enrolment speech is written
// as a WAV file only while debug dumping is on (it is biometric data).
//
// Threading: SetConfig, StartDetection, StopDetection and Switch on one
// thread (the recognition worker); OnModelFileCompleted on the model-file
// manager's runner; the readers on any thread.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/core/ring_buffer.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"

extern "C" {
typedef struct WebRtcVadInst VadInst;
}

namespace nuvela {
namespace voxcore {

struct VoiceprintDenoiseConfig {
  // Similarity needed to enter TARGET; TARGET is left below it minus 0.05.
  float target_threshold = 0.4f;
  // Consecutive judgements needed to switch to TARGET / NON_TARGET.
  int32_t confirm_frames_to_target = 1;
  int32_t confirm_frames_to_non_target = 6;
  // W: the analysed audio, ms.
  int32_t infer_window_size_ms = 1000;
  // C: one judgement every C blocks of 20 ms.
  int32_t infer_frame_counter = 5;
  // WAV files of the target speaker, separated by ";".
  std::string voiceprint_file_path;
  // Speech to collect for automatic and second enrolment, ms; SetConfig
  // clamps it to 8000..20000.
  int32_t auto_enroll_duration_ms = 10000;
};

// What the engine needs of the speaker embedding extractor.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual bool Initialize(const std::string& param_path,
                          const std::string& weights_path) = 0;
  // 16 kHz mono; empty: no embedding.
  virtual std::vector<float> Extract(const int16_t* samples,
                                     int32_t count) = 0;
  virtual std::vector<float> ExtractFromFile(const std::string& path) = 0;
};

class SpeakerVerificationEngine
    : public ModelFileObserver,
      public std::enable_shared_from_this<SpeakerVerificationEngine> {
 public:
  // Seams; production leaves every field empty.
  struct Settings {
    // Null: ModelFileManager id 42, environment 0, no local files.
    std::function<void(std::weak_ptr<ModelFileObserver>)> request_model;
    // Null: a SpeakerEmbeddingExtractor.
    std::unique_ptr<SpeakerEmbedder> embedder;
    // Whether debug dumping is on; null: the dump writer's switch.
    std::function<bool()> dumping_enabled;
    // Where "nuvela_debug" is made; empty: the dump directory.
    std::string dump_directory;
    // False: enrolment runs without the voice activity detector.
    bool use_vad = true;
  };

  // {state (true = TARGET), direction (+1, -1, 0), count}.
  struct MatchState {
    bool state = false;
    int32_t direction = 0;
    int32_t count = 0;
  };

  static std::shared_ptr<SpeakerVerificationEngine> Create();
  static std::shared_ptr<SpeakerVerificationEngine> Create(Settings settings);

  SpeakerVerificationEngine(const SpeakerVerificationEngine&) = delete;
  SpeakerVerificationEngine& operator=(const SpeakerVerificationEngine&) =
      delete;
  ~SpeakerVerificationEngine() override;

  void SetConfig(const VoiceprintDenoiseConfig& config);
  // The stored configuration with the window and threshold keys applied.
  VoiceprintDenoiseConfig GetConfig();
  void StartDetection();
  void StopDetection();
  // Feeds one block of 16 kHz mono samples; true when a judgement was made.
  bool Switch(const int16_t* samples, int32_t count);

  bool is_target() const { return is_target_.load(); }
  float last_similarity() const { return last_similarity_.load(); }
  bool running() const { return running_.load() != 0; }

  // ModelFileObserver; on the model-file manager's runner.
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& path,
                            const std::string& version) override;

  // The hysteresis step.
  static MatchState UpdateMatchState(MatchState state,
                                     int32_t to_target,
                                     int32_t to_non_target,
                                     float sim,
                                     float threshold,
                                     float exit);
  // -1 for vectors of different length or an empty one; 0 when a norm is 0.
  static float CosineSimilarity(const std::vector<float>& a,
                                const std::vector<float>& b);
  // Empty when |v| is empty or its norm is below 1e-8.
  static std::vector<float> L2Normalize(const std::vector<float>& v);

 private:
  explicit SpeakerVerificationEngine(Settings settings);

  void LazyInit();
  void LoadVoiceprints();
  void StartAutoEnroll();
  void StopEnroll();
  void CollectEnrollSpeech(const int16_t* samples, int32_t count);
  void AutoEnroll();
  void CollectSecondEnrollSpeech(const std::vector<int16_t>& window,
                                 const VoiceprintDenoiseConfig& config,
                                 int32_t count,
                                 float c);
  void SecondEnroll();
  VoiceprintDenoiseConfig StoredConfig();
  void DumpEnrollSpeech();

  const std::function<void(std::weak_ptr<ModelFileObserver>)> request_model_;
  const std::function<bool()> dumping_enabled_;
  const std::string dump_directory_;
  const bool use_vad_;

  std::mutex paths_mutex_;
  std::string param_path_;    // guarded by |paths_mutex_|
  std::string weights_path_;  // guarded by |paths_mutex_|
  std::atomic<bool> model_ready_{false};
  bool window_built_ = false;
  bool extractor_init_attempted_ = false;
  bool extractor_ready_ = false;
  bool voiceprints_loaded_ = false;
  std::atomic<int32_t> running_{0};
  std::atomic<bool> reset_pending_{false};

  std::mutex config_mutex_;
  VoiceprintDenoiseConfig config_;  // guarded by |config_mutex_|

  std::unique_ptr<SpeakerEmbedder> embedder_;
  RingBufferHolder window_;
  int32_t window_samples_ = 0;
  std::vector<int16_t> scratch_;
  int32_t phase_ = 0;
  std::atomic<bool> is_target_{true};
  std::atomic<float> last_similarity_{-1.0f};
  MatchState match_;

  std::mutex voiceprint_mutex_;
  std::vector<std::vector<float>> voiceprints_;  // guarded
  std::vector<float> second_voiceprint_;         // guarded

  bool enrolling_ = false;
  int32_t enroll_target_ms_ = 0;
  int32_t enroll_collected_ms_ = 0;
  std::vector<int16_t> enroll_pcm_;
  VadInst* vad_ = nullptr;
  std::vector<int16_t> vad_pending_;

  int32_t second_collected_ms_ = 0;
  std::vector<int16_t> second_pcm_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_VERIFICATION_ENGINE_H_
