#include "sdk/zub/ptt/websockets/websockets_client.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/single_thread_task_runner.h"
#include "base/task/common/task_annotator.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/http/internal/trust_store.h"
#include "nuvela_base/logger/log_stream.h"
#include "nuvela_base/transfer_host_resolver.h"
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

namespace nuvela {

const char kWebsocketsCaFileKey[] = "Nuvela.Network.websocket.ca.file";

namespace {

constexpr int32_t kWebsocketsClientThreadType = 707;

std::string ConfigString(const char* key) {
  return GetConfigString(key, std::string());
}

// The service loop wakes at least this often even when nothing happens: a
// backstop for its own checks (every event that needs the loop also wakes
// it, and the receive time-out has a timer of its own).
constexpr int kServiceWaitMs = 5000;

// The connect time-out when the options give none.
constexpr int32_t kDefaultConnectTimeoutSeconds = 30;

constexpr char kPing[] = "ping";
constexpr char kConnectError[] = "ConnectToServer error";
constexpr char kReceiveTimeout[] = "Receive timeout";
// Event 1 text for a connection that closed before any message arrived.
constexpr char kClosedBeforeData[] = "Connection closed";
// Event 1 text for a handshake still unanswered at the connect time-out.
constexpr char kHandshakeTimedOut[] = "Handshake timed out";
// Event 1 text for a service silent for the connect time-out after the
// upgrade.
constexpr char kSilentAfterUpgrade[] = "No message after the upgrade";
// Reading is switched off and on between service calls, never inside a
// callback of the connection: switched off while the library still parses
// what it read, the library keeps the rest in its buffer list, and its
// client path then hands that list back to itself for ever (libwebsockets
// 4.1: each pass caches the unparsed bytes again as a new segment and uses
// up the old one, inside one service call). Applied at once, also when the
// library would defer it.
constexpr int kStopReading = LWS_RXFLOW_REASON_APPLIES_DISABLE |
                             LWS_RXFLOW_REASON_USER_BOOL |
                             LWS_RXFLOW_REASON_FLAG_PROCESS_NOW;
constexpr int kStartReading = LWS_RXFLOW_REASON_APPLIES_ENABLE |
                              LWS_RXFLOW_REASON_USER_BOOL |
                              LWS_RXFLOW_REASON_FLAG_PROCESS_NOW;

// Event 7 text.
constexpr char kMessageTooLong[] = "Message longer than 1048576 bytes";
static_assert(kWebsocketsMaxReceivedMessageLength == 1048576,
              "kMessageTooLong names the bound");

// The request line and the headers are written as given: a control
// character, or a space where the line has none, would end them early or
// add lines of the caller's making.
bool HasForbiddenByte(const std::string& text, bool blanks_allowed) {
  for (unsigned char c : text) {
    const bool blank = c == ' ' || c == '\t';
    if (blank ? !blanks_allowed : (c < 0x20 || c == 0x7f))
      return true;
  }
  return false;
}

bool IsWellFormedRequest(const WebsocketsUrl& url) {
  if (HasForbiddenByte(url.host, false) || HasForbiddenByte(url.path, false) ||
      HasForbiddenByte(url.query, false)) {
    return false;
  }
  for (const auto& header : url.headers) {
    if (header.first.empty() || HasForbiddenByte(header.first, false) ||
        header.first.find(':') != std::string::npos ||
        HasForbiddenByte(header.second, true)) {
      return false;
    }
  }
  return true;
}

int ProtocolCallback(lws* wsi,
                     lws_callback_reasons reason,
                     void* user,
                     void* in,
                     size_t len);

const lws_protocols kProtocols[] = {
    {"WS", &ProtocolCallback, kWebsocketsMaxMessageLength,
     kWebsocketsMaxMessageLength, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void LwsLogCallback(int level, const char* line) {
  if (!line)
    return;
  base::LogSeverity severity = -1;
  if (level & LLL_ERR)
    severity = base::LOG_ERROR;
  else if (level & LLL_WARN)
    severity = base::LOG_WARNING;
  else if (level & (LLL_NOTICE | LLL_INFO))
    severity = base::LOG_INFO;
  if (severity < 0 && !VLOG_IS_ON(1))
    return;
  std::string text(line);
  // The library ends its lines with a line feed of its own.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  nuvela::LogStream(__FILE__, __LINE__, "LwsLogCallback", severity).stream()
      << "[lws] " << text;
}

// The words the HTTP client (libcurl) uses for a refused certificate.
std::string CertificateErrorText(int error, const std::string& host) {
  if (error == X509_V_ERR_HOSTNAME_MISMATCH ||
      error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "SSL: no alternative certificate subject name matches target "
           "host name '" +
           host + "'";
  }
  return std::string("SSL certificate problem: ") +
         X509_verify_cert_error_string(error);
}

#define ZLOG(severity, function) \
  nuvela::LogStream(__FILE__, __LINE__, function, base::LOG_##severity).stream()

}  // namespace

// Routes the library's calls to the client named by the connection's user
// data, or by the context's for calls without a connection.
struct WebsocketsClientCallbacks {
  static int Handle(lws* wsi,
                    lws_callback_reasons reason,
                    void* user,
                    void* in,
                    size_t len) {
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
      // |user| is the TLS context here; the client is the context's.
      WebsocketsClient* client =
          wsi ? static_cast<WebsocketsClient*>(
                    lws_context_user(lws_get_context(wsi)))
              : nullptr;
      LoadTrustStore(static_cast<SSL_CTX*>(user),
                     client ? client->ca_file_ : std::string());
      return 0;
    }
    if (reason == LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION) {
      // |user| is the verification context and |len| OpenSSL's verdict on
      // the certificate at hand; the library keeps its decision (0).
      WebsocketsClient* client =
          wsi ? static_cast<WebsocketsClient*>(
                    lws_context_user(lws_get_context(wsi)))
              : nullptr;
      if (client) {
        client->reached_ = true;
        if (len == 0 && client->certificate_error_ == 0 && user &&
            !client->insecure_) {
          client->certificate_error_ = X509_STORE_CTX_get_error(
              static_cast<X509_STORE_CTX*>(user));
        }
      }
      return 0;
    }
    auto* client = static_cast<WebsocketsClient*>(user);
    if (!client)
      return 0;
    client->Progressed();
    switch (reason) {
      case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        client->OnConnectionError(static_cast<const char*>(in), len);
        break;
      case LWS_CALLBACK_CLIENT_ESTABLISHED:
        ZLOG(INFO, "LwsCallbackFunc") << "[zub]LwsCallbackFunc connecting";
        client->OnEstablished(wsi);
        break;
      case LWS_CALLBACK_CLOSED:
      case LWS_CALLBACK_CLIENT_CLOSED:
        client->OnClosed(reason);
        break;
      case LWS_CALLBACK_CLIENT_RECEIVE:
        return client->OnReceive(wsi, static_cast<const char*>(in), len);
      case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        client->last_receive_ms_ = base::TimeTicks::NowMilliseconds();
        break;
      case LWS_CALLBACK_CLIENT_WRITEABLE:
        client->OnWriteable(wsi);
        break;
      case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        client->reached_ = true;
        client->AddHandshakeHeaders(wsi, in, len);
        break;
      case LWS_CALLBACK_TIMER:
        client->OnTimer(wsi);
        break;
      default:
        break;
    }
    return 0;
  }

  // The process's shared store (the system's certificates, parsed once, and
  // the CA file): parsing the system's certificates for every connection
  // cost tens of milliseconds each, seconds under a sanitizer. An unreadable
  // CA file is reported where the store is built.
  static void LoadTrustStore(SSL_CTX* ssl_ctx, const std::string& ca_file) {
    if (!ssl_ctx)
      return;
    X509_STORE* store = http_internal::AcquireTrustStore(ca_file);
    if (!store) {
      ZLOG(ERROR, "LoadTrustStore") << "[zub]LoadTrustStore out of memory";
      return;
    }
    SSL_CTX_set1_cert_store(ssl_ctx, store);
    X509_STORE_free(store);
  }
};

namespace {

int ProtocolCallback(lws* wsi,
                     lws_callback_reasons reason,
                     void* user,
                     void* in,
                     size_t len) {
  return WebsocketsClientCallbacks::Handle(wsi, reason, user, in, len);
}

}  // namespace

// The process's exit frees the TLS library's shared state (OpenSSL's exit
// handler), and with it the locks a connection's thread takes, also after
// that thread's function has returned: its own end runs the library's
// per-thread clean-up. Only a join orders that end before the exit. A
// program may return from main while a session runs, right after a Stop
// whose close is still under way, or while another thread (a helper, a
// worker's Uninit) is joining a client's thread. The guard holds every
// client thread started and not yet joined; its exit handler, registered
// after the library's and so run before it, stops each live loop, has each
// such thread joined on a helper of its own (a second Stop waits for a join
// already under way, then returns) and waits for those joins while the
// loops make progress. A loop stuck inside the library (frozen by a
// debugger or a signal) cannot be ended; the exit is not held for it beyond
// kStuckMs without progress. A child made by fork has none of its parent's
// threads: its exit touches nothing here.
struct WebsocketsExitGuard {
  static constexpr int64_t kStuckMs = 500;

  static WebsocketsExitGuard& Get() {
    // Never destroyed: the exit handler runs during static destruction.
    static WebsocketsExitGuard* const guard = new WebsocketsExitGuard();
    return *guard;
  }

  bool exiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return exiting_;
  }

  // A client thread just started; false once the process exits (the caller
  // stops the thread: no thread starts then).
  bool AddThread(const std::shared_ptr<base::Thread>& thread,
                 const std::weak_ptr<WebsocketsClient>& client,
                 const std::shared_ptr<WebsocketsClient::ConnectTasks>& tasks) {
    std::lock_guard<std::mutex> hold(lock_);
    if (exiting_)
      return false;
    threads_.push_back(Unjoined{thread, client, tasks});
    return true;
  }

  // Ends |thread| (whoever calls it, while the client is live or after)
  // and tells a waiting exit once it is joined.
  void Join(std::shared_ptr<base::Thread> thread) {
    thread->Stop();
    std::shared_ptr<base::Thread> held;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->thread == thread) {
        held = std::move(it->thread);
        threads_.erase(it);
        break;
      }
    }
    ++joins_;
    joined_.notify_all();
    // The last reference goes on this thread, not on the exit's.
    thread.reset();
    held.reset();
  }

