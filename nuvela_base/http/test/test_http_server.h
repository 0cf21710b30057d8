// An in-process HTTP or HTTPS server on 127.0.0.1 for tests, over
// libmicrohttpd, scripted per request.
//
//   TestHttpServer server;
//   server.SetHandler([](const RecordedRequest& r) {
//     TestReply reply;
//     reply.status = r.path == "/old" ? 307 : 200;
//     if (reply.status == 307) reply.headers.push_back({"Location", "/new"});
//     reply.body = "hello";
//     return reply;
//   });
//   ASSERT_TRUE(server.Start());          // or Start(&certificate)
//   std::string url = server.Url("/old"); // "http://127.0.0.1:<port>/old"
//   ... server.Requests()[0].method == "GET"
//
// A streamed reply (TestReply::stream) is sent with chunked transfer coding
// as scripted writes, each after its delay, for clients that read a body
// while it arrives (server-sent events):
//
//   reply.stream = {{"data: a\n\n", 0}, {"data: b\n\n", 50}};
//   reply.stream_end = TestReply::StreamEnd::kHoldOpen;  // or kClose, kReset
//
// Every request is recorded (method, path, decoded query arguments,
// headers, body) once its body has arrived, before the handler runs. The
// handler runs on the connection's own thread (one per connection), so a
// scripted delay holds up that connection only. Without a handler every
// request gets 200 with an empty body.
#ifndef NUVELA_BASE_HTTP_TEST_TEST_HTTP_SERVER_H_
#define NUVELA_BASE_HTTP_TEST_TEST_HTTP_SERVER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace nuvela {
namespace test {

struct TestServerCertificate;

struct RecordedRequest {
  std::string method;
  std::string path;
  // Query arguments in arrival order, decoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Header names as sent by the client; a repeated name keeps the last.
  std::map<std::string, std::string> headers;
  std::string body;

  // The value of header |name| compared case-insensitively, "" when absent.
  std::string Header(const std::string& name) const;
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Chunked transfer coding, |chunk_size| bytes per chunk.
  bool chunked = false;
  size_t chunk_size = 16384;
  // Sleep before each body chunk (whole or chunked bodies alike are then
  // sent in |chunk_size| pieces).
  int chunk_delay_ms = 0;
  // Sleep before the status line and headers.
  int delay_before_headers_ms = 0;
  // Close the connection without any reply.
  bool close_abruptly = false;
  // Close the connection once this many body bytes were sent, while the
  // headers still announce the whole body (a reset mid-body).
  std::optional<size_t> reset_after_bytes;
  // The socket's send buffer, bytes (the kernel doubles it); 0 leaves the
  // kernel's own, which grows to megabytes on loopback.
  int send_buffer_bytes = 0;
  // Called on the connection's thread before each body chunk with the
  // offset of its first byte (whole or chunked bodies alike are then sent
  // in |chunk_size| pieces): a test stalls or paces the body here.
  std::function<void(size_t offset)> before_chunk;

  // A scripted streamed body: each write sleeps |delay_ms|, then sends its
  // bytes as one chunk. Used when not empty; |body| is then ignored.
  struct StreamWrite {
    std::string bytes;
    int delay_ms = 0;
  };
  enum class StreamEnd {
    // The final empty chunk: a complete body.
    kClose,
    // Nothing more is sent and the connection stays open until the client
    // closes it or the server stops.
    kHoldOpen,
    // The connection is dropped without the final chunk (a reset
    // mid-stream).
    kReset,
  };
  std::vector<StreamWrite> stream;
  StreamEnd stream_end = StreamEnd::kClose;
};

// A file server's reply to |request| for the file |bytes|: 206 with its
// Content-Range for "Range: bytes=A-B" or "bytes=A-" (B clipped to the
// file), 416 for a range starting past the end, otherwise 200 and the whole
// file.
TestReply ByteRangeReply(const RecordedRequest& request,
                         const std::string& bytes);

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const RecordedRequest&)>;

  TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  // Set before Start.
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  // Set before Start: a connection on which nothing could be received or
  // sent for |seconds| is dropped, as a service or proxy with a send
  // time-out drops a client that does not read (libmicrohttpd checks about
  // once a second). 0, the default: never.
  void SetIdleTimeoutSeconds(unsigned int seconds) {
    idle_timeout_s_ = seconds;
  }

  // Listens on an ephemeral port of 127.0.0.1; HTTPS with |certificate|
  // (key and certificate) when given, after building this process's trust
  // store if none was built yet, so that no test's first request carries
  // the one-time parse of the system's certificates. False when the server
  // cannot start.
  bool Start(const TestServerCertificate* certificate = nullptr);
  // The same at |port| of 127.0.0.1 (0: an ephemeral one).
  bool Start(const TestServerCertificate* certificate, uint16_t port);
  // Stops accepting, ends streams held open and waits for the connections
  // to end.
  void Stop();

  uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by |path|.
  std::string Url(const std::string& path) const;
  // The same with the host name "localhost" (certificates for localhost).
  std::string LocalhostUrl(const std::string& path) const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far (a TLS one counts before its handshake).
  size_t ConnectionCount() const;

 private:
  friend struct TestHttpServerAccess;

  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  unsigned int idle_timeout_s_ = 0;
  bool tls_ = false;
  std::string key_pem_;
  std::string cert_pem_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  // Set by Stop so that streams held open end.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_TEST_TEST_HTTP_SERVER_H_
