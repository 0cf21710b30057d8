/*
 * Runs one request on the client's own thread. Start copies the request and launches the thread;
 * Run calls DoRequest, which sets up libcurl, and PinHostAndPerform resolves the host and blocks
 * in the transfer. libcurl calls OnHeader, OnBody and OnProgress on that same thread: headers
 * decide whether the body goes to the event parser or into a buffer, and the progress call watches
 * for silence and for Stop. Stop works from outside through an atomic flag, the backlog and the
 * lookup, then joins. The outcome is mapped to one code, and the listener hears it last.
 */
#include "sdk/voxcore/tts/online/online_tts_sse_client.h"

#include <openssl/ssl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "nuvela_base/address_resolver.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/internal/trust_store.h"
#include "nuvela_base/transfer_host_resolver.h"
#include "sdk/voxcore/tts/online/online_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr long kMaxRedirects = 20;

bool Is2xx(int64_t status) {
  return status >= 200 && status <= 299;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

void TrimTrailingBlanks(std::string* text) {
  while (!text->empty() && (text->back() == ' ' || text->back() == '\t'))
    text->pop_back();
}

// libcurl calls this for each TLS context before the handshake. SSL_CTX_set1_cert_store takes a
// reference of its own, so the one acquired here is released again. Returning an error when there
// is no store fails the connection instead of letting it go on without the intended certificates.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ca_file) {
  X509_STORE* store = http_internal::AcquireTrustStore(
      *static_cast<const std::string*>(ca_file));
  if (!store)
    return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

// A socket read at the receiver's pace gets a small receive buffer. With
// the megabytes the kernel grows one to, reads of a block at a time leave
// the advertised window closed until much more is free, and the sender
// learns of it late (from its zero-window probes, whose interval doubles):
// an hour played at 64 kbit/s was cut by a service's 30 s send time-out
// after 6 minutes, and read whole with this buffer. Set before the
// connect, so that the window scale is chosen for it.
int OnSocket(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int bytes = static_cast<int>(SseClient::kReceiveBufferBytes);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  return CURL_SOCKOPT_OK;
}

// What a lookup may take when the request sets no connect time-out:
// libcurl's own default connect time-out.
constexpr int64_t kDefaultLookupMs = 300000;

bool HostAndPort(const std::string& url, std::string* host, uint16_t* port) {
  CURLU* parsed = curl_url();
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    if (curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
      *host = text;
      // Strings from curl_url_get belong to the caller and go back through curl_free.
      curl_free(text);
    }
    if (curl_url_get(parsed, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) ==
        CURLUE_OK) {
      *port = static_cast<uint16_t>(atoi(text));
      curl_free(text);
    }
  }
  curl_url_cleanup(parsed);
  return !host->empty() && *port != 0;
}

}  // namespace

// A stop outranks whatever libcurl reports. CURLE_OK means just that the exchange completed, so
// the HTTP status decides between success and kSseHttpStatusError: 204 gives 0, 404 gives 7. A
// callback abort without a stop maps to a network error here; DoRequest replaces that with
// kSseTimeout when the read clock caused it. Results not listed, too many redirects among them,
// become kSseOtherError.
int MapCurlCode(int curl_code, int64_t http_status, bool stopped) {
  if (stopped)
    return kSseStopped;
  switch (curl_code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kSseTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kSseTlsError;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kSseNetworkError;
    case CURLE_OK:
      return Is2xx(http_status) ? kSseOk : kSseHttpStatusError;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kSseInvalidRequest;
    case CURLE_FAILED_INIT:
      return kSseInitFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kSseConnectFailed;
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return kSseNetworkError;
    case CURLE_HTTP_RETURNED_ERROR:
      return kSseHttpError;
    default:
      return kSseOtherError;
  }
}

// The parser's callback captures this object, which is one reason the client cannot be copied.
// libcurl's global set-up must not run twice at once, hence the process-wide once_flag shared by
// all clients.
SseClient::SseClient()
    : base::SimpleThread("sse_client"),
      parser_([this](const SseEvent& event) { OnParsedEvent(event); }) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The thread uses the members, so it has to be joined before they are destroyed.
SseClient::~SseClient() {
  SSE_CLIENT_LOG(kOnlineTtsInfo, "SseClient::~SseClient");
  Stop();
}

void SseClient::SetListener(std::weak_ptr<ISseClientListener> listener) {
  listener_ = std::move(listener);
}

void SseClient::SetReceiveBacklog(std::shared_ptr<SseReceiveBacklog> backlog) {
  backlog_ = std::move(backlog);
}

