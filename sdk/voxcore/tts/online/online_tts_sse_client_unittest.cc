#include "sdk/voxcore/tts/online/online_tts_sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/config_center/impl/config_center_impl.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/test/scoped_resolver_names.h"
#include "sdk/voxcore/tts/online/test/recording_sse_listener.h"
#include "sdk/voxcore/tts/online/test/sse_script.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

using test::RecordedRequest;
using test::RecordingSseListener;
using test::TestReply;

// A loopback port that refuses connections: bound, then closed.
uint16_t RefusingPort() {
  // The port in the address stays 0, so the kernel picks a free one. It has to be read back with
  // getsockname before the close, while the socket still has its address.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A loopback listener whose connections the kernel accepts and nobody
// ever reads or answers.
class SilentListener {
 public:
  // The socket listens but accept is never called. The kernel still completes TCP handshakes for
  // queued connections, so a client gets connected and then waits for a TLS answer that does not
  // come.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 8);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// HTTP header names ignore case, so "accept" and "Accept" together count as 2. Counting shows a
// header that was sent twice, which reading a single value would not.
int CountHeaders(const RecordedRequest& request, const char* name) {
  int n = 0;
  for (const auto& header : request.headers)
    n += strcasecmp(header.first.c_str(), name) == 0;
  return n;
}

class SseClientTest : public ::testing::Test {
 protected:
  // The order matters: the authority's certificate has to be on disk before its path goes into the
  // config. If an assertion fails here, GoogleTest skips the test body but still runs TearDown.
  void SetUp() override {
    // Lines the tests look for print even when logged before.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ASSERT_TRUE(ca_.IsValid());
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    const std::string ca_path = dir_.GetPath().Append("ca.pem").value();
    ASSERT_TRUE(ca_.WriteCertificatePem(ca_path));
    // This setting is not part of the fixture object and would outlive the test, so TearDown
    // resets it.
    SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
    certificate_ = ca_.Issue(std::vector<std::string>{"127.0.0.1"});
    client_.SetListener(listener_);
  }
  // The client stops first, so its thread is done with the server and the config before either
  // goes away. Some tests never start client_ and others have stopped it already, so Stop has to
  // cope with both.
  void TearDown() override {
    client_.Stop();
    server_.Stop();
    ResetConfig(kHttpCaFileKey, kMemory);
  }

  // The handler keeps its own copy of the reply, so it does not depend on the caller's variable.
  // Tests may go on using theirs to compare against what arrived.
  void Serve(TestReply reply) {
    server_.SetHandler([reply](const RecordedRequest&) { return reply; });
    ASSERT_TRUE(server_.Start(&certificate_));
  }

  // The URL comes from server_, so call this after the server has started, unless the caller
  // replaces the URL as the read time-out test does.
  SseRequest Post(const std::string& body = "{\"a\":1}") {
    SseRequest request;
    request.url = server_.Url("/tts?contenttype=json");
    request.method = "POST";
    request.body = body;
    request.headers["Content-Type"] = "application/json";
    return request;
  }

  // Runs |request| to its finish and returns the finish's code.
  int Run(const SseRequest& request) {
    // Start only launches the transfer, and the outcome arrives through the listener. EXPECT is
    // used because GoogleTest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(client_.Start(request));
    EXPECT_TRUE(listener_->WaitForFinish());
    return listener_->finish_code();
  }

  test::TestCertificateAuthority ca_{" sse"};
  base::ScopedTempDir dir_;
  test::TestServerCertificate certificate_;
  test::TestHttpServer server_;
  std::shared_ptr<RecordingSseListener> listener_ =
      std::make_shared<RecordingSseListener>();
  // Declared last and so destroyed first, while the server and the listener still exist.
  SseClient client_;
};

// Covers the parser's line rules in one stream: a CR LF split over two writes, two data lines in
// one event, a comment line, a field without a space after its colon, and a last event without its
// empty line.
TEST_F(SseClientTest, PostsTheRequestAndReadsItsEvents) {
  TestReply reply;
  reply.headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"}};
  // CR LF line ends, one of them cut between its CR and its LF.
  reply.stream = {{"event: audio\r\ndata: one\r", 0},
                  {"\ndata: two\r\n\r\n: keep-alive\n", 20},
                  {"data:x\n\nevent: last\ndata: end", 20}};
  // The first write ends in CR and the second starts with LF. The pair has to count as one line
  // end: taken as two, it would form an empty line and "one" would be delivered without "two".
  Serve(reply);
  ASSERT_EQ(kSseOk, Run(Post("{\"Text\":\"hi\"}")));

  ASSERT_EQ(1u, server_.RequestCount());
  const RecordedRequest request = server_.Requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/tts", request.path);
  ASSERT_EQ(1u, request.query.size());
  EXPECT_EQ("contenttype", request.query[0].first);
  EXPECT_EQ("json", request.query[0].second);
  EXPECT_EQ("{\"Text\":\"hi\"}", request.body);
  EXPECT_EQ("application/json", request.Header("Content-Type"));
  // Post sets neither Accept nor Cache-Control, so both values checked here are added by the
  // client.
  EXPECT_EQ("text/event-stream", request.Header("Accept"));
  EXPECT_EQ(1, CountHeaders(request, "Accept"));
  EXPECT_EQ("no-cache", request.Header("Cache-Control"));

  const std::vector<SseEvent> events = listener_->events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("audio", events[0].event);
  // Two data lines of one event are joined by a single LF, whatever line ends the stream used.
  EXPECT_EQ("one\ntwo", events[0].data);
  // An event without an event field gets the default name "message".
  EXPECT_EQ("message", events[1].event);
  EXPECT_EQ("x", events[1].data);
  // The last event had no closing empty line.
  EXPECT_EQ("last", events[2].event);
  EXPECT_EQ("end", events[2].data);

  // Every byte reached OnSseData, each block before the events it
  // completes, all on the client's thread, the finish last.
  std::string sent;
  for (const auto& write : reply.stream)
    sent += write.bytes;
  EXPECT_EQ(sent, listener_->received());
  const std::vector<RecordingSseListener::Call> calls = listener_->calls();
  // Holds all bytes delivered up to the latest data call, so each event can be checked against
  // what had arrived before it.
  std::string seen;
  for (const auto& call : calls) {
    EXPECT_EQ("sse_client", call.thread);
    if (call.kind == "data")
      seen = call.data_so_far;
    if (call.kind == "event" && call.text != "last") {
      // Only the first three characters are compared: "one\ntwo" never appears in the raw bytes,
      // where the two lines are apart, but "one" does. The event named "last" is left out because
      // the end of the stream completes it, not a block.
      EXPECT_NE(std::string::npos, seen.find(call.data.substr(0, 3)));
    }
  }
  EXPECT_EQ("finish", calls.back().kind);
  EXPECT_EQ(1, listener_->finishes());

  const SseResult result = listener_->result();
  EXPECT_EQ(200, result.http_status);
  EXPECT_TRUE(result.event_stream);
  // The body is only kept for answers that are not event streams; here the bytes went to OnSseData
  // instead.
  EXPECT_TRUE(result.body.empty());
  EXPECT_EQ("Text/Event-Stream; charset=utf-8",
            result.headers.at("Content-Type"));
}

// The caller's lower-case "accept" has to suppress the client's default Accept, while the
// Cache-Control default is still added. The reply has no events at all, and an empty event stream
// still ends with kSseOk.
TEST_F(SseClientTest, OwnAcceptHeaderInAnyCaseIsTheOnlyOne) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  Serve(reply);
  SseRequest request = Post();
  request.headers["accept"] = "application/x-test";
  ASSERT_EQ(kSseOk, Run(request));
  const RecordedRequest recorded = server_.Requests()[0];
  EXPECT_EQ(1, CountHeaders(recorded, "Accept"));
  EXPECT_EQ("application/x-test", recorded.Header("Accept"));
  EXPECT_EQ("no-cache", recorded.Header("Cache-Control"));
}

TEST_F(SseClientTest, OtherAnswersAreCollectedUpTo1MiB) {
  TestReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  // 5000 bytes more than the client keeps. The surplus is dropped and the request still ends with
  // kSseOk.
  reply.body = std::string(SseClient::kMaxBodyBytes + 5000, 'j');
  // Six characters replace six, so the length stays the same. The body now looks like an event
  // line, which shows that the content type decides how it is read, not its first bytes.
  reply.body.replace(0, 6, "data: ");
  Serve(reply);
  ASSERT_EQ(kSseOk, Run(Post()));
  const SseResult result = listener_->result();
  EXPECT_FALSE(result.event_stream);
  EXPECT_EQ(reply.body.substr(0, SseClient::kMaxBodyBytes), result.body);
  EXPECT_TRUE(listener_->events().empty());
  EXPECT_TRUE(listener_->received().empty());
}

// With no Content-Type on a successful answer the client assumes an event stream, so the body is
// parsed and result.body is not the place to look for it.
TEST_F(SseClientTest, AnswerWithoutContentTypeIsReadAsEvents) {
  TestReply reply;
  reply.stream = {{"data: {}\n\n", 0}};
  Serve(reply);
  ASSERT_EQ(kSseOk, Run(Post()));
  EXPECT_TRUE(listener_->result().event_stream);
  ASSERT_EQ(1u, listener_->events().size());
  EXPECT_EQ("{}", listener_->events()[0].data);
}

// The status is weighed before the content type: a 500 marked as an event stream is collected as a
// plain body, so an error text never reaches the listener as an event.
TEST_F(SseClientTest, ErrorStatusIsCode7AndItsBodyIsNotReadAsEvents) {
  TestReply reply;
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.body = "data: {\"Type\":\"audio\"}\n\n";
  Serve(reply);
  ASSERT_EQ(kSseHttpStatusError, Run(Post()));
  const SseResult result = listener_->result();
  EXPECT_EQ(500, result.http_status);
  EXPECT_FALSE(result.event_stream);
  EXPECT_EQ(reply.body, result.body);
  EXPECT_TRUE(listener_->events().empty());
}

// "whole" has its empty line and is delivered, while "cut" is dropped. This differs from a clean
// end of the stream, where an event without its empty line is still delivered.
TEST_F(SseClientTest, ResetMidStreamIsCode9WithoutTheUnfinishedEvent) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: whole\n\ndata: cut", 0}};
  reply.stream_end = TestReply::StreamEnd::kReset;
  Serve(reply);
  ASSERT_EQ(kSseNetworkError, Run(Post()));
  ASSERT_EQ(1u, listener_->events().size());
  EXPECT_EQ("whole", listener_->events()[0].data);
}

