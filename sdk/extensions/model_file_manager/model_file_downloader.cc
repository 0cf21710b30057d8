/*
 * Fetches model packages by id: a version already on disk is reported at once, otherwise its zip
 * is downloaded, unpacked and verified, with delayed retries. Download registers a request, then
 * the work moves to one dispatch queue, where HTTP events are also re-posted, and paths that
 * finish a request end in one completion step that notifies the delegate. Two maps under one lock
 * tie the model id to its request and the HTTP request id to the model id. Since a request can be
 * withdrawn from another thread, each stage checks that its request is still the registered one.
 * Posted work holds only weak references to the downloader.
 */
#include "sdk/extensions/model_file_manager/model_file_downloader.h"

#include <utility>

#include "base/bind.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/time/time.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_package_installer.h"

namespace nuvela {

namespace {

constexpr int32_t kStatusNotFound = 404;
// Statuses from here up are error pages. The client reports statuses it
// has no name for (500, 502, ...) as 1999, which lands here too.
constexpr int32_t kFirstErrorStatus = 400;

}  // namespace

// The object has to be owned by a shared_ptr: weak_from_this() is empty otherwise, and each posted
// task and HTTP event would silently do nothing.
std::shared_ptr<ModelFileDownloader> ModelFileDownloader::Create(
    ModelFileDownloaderDelegate* delegate,
    std::shared_ptr<DispatchQueue> runner,
    HttpClientFactory http_client_factory) {
  if (!runner)
    runner = GetDispatchQueue(kCommonThreadType, -1, {});
  return std::shared_ptr<ModelFileDownloader>(new ModelFileDownloader(
      delegate, std::move(runner), std::move(http_client_factory)));
}

// The delegate is later called without a null check, so it must be non-null and stay alive as long
// as completions can arrive.
ModelFileDownloader::ModelFileDownloader(
    ModelFileDownloaderDelegate* delegate,
    std::shared_ptr<DispatchQueue> runner,
    HttpClientFactory http_client_factory)
    : delegate_(delegate),
      runner_(std::move(runner)),
      http_client_factory_(std::move(http_client_factory)) {}

// Tasks still queued need no cleanup here: their weak pointers no longer lock, so they return
// without touching the members.
ModelFileDownloader::~ModelFileDownloader() {
  CancelAll();
}

// A second call for an id that is still registered, including one waiting for a retry, is dropped
// without a callback of its own; the first request's completion is the answer for both.
void ModelFileDownloader::Download(int32_t id, int32_t env_source) {
  RequestPtr request = CreateRequest(id, env_source);
  if (!request)
    return;
  runner_->RunOrPostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak, RequestPtr request) {
            if (auto self = weak.lock())
              self->CheckCacheOrDownload(request);
          },
          weak_from_this(), std::move(request)));
}

ModelFileDownloader::RequestPtr ModelFileDownloader::CreateRequest(
    int32_t id,
    int32_t env_source) {
  {
    // Early exit only. The lock is released again before the registry lookup and the client
    // creation, so this result may be stale by the time the request is inserted.
    base::AutoLock hold(lock_);
    if (requests_.count(id))
      return nullptr;
  }
  // The request is filled before it becomes visible, so a RemoveRequest
  // from another thread never sees it half made.
  auto request = std::make_shared<ModelFileDownloadRequest>();
  const ModelFileInfo info =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(id, env_source);
  request->id = id;
  request->version = info.version;
  request->url = info.url;
  request->zip_path = info.zip_path;
  // The zip sits inside the version directory it will fill: for a zip path of models/29/1.0/m.zip
  // the directory is models/29/1.0. Deleting the directory therefore deletes the partial zip too.
  request->dir = info.zip_path.DirName();
  request->http_client = http_client_factory_
                             ? http_client_factory_.Run()
                             : CreateHttpClient(HttpClientConfig());
  // Declared after |request|, so on return the lock is released before the losing request and its
  // client are destroyed.
  base::AutoLock hold(lock_);
  // This insert decides between two threads that both passed the first check: emplace leaves the
  // existing entry alone, and the loser gets null and starts nothing.
  if (!requests_.emplace(id, request).second)
    return nullptr;
  return request;
}

void ModelFileDownloader::CheckCacheOrDownload(const RequestPtr& request) {
  if (!IsCurrent(request))
    return;
  // Disk comes before the URL checks, so an installed version that verifies is reported even when
  // the environment has no usable download URL.
  if (verifier_.Verify(request->dir, request->version)) {
    OnDownloadCompleted(request, kModelFileErrNone, true, request->dir,
                        request->version);
    return;
  }
  if (!IsModelFileDownloadUrl(request->url) ||
      IsReservedUrlHost(request->url)) {
    RefuseDownload(request);
    return;
  }
  StartDownload(request);
}