// The exchange tests and claims the client in one step. HasBeenStarted covers a request that has
// already ended, when Run has set running_ back to false.
bool SseClient::Start(const SseRequest& request) {
  if (running_.exchange(true) || HasBeenStarted()) {
    SSE_CLIENT_LOG(kOnlineTtsWarning,
                   "SseClient::Start ignored: already running");
    return false;
  }
  cancelled_ = false;
  // Copied before the thread starts: the thread reads request_ without a lock, and libcurl points
  // into its body during the transfer.
  request_ = request;
  if (!base::SimpleThread::Start()) {
    running_ = false;
    SSE_CLIENT_LOG(kOnlineTtsError, "SseClient::Start failed: no thread");
    return false;
  }
  SSE_CLIENT_LOG(kOnlineTtsInfo,
                 "SseClient::Start posted to worker thread, url=%s",
                 request_.url.c_str());
  return true;
}

// The flag is set first, so that a wait woken by the next steps already sees it. The thread can be
// blocked in three places: waiting for the receiver, which closing the backlog ends; waiting for
// the lookup, which Cancel ends; or inside libcurl, where the next callback sees the flag. The
// join is skipped when no thread was started or it was joined before, so the destructor may call
// this again after an explicit Stop.
void SseClient::Stop() {
  cancelled_ = true;
  if (backlog_)
    backlog_->Close();
  {
    std::lock_guard<std::mutex> hold(lookup_mutex_);
    if (lookup_)
      lookup_->Cancel();
  }
  if (HasBeenStarted() && !HasBeenJoined())
    Join();
}

// The finish is reported from here, on the client's thread, whatever path DoRequest took, so its
// early returns are reported too. If the listener is already gone, the result is dropped.
void SseClient::Run() {
  SseResult result;
  const int code = DoRequest(request_, &result);
  SSE_CLIENT_LOG(kOnlineTtsInfo,
                 "SseClient::Run finished, error_code=%d, http_status=%lld",
                 code, static_cast<long long>(result.http_status));
  running_ = false;
  if (std::shared_ptr<ISseClientListener> listener = listener_.lock())
    listener->OnSseFinish(code, result);
}

