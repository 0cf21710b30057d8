/*
 * Turns text into speech on one dedicated queue, where the public calls post the work that touches
 * jobs and engine. Initialize has to succeed first: it requests two model resources and builds the
 * engine once both results are in. A request is then checked, cut into slices and queued as a job,
 * and RunNext voices one slice per task so that a cancel or shutdown can get in between. Audio and
 * results reach the weakly held listener through a separate executor. A generation number makes
 * work from before a cancel stale, and a count of undelivered chunks holds back the next slice.
 */
#include "sdk/voxcore/tts/offline/offline_tts_pipeline.h"

#include <inttypes.h>

#include <cmath>

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/callback_executor.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/system/app_state_monitor.h"
#include "nuvela_base/system/system_info.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"
#include "sdk/voxcore/tts/offline/tts_engine.h"

namespace voxcore {
namespace offline {

namespace {

constexpr int32_t kOfflineTtsThreadType = 111;
// These ids are cast to nuvela::ModelFileID by ManagerModelSource, so they have to match that
// enum. OnModelFileReady also uses them to tell the common resources from a voice.
constexpr int32_t kCommonResourcesId = 38;
constexpr int32_t kVoiceAurelaId = 39;
constexpr int32_t kVoiceTovaleonId = 40;
// The first score that gets the 22050 Hz model: 11 selects 16000, 12 selects 22050. Consulted only
// when the voice directory has no plain config.json.
constexpr uint32_t kCpuScoreThreshold = 12;
constexpr int32_t kSliceMode = 1;
const TextSegmenterLimits kSliceLimits = {80, 240, 24, 72};

// Initialize moves kIdle to kInitializing, then to kReady, or back to kIdle on failure, so that a
// failed start can be tried again. kShutDown is final: tasks that find it do nothing.
enum State : int32_t {
  kIdle = 0,
  kInitializing = 1,
  kReady = 2,
  kShutDown = 3,
};

// Base names; CheckResources passes each through AppendModelSampleRateSuffix with the chosen rate
// before looking for it.
const char* const kVoiceFiles[] = {
    "config.json", "encdp.qvex.nuvelaparams", "encdp.qvex.nuvelabin",
    "flowdec.qvex.nuvelaparams", "flowdec.qvex.nuvelabin"};

// The model file manager as the service's model source.
class ManagerModelSource : public OfflineTtsModelSource {
 public:
  void Bind(int32_t id, const std::string& path_or_url) override {
    nuvela::ModelFileManager::GetInstance()->BindExternalModelFile(
        static_cast<nuvela::ModelFileID>(id), path_or_url);
  }
  void Request(int32_t id,
               std::weak_ptr<nuvela::ModelFileObserver> observer) override {
    nuvela::ModelFileManager::GetInstance()->RequestModelFile(
        static_cast<nuvela::ModelFileID>(id), std::move(observer), 0, false);
  }
  void Cancel(int32_t id,
              std::weak_ptr<nuvela::ModelFileObserver> observer) override {
    nuvela::ModelFileManager::GetInstance()->CancelModelFile(
        static_cast<nuvela::ModelFileID>(id), std::move(observer));
  }
};

// Only the space and code points 9 to 13 count as blank. Punctuation is content, and so is a wide
// space such as U+3000; an empty list has none.
bool HasSynthesisContent(const std::vector<DecodedCodePoint>& cps) {
  for (const DecodedCodePoint& cp : cps)
    if (!(cp.code_point == 32 || (cp.code_point >= 9 && cp.code_point <= 13)))
      return true;
  return false;
}

// Keeps the key=value performance log lines free of empty fields.
std::string OrUnknown(const std::string& value) {
  return value.empty() ? "unknown" : value;
}

// Adds one slice's figures to a job's totals. A field added to OfflineTtsTimings needs a line here
// too, or the totals reported on completion leave it out.
void AddTimings(const OfflineTtsTimings& add, OfflineTtsTimings* sum) {
  sum->frontend_us += add.frontend_us;
  sum->inference_us += add.inference_us;
  sum->network_us += add.network_us;
  sum->total_us += add.total_us;
  sum->samples += add.samples;
  sum->groups += add.groups;
}

}  // namespace

// One accepted request on its way through the queue. It waits in queue_jobs_, then moves to
// current_job_ and stays there across RunNext tasks until its last slice, a failure or a cancel
// ends it.
struct OfflineTtsJob {
  OfflineTtsRequest request;
  std::vector<std::string> slices;
  // The next slice to voice; raised only after a slice's chunk has been handed over.
  size_t slice_index = 0;
  // Both counts are in code points, not bytes, so that progress moves alike for Chinese and
  // English text. PrepareJob makes sure that the slices add up to the total.
  uint64_t total_code_points = 0;
  uint64_t done_code_points = 0;
  // Appears in the failure log, where it tells apart requests that share a text_id.
  uint64_t serial = 0;
  // The value of generation_ when the caller asked. The counter starts at 1 and only grows, so a
  // job left at 0 would count as cancelled.
  int64_t generation = 0;
  OfflineTtsTimings totals;
};

// Hands model-file results to the service's thread; holds the service
// weakly, so a result for a destroyed service goes nowhere.
class OfflineTtsModelObserver : public nuvela::ModelFileObserver {
 public:
  OfflineTtsModelObserver(base::WeakPtr<OfflineTTS> service,
                std::shared_ptr<nuvela::DispatchQueue> queue)
      : service_(std::move(service)), queue_(std::move(queue)) {}

