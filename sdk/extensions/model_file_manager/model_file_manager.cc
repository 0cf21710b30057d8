/*
 * Resolves a request for a model's directory and reports the result to the observers waiting on
 * that id. RequestModelFile registers the observer, then picks one route: LoadExternalModel for a
 * bound path, LoadLocalModel for shipped files, or the downloader. The loaders end in
 * NotifyCompleted, which is also the downloader's delegate method and empties the id's waiting
 * list before calling out. Public calls and runner tasks share the waiting lists and bound paths,
 * so both are touched only under lock_.
 */
#include "sdk/extensions/model_file_manager/model_file_manager.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/strings/string_util.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"
#include "sdk/extensions/model_file_manager/model_package_installer.h"

namespace nuvela {

namespace {

// Raised for every transfer outcome, and for every successful one.
constexpr uint64_t kStatusTransferCompleted = 37008;
constexpr uint64_t kStatusTransferSucceeded = 37009;

bool IsUrl(const std::string& text) {
  return base::StartsWith(text, "http://",
                          base::CompareCase::INSENSITIVE_ASCII) ||
         base::StartsWith(text, "https://",
                          base::CompareCase::INSENSITIVE_ASCII);
}

}  // namespace

// static
ModelFileManager* ModelFileManager::GetInstance() {
  // Initialization of a function-local static is thread-safe, so simultaneous first callers get
  // the same manager. Since it is never deleted, the base::Unretained pointers in its posted tasks
  // stay valid.
  static ModelFileManager* const manager = new ModelFileManager(Settings());
  return manager;
}

// The members are initialized in the order the header declares them: runner_ must come before
// downloader_, which is built from it. settings.runner may already be moved from by then, so the
// downloader gets the member instead.
ModelFileManager::ModelFileManager(Settings settings)
    : runner_(settings.runner
                  ? std::move(settings.runner)
                  : GetDispatchQueue(kCommonThreadType, -1, {})),
      downloader_(ModelFileDownloader::Create(
          this,
          runner_,
          std::move(settings.http_client_factory))),
      version_monitor_(ModelFileVersionMonitor::Create()),
      local_file_loader_(settings.local_file_loader
                             ? std::move(settings.local_file_loader)
                             : CreateLocalFileLoader()) {
  version_monitor_->Start();
}

// Both calls run while the members still exist. The downloader was given this manager as its
// delegate, so its work is cancelled before the manager goes away.
ModelFileManager::~ModelFileManager() {
  version_monitor_->Stop();
  downloader_->CancelAll();
}

void ModelFileManager::RequestModelFile(
    ModelFileID id,
    std::weak_ptr<ModelFileObserver> observer,
    int32_t env_source,
    bool allow_local) {
  if (!ModelFileRegistry::GetInstance()->Contains(id))
    return;
  // Registration comes before any loading starts, so the completion finds the observer in the
  // list. If A asks twice for id 9 while waiting, the second call stops here and A gets one
  // callback.
  if (!AddObserver(id, observer))
    return;
  // A bound path wins over the other sources, whatever allow_local says. LoadExternalModel never
  // turns to the downloader, so a bad binding ends in a failure callback.
  const std::string bound = GetExternalPath(id);
  if (!bound.empty()) {
    runner_->RunOrPostTask(
        FROM_HERE, base::BindOnce(&ModelFileManager::LoadExternalModel,
                                  base::Unretained(this), static_cast<int32_t>(id),
                                  bound, env_source));
    return;
  }
  // LoadLocalModel uses local_file_loader_ without a null check and relies on this one.
  if (allow_local && local_file_loader_) {
    const ModelFileInfo info =
        ModelFileRegistry::GetInstance()->GetModelFileInfo(id, env_source);
    if (local_file_loader_->HasLocalFile(info.md5)) {
      runner_->RunOrPostTask(
          FROM_HERE,
          base::BindOnce(&ModelFileManager::LoadLocalModel,
                         base::Unretained(this), static_cast<int32_t>(id),
                         env_source));
      return;
    }
  }
  // A download already under way for the id serves this observer too.
  downloader_->Download(id, env_source);
}

void ModelFileManager::CancelModelFile(
    ModelFileID id,
    std::weak_ptr<ModelFileObserver> observer) {
  if (!ModelFileRegistry::GetInstance()->Contains(id))
    return;
  // With A and B waiting, cancelling A returns 1 and the download goes on; cancelling B returns 0
  // and drops it. A repeated cancel returns -1, which leaves the downloader alone and is logged as
  // 0.
  const int64_t remaining = RemoveObserver(id, observer);
  if (remaining == 0)
    downloader_->RemoveRequest(id);
  LogPrint(0, __FILE__, __LINE__,
           "cancel model file download, id: %d, remain requests: %zu",
           static_cast<int>(id),
           static_cast<size_t>(remaining < 0 ? 0 : remaining));
}

void ModelFileManager::BindExternalModelFile(ModelFileID id,
                                             const std::string& path_or_url) {
  ModelFileRegistry* registry = ModelFileRegistry::GetInstance();
  // An empty path is refused because GetExternalPath returns an empty string to mean that nothing
  // is bound.
  if (!registry->Contains(id) || path_or_url.empty()) {
    LogPrint(2, __FILE__, __LINE__, "invalid model file id: %d, path: %s",
             static_cast<int>(id), path_or_url.c_str());
    return;
  }
  // A URL is handed to the registry, while a path is kept in external_paths_. Whether the path
  // exists is not checked here; LoadExternalModel finds out when a request comes.
  if (IsUrl(path_or_url)) {
    registry->SetUrl(id, path_or_url);
  } else {
    base::AutoLock hold(lock_);
    external_paths_[id] = path_or_url;
  }
  LogPrint(0, __FILE__, __LINE__, "bind external model file, id: %d, path: %s",
           static_cast<int>(id), path_or_url.c_str());
}

void ModelFileManager::NotifyCompleted(int32_t id,
                                       int32_t err_code,
                                       bool is_local_cached,
                                       const base::FilePath& path,
                                       const std::string& version) {
  std::vector<std::shared_ptr<ModelFileObserver>> observers;
  {
    base::AutoLock hold(lock_);
    // The list can be empty here. Two observers of a bound id post two loading tasks; if both are
    // registered when the first completes, it answers both, and the second finds nobody left.
    std::list<std::weak_ptr<ModelFileObserver>>& list = requests_[id];
    for (const auto& weak : list) {
      // The strong references keep the observers alive through the callbacks below. Expired
      // entries are skipped, so the two logged counts can differ.
      if (auto observer = weak.lock())
        observers.push_back(std::move(observer));
    }
    LogPrint(0, __FILE__, __LINE__,
             "request model file completed, id: %d, total requests: %zu, "
             "actual callbacks: %zu",
             id, list.size(), observers.size());
    // Clearing before the callbacks means an observer that asks again from its callback is
    // registered as a new request, not refused as a duplicate.
    list.clear();
  }
  // The callbacks run without lock_, which is not recursive: an observer calling RequestModelFile
  // or CancelModelFile from here would otherwise deadlock.
  for (const auto& observer : observers) {
    observer->OnModelFileCompleted(id, err_code == kModelFileErrNone,
                                   is_local_cached, path, version);
  }
  // A successful download reports 37009 and then 37008, a failed one only 37008. Both loaders pass
  // true for is_local_cached and so report neither.
  if (!is_local_cached) {
    if (err_code == kModelFileErrNone)
      SetStatusInt(kStatusTransferSucceeded, 1);
    SetStatusInt(kStatusTransferCompleted, 1);
  }
}

bool ModelFileManager::AddObserver(
    int32_t id,
    const std::weak_ptr<ModelFileObserver>& observer) {
  // Declared before the AutoLock, so it is released after the lock; if it is the last reference,
  // the observer's destructor runs without lock_ held.
  std::shared_ptr<ModelFileObserver> strong = observer.lock();
  if (!strong)
    return false;
  base::AutoLock hold(lock_);
  std::list<std::weak_ptr<ModelFileObserver>>& list = requests_[id];
  for (const auto& entry : list) {
    // An expired entry locks to null and so never matches the non-null strong pointer.
    if (entry.lock() == strong)
      return false;
  }
  list.push_back(observer);
  LogPrint(0, __FILE__, __LINE__, "request model file, id: %d, total requests: %zu",
           id, list.size());
  return true;
}

int64_t ModelFileManager::RemoveObserver(
    int32_t id,
    const std::weak_ptr<ModelFileObserver>& observer) {
  std::shared_ptr<ModelFileObserver> strong = observer.lock();
  if (!strong)
    return -1;
  base::AutoLock hold(lock_);
  std::list<std::weak_ptr<ModelFileObserver>>& list = requests_[id];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->lock() == strong) {
      list.erase(it);
      return static_cast<int64_t>(list.size());
    }
  }
  return -1;
}