// Carries out the whole request and returns its SseErrorCode. The early returns leave |result|
// with status 0 and no headers, as nothing was sent. After the transfer the code from MapCurlCode
// is refined: a read time-out and an over-long event both surface as libcurl aborts and are
// recognised by the flags they left behind.
int SseClient::DoRequest(const SseRequest& request, SseResult* result) {
  if (request.url.empty()) {
    SSE_CLIENT_LOG(kOnlineTtsError, "SseClient::DoRequest failed: empty url");
    return kSseInvalidRequest;
  }
  if (nuvela::IsReservedUrlHost(request.url)) {
    SSE_CLIENT_LOG(kOnlineTtsError, "SseClient::DoRequest failed: %s, url=%s",
                   nuvela::kNoServiceEndpointConfigured, request.url.c_str());
    result->failure = SseFailure::kNoServiceEndpoint;
    return kSseConnectFailed;
  }
  SSE_CLIENT_LOG(kOnlineTtsInfo, "SseClient::DoRequest start, url=%s method=%s",
                 request.url.c_str(), request.method.c_str());
  parser_.Reset();
  content_type_.clear();
  body_.clear();
  response_headers_.clear();
  // True until a Content-Type says otherwise, which is how an answer without that header comes to
  // be read as events.
  event_stream_ = true;
  answer_is_2xx_ = false;
  read_clock_armed_ = false;
  last_uploaded_ = 0;
  read_timed_out_ = false;
  receiver_waits_ = 0;

  CURL* easy = curl_easy_init();
  if (!easy) {
    SSE_CLIENT_LOG(kOnlineTtsError,
                   "SseClient::DoRequest failed: curl_easy_init returned null");
    return kSseInitFailed;
  }
  easy_ = easy;

  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& header : request.headers) {
    // curl_slist_append copies the string, so the temporary may go at once.
    headers = curl_slist_append(headers,
                                (header.first + ": " + header.second).c_str());
    // The header map's keys are case-sensitive but HTTP names are not: a caller's "accept" must
    // also suppress the default.
    if (strcasecmp(header.first.c_str(), "Accept") == 0)
      has_accept = true;
  }
  if (!has_accept)
    headers = curl_slist_append(headers, "Accept: text/event-stream");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A signed body must not follow a redirect off TLS.
  curl_easy_setopt(
      easy, CURLOPT_REDIR_PROTOCOLS_STR,
      StartsWithNoCase(request.url, "https:") ? "https" : "http,https");
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so the body must outlive the
    // transfer. The explicit size lets a body with zero bytes go out whole; without it libcurl
    // would use strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    // Replaces just the method word. Setting the post fields is what makes libcurl send a body, so
    // they are left unset when it is empty.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(request.body.size()));
    }
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SseClient::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SseClient::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // libcurl leaves the progress callback uncalled unless this is 0, and both Stop and the read
  // time-out depend on that callback.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SseClient::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // PinHostAndPerform lowers this by the time the lookup took; for an IP address in the URL it
  // stays as set here.
  if (request.connect_timeout_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms));
  }
  if (request.total_timeout_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.total_timeout_ms));
  }
  // Declared outside the branch because libcurl holds its address for OnSslContext until the
  // transfer is over.
  std::string ca_file;
  if (request.verify_tls_peer) {
    // The process-wide store (system certificates plus the configured CA
    // file) replaces libcurl's per-connection parse of the system bundle.
    ca_file = GetConfigString(kHttpCaFileKey, std::string());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate match the host name.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &ca_file);
  } else {
    SSE_CLIENT_LOG(
        kOnlineTtsWarning,
        "SseClient::DoRequest certificate verification is off, url=%s",
        request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Keeps libcurl from using signals for its time-outs, which would disturb the other threads of
  // the process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Caps a block at kReadBytes, the same amount WaitForReceiver asks room for before the next
  // read.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBytes));
  if (backlog_) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, nullptr);
  }

  // The name is answered by the SDK's resolution (its hook sees it) and
  // pinned; TLS and the Host header keep the name.
  curl_slist* pins = nullptr;
  const CURLcode rc = PinHostAndPerform(easy, request, &pins);
  // libcurl does not copy the pin list, so it can go only once the transfer has returned.
  if (pins)
    curl_slist_free_all(pins);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The flag alone is not enough: a transfer that completed or failed by itself just before Stop
  // keeps its own result. An abort comes from the progress callback or a cancelled lookup, a write
  // error from OnBody returning 0.
  const bool stopped = cancelled_ && (rc == CURLE_ABORTED_BY_CALLBACK ||
                                      rc == CURLE_WRITE_ERROR);
  int code = MapCurlCode(rc, status, stopped);
  SseFailure failure = SseFailure::kNone;
  if (!stopped && read_timed_out_ && rc == CURLE_ABORTED_BY_CALLBACK) {
    code = kSseTimeout;
    failure = SseFailure::kReadTimeout;
    SSE_CLIENT_LOG(kOnlineTtsError,
                   "SseClient::DoRequest read time-out: no data for %lld ms, "
                   "http_status=%ld",
                   static_cast<long long>(request.read_timeout_ms), status);
  }
  if (receiver_waits_ > 0) {
    SSE_CLIENT_LOG(kOnlineTtsInfo,
                   "SseClient::DoRequest paused reading %d times for the "
                   "receiver",
                   receiver_waits_);
  }
  // OnBody cut the transfer when the parser gave up, which libcurl reports as a write error;
  // without this it would pass for a network failure.
  if (!stopped && parser_.failed()) {
    code = kSseOtherError;
    failure = SseFailure::kEventTooLong;
  }
  // An answer arrived and sent the https request on to a scheme that
  // CURLOPT_REDIR_PROTOCOLS_STR does not allow.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status <= 399 &&
      StartsWithNoCase(request.url, "https:")) {
    failure = SseFailure::kInsecureRedirect;
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    failure = SseFailure::kTooManyRedirects;
  const bool read_as_events = event_stream_ && Is2xx(status);

  if (rc != CURLE_OK) {
    if (stopped) {
      SSE_CLIENT_LOG(kOnlineTtsInfo,
                     "SseClient::DoRequest aborted by Stop(), http_status=%ld",
                     status);
    } else {
      SSE_CLIENT_LOG(
          kOnlineTtsError,
          "SseClient::DoRequest failed: %s (curl_code=%d, error_code=%d, "
          "http_status=%ld)",
          curl_easy_strerror(rc), static_cast<int>(rc), code, status);
    }
  } else if (code == kSseHttpStatusError) {
    SSE_CLIENT_LOG(
        kOnlineTtsError,
        "SseClient::DoRequest http error, http_status=%ld error_code=%d "
        "content_type=%s",
        status, code, content_type_.c_str());
  } else if (code == kSseOk && read_as_events) {
    // Reached when the transfer completed with a 2xx status. After an error or a stop it is
    // skipped, and the Reset below discards what the parser still holds.
    if (!parser_.Finish()) {
      code = kSseOtherError;
      failure = SseFailure::kEventTooLong;
    }
    SSE_CLIENT_LOG(kOnlineTtsInfo,
                   "SseClient::DoRequest finished, http_status=%ld", status);
  } else if (code == kSseOk) {
    SSE_CLIENT_LOG(
        kOnlineTtsInfo,
        "SseClient::DoRequest non-event-stream response, http_status=%ld "
        "content_type=%s body_size=%zu",
        status, content_type_.c_str(), body_.size());
  }
  result->http_status = status;
  result->headers = response_headers_;
  result->event_stream = read_as_events;
  result->failure = failure;
  if (!read_as_events)
    result->body = std::move(body_);

  parser_.Reset();
  body_.clear();
  // The callbacks read the handle through easy_, which is valid just for the span of the transfer.
  easy_ = nullptr;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return code;
}