TEST_F(SseClientTest, StopMidStreamIsCode8AndTheFinishComesLast) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: first\n\n", 0}};
  reply.stream_end = TestReply::StreamEnd::kHoldOpen;
  Serve(reply);
  ASSERT_TRUE(client_.Start(Post()));
  // Wait for the first event, then stop while the stream is held open.
  for (int i = 0; i < 6000 && listener_->events().empty(); ++i)
    usleep(10000);
  // The loop above polls up to 6000 times at 10 ms, about 60 seconds. If no event came in that
  // time, the test ends here instead of stopping a stream that never began.
  ASSERT_EQ(1u, listener_->events().size());
  client_.Stop();
  // Stop joined the thread: the finish has been called.
  EXPECT_EQ(1, listener_->finishes());
  EXPECT_EQ(kSseStopped, listener_->finish_code());
  EXPECT_EQ("finish", listener_->calls().back().kind);
}

// Stop after a finished transfer must neither replace the recorded code with kSseStopped nor cause
// a second finish.
TEST_F(SseClientTest, StopAfterTheTransferKeepsItsOwnCode) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: a\n\n", 0}};
  Serve(reply);
  ASSERT_EQ(kSseOk, Run(Post()));
  client_.Stop();
  EXPECT_EQ(kSseOk, listener_->finish_code());
  EXPECT_EQ(1, listener_->finishes());
}

