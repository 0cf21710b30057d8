/*
 * Turns a stream of audio blocks into a target or non-target decision, with Switch doing the heavy
 * work. StartDetection and OnModelFileCompleted leave flags and file paths behind, and a later
 * Switch acts on them: it builds the window, initializes the embedder, resets the decision and
 * loads or enrols voiceprints. After that a block slides through the ring buffer and either feeds
 * enrolment or, when a judgement is due, has the whole window embedded, compared and passed
 * through the hysteresis step. State that other threads may touch is atomic or sits behind one of
 * three mutexes; the rest belongs to the thread that calls Switch.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <utility>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/time/time.h"
#include "common_audio/wav_file.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/dump/dump_writer.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"
#include "src/vad/webrtc_vad.h"

namespace nuvela {
namespace voxcore {
namespace {

// ENGINE_LOG passes the address of this object, so it must have static lifetime.
constexpr LogTag kTag{"voiceprint-denoise", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
constexpr int32_t kLogError = 2;

#define ENGINE_LOG(severity, ...) \
  LogPrintTaggedPlain((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// The sample rate, samples per millisecond and VAD frame length depend on each other: 16000 Hz
// gives 16 samples per ms, and 320 samples are 20 ms, one of the frame lengths (10, 20 or 30 ms)
// the WebRTC VAD accepts. Change them together.
constexpr int32_t kSampleRate = 16000;
constexpr int32_t kSamplesPerMs = 16;
constexpr int32_t kVadFrame = 320;
constexpr int32_t kVadMode = 3;
// Distance between the entry and exit thresholds. With a threshold of 0.40, TARGET is held down to
// 0.35, so scores hovering around 0.40 do not toggle the decision.
constexpr float kExitMargin = 0.05f;
constexpr int32_t kMinEnrollMs = 8000;
constexpr int32_t kMaxEnrollMs = 20000;
// Value in units of 100 ms: 15 means a 1500 ms window.
constexpr char kWindowKey[] =
    "Nuvela.SDK.common.voiceprint.denoise.infer.window.size";
// Value in hundredths: 45 means a threshold of 0.45.
constexpr char kThresholdKey[] =
    "Nuvela.SDK.common.voiceprint.denoise.target.threshold";
constexpr char kParamFile[] = "campplus.qvex.nuvelaparams";
constexpr char kWeightsFile[] = "campplus.qvex.nuvelabin";
// The dump point whose switch allows writing enrolment speech.
constexpr char kEnrollDumpPoint[] = "voiceprint_auto_enroll";

// Default embedder, used when Settings supplies none. It forwards to the real extractor, so the
// engine depends on the SpeakerEmbedder interface alone and tests can replace the network.
class ExtractorEmbedder : public SpeakerEmbedder {
 public:
  bool Initialize(const std::string& param, const std::string& weights) override {
    return extractor_.Initialize(param, weights);
  }
  std::vector<float> Extract(const int16_t* samples, int32_t count) override {
    return extractor_.Extract(samples, count);
  }
  std::vector<float> ExtractFromFile(const std::string& path) override {
    return extractor_.ExtractSpeakerEmbeddingFromFile(path);
  }

 private:
  SpeakerEmbeddingExtractor extractor_;
};

const char* StateName(bool target) {
  return target ? "TARGET" : "NON_TARGET";
}

}  // namespace

std::shared_ptr<SpeakerVerificationEngine> SpeakerVerificationEngine::Create() {
  return Create(Settings());
}

// The model is requested here and not in the constructor because the observer is passed as a
// weak_ptr, which needs a shared_ptr that already owns the engine. The weak reference also means
// that a pending request does not keep the engine alive.
std::shared_ptr<SpeakerVerificationEngine> SpeakerVerificationEngine::Create(
    Settings settings) {
  std::shared_ptr<SpeakerVerificationEngine> engine(
      new SpeakerVerificationEngine(std::move(settings)));
  engine->request_model_(engine);
  return engine;
}

// Each empty seam is replaced by its production default here, so the other methods can call
// request_model_, dumping_enabled_ and embedder_ without null checks.
SpeakerVerificationEngine::SpeakerVerificationEngine(Settings settings)
    : request_model_(
          settings.request_model
              ? std::move(settings.request_model)
              : [](std::weak_ptr<ModelFileObserver> observer) {
                  ModelFileManager::GetInstance()->RequestModelFile(
                      kModelAiSpeakerVerification, std::move(observer), 0,
                      false);
                }),
      dumping_enabled_(settings.dumping_enabled
                           ? std::move(settings.dumping_enabled)
                           : [] {
                               return DumpWriter::GetInstance()->IsEnabled(
                                   kEnrollDumpPoint);
                             }),
      dump_directory_(std::move(settings.dump_directory)),
      use_vad_(settings.use_vad),
      embedder_(settings.embedder ? std::move(settings.embedder)
                                  : std::make_unique<ExtractorEmbedder>()) {
  ENGINE_LOG(kLogInfo, "SpeakerVerificationEngine created.");
}

// A detector is still present here when the engine is destroyed in the middle of an enrolment; it
// is a C handle, so it has to be freed by hand.
SpeakerVerificationEngine::~SpeakerVerificationEngine() {
  if (vad_)
    WebRtcVad_Free(vad_);
  embedder_.reset();
  ENGINE_LOG(kLogInfo, "SpeakerVerificationEngine destroyed.");
}

// Works on a copy so that the clamped duration is what gets stored and logged: 5000 becomes 8000
// and 30000 becomes 20000. The lock covers just the assignment, not the logging.
void SpeakerVerificationEngine::SetConfig(const VoiceprintDenoiseConfig& in) {
  VoiceprintDenoiseConfig config = in;
  config.auto_enroll_duration_ms = std::min(
      std::max(config.auto_enroll_duration_ms, kMinEnrollMs), kMaxEnrollMs);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
  }
  ENGINE_LOG(kLogInfo,
             "SetConfig: voiceprint_file_path=%s, target_threshold=%f, "
             "confirm_frames_to_target=%d, confirm_frames_to_non_target=%d, "
             "infer_window_size_ms=%d, infer_frame_counter=%d, "
             "auto_enroll_duration_ms=%d",
             config.voiceprint_file_path.c_str(), config.target_threshold,
             config.confirm_frames_to_target,
             config.confirm_frames_to_non_target, config.infer_window_size_ms,
             config.infer_frame_counter, config.auto_enroll_duration_ms);
}

// Returns a copy without the config-center overrides. Enough for callers that need the voiceprint
// path or the enrolment duration, which have no override key.
VoiceprintDenoiseConfig SpeakerVerificationEngine::StoredConfig() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

// Reads the override keys on every call, and Switch calls this for every block, so a changed
// threshold applies from the next block. The stored configuration is not modified, so removing a
// key brings the stored value back.
VoiceprintDenoiseConfig SpeakerVerificationEngine::GetConfig() {
  VoiceprintDenoiseConfig config = StoredConfig();
  if (std::optional<int32_t> window =
          GetConfigOptionalInt(kWindowKey, std::nullopt)) {
    // A value whose milliseconds overflow, or whose window passes the
    // ring's cap, is ignored.
    const int64_t ms = static_cast<int64_t>(*window) * 100;
    // The limit divides the byte cap by 32, the bytes in one millisecond of 16-bit audio at 16
    // kHz. Zero and negative values pass this test; Switch then returns early because the window
    // is below 1 ms.
    if (ms <= static_cast<int64_t>(kMaxRingBufferBytes) / (kSamplesPerMs * 2))
      config.infer_window_size_ms = static_cast<int32_t>(ms);
  }
  if (std::optional<int32_t> threshold =
          GetConfigOptionalInt(kThresholdKey, std::nullopt)) {
    config.target_threshold = *threshold / 100.0f;
  }
  return config;
}

void SpeakerVerificationEngine::StartDetection() {
  const VoiceprintDenoiseConfig c = GetConfig();
  ENGINE_LOG(kLogInfo,
             "StartDetection: window=%dms threshold=%.2f confirm=%d/%d "
             "counter=%d",
             c.infer_window_size_ms, c.target_threshold,
             c.confirm_frames_to_target, c.confirm_frames_to_non_target,
             c.infer_frame_counter);
  // Worker state such as match_ and the ring is not reset here but in the next Switch, through
  // reset_pending_. That flag is set before running_, so a Switch that sees the engine running
  // also sees the pending reset.
  is_target_.store(true);
  reset_pending_.store(true);
  running_.store(1);
}

// Does nothing when already stopped. Clearing the voiceprints matters for the next start:
// LoadVoiceprints skips the configured files while the list is non-empty, so a restart without a
// stop keeps the prints it has.
void SpeakerVerificationEngine::StopDetection() {
  if (running_.load() == 0)
    return;
  running_.store(0);
  is_target_.store(true);
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    voiceprints_.clear();
    second_voiceprint_.clear();
  }
  ENGINE_LOG(kLogInfo, "StopDetection: voiceprints cleared.");
}

void SpeakerVerificationEngine::OnModelFileCompleted(
    int32_t /*id*/,
    bool success,
    bool /*is_local_cached*/,
    const base::FilePath& path,
    const std::string& /*version*/) {
  ENGINE_LOG(kLogInfo, "OnModelFileCompleted: success=%d, path=%s",
             success ? 1 : 0, path.value().c_str());
  if (!success || path.empty()) {
    ENGINE_LOG(kLogError, "Speaker diarization model download failed.");
    return;
  }
  std::string dir = path.value();
  std::replace(dir.begin(), dir.end(), '\\', '/');
  {
    // The paths must be complete before model_ready_ becomes true, since LazyInit reads them as
    // soon as it sees that flag.
    std::lock_guard<std::mutex> lock(paths_mutex_);
    param_path_ = dir + "/" + kParamFile;
    weights_path_ = dir + "/" + kWeightsFile;
  }
  model_ready_.store(true);
  ENGINE_LOG(kLogInfo,
             "Model file ready, will be initialized lazily on worker thread.");
}

