/*
 * Runs a libmicrohttpd daemon whose callbacks collect a request, record it, ask the handler for a
 * TestReply and turn that into a response. The reply's fields choose between a scripted stream, a
 * paced or cut-off body and a plain buffer. For the first two, libmicrohttpd pulls the bytes
 * later, on the connection's thread, through ReadStream or ReadBody, whose heap state lives as
 * long as the response. Recorded requests are shared under mutex_, while stopping_ lets Stop
 * release streams that are held open.
 */
#include "nuvela_base/http/test/test_http_server.h"

#include <microhttpd.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "nuvela_base/http/internal/trust_store.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {

namespace {

// Belongs to the response once that is created; libmicrohttpd calls FreeBody when the last
// reference to the response goes.
struct BodyState {
  std::string body;
  size_t chunk_size = 0;
  int chunk_delay_ms = 0;
  // Bytes sent before the connection is dropped.
  size_t limit = 0;
  std::function<void(size_t)> before_chunk;
};

// Hands out at most chunk_size bytes a call. With a 10-byte body, chunk_size 4 and limit 10,
// positions 0, 4 and 8 give 4, 4 and 2 bytes, and position 10 is the end. With limit 6 the calls
// give 4 and 2 bytes, then position 6 is an error because 6 is short of 10.
ssize_t ReadBody(void* cls, uint64_t position, char* buffer, size_t max) {
  BodyState* state = static_cast<BodyState*>(cls);
  if (position >= state->limit) {
    return position >= state->body.size() ? MHD_CONTENT_READER_END_OF_STREAM
                                          : MHD_CONTENT_READER_END_WITH_ERROR;
  }
  if (state->chunk_delay_ms > 0) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(state->chunk_delay_ms));
  }
  if (state->before_chunk)
    state->before_chunk(static_cast<size_t>(position));
  // Given room in the buffer, n is at least 1: position is below limit and OnRequest keeps
  // chunk_size above 0. Returning 0 would make libmicrohttpd call again without progress.
  const size_t n = std::min({max, state->chunk_size,
                             state->limit - static_cast<size_t>(position)});
  memcpy(buffer, state->body.data() + position, n);
  return static_cast<ssize_t>(n);
}

void FreeBody(void* cls) {
  delete static_cast<BodyState*>(cls);
}

// The position in the script: index is the current write, offset the bytes of it already handed
// over, and delayed whether its sleep is done. stopping points into the server, which therefore
// has to outlive the response.
struct StreamState {
  std::vector<TestReply::StreamWrite> writes;
  TestReply::StreamEnd end = TestReply::StreamEnd::kClose;
  size_t index = 0;
  size_t offset = 0;
  bool delayed = false;
  int socket = -1;
  const std::atomic<bool>* stopping = nullptr;
};