  // Join on a thread of its own: for a thread that cannot join itself and
  // for a loop that may be stuck.
  void JoinLater(std::shared_ptr<base::Thread> thread) {
    std::thread([thread]() mutable { Get().Join(std::move(thread)); })
        .detach();
  }

  // Once a library context exists, from the client thread.
  void RegisterExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&WebsocketsExitGuard::AtExit); });
  }

 private:
  struct Unjoined {
    std::shared_ptr<base::Thread> thread;
    std::weak_ptr<WebsocketsClient> client;
    std::shared_ptr<WebsocketsClient::ConnectTasks> tasks;
  };

  WebsocketsExitGuard() : pid_(getpid()) {}

  static bool IsCurrent(const std::shared_ptr<base::Thread>& thread) {
    auto runner = thread->GetTaskRunner();
    return runner && runner->RunsTasksInCurrentSequence();
  }

  static void AtExit() {
    WebsocketsExitGuard& guard = Get();
    if (getpid() != guard.pid_)
      return;
    std::vector<Unjoined> threads;
    {
      std::lock_guard<std::mutex> hold(guard.lock_);
      guard.exiting_ = true;
      threads = guard.threads_;
    }
    const base::Thread* own = nullptr;
    std::vector<std::shared_ptr<WebsocketsClient::ConnectTasks>> tasks;
    for (Unjoined& unjoined : threads) {
      // exit() called on a client thread (from an event): it cannot be
      // joined, and it runs the exit itself.
      if (IsCurrent(unjoined.thread)) {
        own = unjoined.thread.get();
        continue;
      }
      tasks.push_back(unjoined.tasks);
      // The helper holds the only reference taken here.
      std::thread([weak = unjoined.client,
                   thread = std::move(unjoined.thread)]() mutable {
        // Should the client lose its last owner meanwhile, it ends here
        // (its own end joins the thread), before the exit is told.
        if (std::shared_ptr<WebsocketsClient> client = weak.lock()) {
          client->stop_ = true;
          client->CancelLookup();
          client->WakeServiceLoop();
        }
        Get().Join(std::move(thread));
      }).detach();
    }
    std::unique_lock<std::mutex> hold(guard.lock_);
    const auto progress = [&] {
      uint64_t sum = guard.joins_;
      for (const auto& t : tasks)
        sum += t->progress.load(std::memory_order_relaxed);
      return sum;
    };
    const auto all_joined = [&] {
      return std::all_of(
          guard.threads_.begin(), guard.threads_.end(),
          [own](const Unjoined& u) { return u.thread.get() == own; });
    };
    uint64_t seen = progress();
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(kStuckMs);
      if (guard.joined_.wait_until(hold, deadline, all_joined))
        return;
      const uint64_t now = progress();
      if (now == seen)
        return;
      seen = now;
    }
  }

  std::mutex lock_;
  std::condition_variable joined_;
  bool exiting_ = false;
  std::vector<Unjoined> threads_;
  uint64_t joins_ = 0;
  const pid_t pid_;
};