// Runs at the start of each processed block but does each of its two jobs once per engine. They
// are separate because the window can be built, and fill with audio, long before the model file
// arrives.
void SpeakerVerificationEngine::LazyInit() {
  if (!window_built_) {
    // The window size is fixed here. A later change of infer_window_size_ms does not resize the
    // ring or window_samples_.
    window_built_ = true;
    const int32_t w = GetConfig().infer_window_size_ms;
    window_samples_ = w * kSamplesPerMs;
    // Bytes, not samples: 1000 ms * 16 samples * 2 bytes = 32000.
    const size_t capacity = static_cast<size_t>(w) * kSamplesPerMs * 2;
    ENGINE_LOG(kLogInfo, "LazyInit: infer_window_size_ms=%d, infer_capacity=%zu",
               w, capacity);
    window_.Create(static_cast<uint32_t>(capacity));
    scratch_.assign(static_cast<size_t>(window_samples_), 0);
    // Filling the ring with silence makes it hold exactly one window from the start. Switch relies
    // on this when it removes as many samples as it adds.
    window_.Get()->Write(scratch_.data(),
                         static_cast<int64_t>(scratch_.size()) * 2);
  }
  if (model_ready_.load() && !extractor_init_attempted_) {
    // Set before the attempt, so a failed Initialize is not repeated on every block. After a
    // failure extractor_ready_ stays false and this engine makes no judgements.
    extractor_init_attempted_ = true;
    std::string param;
    std::string weights;
    {
      std::lock_guard<std::mutex> lock(paths_mutex_);
      param = param_path_;
      weights = weights_path_;
    }
    ENGINE_LOG(kLogInfo, "LazyInit: initializing extractor, param=%s, bin=%s",
               param.c_str(), weights.c_str());
    if (embedder_->Initialize(param, weights)) {
      extractor_ready_ = true;
      ENGINE_LOG(kLogInfo, "LazyInit: extractor ready.");
    } else {
      ENGINE_LOG(kLogError, "SpeakerEmbeddingExtractor::Initialize failed.");
    }
  }
}