// True once the peer closed its side (or the socket failed); waits up to
// |ms| for that.
bool PeerLeft(int socket, int ms) {
  if (socket < 0)
    return false;
  pollfd fd = {};
  fd.fd = socket;
  // POLLHUP, POLLERR and POLLNVAL are reported without being asked for. POLLIN is left out so that
  // unread bytes from the client do not end the wait.
  fd.events = POLLRDHUP;
  if (poll(&fd, 1, ms) <= 0)
    return false;
  return (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Ignores the stream position and works from the state. For the writes "abc", then "" after 50 ms,
// then "de", the first call returns 3 bytes; the second steps past the finished write, sleeps 50
// ms, finds nothing to send and returns the 2 bytes of "de"; the third reaches the end action. An
// empty write is thus a pure pause.
ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  StreamState* state = static_cast<StreamState*>(cls);
  while (state->index < state->writes.size()) {
    const TestReply::StreamWrite& write = state->writes[state->index];
    // A write longer than max is spread over several calls; the flag makes it sleep before its
    // first piece and not again before the others.
    if (!state->delayed) {
      state->delayed = true;
      if (write.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(write.delay_ms));
      }
    }
    if (state->offset < write.bytes.size()) {
      const size_t n = std::min(max, write.bytes.size() - state->offset);
      memcpy(buffer, write.bytes.data() + state->offset, n);
      state->offset += n;
      return static_cast<ssize_t>(n);
    }
    ++state->index;
    state->offset = 0;
    state->delayed = false;
  }
  switch (state->end) {
    case TestReply::StreamEnd::kClose:
      return MHD_CONTENT_READER_END_OF_STREAM;
    case TestReply::StreamEnd::kReset:
      return MHD_CONTENT_READER_END_WITH_ERROR;
    case TestReply::StreamEnd::kHoldOpen:
      // Blocks this connection's thread, looking at stopping at least about every 20 ms while the
      // peer stays. The error result afterwards ends the connection without the final chunk, so
      // the body does not look complete.
      while (!state->stopping->load() && !PeerLeft(state->socket, 20)) {
      }
      return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeStream(void* cls) {
  delete static_cast<StreamState*>(cls);
}

// Writes whichever of the two arguments is not null; the key goes out unencrypted. The memory BIO
// owns the bytes, so they are copied into the string before BIO_free.
std::string ToPem(EVP_PKEY* key, X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (certificate)
    PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  // The map's keys are ordered case-sensitively, so find() would miss "range" when asked for
  // "Range". If a client sent both spellings, the first in map order is returned.
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

// Carries one request across the repeated OnRequest calls; created in the first and deleted in
// OnCompleted.
struct RequestState {
  RecordedRequest request;
};

// The friend through which the C callbacks reach the server's private members. Keeping it here
// spares the header the libmicrohttpd types in these signatures.
struct TestHttpServerAccess {
  static MHD_Result OnRequest(void* cls,
                              MHD_Connection* connection,
                              const char* url,
                              const char* method,
                              const char* version,
                              const char* upload_data,
                              size_t* upload_data_size,
                              void** request_state);
  static void OnCompleted(void* cls,
                          MHD_Connection* connection,
                          void** request_state,
                          MHD_RequestTerminationCode reason);
  static void OnConnection(void* cls,
                           MHD_Connection* connection,
                           void** socket_state,
                           MHD_ConnectionNotificationCode code);
};

TestReply ByteRangeReply(const RecordedRequest& request,
                         const std::string& bytes) {
  TestReply reply;
  const long long size = static_cast<long long>(bytes.size());
  long long first = 0;
  long long last = size - 1;
  // The result is 0 or EOF when no range is found, which includes an absent header. It is 1 for an
  // open range such as "bytes=7-", where last keeps its preset value: for 10 bytes that is 9, so 3
  // bytes are sent.
  if (sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &first,
             &last) < 1) {
    reply.body = bytes;
    return reply;
  }
  const std::string total = "/" + std::to_string(size);
  if (first < 0 || first >= size || last < first) {
    reply.status = 416;
    reply.headers.push_back({"Content-Range", "bytes *" + total});
    return reply;
  }
  // Both ends are inclusive, hence the + 1 in the length below. For 10 bytes, "bytes=7-99" becomes
  // 7-9: "bytes 7-9/10" and 3 bytes.
  last = std::min(last, size - 1);
  reply.status = 206;
  reply.headers.push_back(
      {"Content-Range", "bytes " + std::to_string(first) + "-" +
                            std::to_string(last) + total});
  reply.body = bytes.substr(static_cast<size_t>(first),
                            static_cast<size_t>(last - first + 1));
  return reply;
}

TestHttpServer::TestHttpServer() = default;

TestHttpServer::~TestHttpServer() {
  // Connection threads use the handler, the mutex and the request list, so they have to end before
  // the members are destroyed.
  Stop();
}

bool TestHttpServer::Start(const TestServerCertificate* certificate) {
  return Start(certificate, 0);
}

bool TestHttpServer::Start(const TestServerCertificate* certificate,
                           uint16_t port) {
  // Cleared for a start after Stop; left set, it would end held-open streams at once.
  stopping_ = false;
  unsigned int flags = MHD_USE_THREAD_PER_CONNECTION |
                       MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (certificate) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      return false;
    // The process's clients parse the system's certificates once, on their
    // first TLS connection and inside its set-up time limit. Under
    // AddressSanitizer on a busy machine that parse takes seconds (tens
    // with the slow unwinder some programs need) and can outlast the
    // limit: the first test to connect would time out while the server
    // waits for its hello. Parsed here, before any test's clock runs; later
    // stores reuse the parsed certificates and cost milliseconds.
    if (http_internal::TrustStoreBuildCount() == 0)
      X509_STORE_free(http_internal::AcquireTrustStore(std::string()));
    tls_ = true;
    // Members rather than locals, so that the c_str() pointers passed to the daemon stay valid
    // while it runs.
    key_pem_ = ToPem(certificate->key.get(), nullptr);
    cert_pem_ = ToPem(nullptr, certificate->certificate.get());
    flags |= MHD_USE_TLS;
    // The options are a variadic list: each tag must be followed by exactly the values it expects,
    // in their exact types, and MHD_OPTION_END must close it. A callback or option meant for both
    // schemes has to be added to the plain HTTP call below as well.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr,
        &TestHttpServerAccess::OnRequest,
        this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
        &TestHttpServerAccess::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &TestHttpServerAccess::OnConnection,
        this, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s_,
        MHD_OPTION_HTTPS_MEM_KEY,
        key_pem_.c_str(), MHD_OPTION_HTTPS_MEM_CERT, cert_pem_.c_str(),
        MHD_OPTION_END);
  } else {
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr,
        &TestHttpServerAccess::OnRequest,
        this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_NOTIFY_COMPLETED,
        &TestHttpServerAccess::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &TestHttpServerAccess::OnConnection,
        this, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s_, MHD_OPTION_END);
  }
  if (!daemon_)
    return false;
  // With port 0 the kernel chose the port, so the real one is asked of the daemon.
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
  return port_ != 0;
}