// Stop during a lookup that never ends returns at once with code 8 (the
// lookup's own thread is left behind), and the client can go with it.
TEST_F(SseClientTest, StopDuringAStalledLookupIsCode8AtOnce) {
  // The second list names the hosts whose lookup hangs for as long as this object holds them.
  test::ScopedResolverNames names({}, {"stalled.test"});
  // On the heap so that the client can be destroyed inside the timed call, while its lookup is
  // still hanging.
  auto client = std::make_unique<SseClient>();
  client->SetListener(listener_);
  SseRequest request;
  request.url = "https://stalled.test:443/tts";
  ASSERT_TRUE(client->Start(request));
  // Without this wait Stop could run before the lookup began, and the test would not reach the
  // case it is for.
  ASSERT_TRUE(names.WaitForStalledLookups(1));
  const std::optional<std::chrono::milliseconds> took =
      names.TimeWhileStalled([&client] {
        client->Stop();
        client.reset();
      });
  // An empty value means that Stop and the destruction of the client did not return while the
  // lookup was stalled.
  ASSERT_TRUE(took) << "Stop waited for the lookup";
  RecordProperty("stop_ms", static_cast<int>(took->count()));
  // The client is already gone here, so the finish must have been delivered before Stop or the
  // destructor returned.
  EXPECT_EQ(1, listener_->finishes());
  EXPECT_EQ(kSseStopped, listener_->finish_code());
}

// The lookup counts against the connect time-out, as libcurl's own does.
TEST_F(SseClientTest, LookupLongerThanTheConnectTimeOutIsCode4) {
  test::ScopedResolverNames names({}, {"stalled.test"});
  SseRequest request;
  request.url = "https://stalled.test:443/tts";
  // The lookup never ends, so only this 100 ms limit can finish the request. No connection is
  // made, hence the status of 0 below.
  request.connect_timeout_ms = 100;
  EXPECT_EQ(kSseTimeout, Run(request));
  EXPECT_EQ(0, listener_->result().http_status);
}

// A client cannot be reused: Start is refused while a request runs and also after Stop. Both
// refusals log the same "already running" line, so the count is 2, and neither adds a finish of
// its own.
TEST_F(SseClientTest, OneClientServesOneRequest) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream_end = TestReply::StreamEnd::kHoldOpen;
  Serve(reply);
  test::LogCapture log;
  ASSERT_TRUE(client_.Start(Post()));
  EXPECT_FALSE(client_.Start(Post()));
  client_.Stop();
  EXPECT_FALSE(client_.Start(Post()));
  EXPECT_EQ(2, log.Count("[voxcore-tts][sseclient]SseClient::Start ignored: "
                         "already running"));
  EXPECT_EQ(1, listener_->finishes());
}