// The steps depend on their order: initialize, apply a pending reset, load voiceprints, slide the
// window, then enrol or judge. False means that no judgement was made and says nothing about the
// speaker; is_target() keeps its last value in that case.
bool SpeakerVerificationEngine::Switch(const int16_t* samples, int32_t count) {
  if (running_.load() == 0 || !samples || count <= 0)
    return false;
  const VoiceprintDenoiseConfig config = GetConfig();
  if (config.infer_window_size_ms < 1)
    return false;
  LazyInit();
  const int32_t counter = config.infer_frame_counter;
  // exchange takes the request and clears it in one step, so a StartDetection leads to one reset.
  if (reset_pending_.exchange(false)) {
    match_ = MatchState();
    // Starting one step before the wrap makes the first counted block a judgement. With a counter
    // of 5, phase_ goes 4 -> 0 (judge), then 1, 2, 3, 4 and 0 again.
    phase_ = counter - 1;
    if (RingBuffer* ring = window_.Get()) {
      // Refills with silence so that audio from an earlier session cannot enter the first
      // judgements, while the ring stays exactly full.
      ring->Clear();
      std::fill(scratch_.begin(), scratch_.end(), 0);
      ring->Write(scratch_.data(), static_cast<int64_t>(scratch_.size()) * 2);
    }
    StopEnroll();
    second_collected_ms_ = 0;
    second_pcm_.clear();
    voiceprints_loaded_ = false;
  }
  // Waits for the extractor because voiceprints are made with the same network. The flag is set
  // first, so files that fail are not tried again until the next reset.
  if (extractor_ready_ && !voiceprints_loaded_) {
    voiceprints_loaded_ = true;
    LoadVoiceprints();
  }
  RingBuffer* ring = window_.Get();
  if (!ring || ring->Capacity() == 0)
    return false;
  // Keep the last W ms: drop as many samples as arrive.
  const int32_t keep = std::min(count, window_samples_);
  // The oldest samples are read into scratch_ only to make room. With a 16000-sample window, a
  // 320-sample block replaces the oldest 320; a block longer than the window contributes just its
  // last window_samples_ samples. This runs during enrolment too, so the window already holds
  // recent audio when judging begins.
  ring->Read(scratch_.data(), static_cast<int64_t>(keep) * 2);
  ring->Write(samples + (count - keep), static_cast<int64_t>(keep) * 2);

  if (enrolling_) {
    CollectEnrollSpeech(samples, count);
    return false;
  }
  if (counter > 0)
    phase_ = (phase_ + 1) % counter;
  else
    ++phase_;
  // A counter of zero or less switches judging off. phase_ keeps advancing while the extractor is
  // not ready, so the first judgement after that falls on the next multiple of the counter.
  if (counter <= 0 || phase_ != 0 || !extractor_ready_)
    return false;

  // Copied so that the slow embedding below runs without the mutex. The list is empty when no file
  // gave an embedding or enrolment failed; the decision then stays as it was.
  std::vector<std::vector<float>> prints;
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    prints = voiceprints_;
  }
  if (prints.empty())
    return false;

  const int64_t bytes = static_cast<int64_t>(window_samples_) * 2;
  // Reading drains the ring, so the same bytes are written straight back. Afterwards the ring is
  // unchanged and scratch_ holds the whole window, oldest sample first.
  ring->Read(scratch_.data(), bytes);
  ring->Write(scratch_.data(), bytes);
  const std::vector<float> embedding =
      embedder_->Extract(scratch_.data(), window_samples_);
  // A window without an embedding leaves match_ alone, so a running count of confirmations is
  // neither advanced nor reset.
  if (embedding.empty()) {
    ENGINE_LOG(kLogWarning,
               "Infer: embedding_extractor returned empty, skipping.");
    return false;
  }
  float c = -1.0f;
  for (const std::vector<float>& print : prints)
    c = std::max(c, CosineSimilarity(embedding, print));
  // c is the best score against the primary voiceprints, sim may also take in the second one. The
  // decision uses sim, but collection for the second voiceprint gets c, so the second print cannot
  // vouch for the speech that will replace it.
  float sim = c;
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    if (!second_voiceprint_.empty())
      sim = std::max(c, CosineSimilarity(embedding, second_voiceprint_));
  }
  last_similarity_.store(sim);
  CollectSecondEnrollSpeech(scratch_, config, count, c);

  const float exit = config.target_threshold - kExitMargin;
  const bool before = match_.state;
  match_ = UpdateMatchState(match_, config.confirm_frames_to_target,
                            config.confirm_frames_to_non_target, sim,
                            config.target_threshold, exit);
  if (match_.state != before) {
    ENGINE_LOG(kLogInfo,
               "Switch: match_state %s->%s, sim=%.4f, target_threshold=%.2f, "
               "exit=%.2f",
               StateName(before), StateName(match_.state), sim,
               config.target_threshold, exit);
  }
  is_target_.store(match_.state);
  return true;
}