  // Does no work on the calling thread beyond posting, because the service's state belongs to the
  // queue. The weak pointer is bound as the receiver and so is checked on the queue's thread, the
  // same one that destroys the service.
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool /*is_local_cached*/,
                            const base::FilePath& path,
                            const std::string& /*version*/) override {
    queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::OnModelFileReady,
                                               service_, id, success,
                                               path.value()));
  }

 private:
  const base::WeakPtr<OfflineTTS> service_;
  const std::shared_ptr<nuvela::DispatchQueue> queue_;
};

// The handle's deleter does the whole teardown, so dropping the handle is enough to stop the
// service and the caller doesn't wait for the engine to be released.
OfflineTtsHandle OfflineTTS::Create(std::weak_ptr<IOfflineTTSListener> listener,
                                    OfflineTtsSettings settings) {
  OfflineTTS* service = new OfflineTTS(std::move(listener), std::move(settings));
  // The deleter keeps its own reference to the queue, since the service's member goes away with
  // the service inside the last posted task.
  std::shared_ptr<nuvela::DispatchQueue> queue = service->queue_;
  return OfflineTtsHandle(service, [queue](OfflineTTS* s) {
    // Has to come before the deleting task is posted. In the other order DoShutdown would find its
    // weak pointer dead and be dropped, and with it the lifetime log and the cancelling of pending
    // model requests.
    s->Shutdown();
    // Destroyed on its own thread, after the tasks already posted.
    queue->PostTask(FROM_HERE, base::BindOnce(
                                   [](std::unique_ptr<OfflineTTS>) {},
                                   std::unique_ptr<OfflineTTS>(s)));
  });
}

// The generation, the enabled flag and the chunk count are shared pointers because delivery tasks
// on the executor hold them and may run after the service is gone. weak_this_ is made once here,
// so that public calls copy it instead of using the factory from their own threads.
OfflineTTS::OfflineTTS(std::weak_ptr<IOfflineTTSListener> listener,
                       OfflineTtsSettings settings)
    : listener_(std::move(listener)),
      settings_(std::move(settings)),
      model_source_(settings_.model_source
                        ? settings_.model_source
                        : std::make_shared<ManagerModelSource>()),
      queue_(nuvela::ThreadManager::GetInstance()->CreateDedicatedQueue(
          kOfflineTtsThreadType, "", std::nullopt)),
      executor_(nuvela::CreateCallbackExecutor()),
      generation_(std::make_shared<std::atomic<int64_t>>(1)),
      listener_enabled_(std::make_shared<std::atomic<bool>>(true)),
      chunks_in_flight_(std::make_shared<std::atomic<int32_t>>(0)),
      weak_factory_(this),
      weak_this_(weak_factory_.GetWeakPtr()) {}

OfflineTTS::~OfflineTTS() = default;

void OfflineTTS::Initialize(const OfflineTTSInitParams& params) {
  queue_->PostTask(FROM_HERE,
                   base::BindOnce(&OfflineTTS::DoInitialize, weak_this_, params));
}

