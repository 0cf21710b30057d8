/*
 * Fetches model files by id, one download at a time, and keeps the full paths of the results.
 * Download either claims the single slot and sends the request or puts the id in the pending list.
 * A completion hops from the observer callback onto runner_, where HandleCompletion posts Record
 * and frees the slot for the next pending id. Record checks the files on disk and fills ready_,
 * the map that IsModelReady and GetModelPath read.
 */
#include "sdk/extensions/audio_vek_dsp/impl/vek_ai_model_path_manager.h"

#include <algorithm>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"vek-dsp", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kPreprocessingThread = 101;

#define PATHS_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// Names are relative to the directory a completion reports. Ids 4 and 5 share both names, so only
// that directory tells their paths apart.
struct ModelFileNames {
  int32_t id;
  const char* param;
  const char* weights;
};

// The AI models of the library by model-file id. Id 9 (the small runtime's
// PercepNet) is one file: its param path is the directory itself.
constexpr ModelFileNames kModelFileNames[] = {
    {9, "", "vek_audio_enhance_model.kivora"},
    {4, "vek_ains_model.nuvelaparams", "vek_ains_model.nuvelabin"},
    {5, "vek_ains_model.nuvelaparams", "vek_ains_model.nuvelabin"},
    {10, "dpgru_model_opt_95m_t128f32_fszero.qvex.nuvelaparams",
     "dpgru_model_opt_95m_t128f32_fszero.qvex.nuvelabin"},
    {13, "dpgru_model_95m_t128f32_mdf_0702.qvex.nuvelaparams",
     "dpgru_model_95m_t128f32_mdf_0702.qvex.nuvelabin"},
    {14, "dpgru_model_opt_105m_t128f32_mdf_32k_20250908.qvex.nuvelaparams",
     "dpgru_model_opt_105m_t128f32_mdf_32k_20250908.qvex.nuvelabin"},
    {19, "percepnet_music_detect0323.qvex.nuvelaparams",
     "percepnet_music_detect0323.qvex.nuvelabin"},
    {23, "df2_asr_0817v1_model24.qvex.nuvelaparams",
     "df2_asr_0817v1_model24.qvex.nuvelabin"},
    {29, "df2_super_ns_0521v1_ft1_ep60_v2.qvex.nuvelaparams",
     "df2_super_ns_0521v1_ft1_ep60_v2.qvex.nuvelabin"},
    {24, "iccrn_model_80m_smdf_32k_20260719.qvex.nuvelaparams",
     "iccrn_model_80m_smdf_32k_20260719.qvex.nuvelabin"},
    {26,
     "iccrn_model_80m_mdf_32k_20250522_kpexp2t5v1noise2v2.qvex.nuvelaparams",
     "iccrn_model_80m_mdf_32k_20250522_kpexp2t5v1noise2v2.qvex.nuvelabin"},
    {37, "iccrn_model_140m_mdf_32k_20250807_ypexp6dz1cmns2m2b.qvex.nuvelaparams",
     "iccrn_model_140m_mdf_32k_20250807_ypexp6dz1cmns2m2b.qvex.nuvelabin"},
    {43, "iccrn_model_140m_mdf_32k_20250825_ypexp6dz1cmnga3b.qvex.nuvelaparams",
     "iccrn_model_140m_mdf_32k_20250825_ypexp6dz1cmnga3b.qvex.nuvelabin"},
    {31, "wekws_pemba_0703.qvex.nuvelaparams", "wekws_pemba_0703.qvex.nuvelabin"},
    {32, "wekws_corvus_0910.qvex.nuvelaparams",
     "wekws_corvus_0910.qvex.nuvelabin"},
};

std::string WithForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

ModelFileRequester DefaultModelFileRequester() {
  return [](int32_t id, std::weak_ptr<ModelFileObserver> observer) {
    ModelFileManager::GetInstance()->RequestModelFile(
        static_cast<ModelFileID>(id), std::move(observer), 0, false);
  };
}

std::shared_ptr<VekAiModelPathManager> VekAiModelPathManager::Create(
    Settings settings) {
  // The private constructor rules out make_shared. Shared ownership is required: without it
  // weak_from_this() gives an empty pointer, and the posted completions would do nothing.
  return std::shared_ptr<VekAiModelPathManager>(
      new VekAiModelPathManager(std::move(settings)));
}

VekAiModelPathManager::VekAiModelPathManager(Settings settings)
    : request_(settings.request ? std::move(settings.request)
                                : DefaultModelFileRequester()),
      runner_(settings.runner
                  ? std::move(settings.runner)
                  : GetDispatchQueue(kPreprocessingThread, -1, {})) {}

VekAiModelPathManager::~VekAiModelPathManager() = default;