SpeakerVerificationEngine::MatchState
SpeakerVerificationEngine::UpdateMatchState(MatchState state,
                                            int32_t to_target,
                                            int32_t to_non_target,
                                            float sim,
                                            float threshold,
                                            float exit) {
  const float limit = state.state ? exit : threshold;
  const bool side = sim >= limit;
  if (side == state.state) {
    state.direction = 0;
    state.count = 0;
    return state;
  }
  const int32_t d = side ? 1 : -1;
  if (d == state.direction) {
    ++state.count;
  } else {
    state.direction = d;
    state.count = 1;
  }
  if (state.count < (side ? to_target : to_non_target))
    return state;
  state.state = side;
  state.direction = 0;
  state.count = 0;
  return state;
}

float SpeakerVerificationEngine::CosineSimilarity(const std::vector<float>& a,
                                                  const std::vector<float>& b) {
  // -1 is the lowest possible cosine, so in the std::max calls of the callers a mismatched print
  // never beats a comparable one.
  if (a.size() != b.size() || a.empty())
    return -1.0f;
  // Sums are kept in double to limit rounding over the many products. Example: (1, 0) and (1, 1)
  // give 1 / (1 * 1.414) = 0.707.
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  const double denominator = sqrt(na) * sqrt(nb);
  if (denominator < 1e-8)
    return 0.0f;
  return static_cast<float>(dot / denominator);
}