void OfflineTTS::Synthesize(const OfflineTtsRequest& request) {
  // Read on the caller's thread, not in the task, so that a CancelAll made after this call also
  // covers a request still waiting in the queue. With generation 1 here and a cancel raising it to
  // 2, DoSynthesize sees 1 against 2 and drops the request.
  const int64_t generation = generation_->load();
  queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::DoSynthesize,
                                             weak_this_, request, generation));
}

void OfflineTTS::CancelAll() {
  // Takes effect at once, ahead of the posted cleanup: deliveries not yet started fail their
  // generation check even while the queue is busy with a slice. That slice still runs to its end,
  // but its chunk is dropped.
  generation_->fetch_add(1);
  queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::DoCancelAll, weak_this_));
}

// For a listener that answered false to WantsMoreAudio and has room again. Nothing polls the
// listener, so without this call a job can stay parked once no chunk is on its way. Calling it
// when nothing waits has no effect.
void OfflineTTS::ResumeSynthesis() {
  queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::OnRoom, weak_this_));
}

void OfflineTTS::OnRoom() {
  queue_->NoOp();
  if (!waits_for_room_)
    return;
  // Cleared before scheduling; RunNext asks HasRoom again and sets it anew if there is still no
  // room.
  waits_for_room_ = false;
  ScheduleNext();
}

// True when the listener wants audio and no chunk is undelivered, which keeps synthesis at most
// one chunk ahead of delivery. A listener that is gone or disabled isn't asked, and the chunk
// count alone decides.
bool OfflineTTS::HasRoom() {
  std::shared_ptr<IOfflineTTSListener> listener = listener_.lock();
  if (listener && listener_enabled_->load() && !listener->WantsMoreAudio()) {
    OFFLINE_TTS_LOG(kOfflineTtsInfo,
                    "synthesis waits for the listener's room, text_id:%s",
                    current_job_ ? current_job_->request.text_id.c_str() : "");
    return false;
  }
  return chunks_in_flight_->load() == 0;
}

RtfSummary OfflineTTS::GetRtfSummary() const {
  const RtfSnapshot s = statistics_.Snapshot();
  RtfSummary summary;
  summary.avg_rtf = s.avg_rtf;
  summary.p99_rtf = s.p99_rtf;
  summary.avg_level = s.avg_level;
  summary.p99_level = s.p99_level;
  return summary;
}

// Disabling the listener silences the initialization result, and the new generation silences
// chunks and completions; each kind of callback checks only its own guard, so both are needed.
void OfflineTTS::Shutdown() {
  listener_enabled_->store(false);
  generation_->fetch_add(1);
  queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::DoShutdown, weak_this_));
}

void OfflineTTS::DoInitialize(OfflineTTSInitParams params) {
  queue_->NoOp();
  if (state_ == kShutDown)
    return;
  // A second call reports kInvalidState but leaves the running start or the ready engine as it is.
  if (state_ == kInitializing || state_ == kReady) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "OfflineTTS is already initialized or initializing");
    NotifyInitializeCompleted(kInvalidState, 0, 0);
    return;
  }
  // Stays -1 for an unknown voice name, which the check below turns into kInvalidArgument.
  int32_t voice_id = -1;
  if (params.voice_name == "aurela")
    voice_id = kVoiceAurelaId;
  else if (params.voice_name == "tovaleon")
    voice_id = kVoiceTovaleonId;
  if (params.common_resource_path.empty() ||
      params.voice_resource_path.empty() || voice_id < 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "OfflineTTS requires common_resource_path, "
                    "voice_resource_path and a supported voice_name "
                    "(aurela or tovaleon), voice_name:%s",
                    params.voice_name.c_str());
    NotifyInitializeCompleted(kInvalidArgument, 0, 0);
    return;
  }
  state_ = kInitializing;
  model_failed_ = false;
  stored_params_ = params;
  // The results still awaited. Both ids go in before either request is made, so that the first
  // result can't look like the last.
  pending_ids_ = {kCommonResourcesId, voice_id};
  model_source_->Bind(kCommonResourcesId, params.common_resource_path);
  model_source_->Bind(voice_id, params.voice_resource_path);
  // The service holds the only lasting reference; the source gets weak ones. Resetting this member
  // is therefore what detaches the service from the requests.
  model_observer_ = std::make_shared<OfflineTtsModelObserver>(weak_this_, queue_);
  model_source_->Request(kCommonResourcesId, model_observer_);
  model_source_->Request(voice_id, model_observer_);
}