TEST_F(SseClientTest, OverlongEventIsCode10) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  // One data line of 600 KiB is followed by a second in the same event, 1200 KiB in all, which is
  // over the limit for one event. The short event after them shows that the client gives up the
  // request and does not skip ahead to the next event.
  const std::string half(600 * 1024, 'a');
  reply.stream = {{"data: " + half + "\n", 0},
                  {"data: " + half + "\n\n", 0},
                  {"data: after\n\n", 0}};
  Serve(reply);
  EXPECT_EQ(kSseOtherError, Run(Post()));
  EXPECT_TRUE(listener_->events().empty());
  EXPECT_EQ(SseFailure::kEventTooLong, listener_->result().failure);
}

TEST_F(SseClientTest, TransportFailures) {
  // Refused.
  {
    auto listener = std::make_shared<RecordingSseListener>();
    SseClient client;
    client.SetListener(listener);
    SseRequest request;
    // Nothing listens on this port, so the connect itself fails. That gives a different code from
    // a server that accepts and stays silent.
    request.url = "https://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
    ASSERT_TRUE(client.Start(request));
    ASSERT_TRUE(listener->WaitForFinish());
    EXPECT_EQ(kSseConnectFailed, listener->finish_code());
    EXPECT_EQ(0, listener->result().http_status);
  }
  // Accepted and never answered.
  {
    SilentListener silent;
    auto listener = std::make_shared<RecordingSseListener>();
    SseClient client;
    client.SetListener(listener);
    SseRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // The TCP connect succeeds and the TLS handshake then gets no answer. Whichever of the two
    // limits runs out first, the code is kSseTimeout.
    request.connect_timeout_ms = 200;
    request.total_timeout_ms = 300;
    ASSERT_TRUE(client.Start(request));
    ASSERT_TRUE(listener->WaitForFinish());
    EXPECT_EQ(kSseTimeout, listener->finish_code());
  }
  // Bad requests.
  for (const char* url : {"", "ftp://127.0.0.1/x", "https://[::1/"}) {
    SCOPED_TRACE(url);
    auto listener = std::make_shared<RecordingSseListener>();
    SseClient client;
    client.SetListener(listener);
    SseRequest request;
    request.url = url;
    // Start accepts even a request whose URL is empty, has a scheme that is not served or has an
    // unclosed bracket. The error is reported through the listener's finish, so callers cannot
    // rely on the return value of Start for it.
    ASSERT_TRUE(client.Start(request));
    ASSERT_TRUE(listener->WaitForFinish());
    EXPECT_EQ(kSseInvalidRequest, listener->finish_code());
    // Refused before any answer: no redirect in it.
    EXPECT_EQ(SseFailure::kNone, listener->result().failure);
  }
}

// A plain-HTTP loopback server that reads one request (headers and the
// body its Content-Length announces), notes the time, and then says
// nothing until the client closes.
class MuteAfterRequestServer {
 public:
  MuteAfterRequestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 1);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, in the constructor's body: by then the socket is listening and all members are
    // initialized, including the mutex and the time declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  // On Linux, shutting down a listening socket wakes a blocked accept, so the thread can end even
  // if no client ever came. The descriptor is closed only after the join, since the thread may
  // still use it. A connection that was accepted ends only when its client closes it.
  ~MuteAfterRequestServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // When the whole request had arrived; nullopt before.
  std::optional<std::chrono::steady_clock::time_point> request_read() {
    std::lock_guard<std::mutex> hold(mutex_);
    return request_read_;
  }

 private:
  void Serve() {
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0)
      return;
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    bool complete = false;
    // Reads until the request is whole. If the peer closes early or recv fails, complete stays
    // false and no time is recorded.
    while (!complete && (n = recv(connection, buffer, sizeof(buffer), 0)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
      const size_t end = received.find("\r\n\r\n");
      if (end == std::string::npos)
        continue;
      size_t body = 0;
      // The position must lie before the end of the headers, so the same text inside a body is not
      // taken for the header. Without the header the body counts as empty. The 16 is the length of
      // "Content-Length: ".
      const size_t field = received.find("Content-Length: ");
      if (field != std::string::npos && field < end)
        body = std::stoul(received.substr(field + 16));
      // The 4 is the length of the empty line's CR LF CR LF. With end at 100 and a 7-byte body
      // such as {"a":1}, the request is whole at 111 bytes.
      complete = received.size() >= end + 4 + body;
    }
    if (complete) {
      std::lock_guard<std::mutex> hold(mutex_);
      request_read_ = std::chrono::steady_clock::now();
    }
    // Silent until the client closes.
    while (recv(connection, buffer, sizeof(buffer), 0) > 0) {
    }
    close(connection);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> request_read_;
};