WebsocketsClient::WebsocketsClient() = default;

WebsocketsClient::~WebsocketsClient() {
  stop_ = true;
  CancelLookup();
  WakeServiceLoop();
  std::shared_ptr<base::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    thread = std::move(thread_);
  }
  if (!thread)
    return;
  auto runner = thread->GetTaskRunner();
  if (runner && runner->RunsTasksInCurrentSequence()) {
    // The last reference went away inside the connect task, on the client
    // thread itself, which cannot join itself: a helper joins it.
    WebsocketsExitGuard::Get().JoinLater(std::move(thread));
    return;
  }
  WebsocketsExitGuard::Get().Join(std::move(thread));
}

std::shared_ptr<WebsocketsClient> CreateWebsocketsClient() {
  auto client = std::make_shared<WebsocketsClient>();
  client->weak_self_ = client;
  return client;
}

void WebsocketsClient::Init() {
  ZLOG(INFO, "Init") << "[zub]Init Init websockets_client";
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (thread_)
    return;
  stop_ = false;
  thread_ = ThreadManager::GetInstance()->CreateNamedThread(
      kWebsocketsClientThreadType, "websockets_client");
  if (thread_ && !thread_->Start())
    thread_.reset();
  // Joined before the process's exit goes on; none starts once it began.
  if (thread_ && !WebsocketsExitGuard::Get().AddThread(thread_, weak_self_,
                                                       connect_tasks_)) {
    thread_->Stop();
    thread_.reset();
  }
}

void WebsocketsClient::SetObserver(
    std::weak_ptr<WebsocketsClientObserver> observer) {
  std::lock_guard<std::mutex> lock(observer_lock_);
  observer_ = std::move(observer);
}

int32_t WebsocketsClient::Connect(const WebsocketsUrl& url,
                                  const WebsocketsOptions& options) {
  stop_ = false;
  std::shared_ptr<base::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    thread = thread_;
  }
  if (!thread)
    return 4;
  std::shared_ptr<WebsocketsClient> self = weak_self_.lock();
  CHECK(self) << "a WebsocketsClient must be made by CreateWebsocketsClient";
  write_batch_ms_ = options.write_batch_ms;
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    writes_closed_ = false;
  }
  written_at_close_ = -1;
  observer_silenced_ = false;
  // Counted off when the task is over, also when it is dropped unrun.
  struct TaskEnd {
    explicit TaskEnd(std::shared_ptr<ConnectTasks> tasks)
        : tasks(std::move(tasks)) {
      std::lock_guard<std::mutex> lock(this->tasks->lock);
      ++this->tasks->count;
    }
    ~TaskEnd() {
      {
        std::lock_guard<std::mutex> lock(tasks->lock);
        --tasks->count;
      }
      tasks->ended.notify_all();
    }
    const std::shared_ptr<ConnectTasks> tasks;
  };
  if (WebsocketsExitGuard::Get().exiting())
    return 4;
  auto end = std::make_shared<TaskEnd>(connect_tasks_);
  if (!thread->GetTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce([self, url, options, end] {
            self->DoConnect(url, options);
          }))) {
    return 4;
  }
  return 0;
}

int32_t WebsocketsClient::Send(const void* data, int32_t length, int32_t type) {
  if (!data || length < 0 || length >= kWebsocketsMaxMessageLength ||
      (type != kWebsocketsFrameText && type != kWebsocketsFrameBinary)) {
    ZLOG(ERROR, "Send") << "[zub]Send Send parm error";
    return 4;
  }
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!connected_)
      return 3;
    if (!wsi_) {
      ZLOG(ERROR, "Send") << "[zub]Send Send wsi null";
      return 6;
    }
  }
  Message message;
  message.type = type;
  message.buffer.resize(LWS_PRE + length);
  memcpy(message.buffer.data() + LWS_PRE, data, length);
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    send_queue_.push_back(std::move(message));
  }
  write_requested_ = true;
  // A binary message waits for its batch while the batch timer is armed
  // (the timer clears the flag before it looks at the queue, so a message
  // queued after that look sees the flag clear and wakes the loop).
  const bool batched = type == kWebsocketsFrameBinary &&
                       write_batch_ms_.load() > 0 && batch_armed_.load();
  // One wake-up per pass of the service loop: sends that come before the
  // loop has taken the request ride on it.
  if (!batched && !write_wake_pending_.exchange(true))
    WakeServiceLoop();
  return 0;
}