void TestHttpServer::Stop() {
  // Has to come before MHD_stop_daemon, which waits for the connection threads: a held-open stream
  // would otherwise keep it waiting until its client left.
  stopping_ = true;
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_) + path;
}

std::string TestHttpServer::LocalhostUrl(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" +
         std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  // The caller gets a copy, which it can read while connection threads go on adding requests.
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_.size();
}

size_t TestHttpServer::ConnectionCount() const {
  return connections_.load();
}

MHD_Result TestHttpServerAccess::OnRequest(void* cls,
                                           MHD_Connection* connection,
                              const char* url,
                              const char* method,
                              const char*,
                              const char* upload_data,
                              size_t* upload_data_size,
                              void** request_state) {
  TestHttpServer* server = static_cast<TestHttpServer*>(cls);
  // libmicrohttpd calls this several times per request. A POST whose 5-byte body arrives in one
  // piece takes three calls: the first has a null *request_state and just collects headers and
  // arguments, the second brings the 5 bytes, and the third, with size 0, records the request and
  // answers it.
  if (!*request_state) {
    auto* state = new RequestState;
    state->request.method = method;
    state->request.path = url;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key,
           const char* value) -> MHD_Result {
          static_cast<RecordedRequest*>(cls)->headers[key] = value ? value : "";
          return MHD_YES;
        },
        &state->request);
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key,
           const char* value) -> MHD_Result {
          // An argument without "=", as in "?flag", has a null value and is stored as an empty
          // string.
          static_cast<RecordedRequest*>(cls)->query.emplace_back(
              key, value ? value : "");
          return MHD_YES;
        },
        &state->request);
    *request_state = state;
    return MHD_YES;
  }
  RequestState* state = static_cast<RequestState*>(*request_state);
  // Setting the size to 0 below reports the bytes as consumed; otherwise libmicrohttpd would offer
  // them again.
  if (*upload_data_size) {
    state->request.body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  {
    // The lock ends with this block, before the handler runs, so a handler may call Requests()
    // itself and a slow one does not hold up other connections.
    std::lock_guard<std::mutex> hold(server->mutex_);
    server->requests_.push_back(state->request);
  }
  TestReply reply;
  if (server->handler_)
    reply = server->handler_(state->request);
  if (reply.delay_before_headers_ms > 0) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(reply.delay_before_headers_ms));
  }
  // MHD_NO makes libmicrohttpd close the connection. The request has already been recorded and the
  // header delay has passed.
  if (reply.close_abruptly)
    return MHD_NO;
  if (reply.send_buffer_bytes > 0) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(
        connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) {
      setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF,
                 &reply.send_buffer_bytes, sizeof(reply.send_buffer_bytes));
    }
  }
  MHD_Response* response = nullptr;
  // A stream takes precedence over the body fields. An end other than kClose is enough by itself:
  // with no writes, the client gets the headers and then the hold or the drop.
  if (!reply.stream.empty() ||
      reply.stream_end != TestReply::StreamEnd::kClose) {
    auto* stream = new StreamState;
    stream->writes = std::move(reply.stream);
    stream->end = reply.stream_end;
    stream->stopping = &server->stopping_;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(
        connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    stream->socket = info ? info->connect_fd : -1;
    // With an unknown size an HTTP/1.1 client gets chunked coding. 16384 is the block size, so a
    // longer write leaves in several pieces.
    response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16384, &ReadStream, stream, &FreeStream);
  } else if (reply.chunked || reply.chunk_delay_ms > 0 || reply.reset_after_bytes ||
      reply.before_chunk) {
    auto* body = new BodyState;
    body->body = std::move(reply.body);
    // Without reset_after_bytes the limit is the whole body. With a 100-byte body and a reset
    // after 40, limit is 40 while the size announced below, unless chunked, stays 100, so the
    // client can tell that the body was cut.
    body->limit = std::min(body->body.size(),
                           reply.reset_after_bytes.value_or(SIZE_MAX));
    // A chunk size of 0 would leave ReadBody with nothing to copy on each call.
    body->chunk_size = std::max<size_t>(1, reply.chunk_size);
    body->chunk_delay_ms = reply.chunk_delay_ms;
    body->before_chunk = std::move(reply.before_chunk);
    const uint64_t size = reply.chunked ? MHD_SIZE_UNKNOWN : body->body.size();
    response = MHD_create_response_from_callback(
        size, body->chunk_size, &ReadBody, body, &FreeBody);
  } else {
    // The bytes are copied because reply is a local and is gone before the response is sent.
    response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()),
        MHD_RESPMEM_MUST_COPY);
  }
  for (const auto& header : reply.headers)
    MHD_add_response_header(response, header.first.c_str(),
                            header.second.c_str());
  const MHD_Result result = MHD_queue_response(
      connection, static_cast<unsigned int>(reply.status), response);
  // Gives up this function's reference only; a queued response is kept alive by the connection. If
  // queueing failed, this releases the response and, through its free callback, the stream or body
  // state.
  MHD_destroy_response(response);
  return result;
}

void TestHttpServerAccess::OnConnection(void* cls,
                                        MHD_Connection*,
                                        void**,
                                        MHD_ConnectionNotificationCode code) {
  // The callback also runs when a connection closes, which must not be counted.
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    static_cast<TestHttpServer*>(cls)->connections_.fetch_add(1);
}

void TestHttpServerAccess::OnCompleted(void*,
                                       MHD_Connection*,
                                       void** request_state,
                                       MHD_RequestTerminationCode) {
  // Runs however the request ended, including after MHD_NO, so the state is released on those
  // paths too.
  delete static_cast<RequestState*>(*request_state);
  *request_state = nullptr;
}

}  // namespace test
}  // namespace nuvela