// Returns a copy, so the caller can use the path after the lock is released even if the id is
// bound anew.
std::string ModelFileManager::GetExternalPath(int32_t id) {
  base::AutoLock hold(lock_);
  auto it = external_paths_.find(id);
  return it == external_paths_.end() ? std::string() : it->second;
}

void ModelFileManager::LoadExternalModel(int32_t id,
                                         const std::string& path,
                                         int32_t env_source) {
  const ModelFileInfo info =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(id, env_source);
  // The model directory is the one holding the registry's zip path: a zip in <files>/9/1.0 gives
  // <files>/9/1.0.
  const base::FilePath dir = info.zip_path.DirName();
  const base::FilePath bound(path);
  base::FilePath result;
  // A bound directory is used in place, without copying, and must verify against the registry's
  // version. A path that is neither a directory nor a ".zip" leaves result empty and is reported
  // as a verify error.
  if (base::DirectoryExists(bound)) {
    if (verifier_.Verify(bound, info.version))
      result = bound;
  } else if (bound.MatchesExtension(".zip")) {
    // A zip whose target already verifies is not unpacked again.
    if (verifier_.Verify(dir, info.version)) {
      result = dir;
    } else {
      // Unpacked beside |dir| and moved in only once it verifies: a failure
      // leaves the model files as they were.
      switch (InstallModelPackage(bound, dir, info.version, verifier_)) {
        case ModelPackageInstall::kUnpackFailed:
          LogPrint(2, __FILE__, __LINE__,
                   "unzip model file failed, id: %d, path: %s", id,
                   path.c_str());
          NotifyCompleted(id, kModelFileErrUnzip, true, base::FilePath(),
                          std::string());
          return;
        // Leaves result empty, so the shared failure branch below reports kModelFileErrVerify.
        case ModelPackageInstall::kVerifyFailed:
          break;
        case ModelPackageInstall::kInstalled:
          // Reached only once the new version is installed, so a failed install does not cost the
          // other versions.
          DeleteOtherModelVersions(id, info.version);
          result = dir;
          break;
      }
    }
  }
  if (result.empty()) {
    LogPrint(2, __FILE__, __LINE__,
             "load external model failed, id: %d, path: %s, version: %s", id,
             path.c_str(), info.version.c_str());
    NotifyCompleted(id, kModelFileErrVerify, true, base::FilePath(),
                    std::string());
    return;
  }
  LogPrint(0, __FILE__, __LINE__,
           "load external model success, id: %d, path: %s, version: %s", id,
           path.c_str(), info.version.c_str());
  NotifyCompleted(id, kModelFileErrNone, true, result, info.version);
}

