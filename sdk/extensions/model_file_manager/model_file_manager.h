// ModelFileManager: where every component that needs a model asks for its
// directory. A request is resolved in a fixed order — a directory or zip the
// application bound to the id, the application's shipped files (when
// allowed), the verified cache, a download — and every observer of the id
// hears the outcome once.
//
//   ModelFileManager::GetInstance()->RequestModelFile(
//       kModelAiNsPercepnet, weak_observer, 0, false);
//   // later, on the common runner (type 701):
//   //   observer->OnModelFileCompleted(9, true, false, <files>/9/1.0, "1.0")
//   ModelFileManager::GetInstance()->BindExternalModelFile(
//       kModelOfflineTtsCommonResources, "/path/to/resources");
//
// Failures reach observers as success false with an empty path and
// version; the code (ModelFileError) is logged. Status keys 37008 (a
// transfer ended) and 37009 (a transfer succeeded) count transfer outcomes
// only.
//
// Threading: RequestModelFile, CancelModelFile and BindExternalModelFile
// may be called on any thread. Loading and every OnModelFileCompleted run
// on the common runner, outside the manager's lock, so an observer may
// request or cancel from its callback; it should only record the result
// and let its own thread act on it.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"
#include "sdk/extensions/model_file_manager/local_file_loader/local_file_loader.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_file_downloader.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/model_file_version_monitor.h"

namespace nuvela {

class DispatchQueue;

// Implemented by the requesting components; held weakly by the manager.
class ModelFileObserver {
 public:
  // Once per request, on the common runner. |success| is true exactly when
  // the result code is 0; |is_local_cached| when no transfer was made for
  // it. |path| (the model directory) and |version| are empty on failure.
  virtual void OnModelFileCompleted(int32_t id,
                                    bool success,
                                    bool is_local_cached,
                                    const base::FilePath& path,
                                    const std::string& version) = 0;
  virtual ~ModelFileObserver() = default;
};

class ModelFileManager : public ModelFileDownloaderDelegate {
 public:
  // What tests replace; the process-wide manager takes the defaults.
  struct Settings {
    // Null: the common runner (type 701).
    std::shared_ptr<DispatchQueue> runner;
    // Null: default HTTP clients.
    HttpClientFactory http_client_factory;
    // Null: this platform's loader.
    std::unique_ptr<LocalFileLoader> local_file_loader;
  };

  // The process-wide manager, made on first use and never destroyed.
  static ModelFileManager* GetInstance();

  explicit ModelFileManager(Settings settings);
  ModelFileManager(const ModelFileManager&) = delete;
  ModelFileManager& operator=(const ModelFileManager&) = delete;
  // Stops the version monitor and drops the requests under way. A manager
  // of its own (tests) is destroyed once its runner holds none of its tasks.
  ~ModelFileManager() override;

  // Asks for the id's model directory; the answer comes through
  // |observer|. An id without a registry row is ignored silently, and so
  // is an observer already waiting for the id. |env_source| selects the
  // environment of the download base; |allow_local| permits the local
  // file loader.
  void RequestModelFile(ModelFileID id,
                        std::weak_ptr<ModelFileObserver> observer,
                        int32_t env_source,
                        bool allow_local);
  // Withdraws |observer|'s request; the last one withdrawn stops the
  // transfer, and no callback follows.
  void CancelModelFile(ModelFileID id,
                       std::weak_ptr<ModelFileObserver> observer);
  // Makes a local directory, a local ".zip" file or an "http(s)://" URL the
  // source of |id|; an earlier binding is replaced.
  void BindExternalModelFile(ModelFileID id, const std::string& path_or_url);

  // ModelFileDownloaderDelegate, also used by the manager's own loaders.
  void NotifyCompleted(int32_t id,
                       int32_t err_code,
                       bool is_local_cached,
                       const base::FilePath& path,
                       const std::string& version) override;

 private:
  // False when the observer is gone or already waits for the id.
  bool AddObserver(int32_t id, const std::weak_ptr<ModelFileObserver>& observer);
  // The number of observers left, or -1 when none was removed.
  int64_t RemoveObserver(int32_t id,
                         const std::weak_ptr<ModelFileObserver>& observer);
  std::string GetExternalPath(int32_t id);
  void LoadExternalModel(int32_t id,
                         const std::string& path,
                         int32_t env_source);
  void LoadLocalModel(int32_t id, int32_t env_source);

  base::Lock lock_;
  const std::shared_ptr<DispatchQueue> runner_;
  const std::shared_ptr<ModelFileDownloader> downloader_;
  ModelFileVerifier verifier_;
  const std::shared_ptr<ModelFileVersionMonitor> version_monitor_;
  const std::unique_ptr<LocalFileLoader> local_file_loader_;
  // Guarded by |lock_|: observers per id in order of registration, and the
  // bound paths.
  std::map<int32_t, std::list<std::weak_ptr<ModelFileObserver>>> requests_;
  std::map<int32_t, std::string> external_paths_;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