void WebsocketsClient::SetReceiveBacklog(
    std::shared_ptr<WebsocketsReceiveBacklog> backlog) {
  if (backlog) {
    std::weak_ptr<WebsocketsClient> weak = weak_self_;
    backlog->SetRoomCallback([weak] {
      if (std::shared_ptr<WebsocketsClient> client = weak.lock())
        client->WakeServiceLoop();
    });
  }
  receive_backlog_ = std::move(backlog);
}

int64_t WebsocketsClient::messages_written() const {
  const int64_t settled = written_at_close_.load();
  return settled >= 0 ? settled : messages_written_.load();
}

int32_t WebsocketsClient::Close() {
  ZLOG(INFO, "Close") << "[zub]Close start WebsocketsClient Close";
  stop_ = true;
  CancelLookup();
  WakeServiceLoop();
  return 0;
}

void WebsocketsClient::Uninit() {
  ZLOG(INFO, "Uninit") << "[zub]Uninit Uninit websockets_client";
  stop_ = true;
  CancelLookup();
  WakeServiceLoop();
  std::shared_ptr<base::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    thread = std::move(thread_);
  }
  if (thread)
    WebsocketsExitGuard::Get().Join(std::move(thread));
}

bool WebsocketsClient::UninitWithin(int64_t wait_ms) {
  ZLOG(INFO, "Uninit") << "[zub]Uninit Uninit websockets_client";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // A write the library holds past the bound counts as no progress.
  const uint64_t progress = connect_tasks_->progress.load();
  observer_silenced_ = true;
  stop_ = true;
  CancelLookup();
  {
    // A write under way finishes first, unless the library holds it past
    // the bound; none starts after this.
    std::unique_lock<std::mutex> lock(write_lock_);
    writes_closed_ = true;
    write_ended_.wait_until(lock, deadline, [this] { return !writing_; });
    written_at_close_ = messages_written_.load();
  }
  WakeServiceLoop();
  std::shared_ptr<base::Thread> thread;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    thread = std::move(thread_);
  }
  if (!thread)
    return true;
  const bool ended =
      connect_tasks_->WaitWhileProgressing(progress, deadline, wait_ms);
  if (ended) {
    WebsocketsExitGuard::Get().Join(std::move(thread));
    return true;
  }
  ZLOG(ERROR, "Uninit") << "[zub]Uninit the service loop made no progress in "
                        << wait_ms << " ms; its thread ends on its own";
  WebsocketsExitGuard::Get().JoinLater(std::move(thread));
  return false;
}

bool WebsocketsClient::ConnectTasks::WaitWhileProgressing(
    uint64_t seen,
    std::chrono::steady_clock::time_point first_deadline,
    int64_t stuck_ms) {
  std::unique_lock<std::mutex> hold(lock);
  auto deadline = first_deadline;
  for (;;) {
    if (ended.wait_until(hold, deadline, [this] { return count == 0; }))
      return true;
    const uint64_t now = progress.load(std::memory_order_relaxed);
    if (now == seen)
      return false;
    seen = now;
    deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(stuck_ms);
  }
}

std::string WebsocketsClient::CutReplyBody(const std::string& reply) {
  size_t begin = reply.find("\r\n\r\n");
  size_t end = reply.rfind('}');
  if (begin == std::string::npos || end == std::string::npos ||
      end < begin + 4) {
    return std::string();
  }
  return reply.substr(begin + 4, end - (begin + 4) + 1);
}

void WebsocketsClient::WakeServiceLoop() {
  std::lock_guard<std::mutex> lock(context_lock_);
  if (context_)
    lws_cancel_service(context_);
}

void WebsocketsClient::DoConnect(WebsocketsUrl url, WebsocketsOptions options) {
  // The service loop below runs until the connection ends.
  base::TaskAnnotator::MarkCurrentTaskLongRunning();
  ZLOG(INFO, "DoConnect") << "[zub]DoConnect DoConnect start";
  last_receive_ms_ = 0;
  last_heard_ms_ = 0;
  error_reported_ = false;
  ping_due_ = false;
  connection_ended_ = false;
  messages_written_ = 0;
  timeout_seconds_ = options.timeout_seconds;
  receive_timeout_seconds_ = options.receive_timeout_seconds;
  ping_interval_seconds_ = options.ping_interval_seconds;
  ca_file_ = ConfigString(kWebsocketsCaFileKey);
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    send_queue_.clear();
  }
  if (stop_)
    return;
  if (!IsWellFormedRequest(url)) {
    ZLOG(ERROR, "DoConnect")
        << "[zub]DoConnect refused: control characters or spaces in the "
           "request";
    NotifyError(kConnectError);
    return;
  }

  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, &LwsLogCallback);

  // The lookup, every address tried and the whole handshake share the
  // connect time-out.
  const int64_t deadline_ms =
      base::TimeTicks::NowMilliseconds() +
      static_cast<int64_t>(options.timeout_seconds > 0
                               ? options.timeout_seconds
                               : kDefaultConnectTimeoutSeconds) *
          1000;
  std::vector<net::IpAddress> addresses;
  if (!LookUp(url, deadline_ms, &addresses))
    return;
  connect_deadline_ms_ = deadline_ms;

  // Each address in the resolver's order, as long as the ones before could
  // not be reached (a server that answered, even with a refusal, ends the
  // search) and time is left.
  unreached_text_.clear();
  for (size_t i = 0; i < addresses.size() && !stop_; ++i) {
    const int64_t left_ms = deadline_ms - base::TimeTicks::NowMilliseconds();
    if (i > 0 && left_ms <= 0)
      break;
    more_addresses_ = i + 1 < addresses.size();
    unreached_ = false;
    // An equal share of what is left for this address and each after it,
    // so that one that drops every packet cannot spend the others' time;
    // whole seconds for the library, at least one.
    const int64_t share_ms =
        left_ms / static_cast<int64_t>(addresses.size() - i);
    address_deadline_ms_ =
        more_addresses_ ? deadline_ms - left_ms + share_ms : deadline_ms;
    const unsigned int seconds = static_cast<unsigned int>(
        std::max<int64_t>(1, (share_ms + 999) / 1000));
    if (!ConnectTo(url, options, addresses[i].ToString(), seconds))
      return;
    if (!unreached_)
      return;
  }
  if (!stop_) {
    NotifyError(unreached_text_.empty() ? std::string(kConnectError)
                                        : unreached_text_);
  }
}

