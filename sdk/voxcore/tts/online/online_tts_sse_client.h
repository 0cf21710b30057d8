// SseClient: one HTTP(S) request made with libcurl on a thread of its own
// ("sse_client"), whose answer is read as server-sent events when it is an
// event stream and collected whole (up to 1 MiB) otherwise.
//
//   auto client = std::make_unique<SseClient>();
//   client->SetListener(listener);          // weak ISseClientListener
//   SseRequest request;
//   request.url = "https://host/tts?contenttype=json";
//   request.method = "POST";
//   request.body = "{...}";
//   request.headers["Content-Type"] = "application/json";
//   client->Start(request);                 // true: the transfer runs
//   // listener: OnSseData / OnSseEvent ..., then OnSseFinish(0, result)
//   client.reset();                         // stops and joins
//
// The request always carries "Cache-Control: no-cache", and "Accept:
// text/event-stream" unless it has an Accept header of its own. An answer
// with status 200 to 299 whose Content-Type is "text/event-stream" (any
// parameters), or that has no Content-Type, is an event stream; any other
// answer's body is kept in the result. TLS: the peer and its host name are
// verified against the system's certificates plus the PEM file named by
// kHttpCaFileKey; a request with verify_tls_peer false skips that, with a
// warning. A redirect of an https request may only lead to https.
//
// Time-outs: connect_timeout_ms bounds the lookup, connect and TLS
// handshake; read_timeout_ms bounds each silence after that: when no byte
// of the answer (headers, body, or a comment line that keeps an event
// stream alive) arrives for that long, the request ends with
// kSseTimeout (SseFailure::kReadTimeout), noticed within about a second
// (libcurl's progress period). A silent service or a network path that
// died without a reset thus ends too. Time spent not reading because the
// receiver's backlog is full (below) is no silence.
//
// Back-pressure: with an SseReceiveBacklog set, the client stops reading
// the socket after a block while the receiver holds more than the
// backlog's limit, and reads the next block once the receiver has room for
// it (kReadBytes); the sender is then slowed by TCP, and what waits in this
// process stays bounded whatever the service sends. The socket is read as
// the receiver drains, never left alone until it is nearly empty: a
// service or proxy that drops a connection whose sends do not progress for
// some seconds keeps sending while a long reply plays. Such a socket's
// receive buffer is kReceiveBufferBytes, so that the kernel tells the
// service at once that those reads opened its window. Stop ends a wait.
//
// Listener contract: every call runs on the client's thread, in order:
// OnSseData for each received block of an event stream (before it is
// parsed), OnSseEvent for each event, and OnSseFinish exactly once, last,
// for every started request (also one stopped by Stop). The listener is
// held weakly and locked for each call; a call may not call back into the
// client. Events collected when a transfer fails or is stopped are not
// dispatched.
//
// Threading: SetListener, Start, Stop and the destructor run on the
// owner's thread. Stop blocks until the client's thread has ended, at most
// about one second (libcurl's progress period) after it was called, also
// while the host name is still being looked up (the lookup runs on a
// thread of its own that Stop leaves behind); the client's thread never
// waits for the owner. The lookup counts against the connect time-out.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SSE_CLIENT_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SSE_CLIENT_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/threading/simple_thread.h"
#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"
#include "sdk/voxcore/tts/online/sse_receive_backlog.h"

