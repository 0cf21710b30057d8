// HttpClient over libcurl's multi interface. One session is one multi
// handle driven by one transfer thread; every curl call on the multi and on
// its easy handles happens on that thread with |lock_| held, except
// curl_multi_poll (lock released) and curl_multi_wakeup (thread-safe).
// Callers' threads only build easy handles and queue them; cancellation
// forgets the task record at once and leaves the handle to the transfer
// thread, which drops it before it touches the multi again, so no curl
// callback ever sees a forgotten task.
//
// The idle limit is the client's own: every byte that moves (reply headers
// and body, request body) stamps the task, and the transfer thread fails a
// task whose stamp is older than the limit. libcurl's low-speed limit
// averages over several seconds, so it fired long after a stall that
// followed a burst, and it cut trickles in which no gap reached the limit.
//
// At process exit every client still alive is cancelled and its transfer
// thread joined: a thread left running in TLS code as the process ends
// leaks that thread's TLS state, and its request would outlive the
// process's own clean-up.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/synchronization/lock_impl.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/internal/http_client_util.h"
#include "nuvela_base/http/internal/trust_store.h"
#include "nuvela_base/http/multipart_stream.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/transfer_host_resolver.h"

namespace nuvela {

const char kHttpCaFileKey[] = "Nuvela.Network.websocket.ca.file";

void HttpClientConfig::SetProxy(const std::string& host,
                                uint16_t port,
                                const std::string& user,
                                const std::string& password) {
  socks5_host = host;
  socks5_port = port;
  socks5_user = user;
  socks5_password = password;
}

namespace {

// LogPrint's severities.
constexpr int32_t kInfoSeverity = 0;
constexpr int32_t kWarningSeverity = 1;
constexpr int32_t kErrorSeverity = 2;

// Requests in flight above which a line is logged; nothing is refused.
constexpr size_t kManyRequests = 6;
constexpr long kMaxRedirects = 20;
// Longest wait of the transfer thread between checks of its timers.
constexpr int kMaxPollMs = 1000;
// Finished easy handles a session keeps for its next requests: a new one
// costs some 80 KB of buffers, allocated and cleared for every request.
constexpr size_t kSpareEasyHandles = 4;
// status_code of a redirect the client refuses to follow.
constexpr int32_t kRefusedRedirectCode = 1999;
// status_code of a reply body over the request's max_body_bytes, as the
// platform's own client maps its "data length exceeds maximum".
constexpr int32_t kBodyOverLimitCode = 1999;
// How long a session reuses a name's answer (curl's own DNS cache keeps
// its answers as long): a lookup costs a thread and the resolver's work,
// more than a small request on a kept connection. At most kKnownNames are
// kept.
constexpr int64_t kKnownNameMs = 60000;
constexpr size_t kKnownNames = 32;

std::atomic<int64_t> g_next_request_id{1};
std::atomic<HttpNameFilter*> g_name_filter{nullptr};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void EnsureCurlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The TLS library keeps per-thread state of the thread that initialises
// it, and frees at exit only the state of the thread that ends the process:
// initialising on the main thread, before any client thread exists, leaves
// nothing behind when a short-lived thread makes the first client.
const bool g_curl_initialised_at_start = [] {
  EnsureCurlGlobalInit();
  return true;
}();

class ScopedLock {
 public:
  explicit ScopedLock(base::LockImpl* lock) : lock_(lock) { lock_->Lock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  ~ScopedLock() { lock_->Unlock(); }

 private:
  base::LockImpl* lock_;
};

enum class TaskKind { kOnce, kRepeat, kUpload };

struct CurlSession;

struct HttpTask {
  ~HttpTask();

  int64_t id = 0;
  TaskKind kind = TaskKind::kOnce;
  class HttpClientCurl* client = nullptr;
  CurlSession* session = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  // The extra CA file read when the request was built ("" none).
  std::string ca_file;

  std::unique_ptr<HttpRequest> request;
  HttpOnceCallback once_callback;
  HttpRepeatCallback repeat_callback;
  HttpProgressCallback progress_callback;
  bool has_once_callback = false;

  net::IpEndpoint remote_endpoint;
  int64_t start_time_ms = 0;
  int64_t received_bytes = 0;
  bool suspended = false;
  // Monotonic ms at which a throttled transfer resumes; 0 when none.
  int64_t resume_at_ms = 0;
  bool resume_requested = false;
  uint32_t redirect_count = 0;
  std::string redirect_url;
  // The idle limit (0 none) and the monotonic ms of the last byte that
  // moved, in either direction (or of the start or resumption).
  int64_t idle_limit_ms = 0;
  int64_t last_activity_ms = 0;
  curl_off_t seen_received = 0;
  curl_off_t seen_sent = 0;
  // Set when the client itself ends the transfer (idle, a refused
  // redirect): the code and text the caller hears.
  int32_t own_error_code = 0;
  std::string own_error;

  std::string boundary;
  std::string multipart_head;
  std::string multipart_tail;
  uint64_t file_size = 0;
  std::unique_ptr<MultipartBodySource> body_source;
  bool body_opened = false;
  bool file_failed = false;

