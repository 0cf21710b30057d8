// HttpClient: the SDK's HTTP(S) client. Three modes:
//   SendOnce    one callback with the whole reply or the transport error;
//   SendRepeat  a streamed download: the reply headers, each body chunk,
//               then the end; a chunk's callback may pause the transfer and
//               the client may throttle it to a byte rate;
//   Upload      a file sent as a streamed body, wrapped in multipart/form-data
//               when the request has form fields, with upload progress.
//
//   std::unique_ptr<nuvela::HttpClient> client =
//       nuvela::CreateHttpClient(nuvela::HttpClientConfig());
//   nuvela::HttpRequest request;
//   request.url = "https://example.com/api";
//   request.method = "POST";
//   request.body = SharedByteBuffer::FromString("{}");
//   int64_t id = client->SendOnce(request, base::BindOnce(&OnReply));
//   // id > 0; OnReply(kHttpResultComplete, &own_copy, response) follows,
//   // with response->status_code 200 and the body.
//
// Callback contract: every callback runs on the client's transfer thread
// (one per session) while the client's lock is held, so it must not call
// the same client; callers re-post the result to their own thread. The
// request pointer is the client's own copy, valid during the call; the
// response is handed over. No callback runs for a request after
// CancelById, CancelAll or the client's destruction has returned.
//
// Process exit: the exit handlers cancel every request still in flight (no
// callback follows) and join every transfer thread, before the TLS
// library's own clean-up; a request made after that is refused (0).
//
// Status codes: the HTTP status for 200, 204, 206, 301-304, 307, 308,
// 403-405 and 503; transport errors 1001 (file unreadable), 1002 (cannot
// write), 1003 (host not found), 1004 (cannot connect), 1007 (idle time-out:
// no byte moved in either direction for request_timeout_ms / 1000 s), 1008
// (connection lost), 1010 (TLS failure, including an untrusted
// certificate); 1999 for every other status or error, a refused redirect
// and a reply body over the request's max_body_bytes among them.
//
// Redirects: followed up to 20; a redirect from https to any other scheme
// is refused (1999, "redirect from https to http refused"), also after an
// earlier step up from http.
//
// Names: a client keeps the addresses a name resolved to for 60 s (as
// curl's own cache would) and connects to them without asking again;
// CancelAll forgets them.
//
// TLS: the peer and its host name are verified against the system store
// plus the PEM file named by the config key kHttpCaFileKey, one store per
// process built again only when that file changes. No configuration key
// turns verification off: only HttpClientConfig::verify_certificates, which
// no public interface reaches.
//
// Threading: every operation may be called from any thread except from
// inside this client's callbacks.
#ifndef NUVELA_BASE_HTTP_HTTP_CLIENT_H_
#define NUVELA_BASE_HTTP_HTTP_CLIENT_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "net/base/ip_address.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

// Path of a PEM file of extra trusted CAs (string, default empty); the same
// key the WebSocket client reads, so one setting serves both.
extern const char kHttpCaFileKey[];

struct HttpClientConfig {
  // Idle time-out of a request in ms, applied in whole seconds
  // (request_timeout_ms / 1000): the request fails with 1007 when no byte
  // moves for that long. Also bounds the connection set-up.
  int32_t request_timeout_ms = 10000;
  // Not read by this client; kept for callers that set them.
  uint32_t connect_timeout_ms = 10000;
  uint32_t response_timeout_ms = 10000;
  // true: connections are kept for reuse ("Connection: keep-alive"); false:
  // "Connection: close".
  bool keep_alive = false;
  // Download limit of repeat requests in bytes per second; 0 no limit.
  int32_t max_download_bytes_per_second = 0;
  // A SOCKS5 proxy when the host is not empty and the port not 0.
  std::string socks5_host;
  uint16_t socks5_port = 0;
  std::string socks5_user;
  std::string socks5_password;
  // Tests only: false accepts any server certificate and host name, with a
  // warning per request. Deliberately not a configuration key, which an
  // application could set through the public experimental API.
  bool verify_certificates = true;

  void SetProxy(const std::string& host,
                uint16_t port,
                const std::string& user,
                const std::string& password);
};

struct HttpRequest {
  // Assigned by the client on acceptance; a caller's value is ignored.
  int64_t request_id = 0;
  std::string url;
  std::string method;
  // Not read by this client.
  uint8_t kind = 1;
  // Pairs with an empty key or value are not sent.
  std::map<std::string, std::string> headers;
  // Sent when not empty (an upload sends its file instead).
  SharedByteBuffer body;
  // The file that Upload sends.
  std::string file_path;
  // Form fields of an upload; with any, the file goes in a multipart body.
  std::map<std::string, std::string> form_fields;
  // The most reply body bytes the caller takes; 0 no limit. A reply that
  // announces a longer body ("Content-Length") or delivers one is cut off
  // there and ends as kHttpResultError with 1999 and the message
  // "reply body over <n> bytes". The idle time-out cannot bound a body
  // that keeps flowing, and a once request holds all of it in memory.
  int64_t max_body_bytes = 0;
};