bool WebsocketsClient::LookUp(const WebsocketsUrl& url,
                              int64_t deadline_ms,
                              std::vector<net::IpAddress>* addresses) {
  // The SDK's resolution answers the name (its hook sees it); the
  // connection goes to the address while the Host header and TLS keep the
  // name. It runs on a thread of its own, so that Close and Uninit need not
  // wait for a resolver that does not answer.
  std::shared_ptr<TransferHostLookup> lookup =
      TransferHostLookup::Start(url.host, url.port, std::string());
  {
    std::lock_guard<std::mutex> lock(lookup_lock_);
    lookup_ = lookup;
  }
  // A Close that came before the lookup was in place.
  if (stop_)
    lookup->Cancel();
  const TransferHostLookup::Outcome outcome = lookup->Wait(
      std::chrono::milliseconds(std::max<int64_t>(
          0, deadline_ms - base::TimeTicks::NowMilliseconds())),
      addresses);
  {
    std::lock_guard<std::mutex> lock(lookup_lock_);
    lookup_.reset();
  }
  if (outcome == TransferHostLookup::Outcome::kCancelled)
    return false;
  if (outcome == TransferHostLookup::Outcome::kTimedOut || addresses->empty()) {
    ZLOG(ERROR, "DoConnect")
        << "[zub]DoConnect cannot resolve " << url.host
        << (outcome == TransferHostLookup::Outcome::kTimedOut ? " in time"
                                                              : "");
    NotifyError(kConnectError);
    return false;
  }
  return true;
}

void WebsocketsClient::CancelLookup() {
  std::lock_guard<std::mutex> lock(lookup_lock_);
  if (lookup_)
    lookup_->Cancel();
}

bool WebsocketsClient::ConnectTo(const WebsocketsUrl& url,
                                 const WebsocketsOptions& options,
                                 const std::string& address,
                                 unsigned int timeout_seconds) {
  connection_ended_ = false;
  reached_ = false;
  established_ = false;
  first_message_deadline_ms_ = 0;
  EndReadingPause();
  reading_paused_flag_ = false;
  stop_reading_due_ = false;
  refused_message_ = false;
  incoming_.clear();
  certificate_error_ = 0;
  certificate_host_ = url.host;
  handshake_headers_ = url.headers;
  const bool insecure = !options.verify_server_certificate;
  insecure_ = insecure;

  lws_context_creation_info info;
  memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // The trust store comes from LoadTrustStore alone.
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                 LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
  info.timeout_secs =
      options.timeout_seconds > 0 ? options.timeout_seconds : 0;
  info.connect_timeout_secs = timeout_seconds;
  info.user = this;
  lws_context* context = lws_create_context(&info);
  if (!context) {
    Notify(kWebsocketsEventContextFailed, kConnectError);
    return false;
  }
  WebsocketsExitGuard::Get().RegisterExitHandler();
  {
    std::lock_guard<std::mutex> lock(context_lock_);
    context_ = context;
  }

  std::string path = url.path + "?" + url.query;
  lws_client_connect_info connect;
  memset(&connect, 0, sizeof(connect));
  connect.context = context;
  connect.address = address.c_str();
  connect.host = url.host.c_str();
  connect.port = static_cast<int>(url.port);
  connect.path = path.c_str();
  connect.ietf_version_or_minus_one = -1;
  connect.userdata = this;
  if (url.use_ssl) {
    connect.ssl_connection = LCCSCF_USE_SSL;
    if (insecure) {
      ZLOG(WARNING, "DoConnect")
          << "[zub]DoConnect server certificate NOT verified";
      connect.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED |
                                LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK |
                                LCCSCF_ALLOW_EXPIRED | LCCSCF_ALLOW_INSECURE;
    }
  }
  lws* wsi = lws_client_connect_via_info(&connect);
  if (!wsi) {
    {
      std::lock_guard<std::mutex> lock(context_lock_);
      context_ = nullptr;
    }
    lws_context_destroy(context);
    if (more_addresses_) {
      unreached_ = true;
      if (unreached_text_.empty())
        unreached_text_ = kConnectError;
    } else {
      NotifyError(kConnectError);
    }
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    // A failure inside the connect call already ended the connection.
    if (!error_reported_ && !unreached_)
      wsi_ = wsi;
  }

  WebSocketServiceLoopHandler();
  // Nothing is read from here on: the receiver no longer holds this reader
  // up (reading_paused() still tells that it did).
  EndReadingPause();

  {
    std::lock_guard<std::mutex> lock(state_lock_);
    connected_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(context_lock_);
    context_ = nullptr;
  }
  // Closes the connection; the close callback runs inside.
  Progressed();
  lws_context_destroy(context);
  Progressed();
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    wsi_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    send_queue_.clear();
  }
  ZLOG(INFO, "DoConnect") << "[zub]DoConnect websocket end ";
  return true;
}

// The service loop's timers, on the client thread. Each callback finds its
// record from the embedded list node.
struct WebsocketsClient::LoopTimers {
  lws_context* context = nullptr;
  WebsocketsClient* client = nullptr;
  lws_sorted_usec_list_t backstop;
  lws_sorted_usec_list_t receive_deadline;
  lws_sorted_usec_list_t batch;
  lws_sorted_usec_list_t handshake;