  // The reply being received.
  std::map<std::string, std::string> reply_headers;
  std::string reply_body;
  // The current reply's status, and its body bytes whatever the kind
  // keeps of them.
  int reply_status = 0;
  int64_t reply_body_bytes = 0;
  bool headers_delivered = false;
  // Whether the last reply's header block reached its blank line.
  bool headers_complete = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// What the name lookups of one task found: CURLOPT_RESOLVE entries, or
// the failure that ends the task.
struct ResolvedNames {
  int64_t task_id = 0;
  // "host:port" of each name, and its entry once answered.
  std::vector<std::string> keys;
  std::vector<std::string> pins;
  // Taken from the session's known names: their age stays as it was.
  bool known = false;
  CURLcode failure = CURLE_OK;
  int32_t own_error_code = 0;
  std::string own_error;
};

// Where lookups, each on its own thread so that a slow answer holds back
// only its transfer, leave their answers for the transfer thread. Outlives
// the session when a lookup is still running as the session ends.
struct ResolveInbox {
  std::mutex mutex;
  bool closed = false;
  CURLM* multi = nullptr;
  std::vector<ResolvedNames> answers;
};

// One multi handle and its transfer thread.
struct CurlSession {
  CURLM* multi = nullptr;
  std::thread thread;
  // Written under the client's lock.
  bool quit = false;
  std::vector<CURL*> pending_add;
  std::vector<std::pair<CURL*, curl_slist*>> retired;
  // Reset handles for the next requests (kSpareEasyHandles at most).
  std::vector<CURL*> spare;
  bool in_multi_any = false;
  std::shared_ptr<ResolveInbox> inbox;
  // The CURLOPT_RESOLVE list each pinned handle holds.
  std::map<CURL*, curl_slist*> pinned;
  // Answers of earlier lookups by "host:port": the CURLOPT_RESOLVE entry
  // and the monotonic ms at which it is no longer used.
  std::map<std::string, std::pair<std::string, int64_t>> known_names;
  // Fixed when the session is made.
  HttpClientConfig config;
  bool no_system_proxy = false;
};

HttpTask::~HttpTask() {
  if (easy && session) {
    auto pending = std::find(session->pending_add.begin(),
                             session->pending_add.end(), easy);
    if (pending != session->pending_add.end())
      session->pending_add.erase(pending);
    // The transfer thread removes it from the multi before its next curl
    // call; until then curl holds it, with its header list.
    session->retired.emplace_back(easy, header_list);
  } else {
    if (easy)
      curl_easy_cleanup(easy);
    if (header_list)
      curl_slist_free_all(header_list);
  }
}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
    ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                         text[end - 1] == '\r' || text[end - 1] == '\n'))
    --end;
  return text.substr(begin, end - begin);
}

bool IsLocalHost(const std::string& url) {
  char* host = nullptr;
  CURLU* parsed = curl_url();
  bool local = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    local = strcmp(host, "localhost") == 0 || strcmp(host, "127.0.0.1") == 0;
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return local;
}

// The host of |url| as looked up: without the brackets of an IPv6
// literal; "" when the URL has none.
// The URL's port, the scheme's when it names none; 0 when it does not
// parse.
uint16_t PortOf(const char* url) {
  uint16_t result = 0;
  char* port = nullptr;
  CURLU* parsed = curl_url();
  if (url && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) ==
          CURLUE_OK) {
    result = static_cast<uint16_t>(atoi(port));
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return result;
}

std::string HostOf(const char* url) {
  std::string result;
  char* host = nullptr;
  CURLU* parsed = curl_url();
  if (url && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    result = host;
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  if (result.size() >= 2 && result.front() == '[' && result.back() == ']')
    result = result.substr(1, result.size() - 2);
  return result;
}

bool IsHttps(const char* url) {
  return url && strncasecmp(url, "https:", 6) == 0;
}

// The value of header |name| (any case) in |headers|, or null.
const std::string* FindHeader(const std::map<std::string, std::string>& headers,
                              const char* name) {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name) == 0)
      return &header.second;
  }
  return nullptr;
}

// Whether |bytes| of body pass the request's limit; if so, sets the error
// the caller hears (Complete logs it).
bool BodyOverLimit(HttpTask* task, int64_t bytes) {
  const int64_t limit = task->request->max_body_bytes;
  if (limit <= 0 || bytes <= limit)
    return false;
  task->own_error_code = kBodyOverLimitCode;
  task->own_error = "reply body over " + std::to_string(limit) + " bytes";
  return true;
}

class HttpClientCurl;

// The clients alive in this process, cancelled and joined at exit.
class LiveClients {
 public:
  static LiveClients& Get() {
    // Never destroyed: the exit handler and late destructors use it.
    static LiveClients* const clients = new LiveClients();
    return *clients;
  }

  void Add(HttpClientCurl* client) {
    // A client made while the exit handler runs starts nothing, and must
    // not wait for the handler: it may be made on a thread it joins.
    if (exiting_.load())
      return;
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.insert(client);
  }
  void Remove(HttpClientCurl* client) {
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.erase(client);
  }
  // Once true, clients start no request.
  bool exiting() const { return exiting_.load(); }

 private:
  LiveClients() : pid_(getpid()) { std::atexit(&LiveClients::AtExit); }

  static void AtExit();

  std::mutex mutex_;
  std::set<HttpClientCurl*> clients_;
  std::atomic<bool> exiting_{false};
  // A child made by fork without exec has none of its parent's threads to
  // join.
  const pid_t pid_;
};

class HttpClientCurl : public HttpClient {
 public:
  explicit HttpClientCurl(const HttpClientConfig& config) : config_(config) {
    EnsureCurlGlobalInit();
    LiveClients::Get().Add(this);
    LogPrint(kInfoSeverity, __FILE__, __LINE__, "Create httpclient:%p", this);
  }

  ~HttpClientCurl() override {
    LiveClients::Get().Remove(this);
    CancelAll();
    LogPrint(kInfoSeverity, __FILE__, __LINE__,
             "(%p)Destroy httpclient finish", this);
  }