// A URL that does not split, or whose host is already an IP address, skips the lookup; a malformed
// one is then rejected by libcurl itself. Lookup failures are returned as the curl codes a
// transfer would give, so DoRequest handles both alike.
CURLcode SseClient::PinHostAndPerform(CURL* easy,
                                       const SseRequest& request,
                                       curl_slist** pins) {
  std::string host;
  uint16_t port = 0;
  if (HostAndPort(request.url, &host, &port) &&
      !nuvela::IsIpLiteralHost(host)) {
    std::shared_ptr<TransferHostLookup> lookup =
        TransferHostLookup::Start(host, port, std::string());
    {
      // Stop sets cancelled_ first and then takes this mutex. So either Stop finds the lookup and
      // cancels it, or the check of cancelled_ after this block sees the flag; neither order
      // leaves the wait running.
      std::lock_guard<std::mutex> hold(lookup_mutex_);
      lookup_ = lookup;
    }
    // A Stop that came before the lookup was in place.
    if (cancelled_)
      lookup->Cancel();
    std::vector<net::IpAddress> addresses;
    const auto lookup_start = std::chrono::steady_clock::now();
    const TransferHostLookup::Outcome outcome = lookup->Wait(
        std::chrono::milliseconds(request.connect_timeout_ms > 0
                                      ? request.connect_timeout_ms
                                      : kDefaultLookupMs),
        &addresses);
    {
      std::lock_guard<std::mutex> hold(lookup_mutex_);
      lookup_.reset();
    }
    // Together with cancelled_ this code makes DoRequest report kSseStopped.
    if (outcome == TransferHostLookup::Outcome::kCancelled)
      return CURLE_ABORTED_BY_CALLBACK;
    if (outcome == TransferHostLookup::Outcome::kTimedOut)
      return CURLE_OPERATION_TIMEDOUT;
    if (addresses.empty())
      return CURLE_COULDNT_RESOLVE_HOST;
    *pins = curl_slist_append(
        nullptr, nuvela::CurlResolveEntry(host, port, addresses).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, *pins);
    // The lookup spent part of the connect time-out; the connect gets the
    // rest.
    if (request.connect_timeout_ms > 0) {
      const int64_t spent_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - lookup_start)
              .count();
      // With 10000 ms allowed and 3000 ms spent on the lookup, the connect gets 7000 ms. The floor
      // of 1 matters because libcurl takes 0 as its default of 300 s, so a lookup that used up the
      // time would otherwise lengthen the limit.
      curl_easy_setopt(
          easy, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::max<int64_t>(
              1, static_cast<int64_t>(request.connect_timeout_ms) - spent_ms)));
    }
  }
  return curl_easy_perform(easy);
}

// Runs inside OnBody, so blocking here keeps libcurl from reading the socket. Holding exactly the
// limit is still within it. A false result makes OnBody return 0, which ends the transfer.
bool SseClient::WaitForReceiver() {
  if (!backlog_ || backlog_->held() <= backlog_->limit())
    return true;
  // The first pause is logged at once; DoRequest logs the total at the end, so a long reply does
  // not fill the log.
  if (receiver_waits_++ == 0) {
    SSE_CLIENT_LOG(kOnlineTtsInfo,
                   "SseClient reading paused: the receiver holds %zu bytes "
                   "(limit %zu)",
                   backlog_->held(), backlog_->limit());
  }
  const bool room = backlog_->WaitForRoom(kReadBytes);
  // Waiting for the receiver is no silence of the service.
  last_activity_ = std::chrono::steady_clock::now();
  return room && !cancelled_;
}