// Runs once per resource and acts on the last one. A failure is only noted at first, so that the
// listener gets a single result after both have come in, whichever order they take.
void OfflineTTS::OnModelFileReady(int32_t id, bool success, std::string path) {
  queue_->NoOp();
  // The erase also filters: a repeated or unrequested id removes nothing and is ignored, as is a
  // result that arrives after a shutdown.
  if (state_ != kInitializing || pending_ids_.erase(id) == 0)
    return;
  if (success && !path.empty()) {
    // The path reported by the source replaces the one the caller gave, which may have been a URL.
    if (id == kCommonResourcesId)
      stored_params_.common_resource_path = path;
    else
      stored_params_.voice_resource_path = path;
  } else {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "OfflineTTS model file validation failed, id:%d", id);
    model_failed_ = true;
  }
  if (!pending_ids_.empty())
    return;
  model_observer_.reset();
  if (model_failed_) {
    model_failed_ = false;
    // Forgets the paths of the failed attempt and returns to kIdle, so that Initialize may be
    // called again.
    stored_params_ = OfflineTTSInitParams();
    state_ = kIdle;
    NotifyInitializeCompleted(kResourceUnavailable, 0, 0);
    return;
  }
  OfflineTTSInitParams params = stored_params_;
  InitializeEngine(std::move(params));
  stored_params_ = OfflineTTSInitParams();
}

// Looks for the five voice files and the common file before the engine is built, so that a missing
// one is logged by path and reported as kResourceUnavailable and not as kEngineFailure. Existence
// is all it checks.
bool OfflineTTS::CheckResources(const OfflineTTSInitParams& params,
                                int32_t rate) {
  for (const char* name : kVoiceFiles) {
    const std::string path = JoinResourcePath(
        params.voice_resource_path, AppendModelSampleRateSuffix(name, rate));
    if (!ResourceFileExists(path)) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "missing OfflineTTS voice resource, path:%s", path.c_str());
      return false;
    }
  }
  const std::string common =
      JoinResourcePath(params.common_resource_path, "common_resources.bin");
  if (!ResourceFileExists(common)) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "missing OfflineTTS common resource, path:%s", common.c_str());
    return false;
  }
  return true;
}

void OfflineTTS::InitializeEngine(OfflineTTSInitParams params) {
  if (state_ != kInitializing)
    return;
  // Stays 0 when the voice has a plain config.json. The same value goes to CheckResources and to
  // the engine options, so both work from one choice of model.
  int32_t rate = 0;
  if (!ResourceFileExists(
          JoinResourcePath(params.voice_resource_path, "config.json"))) {
    const uint32_t score = nuvela::SystemInfo::GetDeviceCpuScore();
    OFFLINE_TTS_LOG(kOfflineTtsInfo, "CPU score:%u threshold:%u", score,
                    kCpuScoreThreshold);
    rate = score < kCpuScoreThreshold ? 16000 : 22050;
  }
  OFFLINE_TTS_LOG(kOfflineTtsInfo,
                  "select voice model, voice:%s model_sample_rate:%d path:%s",
                  params.voice_name.c_str(), rate,
                  params.voice_resource_path.c_str());
  if (!CheckResources(params, rate)) {
    state_ = kIdle;
    NotifyInitializeCompleted(kResourceUnavailable, 0, 0);
    return;
  }
  voice_name_ = params.voice_name;
  TtsEngineOptions options;
  options.model_dir = params.voice_resource_path;
  options.voice_name = params.voice_name;
  options.frontend_resource_dir = params.common_resource_path;
  options.num_inference_threads = 1;
  options.use_local_pool_allocator = false;
  options.model_sample_rate = rate;
  // Built in a local and moved to engine_ only after Initialize succeeds, so a failed start leaves
  // no half-made engine behind.
  auto holder = std::make_unique<TtsEngineHolder>();
  if (settings_.synthesizer_factory)
    holder->SetSynthesizerForTesting(settings_.synthesizer_factory());
  if (holder->Initialize(options) != 0) {
    state_ = kIdle;
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to initialize OfflineTTS engine");
    NotifyInitializeCompleted(kEngineFailure, 0, 0);
    return;
  }
  engine_ = std::move(holder);
  state_ = kReady;
  // Reports the engine's own output rate, since the rate chosen above may be 0.
  NotifyInitializeCompleted(kOk, engine_->OutputSampleRate(), 1);
}