  int64_t SendOnce(const HttpRequest& request,
                   HttpOnceCallback callback) override {
    if (request.url.empty() || request.method.empty()) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "(%p)http send failed, url or method is empty", this);
      return 0;
    }
    auto task = NewTask(request, TaskKind::kOnce);
    task->once_callback = std::move(callback);
    task->has_once_callback = !task->once_callback.is_null();
    return Start(std::move(task));
  }

  int64_t SendRepeat(const HttpRequest& request,
                     HttpRepeatCallback callback) override {
    if (request.url.empty() || request.method.empty()) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "(%p)http send failed, url or method is empty", this);
      return 0;
    }
    auto task = NewTask(request, TaskKind::kRepeat);
    task->repeat_callback = std::move(callback);
    return Start(std::move(task));
  }

  int64_t Upload(const HttpRequest& request,
                 HttpOnceCallback callback,
                 HttpProgressCallback progress) override {
    if (request.url.empty() || request.method.empty()) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "(%p)http upload file failed, url or method is empty", this);
      return 0;
    }
    if (request.file_path.empty()) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "(%p)http upload file failed, file path is empty", this);
      return 0;
    }
    auto task = NewTask(request, TaskKind::kUpload);
    task->once_callback = std::move(callback);
    task->has_once_callback = !task->once_callback.is_null();
    task->progress_callback = std::move(progress);
    struct stat info;
    if (stat(task->request->file_path.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      task->file_size = static_cast<uint64_t>(info.st_size);
    } else {
      task->file_failed = true;
    }
    if (!task->request->form_fields.empty()) {
      task->boundary = MakeMultipartBoundary();
      task->multipart_head = MakeMultipartHead(
          task->boundary, task->request->form_fields, task->request->file_path);
      task->multipart_tail = MakeMultipartTail(task->boundary);
    }
    return Start(std::move(task));
  }

  void CancelById(int64_t request_id) override {
    std::unique_ptr<HttpTask> doomed;
    {
      ScopedLock hold(&lock_);
      doomed = TakeTask(request_id);
      doomed.reset();
    }
  }

  void CancelAll() override { CancelAllInternal(/*quietly=*/false); }

  // Cancels every request and joins the transfer thread; without a log
  // line when |quietly| (at exit the logging thread may be gone).
  void CancelAllInternal(bool quietly) {
    std::unique_ptr<CurlSession> session;
    std::map<int64_t, std::unique_ptr<HttpTask>> tasks;
    {
      ScopedLock hold(&lock_);
      tasks.swap(task_map_);
      const size_t count = tasks.size();
      // Destroyed under the lock: their handles go to the session's
      // retired list, which its thread drains on the way out.
      tasks.clear();
      if (count && !quietly)
        LogPrint(kInfoSeverity, __FILE__, __LINE__,
                 "(%p)Cancel all task. size:%zu", this, count);
      if (session_) {
        session_->quit = true;
        session = std::move(session_);
      }
    }
    if (session) {
      curl_multi_wakeup(session->multi);
      if (session->thread.get_id() == std::this_thread::get_id()) {
        // The process exits from inside one of this client's callbacks:
        // the thread cannot join itself, and ends with the process.
        session->thread.detach();
        return;
      }
      session->thread.join();
      {
        std::lock_guard<std::mutex> hold(session->inbox->mutex);
        session->inbox->closed = true;
      }
      for (auto& pinned : session->pinned)
        curl_slist_free_all(pinned.second);
      curl_multi_cleanup(session->multi);
    }
  }

  void UpdateConfig(const HttpClientConfig& config) override {
    ScopedLock hold(&lock_);
    config_ = config;
    if (config_.max_download_bytes_per_second > 0) {
      const int64_t now = NowMs();
      for (auto& entry : task_map_)
        entry.second->start_time_ms = now;
    }
    if (session_)
      curl_multi_wakeup(session_->multi);
  }

  void ResumeRepeatDownloading(int64_t request_id) override {
    ScopedLock hold(&lock_);
    for (auto& entry : task_map_) {
      if (request_id == 0 || entry.first == request_id)
        entry.second->resume_requested = true;
    }
    if (session_)
      curl_multi_wakeup(session_->multi);
  }

  // curl callbacks: always on the transfer thread with |lock_| held.
  static size_t OnHeader(char* data, size_t size, size_t count, void* opaque);
  static size_t OnWrite(char* data, size_t size, size_t count, void* opaque);
  static size_t OnRead(char* data, size_t size, size_t count, void* opaque);
  static int OnSeek(void* opaque, curl_off_t offset, int origin);
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* opaque);
  static int OnProgress(void* opaque,
                        curl_off_t download_total,
                        curl_off_t received,
                        curl_off_t upload_total,
                        curl_off_t sent);
  static int OnResolverStart(void* resolver_state,
                             void* reserved,
                             void* opaque);
  static curl_socket_t OnOpenSocket(void* opaque,
                                    curlsocktype purpose,
                                    curl_sockaddr* address);

 private:
  std::unique_ptr<HttpTask> NewTask(const HttpRequest& request,
                                    TaskKind kind) {
    auto task = std::make_unique<HttpTask>();
    HttpRequest prepared;
    const EnvProxyConfig proxy = MovaEnvConfig::GetInstance()->GetProxyConfig();
    const std::string user_agent = GetConfigString(
        BaseConfigKeys::GetInstance().http_user_agent, std::string());
    if (http_internal::PrepareRequest(request, proxy.domain, proxy.sdk_appid,
                                      user_agent, &prepared)) {
      task->request = std::make_unique<HttpRequest>(std::move(prepared));
    } else {
      task->request = std::make_unique<HttpRequest>(request);
    }
    task->kind = kind;
    task->client = this;
    task->id = g_next_request_id.fetch_add(1);
    task->request->request_id = task->id;
    return task;
  }

  int64_t Start(std::unique_ptr<HttpTask> task) {
    const int64_t id = task->id;
    ScopedLock hold(&lock_);
    if (LiveClients::Get().exiting()) {
      // The exit handler has cancelled this client or is about to: a new
      // transfer thread would outlive it.
      return 0;
    }
    if (!session_)
      CreateSessionInternal(task->request->url);
    task->session = session_.get();
    MakeEasyInternal(task.get());
    task_map_[id] = std::move(task);
    HttpTask* started = task_map_[id].get();
    if (task_map_.size() >= kManyRequests) {
      LogPrintLimited(kInfoSeverity, __FILE__, __LINE__, 10000,
                      "(%p)Too much request waiting to be done. size:%zu",
                      this, task_map_.size());
    }
    started->received_bytes = 0;
    started->start_time_ms = NowMs();
    started->last_activity_ms = started->start_time_ms;
    if (started->kind == TaskKind::kUpload && started->file_failed) {
      // Nothing of an unreadable file is sent: the transfer thread reports
      // the failure without starting it.
      started->session->pending_add.push_back(nullptr);
      failed_uploads_.push_back(id);
    } else if (!StartLookups(started)) {
      started->session->pending_add.push_back(started->easy);
    }
    curl_multi_wakeup(session_->multi);
    return id;
  }

  // Looks up the names |task| connects to (the URL's host, or the SOCKS5
  // proxy's, which resolves the target itself) on a thread of their own;
  // false when every name is a literal. The transfer thread adds the
  // handle once the answer is in (AddResolved).
  bool StartLookups(HttpTask* task) {
    const HttpClientConfig& config = task->session->config;
    std::vector<std::pair<std::string, uint16_t>> names;
    if (!config.socks5_host.empty() && config.socks5_port != 0) {
      names.emplace_back(config.socks5_host, config.socks5_port);
    } else {
      const std::string url =
          http_internal::EncodeUrlIfNeeded(task->request->url);
      names.emplace_back(HostOf(url.c_str()), PortOf(url.c_str()));
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::pair<std::string, uint16_t>& n) {
                                 return n.first.empty() || n.second == 0 ||
                                        IsIpLiteralHost(n.first);
                               }),
                names.end());
    if (names.empty())
      return false;
    std::shared_ptr<ResolveInbox> inbox = task->session->inbox;
    const int64_t id = task->id;
    const bool via_proxy = !config.socks5_host.empty();
    if (AnswerFromKnownNames(task->session, id, names))
      return true;
    std::thread([inbox, id, names, via_proxy] {
      ResolvedNames answer;
      answer.task_id = id;
      HttpNameFilter* filter = g_name_filter.load();
      for (const auto& name : names) {
        answer.keys.push_back(NameKey(name.first, name.second));
        if (filter && !filter->AllowLookup(name.first)) {
          answer.failure = CURLE_COULDNT_RESOLVE_HOST;
          answer.own_error_code = 1003;
          answer.own_error = "lookup of " + name.first + " refused";
          break;
        }
        // No transfer of this client sets CURLOPT_INTERFACE: the cellular
        // lookup is asked only for one an application binds to "pdp_ip0".
        const std::vector<net::IpAddress> addresses =
            ResolveTransferHost(name.first, name.second, std::string());
        if (addresses.empty()) {
          answer.failure = via_proxy ? CURLE_COULDNT_RESOLVE_PROXY
                                     : CURLE_COULDNT_RESOLVE_HOST;
          answer.own_error = (via_proxy ? "Could not resolve proxy: "
                                        : "Could not resolve host: ") +
                             name.first;
          break;
        }
        answer.pins.push_back(
            CurlResolveEntry(name.first, name.second, addresses));
      }
      std::lock_guard<std::mutex> hold(inbox->mutex);
      if (inbox->closed)
        return;
      inbox->answers.push_back(std::move(answer));
      curl_multi_wakeup(inbox->multi);
    }).detach();
    return true;
  }

  static std::string NameKey(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
  }

  // Leaves the answer for task |id| in the session's inbox when every one
  // of |names| was answered within kKnownNameMs (a name the test filter
  // refuses fails it as a lookup would); false when one needs a lookup.
  // With |lock_| held.
  bool AnswerFromKnownNames(
      CurlSession* session,
      int64_t id,
      const std::vector<std::pair<std::string, uint16_t>>& names) {
    const int64_t now = NowMs();
    ResolvedNames answer;
    answer.task_id = id;
    answer.known = true;
    for (const auto& name : names) {
      auto known = session->known_names.find(NameKey(name.first, name.second));
      if (known == session->known_names.end() || known->second.second <= now)
        return false;
      answer.keys.push_back(known->first);
      answer.pins.push_back(known->second.first);
    }
    HttpNameFilter* filter = g_name_filter.load();
    for (const auto& name : names) {
      if (filter && !filter->AllowLookup(name.first)) {
        answer.failure = CURLE_COULDNT_RESOLVE_HOST;
        answer.own_error_code = 1003;
        answer.own_error = "lookup of " + name.first + " refused";
        break;
      }
    }
    std::lock_guard<std::mutex> hold(session->inbox->mutex);
    session->inbox->answers.push_back(std::move(answer));
    return true;
  }

  // Keeps the answers of a lookup for the session's next requests.
  static void RememberNames(CurlSession* session, const ResolvedNames& answer) {
    if (answer.known || answer.failure != CURLE_OK ||
        answer.keys.size() != answer.pins.size())
      return;
    const int64_t now = NowMs();
    auto& known = session->known_names;
    for (auto it = known.begin(); it != known.end();) {
      if (it->second.second <= now)
        it = known.erase(it);
      else
        ++it;
    }
    for (size_t i = 0; i < answer.keys.size(); ++i) {
      if (known.size() >= kKnownNames && !known.count(answer.keys[i]))
        break;
      known[answer.keys[i]] = {answer.pins[i], now + kKnownNameMs};
    }
  }

  // On the transfer thread: the looked-up handles join the multi, pinned to
  // their answers; a failed lookup ends its task.
  void AddResolved(CurlSession* session) {
    std::vector<ResolvedNames> answers;
    {
      std::lock_guard<std::mutex> hold(session->inbox->mutex);
      answers.swap(session->inbox->answers);
    }
    for (ResolvedNames& answer : answers) {
      RememberNames(session, answer);
      auto it = task_map_.find(answer.task_id);
      if (it == task_map_.end() || it->second->session != session)
        continue;
      HttpTask* task = it->second.get();
      if (answer.failure != CURLE_OK) {
        if (answer.own_error_code) {
          task->own_error_code = answer.own_error_code;
          task->own_error = answer.own_error;
        }
        if (!task->own_error_code) {
          snprintf(task->error_buffer, sizeof(task->error_buffer), "%s",
                   answer.own_error.c_str());
        }
        Complete(task, answer.failure);
        continue;
      }
      curl_slist* pins = nullptr;
      for (const std::string& pin : answer.pins)
        pins = curl_slist_append(pins, pin.c_str());
      curl_easy_setopt(task->easy, CURLOPT_RESOLVE, pins);
      session->pinned[task->easy] = pins;
      task->in_multi = true;
      curl_multi_add_handle(session->multi, task->easy);
    }
  }

  // Frees the pins of a handle that left the multi.
  static void Unpin(CurlSession* session, CURL* easy) {
    auto pinned = session->pinned.find(easy);
    if (pinned == session->pinned.end())
      return;
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(pinned->second);
    session->pinned.erase(pinned);
  }

  void CreateSessionInternal(const std::string& url) {
    session_ = std::make_unique<CurlSession>();
    session_->multi = curl_multi_init();
    session_->inbox = std::make_shared<ResolveInbox>();
    session_->inbox->multi = session_->multi;
    session_->config = config_;
    session_->no_system_proxy = IsLocalHost(url);
    curl_multi_setopt(session_->multi, CURLMOPT_PIPELINING,
                      config_.keep_alive ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    CurlSession* session = session_.get();
    session_->thread = std::thread([this, session] { Run(session); });
  }

  void MakeEasyInternal(HttpTask* task) {
    const HttpRequest& request = *task->request;
    CurlSession* session = task->session;
    CURL* easy = nullptr;
    if (!session->spare.empty()) {
      easy = session->spare.back();
      session->spare.pop_back();
    } else {
      easy = curl_easy_init();
    }
    task->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL,
                     http_internal::EncodeUrlIfNeeded(request.url).c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, task);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task->error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https request never goes on over http; OnHeader also refuses the
    // step down after an http to https redirect.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     IsHttps(request.url.c_str()) ? "https" : "http,https");
    const long timeout_s = config_.request_timeout_ms / 1000;
    if (timeout_s > 0) {
      // An idle limit, not a total one: a long download that keeps moving
      // is never cut. The connection set-up moves no byte the client sees,
      // so it gets the same limit from curl.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout_s);
      task->idle_limit_ms = static_cast<int64_t>(timeout_s) * 1000;
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION,
                     &HttpClientCurl::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, task);
    if (g_name_filter.load()) {
      curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION,
                       &HttpClientCurl::OnResolverStart);
      curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, task);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION,
                       &HttpClientCurl::OnOpenSocket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, task);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpClientCurl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, task);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClientCurl::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, task);

    if (!config_.verify_certificates) {
      LogPrint(kWarningSeverity, __FILE__, __LINE__,
               "(%p)certificate verification is off for request %lld", this,
               static_cast<long long>(task->id));
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      // curl would parse the system bundle for every connection; the
      // process-wide store replaces it (OnSslContext). curl's own cache
      // of a store per multi handle would pin the first store it saw.
      task->ca_file = GetConfigString(kHttpCaFileKey, std::string());
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION,
                       &HttpClientCurl::OnSslContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, task);
    }

    const HttpClientConfig& session_config = task->session->config;
    if (!session_config.socks5_host.empty() && session_config.socks5_port != 0) {
      const std::string proxy = "socks5h://" + session_config.socks5_host + ":" +
                                std::to_string(session_config.socks5_port);
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
      if (!session_config.socks5_user.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                         session_config.socks5_user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                         session_config.socks5_password.c_str());
      }
    } else if (task->session->no_system_proxy) {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }

    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) {
      if (header.first.empty() || header.second.empty())
        continue;
      headers = curl_slist_append(
          headers, (header.first + ": " + header.second).c_str());
    }
    headers = curl_slist_append(headers, config_.keep_alive
                                             ? "Connection: keep-alive"
                                             : "Connection: close");
    if (task->kind == TaskKind::kUpload) {
      if (!task->multipart_head.empty()) {
        headers = curl_slist_append(
            headers, ("Content-Type: multipart/form-data; boundary=" +
                      task->boundary)
                         .c_str());
      }
      HttpTask* raw = task;
      task->body_source = std::make_unique<MultipartBodySource>(
          task->multipart_head, request.file_path, task->file_size,
          task->multipart_tail, [raw](uint64_t position) {
            if (raw->progress_callback)
              raw->progress_callback.Run(raw->request.get(), position,
                                         raw->file_size);
          });
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(task->body_source->TotalSize()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpClientCurl::OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, task);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &HttpClientCurl::OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, task);
    } else if (!request.body.IsEmpty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.Size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.Data());
      if (request.method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    task->header_list = headers;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }

  // Erases the task of |id| from the map and hands it to the caller.
  std::unique_ptr<HttpTask> TakeTask(int64_t id) {
    auto it = task_map_.find(id);
    if (it == task_map_.end())
      return nullptr;
    std::unique_ptr<HttpTask> task = std::move(it->second);
    task_map_.erase(it);
    return task;
  }

  // Whether |task| is still this client's live record.
  bool IsLive(const HttpTask* task) const {
    auto it = task_map_.find(task->id);
    return it != task_map_.end() && it->second.get() == task;
  }

  int32_t GetStatusCode(long status) {
    const int32_t code = http_internal::MapHttpStatus(status);
    if (code == 1999) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__, "(%p)Failed to convert status code: %ld",
               this, status);
    }
    return code;
  }

  // Builds the response and calls the task's callback; result 1 or 2 ends
  // the task. Returns whether a partial event asked to pause.
  bool OnResponse(HttpResultType result,
                  int32_t status_code,
                  const std::string& message,
                  HttpTask* task,
                  const std::map<std::string, std::string>* headers,
                  const char* data,
                  size_t length) {
    UpdateRedirects(task);
    auto response = std::make_unique<HttpResponse>();
    response->status_code = status_code;
    response->message = message;
    response->redirect_count = task->redirect_count;
    response->redirect_url = task->redirect_url;
    if (headers)
      response->headers = *headers;
    if (data && length)
      response->body = SharedByteBuffer::FromBytes(data, length);
    response->remote_endpoint = task->remote_endpoint;
    bool pause = false;
    if (task->has_once_callback) {
      if (task->once_callback) {
        HttpOnceCallback callback = std::move(task->once_callback);
        callback.RunOnce(result, task->request.get(),
                         std::move(response));
      }
    } else if (task->repeat_callback) {
      task->repeat_callback.Run(result, task->request.get(),
                                std::move(response), &pause);
    }
    if (result != kHttpResultPartial) {
      TakeTask(task->id).reset();
      return false;
    }
    return pause && !task->has_once_callback;
  }

  // curl follows redirects itself; after one, the effective URL is the
  // absolute URL of the last redirect followed.
  void UpdateRedirects(HttpTask* task) {
    long count = 0;
    curl_easy_getinfo(task->easy, CURLINFO_REDIRECT_COUNT, &count);
    if (count <= 0)
      return;
    char* url = nullptr;
    curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url && *url) {
      task->redirect_count = static_cast<uint32_t>(count);
      task->redirect_url = url;
    }
  }

  void RecordRemoteEndpoint(HttpTask* task) {
    if (!task->remote_endpoint.empty())
      return;
    char* ip = nullptr;
    char* url = nullptr;
    curl_easy_getinfo(task->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (ip && url)
      task->remote_endpoint = http_internal::RemoteEndpointFor(url, ip);
  }

  // The header event: the final reply's status and headers. Returns
  // whether the callback asked to pause.
  bool DeliverHeaders(HttpTask* task) {
    task->headers_delivered = true;
    RecordRemoteEndpoint(task);
    if (task->kind == TaskKind::kOnce)
      return false;
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    const std::map<std::string, std::string> headers = task->reply_headers;
    return OnResponse(kHttpResultPartial, GetStatusCode(status),
                      http_internal::ReasonPhrase(status), task, &headers,
                      nullptr, 0);
  }

  void Suspend(HttpTask* task) {
    if (task->suspended || task->has_once_callback)
      return;
    task->suspended = true;
    curl_easy_pause(task->easy, CURLPAUSE_RECV);
  }

  void Resume(HttpTask* task) {
    task->resume_requested = false;
    task->resume_at_ms = 0;
    if (!task->suspended)
      return;
    task->suspended = false;
    task->received_bytes = 0;
    task->start_time_ms = NowMs();
    task->last_activity_ms = task->start_time_ms;
    // May deliver data held back by curl at once, through OnWrite.
    curl_easy_pause(task->easy, CURLPAUSE_CONT);
  }

  void Complete(HttpTask* task, CURLcode code) {
    // curl takes a connection closed inside the headers for their end; a
    // reply cut short is a lost connection, not a success.
    if (code == CURLE_OK && !task->headers_complete)
      code = CURLE_PARTIAL_FILE;
    if (code == CURLE_OK || task->headers_delivered)
      RecordRemoteEndpoint(task);
    if (code != CURLE_OK) {
      int32_t mapped = task->file_failed
                           ? 1001
                           : http_internal::MapTransportError(code);
      std::string description = task->error_buffer[0]
                                    ? std::string(task->error_buffer)
                                    : std::string(curl_easy_strerror(code));
      if (task->file_failed)
        description = "cannot read the upload file " + task->request->file_path;
      if (task->own_error_code) {
        mapped = task->own_error_code;
        description = task->own_error;
      }
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "(%p)http request failed, error: %s code: %d", this,
               description.c_str(), static_cast<int>(code));
      OnResponse(kHttpResultError, mapped, description, task, nullptr, nullptr,
                 0);
      return;
    }
    if (task->kind == TaskKind::kOnce) {
      long status = 0;
      curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
      const std::map<std::string, std::string> headers = task->reply_headers;
      const std::string body = std::move(task->reply_body);
      OnResponse(kHttpResultComplete, GetStatusCode(status),
                 http_internal::ReasonPhrase(status), task, &headers,
                 body.data(), body.size());
      return;
    }
    if (!task->headers_delivered) {
      // A reply without a body: its headers come first all the same.
      DeliverHeaders(task);
      if (!IsLive(task))
        return;
    }
    OnResponse(kHttpResultComplete, 200, "200 OK", task, nullptr, nullptr, 0);
  }

  // Whether |task| is waiting on bytes that the idle limit bounds.
  static bool IsIdleWatched(const HttpTask* task) {
    return task->in_multi && task->idle_limit_ms > 0 && !task->suspended &&
           !task->resume_requested && !task->resume_at_ms;
  }

  // Fails the tasks of |session| that moved no byte for their idle limit;
  // returns the ms until the next one may (kMaxPollMs when none).
  int FailIdleTasks(CurlSession* session) {
    const int64_t now = NowMs();
    std::vector<int64_t> idle;
    int64_t next = kMaxPollMs;
    for (auto& entry : task_map_) {
      const HttpTask* task = entry.second.get();
      if (task->session != session || !IsIdleWatched(task))
        continue;
      const int64_t left = task->last_activity_ms + task->idle_limit_ms - now;
      if (left <= 0)
        idle.push_back(entry.first);
      else
        next = std::min(next, left);
    }
    for (int64_t id : idle) {
      auto it = task_map_.find(id);
      if (it == task_map_.end())
        continue;
      HttpTask* task = it->second.get();
      task->own_error_code = 1007;
      task->own_error = "no byte moved for " +
                        std::to_string(now - task->last_activity_ms) + " ms";
      Complete(task, CURLE_OPERATION_TIMEDOUT);
    }
    return static_cast<int>(next);
  }

  // Whether the reply that just ended may be followed: a redirect from
  // https to anything else is refused, whatever came before it.
  bool RedirectAllowed(HttpTask* task) {
    long status = 0;
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399)
      return true;
    const std::string* location = FindHeader(task->reply_headers, "Location");
    char* current = nullptr;
    curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!location || location->empty() || !IsHttps(current))
      return true;
    std::string scheme;
    CURLU* target = curl_url();
    char* text = nullptr;
    if (curl_url_set(target, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(target, CURLUPART_URL, location->c_str(),
                     CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(target, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
      scheme = text;
      curl_free(text);
    }
    curl_url_cleanup(target);
    // A Location that does not parse is curl's to refuse.
    if (scheme.empty() || strcasecmp(scheme.c_str(), "https") == 0)
      return true;
    // Complete logs it with the failure.
    task->own_error_code = kRefusedRedirectCode;
    task->own_error = "redirect from https to " + scheme + " refused";
    return false;
  }

  void FailUnreadableUpload(int64_t id) {
    auto it = task_map_.find(id);
    if (it == task_map_.end())
      return;
    HttpTask* task = it->second.get();
    task->file_failed = true;
    Complete(task, CURLE_READ_ERROR);
  }

  // The transfer thread of |session|.
  void Run(CurlSession* session) {
    lock_.Lock();
    while (!session->quit) {
      DrainRetired(session);
      for (CURL* easy : session->pending_add) {
        if (easy) {
          HttpTask* task = nullptr;
          curl_easy_getinfo(easy, CURLINFO_PRIVATE, &task);
          task->in_multi = true;
          curl_multi_add_handle(session->multi, easy);
        }
      }
      session->pending_add.clear();
      AddResolved(session);
      std::vector<int64_t> failed;
      failed.swap(failed_uploads_);
      for (int64_t id : failed)
        FailUnreadableUpload(id);
      DrainRetired(session);

      const int64_t now = NowMs();
      std::vector<HttpTask*> due;
      for (auto& entry : task_map_) {
        HttpTask* task = entry.second.get();
        if (task->session != session || !task->in_multi)
          continue;
        if (task->resume_requested ||
            (task->resume_at_ms && task->resume_at_ms <= now))
          due.push_back(task);
      }
      for (HttpTask* task : due) {
        if (IsLive(task))
          Resume(task);
      }
      DrainRetired(session);

      int running = 0;
      curl_multi_perform(session->multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(session->multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
          continue;
        HttpTask* task = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &task);
        if (task && IsLive(task))
          Complete(task, message->data.result);
      }
      DrainRetired(session);
      int poll_ms = FailIdleTasks(session);
      DrainRetired(session);
      if (session->quit || !session->pending_add.empty() ||
          !failed_uploads_.empty())
        continue;
      // Throttled transfers set their resumption during the transfer above.
      const int64_t after = NowMs();
      for (auto& entry : task_map_) {
        const HttpTask* task = entry.second.get();
        if (task->session == session && task->resume_at_ms) {
          poll_ms = static_cast<int>(std::max<int64_t>(
              0, std::min<int64_t>(poll_ms, task->resume_at_ms - after)));
        }
      }
      lock_.Unlock();
      curl_multi_poll(session->multi, nullptr, 0, poll_ms, nullptr);
      lock_.Lock();
    }
    DrainRetired(session);
    for (CURL* easy : session->pending_add) {
      if (easy)
        curl_easy_cleanup(easy);
    }
    session->pending_add.clear();
    for (CURL* easy : session->spare)
      curl_easy_cleanup(easy);
    session->spare.clear();
    lock_.Unlock();
  }

  void DrainRetired(CurlSession* session) {
    for (auto& handle : session->retired) {
      // Removal ends the transfer with a last progress call; its task is
      // gone already.
      curl_easy_setopt(handle.first, CURLOPT_NOPROGRESS, 1L);
      curl_easy_setopt(handle.first, CURLOPT_XFERINFODATA, nullptr);
      curl_multi_remove_handle(session->multi, handle.first);
      Unpin(session, handle.first);
      if (handle.second)
        curl_slist_free_all(handle.second);
      if (session->spare.size() < kSpareEasyHandles && !session->quit) {
        // Keeps the handle's buffers; every option goes back to its
        // default.
        curl_easy_reset(handle.first);
        session->spare.push_back(handle.first);
      } else {
        curl_easy_cleanup(handle.first);
      }
    }
    session->retired.clear();
  }

  base::LockImpl lock_;
  std::unique_ptr<CurlSession> session_;
  std::map<int64_t, std::unique_ptr<HttpTask>> task_map_;
  std::vector<int64_t> failed_uploads_;
  HttpClientConfig config_;
};

void LiveClients::AtExit() {
  LiveClients& live = Get();
  if (getpid() != live.pid_)
    return;
  std::lock_guard<std::mutex> hold(live.mutex_);
  live.exiting_.store(true);
  for (HttpClientCurl* client : live.clients_)
    client->CancelAllInternal(/*quietly=*/true);
}

size_t HttpClientCurl::OnHeader(char* data,
                                size_t size,
                                size_t count,
                                void* opaque) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  const size_t length = size * count;
  task->last_activity_ms = NowMs();
  const std::string line(data, length);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // Each reply (a 1xx, a redirect, the final one) starts afresh.
    task->reply_headers.clear();
    task->headers_complete = false;
    task->reply_body_bytes = 0;
    task->reply_status = atoi(line.c_str() + line.find(' ') + 1);
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    task->headers_complete = true;
    // 0 ends the transfer before curl follows the redirect, or before a
    // body announced over the limit arrives.
    if (!task->client->RedirectAllowed(task))
      return 0;
    // A redirect's or a HEAD reply's length is not a body the caller gets.
    const bool has_body = (task->reply_status < 300 || task->reply_status > 399) &&
                          task->request->method != "HEAD";
    const std::string* announced =
        FindHeader(task->reply_headers, "Content-Length");
    if (has_body && announced &&
        BodyOverLimit(task, strtoll(announced->c_str(), nullptr, 10)))
      return 0;
    return length;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos && colon > 0) {
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    auto it = task->reply_headers.find(key);
    if (it == task->reply_headers.end())
      task->reply_headers[key] = value;
    else
      it->second += ", " + value;
  }
  return length;
}