// A service that falls silent once connected, before its answer or after
// its headers and one event with the connection open, ends the request
// with a time-out no sooner than the read time-out after its last byte;
// the event before the silence was delivered.
TEST_F(SseClientTest, SilenceLongerThanTheReadTimeOutIsCode4) {
  constexpr int64_t kReadTimeoutMs = 600;
  // Before any answer.
  {
    // Declared before the client and so destroyed after it. Its destructor joins a thread that
    // waits for the client to close the connection.
    MuteAfterRequestServer mute;
    auto listener = std::make_shared<RecordingSseListener>();
    SseClient client;
    client.SetListener(listener);
    SseRequest request = Post();
    // Replaces the URL from Post, as server_ is not running yet. This server speaks no TLS, hence
    // the http scheme.
    request.url = "http://127.0.0.1:" + std::to_string(mute.port()) + "/tts";
    request.read_timeout_ms = kReadTimeoutMs;
    ASSERT_TRUE(client.Start(request));
    ASSERT_TRUE(listener->WaitForFinish());
    // Taken after the wait has returned, so it is never earlier than the finish and can only make
    // the measured silence longer.
    const auto finished = std::chrono::steady_clock::now();
    EXPECT_EQ(kSseTimeout, listener->finish_code());
    EXPECT_EQ(SseFailure::kReadTimeout, listener->result().failure);
    EXPECT_EQ(0, listener->result().http_status);
    ASSERT_TRUE(mute.request_read().has_value());
    EXPECT_GE(finished - *mute.request_read(),
              std::chrono::milliseconds(kReadTimeoutMs));
  }
  // After the headers and one event.
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: first\n\n", 0}};
  reply.stream_end = TestReply::StreamEnd::kHoldOpen;
  Serve(reply);
  SseRequest request = Post();
  request.read_timeout_ms = kReadTimeoutMs;
  ASSERT_TRUE(client_.Start(request));
  std::optional<std::chrono::steady_clock::time_point> last_byte;
  for (int i = 0; i < 6000 && listener_->events().empty(); ++i)
    usleep(1000);
  last_byte = std::chrono::steady_clock::now();
  ASSERT_EQ(1u, listener_->events().size());
  ASSERT_TRUE(listener_->WaitForFinish());
  const auto finished = std::chrono::steady_clock::now();
  EXPECT_EQ(kSseTimeout, listener_->finish_code());
  EXPECT_EQ(SseFailure::kReadTimeout, listener_->result().failure);
  // The headers had arrived before the silence, so the status is 200 here, against 0 in the first
  // case. The code and the failure are the same in both.
  EXPECT_EQ(200, listener_->result().http_status);
  EXPECT_EQ("first", listener_->events()[0].data);
  // last_byte is taken after a poll has noticed the event, so a little after the bytes came in.
  // One poll step of 1 ms is allowed for that, which makes the bound 599 ms.
  EXPECT_GE(finished - *last_byte, std::chrono::milliseconds(kReadTimeoutMs) -
                                       std::chrono::milliseconds(1));
}

// The read time-out bounds each silence, not the whole answer: a stream
// that goes on longer than it, with shorter gaps, ends well.
TEST_F(SseClientTest, StreamLongerThanTheReadTimeOutWithShortGapsEndsWell) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < 8; ++i)
    reply.stream.push_back({"data: " + std::to_string(i) + "\n\n", 250});
  Serve(reply);
  SseRequest request = Post();
  request.read_timeout_ms = 1500;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kSseOk, Run(request));
  // Makes sure the stream really outlasted the limit: eight events 250 ms apart take about 2000
  // ms, against a read time-out of 1500 ms.
  EXPECT_GT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(request.read_timeout_ms));
  ASSERT_EQ(8u, listener_->events().size());
  EXPECT_EQ("7", listener_->events()[7].data);
}

// A receiver that charges every event to a backlog and gives the bytes back
// only when told.
class ChargingListener : public ISseClientListener {
 public:
  explicit ChargingListener(std::shared_ptr<SseReceiveBacklog> backlog)
      : backlog_(std::move(backlog)) {}

  // Each event is charged for its data plus a fixed overhead, so that many tiny events fill the
  // backlog too. The charge lives in charges_ and its bytes stay counted until ReleaseAll destroys
  // it.
  void OnSseEvent(const SseEvent& event) override {
    std::lock_guard<std::mutex> hold(mutex_);
    charges_.emplace_back(
        backlog_, event.data.size() + SseReceiveBacklog::kEventOverheadBytes);
    events_.push_back(event.data);
  }
  // Runs before the events of the same block are charged, so the value sampled here is what was
  // held when the client decided to read on.
  void OnSseData(const char*, size_t size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    largest_block_ = std::max(largest_block_, size);
    // What the receiver holds whenever a block arrives.
    most_held_ = std::max(most_held_, backlog_->held());
  }
  void OnSseFinish(int error_code, const SseResult&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    finish_code_ = error_code;
    cv_.notify_all();
  }

  // The charges are swapped out under the lock and destroyed after it is released. Giving bytes
  // back can let the client's thread go on, and that thread takes the same mutex in its callbacks.
  void ReleaseAll() {
    std::vector<SseReceiveBacklog::Charge> charges;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      charges.swap(charges_);
    }
  }
  // The predicate also covers a finish that came before the wait. Returns false if there is none
  // within 60 seconds.
  bool WaitForFinish() {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::seconds(60),
                        [this] { return finish_code_.has_value(); });
  }
  std::optional<int> finish_code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return finish_code_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  size_t largest_block() {
    std::lock_guard<std::mutex> hold(mutex_);
    return largest_block_;
  }
  size_t most_held() {
    std::lock_guard<std::mutex> hold(mutex_);
    return most_held_;
  }

 private:
  const std::shared_ptr<SseReceiveBacklog> backlog_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SseReceiveBacklog::Charge> charges_;
  std::vector<std::string> events_;
  size_t largest_block_ = 0;
  size_t most_held_ = 0;
  std::optional<int> finish_code_;
};