void OfflineTTS::DoSynthesize(OfflineTtsRequest request, int64_t generation) {
  queue_->NoOp();
  // Leaves without a completion call: the request was cancelled or the service shut down, and the
  // listener is not told about either.
  if (state_ == kShutDown || generation != generation_->load())
    return;
  if (state_ != kReady || !engine_) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "OfflineTTS must be initialized before synthesis, text_id:%s",
                    request.text_id.c_str());
    NotifySynthesizeCompleted(request.text_id, kInvalidState,
                              OfflineTtsTimings(), generation);
    return;
  }
  std::unique_ptr<OfflineTtsJob> job;
  const int32_t status = PrepareJob(request, generation, &job);
  // Two cases end here: a refused request with its error status, and a blank text with kOk and no
  // job. The second completes successfully with zero timings and no audio.
  if (status != kOk || !job) {
    NotifySynthesizeCompleted(request.text_id, status, OfflineTtsTimings(),
                              generation);
    return;
  }
  // Counts requests that became jobs; refused and blank ones stay out of the statistics.
  statistics_.CountRequest();
  queue_jobs_.push_back(std::move(job));
  ScheduleNext();
}

// Checks a request and cuts its text into slices. The job is set only when all checks pass; kOk
// with no job means there is nothing to say.
int32_t OfflineTTS::PrepareJob(const OfflineTtsRequest& request,
                               int64_t generation,
                               std::unique_ptr<OfflineTtsJob>* job) {
  const char* id = request.text_id.c_str();
  // The finite test is needed as well, because NaN < 0.0f is false and would pass. Zero is
  // accepted here.
  if (!std::isfinite(request.speed) || request.speed < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "speed must be finite and non-negative, text_id:%s", id);
    return kInvalidArgument;
  }
  if (!std::isfinite(request.volume) || request.volume < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "volume must be finite and non-negative, text_id:%s", id);
    return kInvalidArgument;
  }
  std::vector<DecodedCodePoint> cps;
  if (DecodeUtf8(request.text, &cps) != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "text must be valid UTF-8, text_id:%s", id);
    return kInvalidArgument;
  }
  if (!HasSynthesisContent(cps)) {
    // Nothing to say, as for a text of punctuation only, whose slices the
    // engine voices as no samples: done, without audio.
    OFFLINE_TTS_LOG(kOfflineTtsWarning,
                    "text has no synthesis content, text_id:%s", id);
    return kOk;
  }
  std::vector<std::string> slices;
  if (SplitSentences(request.text, kSliceMode, kSliceLimits, &slices) != 0 ||
      slices.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to split text, text_id:%s", id);
    return kEngineFailure;
  }
  // Walks the text with the slices laid end to end: they have to rebuild it byte for byte, or
  // words would be lost or repeated without notice.
  size_t offset = 0;
  uint64_t count = 0;
  std::vector<DecodedCodePoint> slice_cps;
  for (const std::string& slice : slices) {
    // The offset never passes the end of the text, as each earlier slice matched in full; compare
    // would throw beyond it. An empty slice is refused because it would match anywhere.
    if (slice.empty() || request.text.compare(offset, slice.size(), slice) != 0) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "sentence splitter returned a lossy slice, text_id:%s", id);
      return kEngineFailure;
    }
    // A blank slice fails the whole request, even if the others have content.
    if (DecodeUtf8(slice, &slice_cps) != 0 || !HasSynthesisContent(slice_cps)) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "sentence splitter returned an invalid slice, text_id:%s",
                      id);
      return kEngineFailure;
    }
    offset += slice.size();
    count += slice_cps.size();
  }
  // Catches text left over after the last slice. Equal code point counts are what let progress end
  // at exactly 1.0.
  if (offset != request.text.size() || count != cps.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "sentence splitter did not preserve text, text_id:%s", id);
    return kEngineFailure;
  }
  *job = std::make_unique<OfflineTtsJob>();
  (*job)->request = request;
  (*job)->slices = std::move(slices);
  (*job)->total_code_points = cps.size();
  (*job)->serial = next_serial_++;
  (*job)->generation = generation;
  return kOk;
}