size_t HttpClientCurl::OnWrite(char* data,
                               size_t size,
                               size_t count,
                               void* opaque) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  HttpClientCurl* client = task->client;
  const size_t length = size * count;
  if (!client->IsLive(task))
    return CURL_WRITEFUNC_ERROR;
  task->last_activity_ms = NowMs();
  if (!task->headers_delivered) {
    const bool pause = client->DeliverHeaders(task);
    if (!client->IsLive(task))
      return CURL_WRITEFUNC_ERROR;
    if (pause) {
      // curl keeps this chunk and hands it over again on resumption.
      task->suspended = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  task->reply_body_bytes += static_cast<int64_t>(length);
  if (BodyOverLimit(task, task->reply_body_bytes))
    return CURL_WRITEFUNC_ERROR;
  switch (task->kind) {
    case TaskKind::kOnce:
      task->reply_body.append(data, length);
      return length;
    case TaskKind::kUpload:
      return length;
    case TaskKind::kRepeat:
      break;
  }
  task->received_bytes += static_cast<int64_t>(length);
  const bool pause = client->OnResponse(kHttpResultPartial, 200, std::string(),
                                        task, nullptr, data, length);
  if (!client->IsLive(task))
    return CURL_WRITEFUNC_ERROR;
  if (pause) {
    client->Suspend(task);
  } else if (!task->suspended &&
             client->config_.max_download_bytes_per_second >= 1) {
    const int64_t delay = http_internal::ThrottleDelayMs(
        task->received_bytes, NowMs() - task->start_time_ms,
        client->config_.max_download_bytes_per_second);
    if (delay > 0) {
      client->Suspend(task);
      task->resume_at_ms = NowMs() + delay;
    }
  }
  return length;
}

size_t HttpClientCurl::OnRead(char* data,
                              size_t size,
                              size_t count,
                              void* opaque) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  if (!task->body_source || !task->client->IsLive(task))
    return CURL_READFUNC_ABORT;
  if (!task->body_opened) {
    task->body_opened = true;
    if (!task->body_source->Open()) {
      task->file_failed = true;
      return CURL_READFUNC_ABORT;
    }
  }
  const int64_t n = task->body_source->Read(data, size * count);
  if (n < 0) {
    task->file_failed = true;
    return CURL_READFUNC_ABORT;
  }
  if (n > 0)
    task->last_activity_ms = NowMs();
  return static_cast<size_t>(n);
}