// Ends the request without a transfer and without a retry, since the URL would be the same next
// time. The two flags limit their messages to one per downloader, not one per id.
void ModelFileDownloader::RefuseDownload(const RequestPtr& request) {
  // Anything but https with a host would leave the machine unencrypted or
  // go where nobody meant: a base-less "29/1.0/<md5>.zip" is host "29" to
  // an HTTP client.
  if (request->url.empty()) {
    if (!missing_base_logged_) {
      missing_base_logged_ = true;
      LogPrintPlain(0, __FILE__, __LINE__,
               "no model download base in this environment: model files are "
               "not downloaded, id: %d",
               request->id);
    }
  } else if (IsReservedUrlHost(request->url)) {
    // The built-in base names nobody: no lookup, no connection.
    if (!reserved_base_logged_) {
      reserved_base_logged_ = true;
      LogPrintPlain(0, __FILE__, __LINE__,
                    "model files are not downloaded: %s, id: %d, url: %s",
                    kNoServiceEndpointConfigured, request->id,
                    request->url.c_str());
    }
  } else {
    // Plain: every refusal is worth a line, the same id's included.
    LogPrintPlain(2, __FILE__, __LINE__,
             "model file url refused (not https with a host), id: %d, url: %s",
             request->id, request->url.c_str());
  }
  // Same error code as a 404 from the server, but there the cached flag is false; here it is true,
  // as on the cache hit, the other outcome reached without a transfer.
  OnDownloadCompleted(request, kModelFileErrNotFound, true, base::FilePath(),
                      std::string());
}

// Runs once per attempt, first from CheckCacheOrDownload and then from each delayed retry, so it
// has to clear what an earlier attempt left behind.
void ModelFileDownloader::StartDownload(const RequestPtr& request) {
  // A retry whose request was withdrawn during its wait must not touch the
  // directory, which a newer request of the same id may be filling.
  if (!IsCurrent(request))
    return;
  HttpClient* client = request->http_client.get();
  if (request->request_id != 0)
    client->CancelById(request->request_id);
  // Each attempt starts without this version's directory (and the partial
  // zip of an earlier attempt in it); other versions of the id stay until
  // this one is in place.
  if (!request->dir.empty()) {
    // Chunks are appended to whatever zip exists, so a leftover must go first: 3 MB from a broken
    // attempt plus a full 10 MB transfer would give a 13 MB file that is no valid package.
    base::DeleteFile(request->dir, true);
    base::DeleteFile(ModelPackageScratchDirectory(request->dir), true);
  }

  HttpRequest http_request;
  http_request.url = request->url;
  http_request.method = "GET";
  // The callback fires repeatedly for one request: for the head, for chunks of the body and for
  // the end. It binds a weak pointer, so a running transfer does not keep the downloader alive.
  const int64_t request_id = client->SendRepeat(
      http_request, base::BindRepeating(&ModelFileDownloader::OnHttpResponse,
                                        weak_from_this(), runner_));

  bool withdrawn = false;
  {
    // The lock was not held while sending, so a RemoveRequest in that gap knew only the previous
    // HTTP id and could not cancel the new one. Registration is checked again here, and a
    // withdrawn request has its new transfer cancelled below.
    base::AutoLock hold(lock_);
    // Drops the previous attempt's id, so events of that attempt still in the queue no longer find
    // a request. On a first attempt the id is 0, which is never stored, and the erase does
    // nothing.
    http_requests_.erase(request->request_id);
    auto it = requests_.find(request->id);
    withdrawn = it == requests_.end() || it->second != request;
    request->request_id = withdrawn ? 0 : request_id;
    if (!withdrawn && request_id != 0)
      http_requests_[request_id] = request->id;
  }
  if (withdrawn) {
    client->CancelById(request_id);
    return;
  }
  LogPrint(0, __FILE__, __LINE__,
           "start download model file, id: %d, url: %s, request_id: %lld, "
           "retry_count: %d",
           request->id, request->url.c_str(),
           static_cast<long long>(request_id),
           static_cast<int>(request->retry_count));
  // The client refused the request (no URL): an attempt that failed at once.
  if (request_id == 0)
    RetryDownload(request, kModelFileErrDownload);
}

// static
void ModelFileDownloader::OnHttpResponse(
    std::weak_ptr<ModelFileDownloader> weak,
    std::shared_ptr<DispatchQueue> runner,
    HttpResultType event,
    const HttpRequest* http_request,
    std::unique_ptr<HttpResponse> response,
    bool* /*pause*/) {
  // Always posted, never run in place, so the handler does not run inside the client's callback or
  // inside SendRepeat, before StartDownload has recorded the id. Only the numeric id is taken from
  // |http_request|; the task does not keep the pointer.
  runner->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak, HttpResultType event,
             int64_t http_request_id, std::unique_ptr<HttpResponse> response) {
            if (auto self = weak.lock()) {
              self->HandleHttpResponse(event, http_request_id,
                                       std::move(response));
            }
          },
          std::move(weak), event, http_request->request_id,
          std::move(response)));
}