// While the receiver holds more than its backlog's limit the client reads
// no further (the server is held back by TCP, far short of the end of its
// stream), also for longer than the read time-out; once the receiver gives
// the bytes back every event arrives, in order, and the request ends well.
TEST_F(SseClientTest, FullBacklogStopsTheReadingUntilTheReceiverCatchesUp) {
  constexpr size_t kLimit = 64 * 1024;
  // Each event takes up to 239 bytes, so the stream is over 15 million bytes. That is far more
  // than the 64 KiB limit, and enough for the server to be held back long before its end.
  constexpr size_t kEvents = 64 * 1024;
  std::string body;
  for (size_t i = 0; i < kEvents; ++i) {
    body += "data: {\"Type\":\"x\",\"N\":" + std::to_string(i) + ",\"Pad\":\"" +
            std::string(200, 'p') + "\"}\n\n";
  }
  // Written by the server's handler and read by the test's thread, hence atomic. It is shared
  // because the reply holding the callback is copied.
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.body = body;
  reply.chunked = true;
  reply.before_chunk = [sent](size_t offset) { *sent = offset; };
  Serve(reply);

  auto backlog = std::make_shared<SseReceiveBacklog>(kLimit);
  auto listener = std::make_shared<ChargingListener>(backlog);
  SseClient client;
  client.SetListener(listener);
  // Both this and the listener are set before Start, and the listener charges the same backlog
  // object that the client waits on.
  client.SetReceiveBacklog(backlog);
  SseRequest request = Post();
  // Long enough that a loopback service on a loaded machine (TSan, busy
  // cores, a whole suite beside it) is not silent for it before the backlog
  // fills: a second was once outlasted there.
  constexpr int kReadTimeoutMs = 3000;
  request.read_timeout_ms = kReadTimeoutMs;
  test::LogCapture log;
  ASSERT_TRUE(client.Start(request));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Also leaves the loop when the request finishes early, so that the assertion below fails at
  // once and prints the code instead of waiting out the full minute.
  while (log.Count("[voxcore-tts][sseclient]SseClient reading paused") == 0 &&
         !listener->finish_code() &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  ASSERT_EQ(1, log.Count("[voxcore-tts][sseclient]SseClient reading paused"))
      << "ended with " << listener->finish_code().value_or(-1);
  const size_t held = backlog->held();
  // Above the limit because a block is read while there is still room, and its events are charged
  // only afterwards, with their overhead on top.
  EXPECT_GT(held, kLimit);
  // The reading stopped at the first block that went over the limit.
  EXPECT_LE(listener->most_held(), kLimit);
  // Held for longer than the read time-out: waiting for the receiver is no
  // silence of the server.
  usleep(kReadTimeoutMs * 3 / 2 * 1000);
  // The sleep was 3000 * 3 / 2 = 4500 ms, well past the read time-out of 3000 ms. No finish, an
  // unchanged backlog and a server not yet halfway show that the client was paused and the request
  // still alive.
  EXPECT_FALSE(listener->finish_code().has_value());
  EXPECT_EQ(held, backlog->held());
  EXPECT_LT(sent->load(), body.size() / 2);

  listener->ReleaseAll();
  // Later blocks go on under the limit, the receiver releasing as it goes.
  std::thread releaser([&] {
    // Ends by itself once the finish is recorded, so the join after WaitForFinish returns soon.
    while (!listener->finish_code()) {
      listener->ReleaseAll();
      usleep(500);
    }
  });
  EXPECT_TRUE(listener->WaitForFinish());
  releaser.join();
  EXPECT_EQ(kSseOk, listener->finish_code());
  const std::vector<std::string> events = listener->events();
  ASSERT_EQ(kEvents, events.size());
  // Checks every 4096th event, 16 in all, for its own number. The comma in the search text keeps
  // 4096 from matching 40960.
  for (size_t i = 0; i < kEvents; i += kEvents / 16)
    EXPECT_NE(std::string::npos,
              events[i].find("\"N\":" + std::to_string(i) + ","));
  // One block may come in while the backlog is just within its limit. Each event is longer than
  // 200 bytes, so size / 200 is an upper bound for the events in a block: 16384 bytes hold at most
  // 81, each adding its overhead.
  EXPECT_LE(listener->most_held(),
            kLimit + listener->largest_block() +
                listener->largest_block() / 200 *
                    SseReceiveBacklog::kEventOverheadBytes);
}

// A full backlog lets its reader go on as soon as one read fits under the
// limit again, not once the receiver has drained it; an item used up piece
// by piece makes that room as it goes.
TEST(SseReceiveBacklogTest, AWaitEndsOnceAReadFitsUnderTheLimit) {
  auto backlog = std::make_shared<SseReceiveBacklog>(1000);
  // 1200 bytes are held against a limit of 1000. A single charge may go over the limit; it is the
  // next read that has to wait.
  SseReceiveBacklog::Charge item(backlog, 1200);
  std::future<bool> read =
      std::async(std::launch::async, [&] { return backlog->WaitForRoom(100); });
  // Waits until the reader is really blocked. Otherwise the release could come first and
  // WaitForRoom would return without having waited.
  while (!backlog->waiting())
    std::this_thread::yield();
  // 900 held: one read of 100 fits, though the receiver is nowhere near
  // empty.
  item.Release(300);
  EXPECT_EQ(900u, backlog->held());
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(read.get());
  // More than it holds gives back what it holds; destroying it, nothing
  // more.
  item.Release(5000);
  // The item had 900 bytes left, so asking for 5000 gives back just those 900.
  EXPECT_EQ(0u, backlog->held());
  // Replacing the item destroys its old charge. That was already used up, so the total must not
  // change again.
  item = SseReceiveBacklog::Charge();
  EXPECT_EQ(0u, backlog->held());
  // A read larger than the limit waits for an empty backlog.
  SseReceiveBacklog::Charge big(backlog, 1500);
  std::future<bool> large = std::async(
      std::launch::async, [&] { return backlog->WaitForRoom(5000); });
  while (!backlog->waiting())
    std::this_thread::yield();
  // One byte is still held. A read of 5000 can never fit under 1000, so only an empty backlog lets
  // it through, and the wait has to go on.
  big.Release(1499);
  EXPECT_EQ(std::future_status::timeout,
            large.wait_for(std::chrono::milliseconds(20)));
  big.Release(1);
  ASSERT_EQ(std::future_status::ready,
            large.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(large.get());
}

// Stop ends a wait for a receiver that never catches up.
TEST_F(SseClientTest, StopEndsAWaitForTheReceiver) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: " + std::string(4096, 'a') + "\n\n", 0}};
  reply.stream_end = TestReply::StreamEnd::kHoldOpen;
  Serve(reply);
  // With a limit of one byte the first event alone fills the backlog. The listener never releases
  // it, so nothing but Stop can end the wait.
  auto backlog = std::make_shared<SseReceiveBacklog>(1);
  auto listener = std::make_shared<ChargingListener>(backlog);
  SseClient client;
  client.SetListener(listener);
  client.SetReceiveBacklog(backlog);
  test::LogCapture log;
  ASSERT_TRUE(client.Start(Post()));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.Count("[voxcore-tts][sseclient]SseClient reading paused") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  // Stopping before the pause would test an ordinary stop in mid-stream, so the pause has to be
  // seen first.
  ASSERT_EQ(1, log.Count("[voxcore-tts][sseclient]SseClient reading paused"));
  client.Stop();
  EXPECT_EQ(kSseStopped, listener->finish_code());
  // The event that filled the backlog had been delivered before the pause, and Stop does not take
  // it back.
  EXPECT_EQ(1u, listener->events().size());
}

TEST_F(SseClientTest, CertificateOfAnotherAuthorityIsCode5UnlessUnverified) {
  test::TestCertificateAuthority other(" other");
  test::TestServerCertificate foreign =
      other.Issue(std::vector<std::string>{"127.0.0.1"});
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: a\n\n", 0}};
  server_.SetHandler([reply](const RecordedRequest&) { return reply; });
  ASSERT_TRUE(server_.Start(&foreign));
  // Verification fails during the TLS handshake, before any HTTP is sent. The server therefore
  // counts no request and the body never leaves the client.
  ASSERT_EQ(kSseTlsError, Run(Post("secret")));
  EXPECT_EQ(0u, server_.RequestCount());

  test::LogCapture log;
  auto listener = std::make_shared<RecordingSseListener>();
  SseClient unverified;
  unverified.SetListener(listener);
  SseRequest request = Post();
  // The same server and certificate now succeed. Turning verification off is logged, and the test
  // expects that line exactly once.
  request.verify_tls_peer = false;
  ASSERT_TRUE(unverified.Start(request));
  ASSERT_TRUE(listener->WaitForFinish());
  EXPECT_EQ(kSseOk, listener->finish_code());
  EXPECT_EQ(1, log.Count("[voxcore-tts][sseclient]SseClient::DoRequest "
                         "certificate verification is off"));
}

// A signed body follows a redirect only while it stays on TLS.
TEST_F(SseClientTest, HttpsRedirectsOnlyToHttps) {
  // Started without a certificate, so it serves plain HTTP. It is there to show that no request
  // reaches it.
  test::TestHttpServer plain;
  ASSERT_TRUE(plain.Start());
  const std::string plain_url = plain.Url("/tts");
  // The handler is set before server_ starts, so it asks for the "/final" URL only when a request
  // comes in. The plain server is already running, so its URL can be captured by value.
  server_.SetHandler([this, plain_url](const RecordedRequest& request) {
    TestReply reply;
    if (request.path == "/to-plain") {
      // Status 307 tells a client to repeat the same method and body at the new address, so
      // following it would send "secret" in clear text.
      reply.status = 307;
      reply.headers = {{"Location", plain_url}};
    } else if (request.path == "/to-tls") {
      reply.status = 307;
      reply.headers = {{"Location", server_.Url("/final")}};
    } else {
      reply.headers = {{"Content-Type", "text/event-stream"}};
      reply.stream = {{"data: " + request.body + "\n\n", 0}};
    }
    return reply;
  });
  ASSERT_TRUE(server_.Start(&certificate_));
  SseRequest request = Post("secret");
  request.url = server_.Url("/to-plain");
  EXPECT_EQ(kSseInvalidRequest, Run(request));
  EXPECT_EQ(0u, plain.RequestCount());
  EXPECT_EQ(307, listener_->result().http_status);
  // The code is the same as for a malformed URL. The failure value and the 307 status tell a
  // refused redirect from a bad request.
  EXPECT_EQ(SseFailure::kInsecureRedirect, listener_->result().failure);

  auto listener = std::make_shared<RecordingSseListener>();
  SseClient client;
  client.SetListener(listener);
  // "/final" falls to the handler's last branch, which echoes the body. The event below therefore
  // proves that the body was sent again after the redirect.
  request.url = server_.Url("/to-tls");
  ASSERT_TRUE(client.Start(request));
  ASSERT_TRUE(listener->WaitForFinish());
  EXPECT_EQ(kSseOk, listener->finish_code());
  EXPECT_EQ(SseFailure::kNone, listener->result().failure);
  ASSERT_EQ(1u, listener->events().size());
  EXPECT_EQ("secret", listener->events()[0].data);
}

// The client must not keep its listener alive. The test drops its own reference while the stream
// is held open, and Stop then has to complete without a listener to call.
TEST_F(SseClientTest, ListenerGoneBeforeTheFinishIsNotCalled) {
  TestReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.stream = {{"data: a\n\n", 0}};
  reply.stream_end = TestReply::StreamEnd::kHoldOpen;
  Serve(reply);
  std::weak_ptr<RecordingSseListener> weak = listener_;
  ASSERT_TRUE(client_.Start(Post()));
  listener_.reset();
  client_.Stop();
  EXPECT_TRUE(weak.expired());
}

// Each row gives a libcurl result, an HTTP status, whether the client was stopped, and the
// expected code. A stop wins over the libcurl result: CURLE_WRITE_ERROR gives kSseStopped with it
// and kSseNetworkError without.
TEST(MapCurlCodeTest, Table) {
  struct Row {
    int curl;
    int64_t status;
    bool stopped;
    int code;
  } rows[] = {
      {CURLE_ABORTED_BY_CALLBACK, 200, true, kSseStopped},
      {CURLE_WRITE_ERROR, 0, true, kSseStopped},
      {CURLE_OPERATION_TIMEDOUT, 0, false, kSseTimeout},
      {CURLE_SSL_CONNECT_ERROR, 0, false, kSseTlsError},
      {CURLE_SSL_CERTPROBLEM, 0, false, kSseTlsError},
      {CURLE_SSL_CIPHER, 0, false, kSseTlsError},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false, kSseTlsError},
      {CURLE_SSL_CACERT_BADFILE, 0, false, kSseTlsError},
      {CURLE_SSL_ISSUER_ERROR, 0, false, kSseTlsError},
      {CURLE_ABORTED_BY_CALLBACK, 0, false, kSseNetworkError},
      {CURLE_GOT_NOTHING, 0, false, kSseNetworkError},
      {CURLE_SEND_ERROR, 0, false, kSseNetworkError},
      {CURLE_RECV_ERROR, 0, false, kSseNetworkError},
      {CURLE_OK, 200, false, kSseOk},
      {CURLE_OK, 299, false, kSseOk},
      {CURLE_OK, 199, false, kSseHttpStatusError},
      {CURLE_OK, 300, false, kSseHttpStatusError},
      {CURLE_OK, 0, false, kSseHttpStatusError},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, false, kSseInvalidRequest},
      {CURLE_URL_MALFORMAT, 0, false, kSseInvalidRequest},
      {CURLE_FAILED_INIT, 0, false, kSseInitFailed},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, false, kSseConnectFailed},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, kSseConnectFailed},
      {CURLE_COULDNT_CONNECT, 0, false, kSseConnectFailed},
      {CURLE_PARTIAL_FILE, 200, false, kSseNetworkError},
      {CURLE_WRITE_ERROR, 200, false, kSseNetworkError},
      {CURLE_HTTP_RETURNED_ERROR, 404, false, kSseHttpError},
      {CURLE_OUT_OF_MEMORY, 0, false, kSseOtherError},
      {CURLE_TOO_MANY_REDIRECTS, 0, false, kSseOtherError},
  };
  // The status decides only when libcurl reports success: 200 and 299 are fine, while 199, 300 and
  // 0 give kSseHttpStatusError. CURLE_PARTIAL_FILE stays a network error even with status 200.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.curl);
    EXPECT_EQ(row.code, MapCurlCode(row.curl, row.status, row.stopped));
  }
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