int HttpClientCurl::OnSeek(void* opaque, curl_off_t offset, int origin) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  if (offset != 0 || origin != SEEK_SET || !task->body_source)
    return CURL_SEEKFUNC_CANTSEEK;
  task->body_opened = true;
  if (!task->body_source->Rewind()) {
    task->file_failed = true;
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

CURLcode HttpClientCurl::OnSslContext(CURL*, void* ssl_ctx, void* opaque) {
  const HttpTask* task = static_cast<const HttpTask*>(opaque);
  X509_STORE* store = http_internal::AcquireTrustStore(task->ca_file);
  if (!store)
    return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

int HttpClientCurl::OnProgress(void* opaque,
                               curl_off_t,
                               curl_off_t received,
                               curl_off_t,
                               curl_off_t sent) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  if (!task)
    return 0;
  if (received != task->seen_received || sent != task->seen_sent) {
    task->seen_received = received;
    task->seen_sent = sent;
    task->last_activity_ms = NowMs();
  }
  return 0;
}

int HttpClientCurl::OnResolverStart(void*, void*, void* opaque) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  HttpNameFilter* filter = g_name_filter.load();
  if (!filter)
    return 0;
  // After a redirect the effective URL is already the new one.
  char* url = nullptr;
  curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &url);
  std::vector<std::string> names = {HostOf(url)};
  // Through a proxy both names leave the machine: the proxy's is looked
  // up, the target's goes to the proxy.
  const HttpClientConfig& config = task->session->config;
  if (!config.socks5_host.empty() && config.socks5_port != 0)
    names.push_back(config.socks5_host);
  for (const std::string& name : names) {
    if (!name.empty() && !filter->AllowLookup(name)) {
      task->own_error_code = 1003;
      task->own_error = "lookup of " + name + " refused";
      return 1;
    }
  }
  return 0;
}

curl_socket_t HttpClientCurl::OnOpenSocket(void* opaque,
                                           curlsocktype purpose,
                                           curl_sockaddr* address) {
  HttpTask* task = static_cast<HttpTask*>(opaque);
  HttpNameFilter* filter = g_name_filter.load();
  if (filter && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    }
    if (!filter->AllowConnect(text)) {
      task->own_error_code = 1004;
      task->own_error = std::string("connection to ") + text + " refused";
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

}  // namespace

HttpNameFilter* SetHttpNameFilterForTesting(HttpNameFilter* filter) {
  return g_name_filter.exchange(filter);
}

std::unique_ptr<HttpClient> CreateHttpClient(const HttpClientConfig& config) {
  return std::make_unique<HttpClientCurl>(config);
}

}  // namespace nuvela