// Posts at most one RunNext at a time, so callers may ask freely after any change. With no work or
// no ready engine it does nothing.
void OfflineTTS::ScheduleNext() {
  if (state_ != kReady || run_scheduled_ || (!current_job_ && queue_jobs_.empty()))
    return;
  run_scheduled_ = true;
  queue_->PostTask(FROM_HERE, base::BindOnce(&OfflineTTS::RunNext, weak_this_));
}

void OfflineTTS::RunNext() {
  queue_->NoOp();
  // Cleared before the early returns; left set, it would make ScheduleNext refuse every later run.
  run_scheduled_ = false;
  if (state_ != kReady || !engine_)
    return;
  // Takes a new job only when none is under way, so the slices of two requests never mix and jobs
  // run in the order they were queued.
  if (!current_job_) {
    if (queue_jobs_.empty())
      return;
    current_job_ = std::move(queue_jobs_.front());
    queue_jobs_.pop_front();
  }
  if (current_job_->generation == generation_->load()) {
    if (!HasRoom()) {
      // OnRoom comes with the delivery of the chunk on its way, or with
      // ResumeSynthesis.
      waits_for_room_ = true;
      // The job stays in current_job_ while it waits. No wake-up is lost: OnRoom runs on this same
      // queue and so can't slip in between the check and the flag.
      return;
    }
    SynthesizeSlice();
    return;
  }
  // The job is from before a cancel: it is dropped without a completion call, and the next one
  // gets its turn.
  current_job_.reset();
  ScheduleNext();
}

void OfflineTTS::SynthesizeSlice() {
  if (!current_job_ || current_job_->slice_index >= current_job_->slices.size()) {
    current_job_.reset();
    ScheduleNext();
    return;
  }
  OfflineTtsJob& job = *current_job_;
  const std::string& slice = job.slices[job.slice_index];
  TtsSynthesisOptions options;
  options.speed = job.request.speed;
  options.volume = job.request.volume;
  options.pause_repair_enabled = true;
  options.anomaly_limit = 18;
  options.first_scale = 0.7f;
  options.second_scale = 0.7f;
  options.f0_denoise_enabled = true;
  TtsSynthesisResult result;
  // Blocks the queue for the length of the synthesis, so a cancel or shutdown posted meanwhile is
  // handled after this slice.
  if (engine_->Synthesize(slice, options, &result) != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "synthesis failed, text_id:%s serial:%llu slice:%zu",
                    job.request.text_id.c_str(),
                    static_cast<unsigned long long>(job.serial), job.slice_index);
    statistics_.CountFailedSlice();
    // Gives up the remaining slices. Chunks already handed over are not recalled, and the totals
    // cover the slices that succeeded.
    std::unique_ptr<OfflineTtsJob> failed = std::move(current_job_);
    NotifySynthesizeCompleted(failed->request.text_id, kEngineFailure,
                              failed->totals, failed->generation);
    ScheduleNext();
    return;
  }
  std::vector<DecodedCodePoint> cps;
  DecodeUtf8(slice, &cps);
  job.done_code_points += cps.size();
  AddTimings(result.timings, &job.totals);
  RecordSlice(result.timings, result.sample_rate, result.channels);

  OfflineTtsAudioChunk chunk;
  chunk.text_id = job.request.text_id;
  chunk.text_slice = slice;
  // For slices of 4 and 6 code points the chunks carry 0.4 and then 1.0.
  chunk.progress = job.done_code_points == job.total_code_points
                       ? 1.0
                       : static_cast<double>(job.done_code_points) /
                             static_cast<double>(job.total_code_points);
  chunk.pcm = std::move(result.pcm);
  chunk.sample_rate = result.sample_rate;
  chunk.channels = result.channels;
  // Sent even when the slice gave no samples, so progress still reaches the listener.
  NotifyAudioChunk(std::move(chunk), job.generation);

  job.slice_index++;
  if (job.slice_index < job.slices.size()) {
    ScheduleNext();
    return;
  }
  std::unique_ptr<OfflineTtsJob> done = std::move(current_job_);
  // Posted after the last chunk and without waiting for its delivery; only the next slice waits
  // for that.
  NotifySynthesizeCompleted(done->request.text_id, kOk, done->totals,
                            done->generation);
  ScheduleNext();
}