  static void Backstop(lws_sorted_usec_list_t* sul) {
    auto* timers = lws_list_ptr_container(sul, LoopTimers, backstop);
    lws_sul_schedule(timers->context, 0, &timers->backstop, &Backstop,
                     kServiceWaitMs * LWS_US_PER_MS);
  }
  static void ReceiveDeadline(lws_sorted_usec_list_t* sul) {
    lws_list_ptr_container(sul, LoopTimers, receive_deadline)
        ->client->OnReceiveDeadline();
  }
  static void Batch(lws_sorted_usec_list_t* sul) {
    lws_list_ptr_container(sul, LoopTimers, batch)->client->OnBatchDue();
  }
  static void Handshake(lws_sorted_usec_list_t* sul) {
    lws_list_ptr_container(sul, LoopTimers, handshake)
        ->client->OnHandshakeDeadline();
  }
};

void WebsocketsClient::WebSocketServiceLoopHandler() {
  lws_context* context = context_;
  LoopTimers timers;
  memset(&timers.backstop, 0, sizeof(timers.backstop));
  memset(&timers.receive_deadline, 0, sizeof(timers.receive_deadline));
  memset(&timers.batch, 0, sizeof(timers.batch));
  memset(&timers.handshake, 0, sizeof(timers.handshake));
  timers.context = context;
  timers.client = this;
  timers_ = &timers;
  LoopTimers::Backstop(&timers.backstop);
  // The library's own connect time-out is checked only when its loop
  // wakes; this timer wakes it when the address's share runs out.
  ArmHandshakeDeadline(address_deadline_ms_);
  RunServiceLoop(context);
  lws_sul_cancel(&timers.handshake);
  lws_sul_cancel(&timers.backstop);
  lws_sul_cancel(&timers.receive_deadline);
  lws_sul_cancel(&timers.batch);
  batch_armed_ = false;
  timers_ = nullptr;
}

void WebsocketsClient::ArmReceiveDeadline(int64_t at_ms) {
  if (!timers_)
    return;
  int64_t wait_ms = at_ms - base::TimeTicks::NowMilliseconds();
  if (wait_ms < 1)
    wait_ms = 1;
  lws_sul_schedule(timers_->context, 0, &timers_->receive_deadline,
                   &LoopTimers::ReceiveDeadline,
                   static_cast<lws_usec_t>(wait_ms) * LWS_US_PER_MS);
}

void WebsocketsClient::OnReceiveDeadline() {
  // Re-armed from the latest traffic; the loop itself ends the connection
  // once the deadline has passed. A connection that is not being read
  // cannot be silent: its time starts again when reading does.
  if (reading_paused_) {
    ArmReceiveDeadline(base::TimeTicks::NowMilliseconds() +
                       static_cast<int64_t>(receive_timeout_seconds_) * 1000);
  } else if (last_receive_ms_ >= 1) {
    ArmReceiveDeadline(last_receive_ms_ +
                       static_cast<int64_t>(receive_timeout_seconds_) * 1000);
  }
}

void WebsocketsClient::ArmHandshakeDeadline(int64_t at_ms) {
  if (!timers_)
    return;
  const int64_t wait_ms =
      std::max<int64_t>(1, at_ms - base::TimeTicks::NowMilliseconds());
  lws_sul_schedule(timers_->context, 0, &timers_->handshake,
                   &LoopTimers::Handshake,
                   static_cast<lws_usec_t>(wait_ms) * LWS_US_PER_MS);
}

void WebsocketsClient::OnEstablished(lws* wsi) {
  established_ = true;
  ArmPingTimer(wsi);
  // The receive time-out starts at the first byte of a message: until then
  // the connect time-out, counted again from the upgrade, bounds the wait.
  first_message_deadline_ms_ =
      base::TimeTicks::NowMilliseconds() +
      static_cast<int64_t>(timeout_seconds_ > 0 ? timeout_seconds_
                                                : kDefaultConnectTimeoutSeconds) *
          1000;
  ArmHandshakeDeadline(first_message_deadline_ms_);
}

void WebsocketsClient::OnHandshakeDeadline() {
  // After the upgrade, the first byte of a message hands over to the
  // receive time-out.
  if (connection_ended_ || (established_ && last_receive_ms_ != 0))
    return;
  if (!reached_ && more_addresses_) {
    // Nothing came back from this address in its share: the next one gets
    // the rest of the time.
    ZLOG(WARNING, "DoConnect")
        << "[zub]DoConnect no answer in time, trying the next address";
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      wsi_ = nullptr;
    }
    unreached_ = true;
    if (unreached_text_.empty())
      unreached_text_ = kHandshakeTimedOut;
    EndConnectionFromTimer();
    return;
  }
  const int64_t deadline_ms =
      established_ ? first_message_deadline_ms_ : connect_deadline_ms_;
  if (base::TimeTicks::NowMilliseconds() < deadline_ms) {
    ArmHandshakeDeadline(deadline_ms);
    return;
  }
  ZLOG(ERROR, "DoConnect") << "[zub]DoConnect "
                           << (established_ ? "nothing received in "
                                            : "handshake not over in ")
                           << timeout_seconds_
                           << (established_ ? " s after the upgrade" : " s");
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    wsi_ = nullptr;
    connected_ = false;
  }
  EndConnectionFromTimer();
  NotifyError(established_ ? kSilentAfterUpgrade : kHandshakeTimedOut);
}

void WebsocketsClient::EndConnectionFromTimer() {
  connection_ended_ = true;
  // The library runs its timers at the start of a service call, which then
  // waits for the next one: without a wake-up the loop would see the end
  // only at its next timer.
  WakeServiceLoop();
}