namespace nuvela {

class TransferHostLookup;

namespace voxcore {
namespace tts {

struct SseRequest {
  std::string url;
  // "GET", "POST" or any other method name.
  std::string method = "GET";
  std::string body;
  std::map<std::string, std::string> headers;
  // Not applied when 0 or less.
  int64_t connect_timeout_ms = 10000;
  // Longest silence once connected: no byte of the answer for this long
  // ends the request (kSseTimeout). Not applied when 0 or less.
  int64_t read_timeout_ms = 15000;
  int64_t total_timeout_ms = 0;
  // Verifies the server's certificate and host name.
  bool verify_tls_peer = true;
};

// Why a request failed, where its error code alone leaves it open.
enum class SseFailure {
  kNone,
  // An https request was redirected to another scheme, which was not
  // followed (code 1, as for a request that named that scheme itself).
  kInsecureRedirect,
  // A line or an event of the stream was longer than the client keeps
  // (SseEventStreamParser::kMaxLineBytes, kMaxEventDataBytes; code 10).
  kEventTooLong,
  // The answers kept redirecting past the client's limit (code 10).
  kTooManyRedirects,
  // The URL's host is a reserved name (the built-in one): nothing was looked
  // up or sent (code 3).
  kNoServiceEndpoint,
  // Connected, then no byte arrived for the request's read time-out
  // (code 4).
  kReadTimeout,
};

struct SseResult {
  // 0 when no answer arrived.
  int64_t http_status = 0;
  // The answer's headers; a repeated name keeps the last value.
  std::map<std::string, std::string> headers;
  // The body of an answer that was not an event stream, at most 1 MiB.
  std::string body;
  // Whether the answer was read as an event stream.
  bool event_stream = false;
  SseFailure failure = SseFailure::kNone;
};

// The error codes handed to OnSseFinish.
enum SseErrorCode : int {
  kSseOk = 0,              // done, HTTP status 200 to 299
  kSseInvalidRequest = 1,  // empty or malformed URL, unknown protocol
  kSseInitFailed = 2,      // libcurl could not start the transfer
  kSseConnectFailed = 3,   // host or proxy not resolved, refused
  kSseTimeout = 4,          // connect or read time-out
  kSseTlsError = 5,
  kSseHttpError = 6,        // an HTTP error libcurl reported
  kSseHttpStatusError = 7,  // HTTP status outside 200 to 299
  kSseStopped = 8,          // cut by Stop
  kSseNetworkError = 9,     // sending or receiving failed
  kSseOtherError = 10,      // anything else, an over-long event among them
};

class ISseClientListener {
 public:
  virtual ~ISseClientListener() = default;
  // One complete event.
  virtual void OnSseEvent(const SseEvent& event) = 0;
  // |size| bytes of the event stream as received, valid during the call.
  virtual void OnSseData(const char* data, size_t size) = 0;
  // The request's end: an SseErrorCode and what was received.
  virtual void OnSseFinish(int error_code, const SseResult& result) = 0;
};

// The SseErrorCode of a libcurl result |curl_code| with |http_status|;
// |stopped|: the transfer was cut by Stop.
int MapCurlCode(int curl_code, int64_t http_status, bool stopped);

class SseClient : private base::SimpleThread {
 public:
  // Largest body kept of an answer that is not an event stream.
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  // Most bytes one read of the answer hands to the client.
  static constexpr size_t kReadBytes = CURL_MAX_WRITE_SIZE;
  // The receive buffer asked for a socket read at the receiver's pace (the
  // kernel doubles it for its bookkeeping): a window of about 100 KiB, over
  // 4 Mbit/s at a 200 ms round trip, where a reply's audio needs at most
  // 0.5 Mbit/s.
  static constexpr size_t kReceiveBufferBytes = 128 * 1024;

  SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;
  // Stops the request and waits for the thread.
  ~SseClient() override;

  // Before Start.
  void SetListener(std::weak_ptr<ISseClientListener> listener);
  // Before Start: the receiver's backlog, which the client waits on after
  // each block while it is above its limit. None: the client never waits.
  void SetReceiveBacklog(std::shared_ptr<SseReceiveBacklog> backlog);
  // Starts |request| on the client's thread, returning once the thread
  // runs. False when a request was already started on this client (one
  // client serves one request) or the thread cannot start.
  bool Start(const SseRequest& request);
  // Cuts the transfer and waits for the thread; the finish still comes.
  void Stop();

 private:
  void Run() override;
  int DoRequest(const SseRequest& request, SseResult* result);
  // Looks up the host of |url| and pins its addresses on |easy|, then runs
  // the transfer; a name that does not resolve ends it unsent, as do Stop
  // and the connect time-out during the lookup. |*pins| is the caller's to
  // free after the transfer.
  CURLcode PinHostAndPerform(CURL* easy,
                             const SseRequest& request,
                             curl_slist** pins);
  void OnParsedEvent(const SseEvent& event);
  bool FeedEventStream(const char* data, size_t n);

  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self,
                        curl_off_t download_total,
                        curl_off_t downloaded,
                        curl_off_t upload_total,
                        curl_off_t uploaded);

  // Waits while the receiver's backlog is full; false when stopped.
  bool WaitForReceiver();
  // Called from the progress callback: true when the answer has been
  // silent for longer than the read time-out.
  bool ReadTimedOut(curl_off_t uploaded);

  std::weak_ptr<ISseClientListener> listener_;
  std::shared_ptr<SseReceiveBacklog> backlog_;
  SseRequest request_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  // The lookup the client's thread waits for, so that Stop can end the
  // wait.
  std::mutex lookup_mutex_;
  std::shared_ptr<TransferHostLookup> lookup_;
  // The rest is touched only by the client's thread while it runs.
  SseEventStreamParser parser_;
  CURL* easy_ = nullptr;
  std::string content_type_;
  bool event_stream_ = true;
  bool answer_is_2xx_ = false;
  std::string body_;
  std::map<std::string, std::string> response_headers_;
  // The read time-out's clock: armed once the request goes out, restarted
  // by every byte sent or received and after every wait for the receiver.
  bool read_clock_armed_ = false;
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_uploaded_ = 0;
  bool read_timed_out_ = false;
  int receiver_waits_ = 0;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_SSE_CLIENT_H_
