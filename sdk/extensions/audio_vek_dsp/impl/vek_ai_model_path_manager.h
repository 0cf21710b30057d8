// VekAiModelPathManager: which model files the audio-processing library's AI
// filters use, whether an id's files are on the device, their full paths,
// and fetching a missing id through the model-file manager, one download at
// a time with a queue of pending ids.
//
//   auto paths = VekAiModelPathManager::Create();
//   paths->Download(kModelAiNsAsrFriendly);        // "downloading model:..."
//   // later, after the model-file manager reported the id:
//   paths->IsModelReady(23);                       // true
//   paths->GetModelPath(23);  // {<dir>/df2_asr_0817v1_model24.qvex.nuvelaparams,
//                             //  <dir>/df2_asr_0817v1_model24.qvex.nuvelabin}
//
// An id whose download failed, or whose directory lacks a file, is recorded
// with two empty paths and counts as ready from then on: the library runs an
// AI level without model paths as classic processing. A later success for
// that id does not replace the entry during this manager's life.
//
// Threads: Download, IsModelReady and GetModelPath on any thread;
// completions and recording run on the runner of the settings (the
// preprocessing runner, type 101). One lock guards the table, the pending
// list and the current id; the downloading flag is tested and set under it,
// so two Download calls never start two downloads.
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_AI_MODEL_PATH_MANAGER_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_AI_MODEL_PATH_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/extensions/model_file_manager/model_file_manager.h"

namespace nuvela {

class DispatchQueue;

// Asks the model-file manager for |id| on behalf of |observer|.
using ModelFileRequester =
    std::function<void(int32_t id, std::weak_ptr<ModelFileObserver> observer)>;

// The process-wide ModelFileManager, environment source 0, no local files.
ModelFileRequester DefaultModelFileRequester();

class VekAiModelPathManager
    : public ModelFileObserver,
      public std::enable_shared_from_this<VekAiModelPathManager> {
 public:
  struct Settings {
    // Null: DefaultModelFileRequester().
    ModelFileRequester request;
    // Where completions are handled; null: the preprocessing runner (101).
    std::shared_ptr<DispatchQueue> runner;
  };

  // (param path, weights path).
  using Paths = std::pair<std::string, std::string>;

  static std::shared_ptr<VekAiModelPathManager> Create(Settings settings = {});

  VekAiModelPathManager(const VekAiModelPathManager&) = delete;
  VekAiModelPathManager& operator=(const VekAiModelPathManager&) = delete;
  ~VekAiModelPathManager() override;

  bool IsModelReady(int32_t id);
  // Two empty strings for an id not recorded.
  Paths GetModelPath(int32_t id);
  // Starts the download of |id|, or queues it behind the one under way;
  // nothing when |id| is under way or queued already.
  void Download(int32_t id);

  // ModelFileObserver; on the model-file manager's runner.
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& path,
                            const std::string& version) override;

  // The (param, weights) file names of an id; false outside the table.
  static bool GetModelFileNames(int32_t id, Paths* names);

 private:
  explicit VekAiModelPathManager(Settings settings);

  void HandleCompletion(int32_t id, bool success, const std::string& path);
  void Record(int32_t id, bool success, const std::string& path);

  const ModelFileRequester request_;
  const std::shared_ptr<DispatchQueue> runner_;

  std::mutex mutex_;
  std::map<int32_t, Paths> ready_;  // guarded by |mutex_|
  std::deque<int32_t> pending_;     // guarded by |mutex_|
  std::atomic<int32_t> downloading_{0};
  int32_t current_id_ = -1;  // guarded by |mutex_|
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_AI_MODEL_PATH_MANAGER_H_