struct HttpResponse {
  int32_t status_code = 1999;
  // The status's reason phrase, or the transport error's description;
  // empty for a data chunk; "200 OK" at the end of a streamed transfer.
  std::string message;
  std::map<std::string, std::string> headers;
  SharedByteBuffer body;
  // The server's address and the URL's port (80 for http, 443 for https
  // when the URL names none); empty when unknown.
  net::IpEndpoint remote_endpoint;
  uint32_t redirect_count = 0;
  // The absolute URL of the last redirect followed.
  std::string redirect_url;
};

enum HttpResultType : int32_t {
  // Reply headers, or one body chunk, of a streamed request.
  kHttpResultPartial = 0,
  // A transport error: status_code holds its code.
  kHttpResultError = 1,
  // The request ended with a reply.
  kHttpResultComplete = 2,
};

// Called at most once.
using HttpOnceCallback =
    base::OnceCallback<void(HttpResultType result,
                            const HttpRequest* request,
                            std::unique_ptr<HttpResponse> response)>;
// Called for every event; |*pause| is false on entry; setting it in a
// kHttpResultPartial call pauses the transfer until
// ResumeRepeatDownloading.
using HttpRepeatCallback =
    base::RepeatingCallback<void(HttpResultType result,
                                 const HttpRequest* request,
                                 std::unique_ptr<HttpResponse> response,
                                 bool* pause)>;
// Bytes of the file (not of the multipart wrapper) sent so far, of |total|.
using HttpProgressCallback = base::RepeatingCallback<
    void(const HttpRequest* request, uint64_t sent, uint64_t total)>;

class HttpClient {
 public:
  // Cancels every request; no callback follows.
  virtual ~HttpClient() = default;

  // Each returns the request id (ids are process-wide, increasing, never
  // reused), or 0 when the url or method is empty (the callbacks are then
  // dropped uncalled).
  virtual int64_t SendOnce(const HttpRequest& request,
                           HttpOnceCallback callback) = 0;
  virtual int64_t SendRepeat(const HttpRequest& request,
                             HttpRepeatCallback callback) = 0;
  // The once callback hears the first event only: the reply headers
  // (kHttpResultPartial) or the error. Also 0 for an empty file_path. A
  // file that cannot be read ends the request with kHttpResultError and
  // 1001; nothing of a short body is sent.
  virtual int64_t Upload(const HttpRequest& request,
                         HttpOnceCallback callback,
                         HttpProgressCallback progress) = 0;

  // Forgets the request and stops its transfer; no callback follows.
  virtual void CancelById(int64_t request_id) = 0;
  // Cancels every request and closes the connections; the next request
  // opens new ones.
  virtual void CancelAll() = 0;
  // The throttle takes effect at once; the time-out and "Connection" for
  // later requests; keep-alive and the proxy from the next session (after
  // CancelAll).
  virtual void UpdateConfig(const HttpClientConfig& config) = 0;
  // Resumes a paused repeat request; 0 resumes every paused one.
  virtual void ResumeRepeatDownloading(int64_t request_id) = 0;
};

std::unique_ptr<HttpClient> CreateHttpClient(const HttpClientConfig& config);

// Test seam: a check of every host name the HTTP clients of this process
// are about to look up (the request's, each redirect's, a SOCKS5 proxy's)
// and of every address they are about to connect to. A refused name fails
// the request with 1003 before any lookup; a refused address fails that
// connection attempt (1004 when none is left). Process-wide, because the
// clients that matter are made deep inside other components (the report
// channel makes its own), where no settings struct reaches.
class HttpNameFilter {
 public:
  virtual ~HttpNameFilter() = default;
  // |host| as the URL names it (an IPv6 literal without brackets).
  virtual bool AllowLookup(const std::string& host) = 0;
  // |address| as numeric text ("127.0.0.1", "::1").
  virtual bool AllowConnect(const std::string& address) = 0;
};

// Installs |filter| for the requests made from now on (null: none) and
// returns the previous one. Called on the clients' transfer threads, so it
// must be thread-safe and outlive every request made while installed.
HttpNameFilter* SetHttpNameFilterForTesting(HttpNameFilter* filter);

}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_HTTP_CLIENT_H_