void WebsocketsClient::ArmBatchTimer() {
  int32_t batch_ms = write_batch_ms_.load();
  if (!timers_ || batch_ms <= 0 || batch_armed_.load())
    return;
  batch_armed_ = true;
  lws_sul_schedule(timers_->context, 0, &timers_->batch, &LoopTimers::Batch,
                   static_cast<lws_usec_t>(batch_ms) * LWS_US_PER_MS);
}

void WebsocketsClient::OnBatchDue() {
  // Cleared before the queue is looked at: a send after the look wakes the
  // loop itself.
  batch_armed_ = false;
  bool pending;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    pending = !send_queue_.empty();
  }
  // An idle stream lets the timer lapse; its next send wakes the loop.
  if (pending) {
    write_requested_ = true;
    ArmBatchTimer();
  }
}

void WebsocketsClient::RunServiceLoop(lws_context* context) {
  // The connect task holds one reference; when it is the last, nobody can
  // close the client any more and the connection ends.
  bool deadline_armed = false;
  while (!stop_ && !connection_ended_ && weak_self_.use_count() > 1) {
    Progressed();
    int result = lws_service(context, kServiceWaitMs);
    lws* wsi;
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      wsi = wsi_;
    }
    if (result < 0 && (!wsi || lws_get_socket_fd(wsi) < 0)) {
      ZLOG(ERROR, "WebSocketServiceLoopHandler")
          << "[zub]WebSocketServiceLoopHandler lws_service end";
      break;
    }
    if (connection_ended_)
      break;
    if (wsi)
      PaceReading(wsi);
    if (wsi && write_requested_.exchange(false)) {
      write_wake_pending_ = false;
      lws_callback_on_writable(wsi);
      // Later binary sends of this stream wait for the batch.
      ArmBatchTimer();
    }
    if (last_receive_ms_ >= 1 && !deadline_armed) {
      deadline_armed = true;
      ArmReceiveDeadline(last_receive_ms_ +
                         static_cast<int64_t>(receive_timeout_seconds_) * 1000);
    }
    if (last_receive_ms_ >= 1 && !reading_paused_ &&
        base::TimeTicks::NowMilliseconds() - last_receive_ms_ >=
            static_cast<int64_t>(receive_timeout_seconds_) * 1000) {
      Notify(kWebsocketsEventReceiveTimeout, kReceiveTimeout);
      break;
    }
  }
}

void WebsocketsClient::Notify(int32_t code, std::string message) {
  std::lock_guard<std::mutex> lock(observer_lock_);
  if (observer_silenced_)
    return;
  std::shared_ptr<WebsocketsClientObserver> observer = observer_.lock();
  if (observer)
    observer->OnWebSocketEvent(code, std::move(message));
}

void WebsocketsClient::NotifyError(std::string message) {
  if (error_reported_)
    return;
  error_reported_ = true;
  Notify(kWebsocketsEventError, std::move(message));
}

void WebsocketsClient::OnConnectionError(const char* in, size_t len) {
  ZLOG(INFO, "LwsCallbackFunc") << "[zub]LwsCallbackFunc connection error";
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    wsi_ = nullptr;
    connected_ = false;
  }
  connection_ended_ = true;
  // The library hands over its own text; this build keeps the server's
  // reply to itself, so the cut finds a body only where the library passes
  // the reply through.
  std::string library_text;
  if (in)
    library_text.assign(in, strnlen(in, len ? len : strlen(in)));
  if (certificate_error_ != 0) {
    // The library's own text for a refused certificate names no reason.
    NotifyError(CertificateErrorText(certificate_error_, certificate_host_));
    return;
  }
  if (!reached_ && more_addresses_) {
    // The next address may answer; this one's text is kept for the case
    // that none does.
    unreached_ = true;
    unreached_text_ = library_text.empty() ? kConnectError : library_text;
    return;
  }
  std::string body = CutReplyBody(library_text);
  NotifyError(body.empty() ? std::move(library_text) : std::move(body));
}

int WebsocketsClient::OnReceive(lws* wsi, const char* in, size_t len) {
  last_receive_ms_ = base::TimeTicks::NowMilliseconds();
  last_heard_ms_.store(last_receive_ms_);
  if (!in)
    len = 0;
  // The rest of a refused message, until the loop ends the connection.
  if (refused_message_)
    return 0;
  if (len > kWebsocketsMaxReceivedMessageLength - incoming_.size()) {
    // Neither delivered nor logged: its size is all that is said of it.
    ZLOG(ERROR, "LwsCallbackFunc")
        << "[zub]LwsCallbackFunc received message longer than "
        << kWebsocketsMaxReceivedMessageLength << " bytes, connection closed";
    std::string().swap(incoming_);
    refused_message_ = true;
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      wsi_ = nullptr;
      connected_ = false;
    }
    // The loop tears the connection down once the library returns: closing
    // from inside this callback, with more of the frame still buffered by
    // TLS, leaves the library servicing the closed connection for ever.
    connection_ended_ = true;
    if (!error_reported_) {
      error_reported_ = true;
      Notify(kWebsocketsEventMessageTooLong, kMessageTooLong);
    }
    return 0;
  }
  incoming_.append(in ? in : "", len);
  // A frame longer than the library's buffer comes in pieces, a fragmented
  // message in frames: the message is whole after the last piece of its
  // final frame.
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0)
    return 0;
  std::string message;
  message.swap(incoming_);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!connected_) {
      connected_ = true;
      first = true;
    }
  }
  if (first)
    Notify(kWebsocketsEventConnected, std::string());
  Notify(kWebsocketsEventData, std::move(message));
  // The observer charged the message to the backlog as it took it. What
  // the library read with it is still handed over; reading stops once this
  // service call is over (PaceReading).
  if (receive_backlog_ && !reading_paused_ && receive_backlog_->over_limit())
    stop_reading_due_ = true;
  return 0;
}