void OfflineTTS::DoCancelAll() {
  queue_->NoOp();
  if (state_ == kShutDown)
    return;
  // Removes what CancelAll made stale. A RunNext already posted is left alone: it finds no job and
  // returns, or starts one queued since.
  queue_jobs_.clear();
  current_job_.reset();
  waits_for_room_ = false;
}

void OfflineTTS::DoShutdown() {
  queue_->NoOp();
  if (state_ == kShutDown)
    return;
  // Has to precede the state change only in spirit of order, but it runs once at most, because a
  // second DoShutdown returns above.
  LogLifetime();
  state_ = kShutDown;
  // Requests are cancelled while the observer and the pending ids still exist, since Cancel needs
  // both.
  if (model_observer_) {
    for (int32_t id : pending_ids_)
      model_source_->Cancel(id, model_observer_);
  }
  pending_ids_.clear();
  model_observer_.reset();
  stored_params_ = OfflineTTSInitParams();
  queue_jobs_.clear();
  current_job_.reset();
  engine_.reset();
}

// Adds the slice to the statistics and logs a slow one. SlowLogThrottle decides with the time kept
// in last_slow_log_, so a run of slow slices need not log each time.
void OfflineTTS::RecordSlice(const OfflineTtsTimings& timings,
                             int32_t sample_rate,
                             int32_t channels) {
  const RtfSliceRecord record =
      statistics_.RecordSlice(timings, sample_rate, channels);
  if (!SlowLogThrottle(&last_slow_log_, record.slow, base::TimeTicks::Now()))
    return;
  CollectDeviceInfo();
  const RtfSnapshot s = statistics_.Snapshot();
  OFFLINE_TTS_LOG(
      kOfflineTtsInfo,
      "[tts-perf] slow platform=%s device=%s os=%s background=%u voice=%s "
      "rtf=%.4f audio_ms=%lld frontend_ms=%lld qvex_ms=%lld inference_ms=%lld "
      "total_ms=%lld slices=%llu rtf_over_1.0=%llu avg_rtf=%.4f p99_rtf=%.4f "
      "max_rtf=%.4f",
      platform_.c_str(), device_.c_str(), os_.c_str(),
      nuvela::IsAppInBackground() ? 1u : 0u, voice_name_.c_str(), record.rtf,
      static_cast<long long>(record.audio_us / 1000),
      static_cast<long long>(timings.frontend_us / 1000),
      static_cast<long long>(timings.network_us / 1000),
      static_cast<long long>(timings.inference_us / 1000),
      static_cast<long long>(timings.total_us / 1000),
      static_cast<unsigned long long>(s.slices),
      static_cast<unsigned long long>(s.rtf_over_1_count), s.avg_rtf, s.p99_rtf,
      s.max_rtf);
}

// Asks the system once and keeps the answers, on the first slow log or at shutdown, whichever
// comes first.
void OfflineTTS::CollectDeviceInfo() {
  if (device_info_collected_)
    return;
  device_info_collected_ = true;
  platform_ = OrUnknown(nuvela::SystemInfo::GetPlatformName());
  device_ = OrUnknown(nuvela::SystemInfo::GetDeviceType());
  os_ = OrUnknown(nuvela::SystemInfo::GetOsVersion());
}

void OfflineTTS::LogLifetime() {
  CollectDeviceInfo();
  const RtfSnapshot s = statistics_.Snapshot();
  // The share of audio made in slices over the 1.0 limit: 2 s out of 10 s gives 0.2. With no audio
  // at all it is 0, not a division by zero.
  const double ratio =
      s.audio_us > 0 ? static_cast<double>(s.rtf_over_1_audio_us) / s.audio_us
                     : 0.0;
  OFFLINE_TTS_LOG(
      kOfflineTtsInfo,
      "[tts-perf] lifetime platform=%s device=%s os=%s background=%u voice=%s "
      "requests=%llu slices=%llu failed=%llu rtf_over_1.0=%llu "
      "rtf_over_1.0_audio_ms=%lld rtf_over_1.0_audio_ratio=%.4f avg_rtf=%.4f "
      "avg_level=%s p99_rtf=%.4f p99_level=%s max_rtf=%.4f audio_ms=%lld "
      "frontend_ms=%lld qvex_ms=%lld inference_ms=%lld",
      platform_.c_str(), device_.c_str(), os_.c_str(),
      nuvela::IsAppInBackground() ? 1u : 0u, voice_name_.c_str(),
      static_cast<unsigned long long>(s.requests),
      static_cast<unsigned long long>(s.slices),
      static_cast<unsigned long long>(s.failed),
      static_cast<unsigned long long>(s.rtf_over_1_count),
      static_cast<long long>(s.rtf_over_1_audio_us / 1000), ratio, s.avg_rtf,
      RtfLevelName(s.avg_level), s.p99_rtf, RtfLevelName(s.p99_level),
      s.max_rtf, static_cast<long long>(s.audio_us / 1000),
      static_cast<long long>(s.frontend_us / 1000),
      static_cast<long long>(s.network_us / 1000),
      static_cast<long long>(s.inference_us / 1000));
}

