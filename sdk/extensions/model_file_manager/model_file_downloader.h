// ModelFileDownloader: turns a model id into a verified model directory. A
// directory that already verifies is taken as it is; otherwise the id's zip
// is fetched with an HTTP GET, streamed to disk, unpacked, verified, and one
// outcome per id goes to the delegate (the model-file manager).
//
//   auto downloader = ModelFileDownloader::Create(&delegate);
//   downloader->Download(kModelAiNsPercepnet, 0);
//   // later, on the common runner:
//   //   delegate.NotifyCompleted(9, kModelFileErrNone, false,
//   //                            <files>/9/1.0, "1.0")
//   downloader->RemoveRequest(9);   // withdraws it: no outcome follows
//
// The zip is unpacked beside the model directory and moves in only once it
// verifies (InstallModelPackage), so a failed attempt leaves no unverified
// file there, and other versions of the id stay until the new one is in
// place.
//
// Retries (kModelFileRetryPolicy): a failed transfer or a zip that does not
// unpack (damaged, unsafe, or past its size limits) is tried again after
// 3 s, twice at most, each time without the previous attempt's files; the
// last failure names the code. A reply whose head carries
// an error status other than 404 is a failed transfer: its body is never
// written. 404 and a verification failure end the request at once.
//
// Only "https://" URLs with a host are fetched (IsModelFileDownloadUrl).
// Without a URL (an environment without a model-files base) nothing is
// downloaded and the log says so once; any other URL is refused with an
// error line. Either way the request ends at once with
// kModelFileErrNotFound and |is_local_cached| true, no connection made and
// the model directory untouched. A directory that already verifies is
// still taken.
//
// Threading: Download and RemoveRequest may be called on any thread; every
// other step, and the delegate call, runs on the common runner (thread type
// 701, or the runner given to Create). The HTTP client's callbacks only
// post there. The delegate is called after the request was dropped, outside
// every lock, so it may call Download or RemoveRequest again.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "base/synchronization/lock.h"
#include "nuvela_base/http/http_client.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"