// Order matters here: stale ids are dropped first, then 404 is handled for any event type, then
// the event decides, and only partial events get as far as the body.
void ModelFileDownloader::HandleHttpResponse(
    HttpResultType event,
    int64_t http_request_id,
    std::unique_ptr<HttpResponse> response) {
  // Null means the transfer was cancelled, replaced by a newer attempt or already completed; late
  // events of such a transfer must not change the files or the retry count.
  RequestPtr request = FindRequestByRequestId(http_request_id);
  if (!request)
    return;
  const int32_t status = response->status_code;
  // Final without a retry, whatever event carries it. Completion removes both map entries and
  // cancels the transfer, so the body of the 404 page is never written.
  if (status == kStatusNotFound) {
    LogPrint(2, __FILE__, __LINE__, "model file 404 not found, id: %d, url: %s",
             request->id, request->url.c_str());
    OnDownloadCompleted(request, kModelFileErrNotFound, false,
                        base::FilePath(), std::string());
    return;
  }
  switch (event) {
    case kHttpResultComplete:
      UnzipAndVerify(request);
      return;
    case kHttpResultError:
      RetryDownload(request, kModelFileErrDownload);
      return;
    case kHttpResultPartial:
      break;
  }
  if (response->body.IsEmpty()) {
    // The head: an error page must not become part of the zip, so the
    // transfer ends here and counts as a failed one.
    if (status >= kFirstErrorStatus) {
      LogPrint(2, __FILE__, __LINE__,
               "model file download failed, id: %d, status: %d, url: %s",
               request->id, status, request->url.c_str());
      {
        // The id is forgotten before the cancel, so a further event for this transfer finds no
        // request and cannot use up a second retry. The zero also tells StartDownload that there
        // is nothing left to cancel.
        base::AutoLock hold(lock_);
        http_requests_.erase(http_request_id);
        request->request_id = 0;
      }
      request->http_client->CancelById(http_request_id);
      RetryDownload(request, kModelFileErrDownload);
    }
    return;
  }
  AppendToZipFile(request, response->body.Data(),
                  static_cast<size_t>(response->body.Size()));
}

ModelFileDownloader::RequestPtr ModelFileDownloader::FindRequestByRequestId(
    int64_t http_request_id) {
  base::AutoLock hold(lock_);
  auto http = http_requests_.find(http_request_id);
  if (http == http_requests_.end())
    return nullptr;
  auto it = requests_.find(http->second);
  // The second map leads only to a model id, which a newer request or attempt may own by now;
  // comparing the HTTP id makes sure the event belongs to the current transfer.
  if (it == requests_.end() || it->second->request_id != http_request_id)
    return nullptr;
  return it->second;
}

// Opens and closes the file for each chunk, so no handle is left open when the zip is unpacked or
// its directory is deleted. Chunks of 64 KB and 10 KB in that order leave a 74 KB file.
void ModelFileDownloader::AppendToZipFile(const RequestPtr& request,
                                          const uint8_t* bytes,
                                          size_t length) {
  if (!bytes || length == 0)
    return;
  if (!base::DirectoryExists(request->dir) &&
      !base::CreateDirectoryWithParents(request->dir)) {
    LogPrint(2, __FILE__, __LINE__, "create directory failed:%s",
             request->dir.value().c_str());
    return;
  }
  base::File file(request->zip_path,
                  base::File::kOpenOrCreate | base::File::kAppend);
  if (!file.IsValid())
    return;
  file.WriteAtCurrentPos(reinterpret_cast<const char*>(bytes),
                         static_cast<int>(length));
  file.Flush();
}

// Called once the transfer is complete. A package that does not unpack is downloaded again, while
// one that unpacks but fails verification ends the request at once.
void ModelFileDownloader::UnzipAndVerify(const RequestPtr& request) {
  switch (InstallModelPackage(request->zip_path, request->dir,
                              request->version, verifier_)) {
    case ModelPackageInstall::kUnpackFailed:
      LogPrint(2, __FILE__, __LINE__,
               "unzip failed, from: %s, to: %s, will retry download, url: %s",
               request->zip_path.value().c_str(), request->dir.value().c_str(),
               request->url.c_str());
      RetryDownload(request, kModelFileErrUnzip);
      return;
    case ModelPackageInstall::kVerifyFailed:
      LogPrint(2, __FILE__, __LINE__, "model file verify failed, path: %s",
               request->dir.value().c_str());
      OnDownloadCompleted(request, kModelFileErrVerify, false,
                          base::FilePath(), std::string());
      return;
    case ModelPackageInstall::kInstalled:
      break;
  }
  // Only after a successful install: until then a failed download of a new version leaves the
  // older ones on disk.
  DeleteOtherModelVersions(request->id, request->version);
  OnDownloadCompleted(request, kModelFileErrNone, false, request->dir,
                      request->version);
}