// Scales to length 1, for example (3, 4) to (0.6, 0.8). The norm check prevents a division by
// almost zero; callers treat the empty result as a failed embedding.
std::vector<float> SpeakerVerificationEngine::L2Normalize(
    const std::vector<float>& v) {
  double sum = 0;
  for (float x : v)
    sum += static_cast<double>(x) * x;
  const double norm = sqrt(sum);
  if (v.empty() || norm < 1e-8)
    return {};
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = static_cast<float>(v[i] / norm);
  return out;
}

// Chooses between automatic enrolment and the configured files. With files, NON_TARGET is set
// before the first extraction and remains if none of them yields an embedding, because Switch
// judges nothing without voiceprints.
void SpeakerVerificationEngine::LoadVoiceprints() {
  const std::string path = StoredConfig().voiceprint_file_path;
  if (path.empty()) {
    StartAutoEnroll();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    if (!voiceprints_.empty())
      return;
  }
  is_target_.store(false);
  size_t start = 0;
  // Splits at ';' and skips empty parts: "a.wav;;b.wav" gives two files. The <= also covers a
  // trailing ';', where start equals the size and substr returns an empty string; after the last
  // part start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string file = path.substr(start, end - start);
    start = end + 1;
    if (file.empty())
      continue;
    // Extraction runs outside the lock, which is taken just for the push. A file that fails is
    // skipped and the others still count.
    const std::vector<float> embedding = embedder_->ExtractFromFile(file);
    if (embedding.empty()) {
      ENGINE_LOG(kLogWarning,
                 "LoadVoiceprints: failed to extract embedding from %s.",
                 file.c_str());
      continue;
    }
    std::vector<float> normalized = L2Normalize(embedding);
    if (normalized.empty())
      continue;
    const size_t dim = normalized.size();
    size_t total = 0;
    {
      std::lock_guard<std::mutex> lock(voiceprint_mutex_);
      voiceprints_.push_back(std::move(normalized));
      total = voiceprints_.size();
    }
    ENGINE_LOG(kLogInfo,
               "LoadVoiceprints: loaded voiceprint from %s, dim=%zu, "
               "total_count=%zu.",
               file.c_str(), dim, total);
  }
}

// Returns enrolment to idle and may be called at any time, even when none is running. It discards
// the collected speech, so whoever needs enroll_pcm_ must use it first.
void SpeakerVerificationEngine::StopEnroll() {
  enrolling_ = false;
  enroll_collected_ms_ = 0;
  enroll_pcm_.clear();
  vad_pending_.clear();
  if (vad_) {
    WebRtcVad_Free(vad_);
    vad_ = nullptr;
  }
}

void SpeakerVerificationEngine::StartAutoEnroll() {
  // Frees a detector left from an earlier enrolment before a new one is created.
  StopEnroll();
  enroll_target_ms_ = StoredConfig().auto_enroll_duration_ms;
  enrolling_ = true;
  is_target_.store(true);
  if (use_vad_) {
    vad_ = WebRtcVad_Create();
    if (!vad_ || WebRtcVad_Init(vad_) != 0 ||
        WebRtcVad_set_mode(vad_, kVadMode) != 0) {
      if (vad_)
        WebRtcVad_Free(vad_);
      // A null vad_ is what tells CollectEnrollSpeech to accept all audio, so it must be cleared
      // after the free, or the freed handle would be used.
      vad_ = nullptr;
      ENGINE_LOG(kLogWarning,
                 "AutoEnroll: VAD init failed, falling back to collecting all "
                 "frames.");
    }
  }
  ENGINE_LOG(kLogInfo, "AutoEnroll: start, duration_ms=%d, vad=%s",
             enroll_target_ms_, vad_ ? "on" : "off");
}