// Guarded by the enabled flag and not by the generation, so a CancelAll during loading doesn't
// swallow the initialization result.
void OfflineTTS::NotifyInitializeCompleted(int32_t status,
                                           int32_t sample_rate,
                                           int32_t ready) {
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<IOfflineTTSListener> listener,
         std::shared_ptr<std::atomic<bool>> enabled, int32_t status,
         int32_t sample_rate, int32_t ready) {
        std::shared_ptr<IOfflineTTSListener> alive = listener.lock();
        if (enabled->load() && alive)
          alive->OnOfflinePipelineInitializeCompleted(status, sample_rate, ready);
      },
      listener_, listener_enabled_, status, sample_rate, ready);
  executor_->PostTask(FROM_HERE, task);
}

void OfflineTTS::NotifyAudioChunk(OfflineTtsAudioChunk chunk,
                                  int64_t generation) {
  // Raised before the task is posted; otherwise the delivery could lower the count first and
  // HasRoom would see a wrong figure.
  chunks_in_flight_->fetch_add(1);
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<IOfflineTTSListener> listener,
         std::shared_ptr<std::atomic<int64_t>> current, int64_t generation,
         OfflineTtsAudioChunk chunk,
         std::shared_ptr<std::atomic<int32_t>> in_flight,
         std::weak_ptr<nuvela::DispatchQueue> queue,
         base::WeakPtr<OfflineTTS> service) {
        {
          // The scope lets go of the listener before the service is told that there is room.
          std::shared_ptr<IOfflineTTSListener> alive = listener.lock();
          if (current->load() == generation && alive)
            alive->OnAudioChunk(std::move(chunk));
        }
        // Done for dropped chunks as well. If a cancelled chunk left the count at 1, HasRoom would
        // stay false and later requests would never start.
        in_flight->fetch_sub(1);
        // Held weakly, so a chunk waiting on the executor doesn't keep the queue alive. If only
        // the service is gone, the weak receiver makes OnRoom a no-op.
        if (std::shared_ptr<nuvela::DispatchQueue> thread = queue.lock()) {
          thread->PostTask(FROM_HERE,
                           base::BindOnce(&OfflineTTS::OnRoom, service));
        }
      },
      listener_, generation_, generation, std::move(chunk), chunks_in_flight_,
      std::weak_ptr<nuvela::DispatchQueue>(queue_), weak_this_);
  executor_->PostTask(FROM_HERE, task);
}

void OfflineTTS::NotifySynthesizeCompleted(const std::string& text_id,
                                           int32_t status,
                                           const OfflineTtsTimings& totals,
                                           int64_t generation) {
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<IOfflineTTSListener> listener,
         std::shared_ptr<std::atomic<int64_t>> current, int64_t generation,
         std::string text_id, int32_t status, OfflineTtsTimings totals) {
        std::shared_ptr<IOfflineTTSListener> alive = listener.lock();
        // Cancelled requests end here in silence, so a client that calls CancelAll shouldn't wait
        // for their completions.
        if (current->load() != generation || !alive)
          return;
        if (status != kOk)
          OFFLINE_TTS_LOG(kOfflineTtsWarning,
                          "synthesis failed, status passed to client, "
                          "text_id:%s status:%d",
                          text_id.c_str(), status);
        alive->OnSynthesizeCompleted(std::move(text_id), status, totals);
      },
      listener_, generation_, generation, text_id, status, totals);
  executor_->PostTask(FROM_HERE, task);
}

}  // namespace offline
}  // namespace voxcore