bool VekAiModelPathManager::GetModelFileNames(int32_t id, Paths* names) {
  for (const ModelFileNames& row : kModelFileNames) {
    if (row.id == id) {
      *names = Paths(row.param, row.weights);
      return true;
    }
  }
  return false;
}

bool VekAiModelPathManager::IsModelReady(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_.count(id) != 0;
}

// Returns a copy made under the lock, so later changes to ready_ cannot touch it. Two empty
// strings can also mean a recorded failure; IsModelReady tells the cases apart.
VekAiModelPathManager::Paths VekAiModelPathManager::GetModelPath(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ready_.find(id);
  return it == ready_.end() ? Paths() : it->second;
}

void VekAiModelPathManager::Download(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (downloading_.load()) {
      // With 23 under way, a second Download(23) ends here; Download(29) is queued once, and a
      // repeat of it ends here too.
      if (id == current_id_ ||
          std::find(pending_.begin(), pending_.end(), id) != pending_.end())
        return;
      pending_.push_back(id);
      PATHS_LOG(kLogInfo, "push model:%s in pending download list",
                ModelFileIDToString(id).c_str());
      return;
    }
    downloading_.store(1);
    current_id_ = id;
  }
  // Sent after the lock is released: mutex_ is not recursive, so a requester that called back into
  // Download or IsModelReady would deadlock under it.
  request_(id, weak_from_this());
  PATHS_LOG(kLogInfo, "downloading model:%s", ModelFileIDToString(id).c_str());
}

void VekAiModelPathManager::OnModelFileCompleted(int32_t id,
                                                 bool success,
                                                 bool /*is_local_cached*/,
                                                 const base::FilePath& path,
                                                 const std::string& /*version*/) {
  // The tasks hold only a weak pointer, so a completion that runs after the last owner is gone
  // does nothing.
  std::weak_ptr<VekAiModelPathManager> weak = weak_from_this();
  runner_->PostTask(FROM_HERE,
                    base::BindOnce([weak, id, success, dir = path.value()] {
                      if (auto self = weak.lock())
                        self->HandleCompletion(id, success, dir);
                    }));
}

void VekAiModelPathManager::HandleCompletion(int32_t id,
                                             bool success,
                                             const std::string& path) {
  if (!downloading_.load())
    return;
  std::weak_ptr<VekAiModelPathManager> weak = weak_from_this();
  // Posted rather than called, so the file checks in Record do not hold up the start of the next
  // download. IsModelReady turns true only once this task has run.
  runner_->PostTask(FROM_HERE, base::BindOnce([weak, id, success, path] {
                      if (auto self = weak.lock())
                        self->Record(id, success, path);
                    }));
  int32_t next = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloading_.store(0);
    current_id_ = -1;
    if (!pending_.empty()) {
      next = pending_.front();
      pending_.pop_front();
    }
  }
  // Download takes the lock itself, so it must run after the block above. If another thread claims
  // the slot in between, the id goes back to the end of pending_ and is not lost.
  if (next >= 0)
    Download(next);
}

void VekAiModelPathManager::Record(int32_t id,
                                   bool success,
                                   const std::string& path) {
  const std::string name = ModelFileIDToString(id);
  Paths paths;
  bool found = false;
  if (success && !path.empty()) {
    const std::string dir = WithForwardSlashes(path);
    Paths names;
    // A successful download of an id without a table row leaves no entry, so IsModelReady stays
    // false for it. A failed one skips this test and is recorded with empty paths.
    if (!GetModelFileNames(id, &names))
      return;
    // For id 9 the param name is empty: with directory /m the pair is "/m/" and
    // "/m/vek_audio_enhance_model.kivora", so the first check below only needs the directory.
    paths = Paths(dir + "/" + names.first, dir + "/" + names.second);
    found = base::PathExists(base::FilePath(paths.first)) &&
            base::PathExists(base::FilePath(paths.second));
  }
  if (found) {
    paths.first = WithForwardSlashes(paths.first);
    paths.second = WithForwardSlashes(paths.second);
    PATHS_LOG(kLogInfo,
              "download success model: %s, proto path: %s, model path: %s",
              name.c_str(), paths.first.c_str(), paths.second.c_str());
  } else {
    PATHS_LOG(kLogInfo, "model file not exist, id: %s", name.c_str());
    // The names built above may point to missing files; clearing both keeps GetModelPath from
    // handing out half a model.
    paths = Paths();
  }
  // Locked only now, so lookups on other threads do not wait for the disk checks. emplace leaves
  // an existing entry alone, which makes the first outcome final.
  std::lock_guard<std::mutex> lock(mutex_);
  ready_.emplace(id, std::move(paths));
}

}  // namespace nuvela