// Measures silence from last_activity_, which the header and body callbacks also move. With a
// limit of 15000 ms and the last byte at 10 s, a call at 24.9 s returns false and one at 25 s
// returns true. read_timed_out_ then tells DoRequest why the transfer was aborted.
bool SseClient::ReadTimedOut(curl_off_t uploaded) {
  if (request_.read_timeout_ms <= 0)
    return false;
  const auto now = std::chrono::steady_clock::now();
  if (!read_clock_armed_) {
    // Connected (and past the TLS handshake): the request goes out now.
    curl_off_t pretransfer = 0;
    // The pre-transfer time stays 0 until the connection is ready for the request. Arming earlier
    // would charge the connect phase, which has its own limit, to the read time-out.
    if (curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) !=
            CURLE_OK ||
        pretransfer <= 0) {
      return false;
    }
    read_clock_armed_ = true;
    last_activity_ = now;
  }
  // Progress in sending the body counts as activity, so a slow upload is not taken for a silent
  // service.
  if (uploaded != last_uploaded_) {
    last_uploaded_ = uploaded;
    last_activity_ = now;
  }
  if (now - last_activity_ <
      std::chrono::milliseconds(request_.read_timeout_ms)) {
    return false;
  }
  read_timed_out_ = true;
  return true;
}

// Locking the weak pointer keeps the listener alive for the call. Once it is gone, events are
// dropped while the transfer goes on.
void SseClient::OnParsedEvent(const SseEvent& event) {
  if (std::shared_ptr<ISseClientListener> listener = listener_.lock())
    listener->OnSseEvent(event);
}

bool SseClient::FeedEventStream(const char* data, size_t n) {
  if (std::shared_ptr<ISseClientListener> listener = listener_.lock())
    listener->OnSseData(data, n);
  return parser_.FeedEventStream(data, n);
}

// Any return value other than the block's size makes libcurl end the transfer with
// CURLE_WRITE_ERROR, so 0 is used for a stop, a parser failure and an ended wait alike.
size_t SseClient::OnBody(char* data, size_t size, size_t count, void* self) {
  SseClient* client = static_cast<SseClient*>(self);
  if (client->cancelled_)
    return 0;
  const size_t n = size * count;
  client->last_activity_ = std::chrono::steady_clock::now();
  // The status is known before the first body byte, so a 2xx is remembered and not asked for again
  // at later blocks.
  if (!client->answer_is_2xx_) {
    long status = 0;
    curl_easy_getinfo(client->easy_, CURLINFO_RESPONSE_CODE, &status);
    client->answer_is_2xx_ = Is2xx(status);
  }
  // Only a successful answer is read as events: the body of an error
  // status is kept for the log, never delivered as audio.
  if (client->event_stream_ && client->answer_is_2xx_) {
    if (!client->FeedEventStream(data, n))
      return 0;
    // Stops reading the socket while the receiver is behind.
    return client->WaitForReceiver() ? n : 0;
  }
  // With 1048570 bytes held, a block of 16384 adds 6 and the rest is dropped. The full size is
  // still returned, so the transfer runs to its end and its status is reported.
  if (client->body_.size() < kMaxBodyBytes) {
    client->body_.append(data,
                         std::min(n, kMaxBodyBytes - client->body_.size()));
  }
  return n;
}

// Called once per header line. The status line "HTTP/1.1 200 OK" and the blank line that ends the
// headers have no colon and are passed over, but they too count as activity.
size_t SseClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  SseClient* client = static_cast<SseClient*>(self);
  const size_t n = size * count;
  client->last_activity_ = std::chrono::steady_clock::now();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  const size_t colon = line.find(':');
  if (line.empty() || colon == std::string::npos)
    return n;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ')
    value.erase(0, 1);
  TrimTrailingBlanks(&value);
  if (strcasecmp(name.c_str(), "Content-Type") == 0) {
    // "Text/Event-Stream ; charset=utf-8" is cut at the semicolon, lower-cased and trimmed to
    // "text/event-stream". Without a semicolon, find gives npos and the whole value is kept.
    std::string type = value.substr(0, value.find(';'));
    std::transform(type.begin(), type.end(), type.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    TrimTrailingBlanks(&type);
    client->content_type_ = type;
    client->event_stream_ = type == "text/event-stream";
  }
  // The name keeps the service's spelling, so a search in the result's map has to match its case.
  client->response_headers_[name] = value;
  return n;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The stop is checked first,
// so a request that is both stopped and silent does not set read_timed_out_ in that call.
int SseClient::OnProgress(void* self,
                          curl_off_t,
                          curl_off_t,
                          curl_off_t,
                          curl_off_t uploaded) {
  SseClient* client = static_cast<SseClient*>(self);
  if (client->cancelled_)
    return 1;
  return client->ReadTimedOut(uploaded) ? 1 : 0;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