void WebsocketsClient::PaceReading(lws* wsi) {
  if (!receive_backlog_)
    return;
  if (!reading_paused_) {
    if (!stop_reading_due_)
      return;
    stop_reading_due_ = false;
    // Taken meanwhile: nothing to wait for.
    if (!receive_backlog_->over_limit())
      return;
    ZLOG(INFO, "LwsCallbackFunc")
        << "[zub]LwsCallbackFunc reading stopped, "
        << receive_backlog_->held() << " bytes wait for the receiver";
    reading_paused_ = true;
    reading_paused_flag_ = true;
    receive_backlog_->ReaderStopped();
    // The library parsed everything it read: it holds no bytes of its own
    // but what TLS decrypted and it did not ask for yet, which it serves
    // itself once reading is on again. Until then the socket is not
    // polled for reading and the loop sleeps.
    lws_rx_flow_control(wsi, kStopReading);
    return;
  }
  // The backlog's room callback wakes the loop when it gets back within
  // its limit.
  if (receive_backlog_->over_limit())
    return;
  ZLOG(INFO, "LwsCallbackFunc") << "[zub]LwsCallbackFunc reading again";
  // What waited in the socket was not silence.
  last_receive_ms_ = base::TimeTicks::NowMilliseconds();
  last_heard_ms_.store(last_receive_ms_);
  reading_paused_flag_ = false;
  lws_rx_flow_control(wsi, kStartReading);
  EndReadingPause();
}

void WebsocketsClient::EndReadingPause() {
  if (!reading_paused_)
    return;
  reading_paused_ = false;
  receive_backlog_->ReaderResumed();
}

void WebsocketsClient::OnClosed(int reason) {
  bool had_connection;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    had_connection = wsi_ != nullptr;
    wsi_ = nullptr;
    connected_ = false;
  }
  ZLOG(INFO, "LwsCallbackFunc") << "[zub]LwsCallbackFunc  closed " << reason;
  connection_ended_ = true;
  if (!had_connection || stop_)
    return;
  // The peer's close ends the connection now, not at the receive
  // time-out, so a sender reconnects at once.
  if (last_receive_ms_ == 0)
    NotifyError(kClosedBeforeData);
  else if (!error_reported_) {
    error_reported_ = true;
    Notify(kWebsocketsEventClosed, kClosedBeforeData);
  }
}

void WebsocketsClient::OnWriteable(lws* wsi) {
  if (ping_due_) {
    ping_due_ = false;
    unsigned char buffer[LWS_PRE + sizeof(kPing)];
    memcpy(buffer + LWS_PRE, kPing, sizeof(kPing) - 1);
    if (lws_write(wsi, buffer + LWS_PRE, sizeof(kPing) - 1, LWS_WRITE_PING) <
        0) {
      ZLOG(ERROR, "FlushSendQueue") << "[zub]FlushSendQueue ping write error";
    }
  }
  // Writes what was queued when the callback came, while the socket takes
  // it; the rest waits for the next writeable callback. So a slow network
  // never makes the library buffer more than one message, and a sender that
  // keeps queueing never holds the loop away from its stop checks.
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    budget = send_queue_.size();
  }
  for (; budget > 0; --budget) {
    if (lws_send_pipe_choked(wsi)) {
      lws_callback_on_writable(wsi);
      return;
    }
    Message message;
    {
      std::lock_guard<std::mutex> write_lock(write_lock_);
      if (writes_closed_)
        return;
      std::lock_guard<std::mutex> lock(send_lock_);
      if (send_queue_.empty())
        return;
      message = std::move(send_queue_.front());
      send_queue_.pop_front();
      writing_ = true;
    }
    size_t length = message.buffer.size() - LWS_PRE;
    int ret =
        lws_write(wsi, message.buffer.data() + LWS_PRE, length,
                  message.type == kWebsocketsFrameText ? LWS_WRITE_TEXT
                                                       : LWS_WRITE_BINARY);
    {
      std::lock_guard<std::mutex> write_lock(write_lock_);
      writing_ = false;
      if (ret >= 0)
        messages_written_.fetch_add(1);
    }
    write_ended_.notify_all();
    if (ret < 0) {
      // This message and the rest were never written; the sender learns so
      // from the written count.
      ZLOG(ERROR, "FlushSendQueue")
          << "[zub]FlushSendQueue FlushSendQueue lws_write error, ret=" << ret;
      std::lock_guard<std::mutex> lock(send_lock_);
      send_queue_.clear();
      return;
    }
  }
  std::lock_guard<std::mutex> lock(send_lock_);
  if (!send_queue_.empty())
    lws_callback_on_writable(wsi);
}

void WebsocketsClient::OnTimer(lws* wsi) {
  if (ping_interval_seconds_ < 1)
    return;
  bool connected;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    connected = connected_;
  }
  if (connected) {
    ping_due_ = true;
    lws_callback_on_writable(wsi);
  }
  // Keeps ticking before the first message too, so that a server whose
  // first message comes late is still pinged once it has come.
  ArmPingTimer(wsi);
}

void WebsocketsClient::ArmPingTimer(lws* wsi) {
  if (ping_interval_seconds_ >= 1) {
    lws_set_timer_usecs(
        wsi, static_cast<lws_usec_t>(ping_interval_seconds_) * 1000000);
  }
}

void WebsocketsClient::AddHandshakeHeaders(lws* wsi, void* in, size_t len) {
  if (handshake_headers_.empty())
    return;
  auto** position = static_cast<unsigned char**>(in);
  unsigned char* end = *position + len;
  for (const auto& header : handshake_headers_) {
    std::string name = header.first + ":";
    if (lws_add_http_header_by_name(
            wsi, reinterpret_cast<const unsigned char*>(name.c_str()),
            reinterpret_cast<const unsigned char*>(header.second.data()),
            static_cast<int>(header.second.size()), position, end) != 0) {
      ZLOG(ERROR, "LwsCallbackFunc")
          << "[zub]LwsCallbackFunc Failed to add header: " << header.first;
    }
  }
  handshake_headers_.clear();
}

}  // namespace nuvela