namespace nuvela {

class DispatchQueue;

// Result codes of a model-file request.
enum ModelFileError : int32_t {
  // The model directory is present and verified.
  kModelFileErrNone = 0,
  // The server answered 404, the local loader had no file, or there is no
  // URL the downloader may fetch.
  kModelFileErrNotFound = 1,
  // The transfer failed on every attempt.
  kModelFileErrDownload = 2,
  // The zip did not unpack (after the retries, or a bound zip at once).
  kModelFileErrUnzip = 3,
  // The directory did not verify, or a bound path is neither a directory
  // nor a ".zip" file.
  kModelFileErrVerify = 4,
};

// When and how often a failed attempt is repeated.
struct ModelFileRetryPolicy {
  uint32_t max_retries;
  int64_t delay_us;
};
inline constexpr ModelFileRetryPolicy kModelFileRetryPolicy = {2, 3000000};

// Receives the outcome of each request, once, on the common runner.
class ModelFileDownloaderDelegate {
 public:
  // |err_code| is a ModelFileError; |path| the verified model directory and
  // |version| its version, both empty unless |err_code| is 0.
  // |is_local_cached| is true when no transfer was made for the request.
  virtual void NotifyCompleted(int32_t id,
                               int32_t err_code,
                               bool is_local_cached,
                               const base::FilePath& path,
                               const std::string& version) = 0;
  virtual ~ModelFileDownloaderDelegate() = default;
};

// Makes the HTTP client of one request.
using HttpClientFactory =
    base::RepeatingCallback<std::unique_ptr<HttpClient>()>;

// The state of one id being resolved.
struct ModelFileDownloadRequest {
  int32_t id = 0;
  std::string version;
  std::string url;
  base::FilePath zip_path;
  // Parent of |zip_path|: where the zip is unpacked.
  base::FilePath dir;
  std::unique_ptr<HttpClient> http_client;
  // The HTTP request in flight; 0 before the first send. Written under the
  // downloader's lock.
  int64_t request_id = 0;
  // Retries made so far.
  uint32_t retry_count = 0;
};

class ModelFileDownloader
    : public std::enable_shared_from_this<ModelFileDownloader> {
 public:
  // |delegate| must outlive the downloader. A null |runner| is the common
  // runner (type 701); a null |http_client_factory| makes default clients.
  static std::shared_ptr<ModelFileDownloader> Create(
      ModelFileDownloaderDelegate* delegate,
      std::shared_ptr<DispatchQueue> runner = nullptr,
      HttpClientFactory http_client_factory = HttpClientFactory());

  ModelFileDownloader(const ModelFileDownloader&) = delete;
  ModelFileDownloader& operator=(const ModelFileDownloader&) = delete;
  // CancelAll.
  ~ModelFileDownloader();

  // Starts resolving |id| unless a request for it is already running (that
  // one's outcome then serves every caller). |env_source| selects the
  // environment whose model-files base forms the URL.
  void Download(int32_t id, int32_t env_source);
  // Forgets the id's request and cancels its transfer; nothing is reported
  // for it afterwards, and a retry waiting for it does nothing.
  void RemoveRequest(int32_t id);
  // Forgets every request and cancels every transfer; nothing more is
  // reported, except by a completion already past its last check.
  void CancelAll();

 private:
  using RequestPtr = std::shared_ptr<ModelFileDownloadRequest>;

  ModelFileDownloader(ModelFileDownloaderDelegate* delegate,
                      std::shared_ptr<DispatchQueue> runner,
                      HttpClientFactory http_client_factory);

  // Null when the id already has a request.
  RequestPtr CreateRequest(int32_t id, int32_t env_source);
  void CheckCacheOrDownload(const RequestPtr& request);
  // Ends a request whose URL is empty or not one to fetch.
  void RefuseDownload(const RequestPtr& request);
  void StartDownload(const RequestPtr& request);
  // On the HTTP client's thread: only posts to |runner|. It holds no
  // request, since the request owns the client and the client must never be
  // destroyed on its own thread.
  static void OnHttpResponse(std::weak_ptr<ModelFileDownloader> weak,
                             std::shared_ptr<DispatchQueue> runner,
                             HttpResultType event,
                             const HttpRequest* http_request,
                             std::unique_ptr<HttpResponse> response,
                             bool* pause);
  void HandleHttpResponse(HttpResultType event,
                          int64_t http_request_id,
                          std::unique_ptr<HttpResponse> response);
  RequestPtr FindRequestByRequestId(int64_t http_request_id);
  void AppendToZipFile(const RequestPtr& request,
                       const uint8_t* bytes,
                       size_t length);
  void UnzipAndVerify(const RequestPtr& request);
  void RetryDownload(const RequestPtr& request, int32_t code);
  void OnDownloadCompleted(const RequestPtr& request,
                           int32_t code,
                           bool is_local_cached,
                           const base::FilePath& path,
                           const std::string& version);
  // Whether |request| is still the id's current request.
  bool IsCurrent(const RequestPtr& request);
  // Removes |request| if it is still the id's current one; true when it was.
  bool TakeRequest(const RequestPtr& request);
  // Erases the id's entries; the caller drops the request outside the lock.
  RequestPtr EraseLocked(int32_t id);

  ModelFileDownloaderDelegate* const delegate_;
  const std::shared_ptr<DispatchQueue> runner_;
  const HttpClientFactory http_client_factory_;
  ModelFileVerifier verifier_;
  // Whether the missing or reserved download base was logged (once each, at
  // info: a configured state, not a fault); on the runner only.
  bool missing_base_logged_ = false;
  bool reserved_base_logged_ = false;

  base::Lock lock_;
  // At most one request per model id.
  std::map<int32_t, RequestPtr> requests_;
  // HTTP request id -> model id.
  std::map<int64_t, int32_t> http_requests_;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_