void ModelFileDownloader::RetryDownload(const RequestPtr& request,
                                        int32_t code) {
  // The count covers retries, not attempts: with a limit of 3 there are up to 4 attempts, and the
  // fourth failure finds 3 >= 3 and reports the code of that last failure.
  if (request->retry_count >= kModelFileRetryPolicy.max_retries) {
    LogPrint(0, __FILE__, __LINE__,
             "download model file failed, after retry times %d",
             static_cast<int>(request->retry_count));
    OnDownloadCompleted(request, code, false, base::FilePath(),
                        std::string());
    return;
  }
  ++request->retry_count;
  LogPrint(0, __FILE__, __LINE__,
           "retry download model file, id: %d, retry_count: %d", request->id,
           static_cast<int>(request->retry_count));
  // The request stays registered during the wait, so its id still counts as busy. The task holds
  // the request itself, and StartDownload drops it if it was withdrawn meanwhile.
  runner_->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak, RequestPtr request) {
            if (auto self = weak.lock())
              self->StartDownload(request);
          },
          weak_from_this(), request),
      base::TimeDelta::FromMicroseconds(kModelFileRetryPolicy.delay_us));
}

void ModelFileDownloader::OnDownloadCompleted(const RequestPtr& request,
                                              int32_t code,
                                              bool is_local_cached,
                                              const base::FilePath& path,
                                              const std::string& version) {
  // The request goes first: a delegate that asks for the id again from its
  // callback then starts a new request instead of joining this spent one.
  // A request withdrawn meanwhile reports nothing.
  if (!TakeRequest(request))
    return;
  LogPrint(0, __FILE__, __LINE__,
           "download model file completed, id: %d, err_code: %d, "
           "is_local_cached: %d, path: %s, version: %s",
           request->id, code, is_local_cached ? 1 : 0, path.value().c_str(),
           version.c_str());
  // Called with the lock released, so the delegate may call Download or RemoveRequest from here
  // without deadlocking.
  delegate_->NotifyCompleted(request->id, code, is_local_cached, path,
                             version);
}

// Withdraws a request without telling the delegate; an unknown id is ignored.
void ModelFileDownloader::RemoveRequest(int32_t id) {
  RequestPtr removed;
  {
    base::AutoLock hold(lock_);
    removed = EraseLocked(id);
  }
  // |removed| may hold the last reference to the client, whose destruction
  // waits for its thread: never under the lock.
}

// Compares the object, not just the id: if 29 is removed and requested again, the old request's
// tasks see a different pointer under 29 and stop.
bool ModelFileDownloader::IsCurrent(const RequestPtr& request) {
  base::AutoLock hold(lock_);
  auto it = requests_.find(request->id);
  return it != requests_.end() && it->second == request;
}

// Check and removal share one lock scope, so for a given request only one caller gets true, and
// the delegate hears about it at most once.
bool ModelFileDownloader::TakeRequest(const RequestPtr& request) {
  base::AutoLock hold(lock_);
  auto it = requests_.find(request->id);
  if (it == requests_.end() || it->second != request)
    return false;
  // The caller holds |request|, so nothing is destroyed under the lock.
  EraseLocked(request->id);
  return true;
}

// The caller must hold |lock_|. Removes the entries from both maps together and cancels a running
// transfer; the reference is returned so that the caller can let it go after unlocking.
ModelFileDownloader::RequestPtr ModelFileDownloader::EraseLocked(int32_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end())
    return nullptr;
  RequestPtr request = std::move(it->second);
  requests_.erase(it);
  if (request->request_id != 0) {
    if (request->http_client)
      request->http_client->CancelById(request->request_id);
    http_requests_.erase(request->request_id);
  }
  return request;
}

// Withdraws all requests without notifying the delegate.
void ModelFileDownloader::CancelAll() {
  std::map<int32_t, RequestPtr> requests;
  {
    base::AutoLock hold(lock_);
    for (const auto& entry : requests_) {
      const RequestPtr& request = entry.second;
      if (request->request_id != 0 && request->http_client)
        request->http_client->CancelById(request->request_id);
    }
    // The requests move into a local map declared outside the lock scope, so the clients they own
    // are released only after the lock is.
    requests.swap(requests_);
    http_requests_.clear();
  }
}

}  // namespace nuvela