void SpeakerVerificationEngine::CollectEnrollSpeech(const int16_t* samples,
                                                    int32_t count) {
  if (vad_) {
    // The detector needs whole 320-sample frames but blocks can have any length, so the rest waits
    // for the next block: 500 samples give one frame and leave 180.
    vad_pending_.insert(vad_pending_.end(), samples, samples + count);
    size_t offset = 0;
    while (vad_pending_.size() - offset >= static_cast<size_t>(kVadFrame)) {
      const int16_t* frame = vad_pending_.data() + offset;
      // 1 means speech; silence (0) and errors (-1) are both dropped. enroll_collected_ms_
      // therefore counts voiced time, and 10000 ms takes 500 voiced frames, however long that
      // lasts in real time.
      if (WebRtcVad_Process(vad_, kSampleRate, frame, kVadFrame) == 1) {
        enroll_pcm_.insert(enroll_pcm_.end(), frame, frame + kVadFrame);
        enroll_collected_ms_ += kVadFrame / kSamplesPerMs;
      }
      offset += kVadFrame;
    }
    // Erased once after the loop, since erasing inside it would shift the data that offset refers
    // to.
    vad_pending_.erase(vad_pending_.begin(), vad_pending_.begin() + offset);
  } else {
    enroll_pcm_.insert(enroll_pcm_.end(), samples, samples + count);
    enroll_collected_ms_ += count / kSamplesPerMs;
  }
  if (enroll_collected_ms_ >= enroll_target_ms_)
    AutoEnroll();
}

// Gives up silently when no directory is available; enrolment goes on without the dump.
void SpeakerVerificationEngine::DumpEnrollSpeech() {
  base::FilePath root;
  if (!dump_directory_.empty())
    root = base::FilePath(dump_directory_);
  else if (!base::PathRegistry::Get(base::kDumpDirectory, &root))
    return;
  const base::FilePath dir = root.Append("nuvela_debug");
  if (!base::DirectoryExists(dir) && !base::CreateDirectoryWithParents(dir))
    return;
  base::Time::Exploded t;
  base::Time::Now().LocalExplode(&t);
  char name[96];
  snprintf(name, sizeof(name),
           "voiceprint_auto_enroll_%04d-%02d-%02d-%02d-%02d-%02d.wav", t.year,
           t.month, t.day_of_month, t.hour, t.minute, t.second);
  const std::string path = dir.Append(name).value();
  {
    // The inner scope destroys the writer before the path is logged.
    WavWriter writer(path, kSampleRate, 1, false);
    writer.WriteSamples(enroll_pcm_.data(), enroll_pcm_.size());
  }
  ENGINE_LOG(kLogInfo, "AutoEnroll: dumped pcm to %s", path.c_str());
}

// Ends the collection and turns the speech into a primary voiceprint. On failure enrolling_ stays
// false and voiceprints_loaded_ stays true, so no new attempt is made before the next reset, and
// is_target_ keeps the TARGET set by StartAutoEnroll.
void SpeakerVerificationEngine::AutoEnroll() {
  if (!enrolling_)
    return;
  enrolling_ = false;
  ENGINE_LOG(kLogInfo, "AutoEnroll: collected %dms valid speech, pcm_samples=%zu",
             enroll_collected_ms_, enroll_pcm_.size());
  if (!enroll_pcm_.empty()) {
    // Enrolment speech is biometric data: on disk only while dumping is on.
    if (dumping_enabled_())
      DumpEnrollSpeech();
    else
      ENGINE_LOG(kLogInfo, "AutoEnroll: pcm not dumped, debug dump is off.");
  }
  std::vector<float> embedding;
  if (extractor_ready_ && !enroll_pcm_.empty()) {
    embedding = embedder_->Extract(enroll_pcm_.data(),
                                   static_cast<int32_t>(enroll_pcm_.size()));
  }
  // Must come after the dump and the extraction, because it clears enroll_pcm_.
  StopEnroll();
  if (embedding.empty()) {
    ENGINE_LOG(kLogWarning, "AutoEnroll: embedding empty, keep fail-open.");
    return;
  }
  std::vector<float> normalized = L2Normalize(embedding);
  if (normalized.empty()) {
    ENGINE_LOG(kLogWarning, "AutoEnroll: L2 normalize failed, keep fail-open.");
    return;
  }
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    voiceprints_.push_back(std::move(normalized));
    total = voiceprints_.size();
  }
  // Begins in TARGET because the person just enrolled is presumed to be speaking. Leaving it then
  // takes the full confirm_frames_to_non_target count, whereas a default MatchState would start in
  // NON_TARGET.
  match_ = MatchState{true, 0, 0};
  is_target_.store(true);
  ENGINE_LOG(kLogInfo, "AutoEnroll: voiceprint enrolled, total_count=%zu",
             total);
}