void ModelFileManager::LoadLocalModel(int32_t id, int32_t env_source) {
  const ModelFileInfo info =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(id, env_source);
  const base::FilePath dir = info.zip_path.DirName();
  // Files that already verify are reused, and the loader is not called.
  if (verifier_.Verify(dir, info.version)) {
    LogPrint(0, __FILE__, __LINE__, "local model cache valid, id: %d, path: %s",
             id, dir.value().c_str());
    NotifyCompleted(id, kModelFileErrNone, true, dir, info.version);
    return;
  }
  // Deletion comes before loading, and nothing below restores the earlier files if the load or the
  // second check fails.
  DeleteModelFileDirectory(id);
  if (!local_file_loader_->LoadLocalFile(info.md5, dir)) {
    LogPrint(2, __FILE__, __LINE__,
             "load model from local resource failed, id: %d, filename: %s", id,
             info.md5.c_str());
    NotifyCompleted(id, kModelFileErrNotFound, true, base::FilePath(),
                    std::string());
    return;
  }
  // A successful load is not enough: the directory is reported to observers only after it verifies
  // against the expected version.
  if (!verifier_.Verify(dir, info.version)) {
    LogPrint(2, __FILE__, __LINE__, "verify local model failed, id: %d", id);
    NotifyCompleted(id, kModelFileErrVerify, true, base::FilePath(),
                    std::string());
    return;
  }
  LogPrint(0, __FILE__, __LINE__,
           "load model from local resource success, id: %d, path: %s", id,
           dir.value().c_str());
  NotifyCompleted(id, kModelFileErrNone, true, dir, info.version);
}

}  // namespace nuvela