void SpeakerVerificationEngine::CollectSecondEnrollSpeech(
    const std::vector<int16_t>& window,
    const VoiceprintDenoiseConfig& config,
    int32_t count,
    float c) {
  // Strictly above the threshold, unlike the >= of the decision; written as a negation so that a
  // NaN score is rejected too.
  if (!(c > config.target_threshold))
    return;
  // The audio that arrives between two judgements: 320 * 5 = 1600 samples, or 100 ms. The window
  // must hold at least twice that, so that one segment fits in its first half.
  const int64_t segment =
      static_cast<int64_t>(count) * config.infer_frame_counter;
  const int32_t window_samples = static_cast<int32_t>(window.size());
  if (segment <= 0 || window_samples < 2 * segment) {
    ENGINE_LOG(kLogWarning,
               "SecondEnroll: window too short, disabled. "
               "infer_window_samples=%d, segment_samples=%lld",
               window_samples, static_cast<long long>(segment));
    return;
  }
  const size_t middle = window.size() / 2;
  // Takes the segment that ends at the middle of the window, samples 6400 to 7999 of 16000, so the
  // matched window has audio on both sides of it. The window moves on by one segment per
  // judgement, so segments from consecutive matches join without overlap or gap.
  second_pcm_.insert(second_pcm_.end(),
                     window.begin() + static_cast<int64_t>(middle - segment),
                     window.begin() + static_cast<int64_t>(middle));
  second_collected_ms_ += static_cast<int32_t>(segment / kSamplesPerMs);
  if (second_collected_ms_ >= config.auto_enroll_duration_ms)
    SecondEnroll();
}

// Replaces the second voiceprint each time enough speech has been collected, so it follows the
// speaker's recent voice while the primary prints stay untouched.
void SpeakerVerificationEngine::SecondEnroll() {
  ENGINE_LOG(kLogInfo,
             "SecondEnroll: collected %dms high-confidence speech, "
             "pcm_samples=%zu",
             second_collected_ms_, second_pcm_.size());
  std::vector<float> embedding;
  if (extractor_ready_ && !second_pcm_.empty()) {
    embedding = embedder_->Extract(second_pcm_.data(),
                                   static_cast<int32_t>(second_pcm_.size()));
  }
  // Cleared before the result is checked, so a failed extraction starts collecting afresh and does
  // not retry with the same audio.
  second_pcm_.clear();
  second_collected_ms_ = 0;
  if (embedding.empty()) {
    ENGINE_LOG(kLogWarning, "SecondEnroll: embedding empty, skipped.");
    return;
  }
  std::vector<float> normalized = L2Normalize(embedding);
  if (normalized.empty()) {
    ENGINE_LOG(kLogWarning, "SecondEnroll: L2 normalize failed, skipped.");
    return;
  }
  // Both scores are for the log and do not affect whether the new print is accepted; -1 means
  // there was nothing to compare with. They are computed before the move below, which empties
  // normalized and overwrites the previous second print.
  float p = -1.0f;
  float q = -1.0f;
  {
    std::lock_guard<std::mutex> lock(voiceprint_mutex_);
    for (const std::vector<float>& print : voiceprints_)
      p = std::max(p, CosineSimilarity(normalized, print));
    if (!second_voiceprint_.empty())
      q = CosineSimilarity(normalized, second_voiceprint_);
    second_voiceprint_ = std::move(normalized);
  }
  ENGINE_LOG(kLogInfo,
             "SecondEnroll: voiceprint enrolled, sim_to_primary=%.4f, "
             "sim_to_prev_second=%.4f",
             p, q);
}

}  // namespace voxcore
}  // namespace nuvela
