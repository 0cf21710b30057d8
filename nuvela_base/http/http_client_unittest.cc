/*
 * Drives HttpClient end to end against small HTTP servers run inside the test process and checks
 * what its callbacks report and what the servers saw. A test sets a reply handler, starts the
 * server, sends through the client and blocks until the shared event collector has heard enough;
 * then it reads copies of the events and of the recorded requests. Callbacks arrive on the
 * client's transfer thread, so that collector is locked and has to outlive the client. Teardown
 * destroys the client, then opens the gate a handler may be blocked on, then stops the server. One
 * last test runs in a new process to check what exit does to a request still in flight.
 */
#include "nuvela_base/http/http_client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/internal/trust_store.h"
#include "nuvela_base/http/test/loopback_only_names.h"
#include "nuvela_base/http/test/raw_reply_server.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace {

using test::RecordedRequest;
using test::TestHttpServer;
using test::TestReply;

// Defined ahead of g_names, so it is constructed first: objects at file scope in one source file
// are initialized in the order of their definitions, before main runs.
test::PrivateHome g_private_home;
// Every request of this program stays on loopback; the fixture checks it.
test::LoopbackOnlyNames* const g_names = test::LoopbackOnlyNames::Install();

// An upper bound for a wait that should succeed, not a measured time. The waits return as soon as
// their condition holds, so a large value costs time only when a test fails.
constexpr auto kWait = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

// One callback call as the test thread sees it later. The response is a copy and the request is
// reduced to its id, so an Event stays valid after the callback has returned and the client is
// gone.
struct Event {
  HttpResultType result;
  int64_t request_id;
  HttpResponse response;
  Clock::time_point at;
};

// Collects the events of requests; thread-safe.
class Events {
 public:
  // Binds a bare pointer to this object, so the collector must live until the client can no longer
  // call back. The fixture gets that by destroying the client first.
  HttpOnceCallback Once() {
    return base::BindOnce(
        [](Events* events, HttpResultType result, const HttpRequest* request,
           std::unique_ptr<HttpResponse> response) {
          events->Add(result, request, std::move(response));
        },
        this);
  }

  // With |pause_on_headers| the callback asks for a pause in the header event and in no other, so
  // a transfer that has been resumed is not stopped again by its data.
  HttpRepeatCallback Repeat(bool pause_on_headers = false) {
    return base::BindRepeating(
        [](Events* events, bool pause_on_headers, HttpResultType result,
           const HttpRequest* request, std::unique_ptr<HttpResponse> response,
           bool* pause) {
          // Worked out before the response is moved into Add, since the pointer is empty
          // afterwards. A partial result without a body is taken to be the header event; data
          // events carry bytes.
          const bool headers = result == kHttpResultPartial &&
                               response->body.IsEmpty();
          events->Add(result, request, std::move(response));
          if (headers && pause_on_headers)
            *pause = true;
        },
        this, pause_on_headers);
  }

  void Add(HttpResultType result,
           const HttpRequest* request,
           std::unique_ptr<HttpResponse> response) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The time is taken under the lock, so the times never decrease along the vector and the
    // difference of two neighbouring events is meaningful. The steady clock keeps it free of
    // wall-clock changes.
    events_.push_back(
        Event{result, request->request_id, *response, Clock::now()});
    changed_.notify_all();
  }

  // Waits until |count| events arrived; false on the (generous) deadline.
  bool WaitFor(size_t count) {
    // The predicate is checked before sleeping, so events that came before the call count too. On
    // the deadline wait_for returns the predicate's last value, which is how a missing event
    // becomes false.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait,
                             [&] { return events_.size() >= count; });
  }
  // Waits for an event ending request |id| (result 1 or 2).
  bool WaitForEnd(int64_t id) {
    // Scans all events on each wake-up, because other requests may be ending at the same time. An
    // upload that succeeds reports only a partial result and would never satisfy this wait; upload
    // tests use WaitFor.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait, [&] {
      for (const Event& e : events_) {
        if (e.request_id == id && e.result != kHttpResultPartial)
          return true;
      }
      return false;
    });
  }

  // Returns a copy made under the lock, so the caller can walk it while callbacks go on adding.
  std::vector<Event> Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // Filters the snapshot from Get and keeps the order of arrival. It takes no lock itself: Get
  // does, and std::mutex must not be locked twice by one thread.
  std::vector<Event> For(int64_t id) {
    std::vector<Event> out;
    for (const Event& e : Get()) {
      if (e.request_id == id)
        out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Built from pointer and size, not as a C string, so zero bytes inside a body survive.
std::string BodyText(const HttpResponse& response) {
  return std::string(reinterpret_cast<const char*>(response.body.Data()),
                     response.body.Size());
}

// A server gate: handlers block in Wait until Open.
class Gate {
 public:
  // Counts itself before blocking, so that WaitForWaiters can tell a handler has been reached.
  // Both kinds of waiter share one condition variable, hence notify_all: waking a single thread
  // might pick one whose condition still fails.
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
  }
  // Waits until Open or |timeout|.
  void WaitAtMost(std::chrono::milliseconds timeout) {
    // Counts as a waiter like Wait, but goes on by itself when the time is up. Open ends it early,
    // so a teardown need not sit through the whole stall.
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(hold, timeout, [&] { return open_; });
  }
  // |waiting_| is never lowered, so this counts arrivals since the gate was made, not the handlers
  // blocked right now. False after kWait.
  bool WaitForWaiters(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kWait, [&] { return waiting_ >= count; });
  }
  // Opening is final: later calls of Wait return at once, and a second Open, such as the one in
  // TearDown, changes nothing.
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A request with just URL and method set. An empty |url| is passed on as it is, which the refusal
// test relies on.
HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.method = "GET";
  return request;
}

// Holds one server, one default client and the event collector shared by the tests. Members are
// destroyed in reverse order of declaration, so the client goes before the events it writes to,
// and the server before the gate its handlers wait on; keep that order when adding members.
class HttpClientTest : public testing::Test {
 protected:
  // Limited lines print once per site and interval: start from fresh sites
  // so a test finds its line whatever ran before it.
  HttpClientTest() {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }

  void TearDown() override {
    // The order matters. Without a client no callback can reach events_; opening the gate then
    // frees a handler still blocked in Wait before the server is stopped.
    client_.reset();
    gate_.Open();
    server_.Stop();
    // Compares with the count taken when the fixture was built, because g_names counts for the
    // whole process. A test that looks up an outside name on purpose must set outside_expected_,
    // or it fails here.
    EXPECT_EQ(outside_before_ + outside_expected_, g_names->outside_attempts())
        << g_names->OutsideNames();
  }

  // The handler is set before the server starts, so the first request already meets it. A null
  // handler leaves the server to its default reply. The ASSERT returns from this function only,
  // not from the calling test.
  void StartServer(TestHttpServer::Handler handler) {
    server_.SetHandler(std::move(handler));
    ASSERT_TRUE(server_.Start());
  }

  // Outlives the server's connection threads, which may wait on it.
  Gate gate_;
  TestHttpServer server_;
  Events events_;
  // Made with the default configuration while the fixture is constructed, thus before SetUp and
  // before the test starts its server. Tests change settings later with UpdateConfig or make a
  // client of their own.
  std::unique_ptr<HttpClient> client_ = CreateHttpClient(HttpClientConfig());
  // Lookups of names outside the machine: none unless a test means one.
  const int outside_before_ = g_names->outside_attempts();
  int outside_expected_ = 0;
};

// A refused request is told by the id 0 alone; its callback is dropped without being called. URL
// and method are checked before the file path, so an upload with neither URL nor file logs the
// first message.
TEST_F(HttpClientTest, RefusesEmptyUrlMethodOrFilePath) {
  test::LogCapture log;
  bool called = false;
  // Makes a new callback for each call, since a once-callback is used up by the send it is given
  // to.
  auto flag = [&called] {
    return base::BindOnce(
        [](bool* called, HttpResultType, const HttpRequest*,
           std::unique_ptr<HttpResponse>) { *called = true; },
        &called);
  };
  HttpRequest no_method = Get("http://127.0.0.1:1/");
  no_method.method.clear();
  EXPECT_EQ(0, client_->SendOnce(no_method, flag()));
  EXPECT_EQ(0, client_->SendOnce(Get(""), flag()));
  EXPECT_EQ(0, client_->SendRepeat(Get(""), events_.Repeat()));
  // Three sends share this message: the empty method, the empty URL sent once and the empty URL
  // sent as a repeat.
  EXPECT_EQ(3, log.Count("http send failed, url or method is empty"));
  EXPECT_EQ(0, client_->Upload(Get(""), flag(), HttpProgressCallback()));
  EXPECT_EQ(1, log.Count("http upload file failed, url or method is empty"));
  EXPECT_EQ(0, client_->Upload(Get("http://127.0.0.1:1/"), flag(),
                               HttpProgressCallback()));
  EXPECT_EQ(1, log.Count("http upload file failed, file path is empty"));
  // Destroys the client before reading the flag, so a late callback would have to show by now.
  client_.reset();
  EXPECT_FALSE(called);
}

// Ids come from one sequence for the whole process: two clients taking turns get n, n + 1 and n +
// 2. The test checks just the results, not the order of the events, because the two clients may
// finish in any order.
TEST_F(HttpClientTest, IdsIncreaseAcrossClients) {
  StartServer(nullptr);
  auto other = CreateHttpClient(HttpClientConfig());
  const int64_t a = client_->SendOnce(Get(server_.Url("/")), events_.Once());
  const int64_t b = other->SendOnce(Get(server_.Url("/")), events_.Once());
  const int64_t c = client_->SendOnce(Get(server_.Url("/")), events_.Once());
  EXPECT_GT(a, 0);
  EXPECT_EQ(a + 1, b);
  EXPECT_EQ(b + 1, c);
  ASSERT_TRUE(events_.WaitFor(3));
  for (const Event& e : events_.Get())
    EXPECT_EQ(kHttpResultComplete, e.result);
}

TEST_F(HttpClientTest, OnceDeliversStatusHeadersBodyAndEndpoint) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    reply.headers.push_back({"X-Reply", "yes"});
    reply.body = r.method + " " + r.path + " " + r.body;
    return reply;
  });
  // The server reports path and query apart, so the echoed text is "POST /echo payload" and the
  // two parameters are checked in seen[0].query.
  HttpRequest request = Get(server_.Url("/echo?a=1&b=two"));
  request.method = "POST";
  request.body = SharedByteBuffer::FromString("payload");
  request.headers["X-Custom"] = "1";
  // A header with an empty value is left out of the request; the count of 0 below pins that.
  request.headers["X-Empty"] = "";
  request.request_id = 777;  // ignored
  const int64_t id = client_->SendOnce(request, events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultComplete, got[0].result);
  EXPECT_EQ(200, got[0].response.status_code);
  EXPECT_EQ("OK", got[0].response.message);
  EXPECT_EQ("yes", got[0].response.headers.at("X-Reply"));
  EXPECT_EQ("POST /echo payload", BodyText(got[0].response));
  EXPECT_EQ("127.0.0.1:" + std::to_string(server_.port()),
            got[0].response.remote_endpoint.ToString());
  EXPECT_EQ(0u, got[0].response.redirect_count);

  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", "1"},
                                                              {"b", "two"}}),
            seen[0].query);
  EXPECT_EQ("1", seen[0].Header("X-Custom"));
  EXPECT_EQ(0u, seen[0].headers.count("X-Empty"));
  // The default configuration does not keep connections, and the request says so to the server.
  EXPECT_EQ("close", seen[0].Header("Connection"));
  // The caller's own struct keeps its number; the id in use is the one SendOnce returned.
  EXPECT_EQ(777, request.request_id);
}

TEST_F(HttpClientTest, KeepAliveAndUserAgentHeaders) {
  StartServer(nullptr);
  HttpClientConfig config;
  config.keep_alive = true;
  client_->UpdateConfig(config);
  // Sets a user agent in the process-wide configuration, which must win over the "caller" header
  // of the request below.
  SetConfigString(BaseConfigKeys::GetInstance().http_user_agent,
                  std::string("Nuvela-Test/1"), kMemory, std::nullopt);
  HttpRequest request = Get(server_.Url("/"));
  request.headers["User-Agent"] = "caller";
  const int64_t id = client_->SendOnce(request, events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  // Taken back once the request has ended, as the value would otherwise reach the tests that run
  // afterwards in this process.
  ResetConfig(BaseConfigKeys::GetInstance().http_user_agent, kMemory);
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("keep-alive", seen[0].Header("Connection"));
  EXPECT_EQ("Nuvela-Test/1", seen[0].Header("User-Agent"));
}

// With a proxy domain set, scheme, host and query of the request URL give way to the test server's
// address; the path stays and the real host travels in a header. The original name must not be
// looked up either: outside_expected_ stays 0, so TearDown would notice.
TEST_F(HttpClientTest, EnvironmentProxyRewritesTheUrl) {
  StartServer(nullptr);
  MovaEnvConfig* env = MovaEnvConfig::GetInstance();
  const std::string json = R"({"proxy_env":{"domain":")" + server_.Url("") +
                           R"(","sdk_appid":1400000077}})";
  ASSERT_EQ(0, env->SwitchEnvByAPI(1400000077, json.c_str()));
  const int64_t id = client_->SendOnce(
      Get("http://real.example.invalid/v1/items?drop=1"), events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  // The environment is a singleton, so it is switched back before the checks on the recorded
  // request.
  ASSERT_EQ(0, env->SwitchEnvByAPI(1400000077, "default"));
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/v1/items", seen[0].path);
  EXPECT_TRUE(seen[0].query.empty());
  EXPECT_EQ("real.example.invalid", seen[0].Header("X-Mova-Real-Host"));
  EXPECT_EQ("1400000077", seen[0].Header("X-Mova-Sdkappid"));
}

// Some status codes reach the caller as they are, while others turn into 1999 with a log line
// naming the original. 201 is among the latter although HTTP calls it a success. The result is
// complete in each case, since a reply did arrive, and the message keeps the server's reason
// phrase.
TEST_F(HttpClientTest, StatusCodesAndTheirLogLines) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    // Skips the leading slash: the path "/404" makes the reply's status 404.
    reply.status = atoi(r.path.c_str() + 1);
    reply.body = "b";
    return reply;
  });
  const struct {
    int status;
    int32_t code;
    const char* message;
    int logged;
  } cases[] = {
      {500, 1999, "Internal Server Error", 1},
      {201, 1999, "Created", 1},
      {404, 404, "Not Found", 0},
      {204, 204, "No Content", 0},
      {503, 503, "Service Unavailable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Declared inside the loop so each count covers one case.
    test::LogCapture log;
    const int64_t id = client_->SendOnce(
        Get(server_.Url("/" + std::to_string(c.status))), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kHttpResultComplete, got[0].result);
    EXPECT_EQ(c.code, got[0].response.status_code);
    EXPECT_EQ(c.message, got[0].response.message);
    EXPECT_EQ(c.logged, log.Count("Failed to convert status code: " +
                                  std::to_string(c.status)));
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndCounted) {
  // The chain is /a, then /b by a relative Location, then /c by an absolute one: two redirects,
  // and redirect_url holds the last full URL. The handler may ask server_ for its URL because it
  // runs only after the server has a port.
  StartServer([this](const RecordedRequest& r) {
    TestReply reply;
    if (r.path == "/loop") {
      reply.status = 302;
      reply.headers.push_back({"Location", "/loop"});
    } else if (r.path == "/a") {
      reply.status = 307;
      reply.headers.push_back({"Location", "/b"});
    } else if (r.path == "/b") {
      reply.status = 301;
      reply.headers.push_back({"Location", server_.Url("/c")});
    } else {
      reply.body = "at " + r.path + " " + r.body;
    }
    return reply;
  });
  HttpRequest request = Get(server_.Url("/a"));
  request.method = "POST";
  request.body = SharedByteBuffer::FromString("data");
  const int64_t id = client_->SendOnce(request, events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(200, got[0].response.status_code);
  EXPECT_EQ(2u, got[0].response.redirect_count);
  EXPECT_EQ(server_.Url("/c"), got[0].response.redirect_url);
  // Compares the first six characters, "at /c ", and leaves open what follows: the 301 on the way
  // permits a client to turn the POST into a GET without a body.
  EXPECT_EQ("at /c ", BodyText(got[0].response).substr(0, 6));

  // A loop ends, bounded, with an error.
  const int64_t loop = client_->SendOnce(Get(server_.Url("/loop")),
                                         events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(loop));
  got = events_.For(loop);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultError, got[0].result);
  EXPECT_EQ(1999, got[0].response.status_code);
  // Three requests belong to the chain above. The loop may add at most 21, which is its first
  // request and twenty redirects.
  EXPECT_LE(server_.RequestCount(), 3u + 21u);
}

// Each way of failing must arrive as one error event with its own code and a message that is not
// empty. The codes are told apart by callers, so a change of the mapping shows here.
TEST_F(HttpClientTest, TransportErrors) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    if (r.path == "/close")
      reply.close_abruptly = true;
    // The delay of 2500 ms is well past the time-out of 1000 ms set below, so the request has to
    // give up while still waiting for headers.
    if (r.path == "/slow")
      reply.delay_before_headers_ms = 2500;
    return reply;
  });
  HttpClientConfig config;
  config.request_timeout_ms = 1000;
  client_->UpdateConfig(config);
  // A port nobody listens on: bind one and close it.
  TestHttpServer closed;
  ASSERT_TRUE(closed.Start());
  // The URL is taken while the server runs, since the port is known only then; after Stop a
  // connection to it is refused.
  const std::string refused_url = closed.Url("/");
  closed.Stop();
  const struct {
    std::string url;
    int32_t code;
  } cases[] = {
      {server_.Url("/close"), 1008},
      {server_.Url("/slow"), 1007},
      {refused_url, 1004},
      // Refused by the loopback-only filter before any lookup.
      {"http://host.invalid/", 1003},
      {"ftp://127.0.0.1/x", 1999},
  };
  // Only "host.invalid" counts as an outside name; the other URLs point at this machine.
  outside_expected_ = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int64_t id = client_->SendOnce(Get(c.url), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kHttpResultError, got[0].result);
    EXPECT_EQ(c.code, got[0].response.status_code);
    EXPECT_FALSE(got[0].response.message.empty());
  }
}

// A repeat request reports one header event with the real status, here 206, then data events, then
// one end event. Data and end events carry 200 whatever the server sent, so a caller that needs
// the status has to take it from the first event.
TEST_F(HttpClientTest, RepeatStreamsHeadersChunksThenEnd) {
  std::string body;
  for (int i = 0; i < 300000; ++i)
    body += static_cast<char>('0' + i % 10);
  StartServer([&body](const RecordedRequest&) {
    TestReply reply;
    reply.status = 206;
    reply.chunked = true;
    reply.chunk_size = 10000;
    reply.headers.push_back({"Content-Range", "bytes 0-1/2"});
    reply.body = body;
    return reply;
  });
  const int64_t id = client_->SendRepeat(Get(server_.Url("/file")),
                                         events_.Repeat());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  // At least the headers, one piece of data and the end. How the body is split into events is not
  // fixed, so only the joined bytes are compared.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(kHttpResultPartial, got.front().result);
  EXPECT_EQ(206, got.front().response.status_code);
  EXPECT_EQ("bytes 0-1/2", got.front().response.headers.at("Content-Range"));
  EXPECT_TRUE(got.front().response.body.IsEmpty());
  std::string received;
  // Walks the events between the first and the last. Writing the bound as i + 1 < size avoids
  // subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(kHttpResultPartial, got[i].result);
    EXPECT_EQ(200, got[i].response.status_code);
    EXPECT_EQ("", got[i].response.message);
    received += BodyText(got[i].response);
  }
  EXPECT_EQ(body, received);
  EXPECT_EQ(kHttpResultComplete, got.back().result);
  EXPECT_EQ(200, got.back().response.status_code);
  EXPECT_EQ("200 OK", got.back().response.message);
}

// The server breaks off after 30000 of 100000 bytes. That is not a multiple of the 4096-byte
// chunk, as seven chunks make 28672, so the cut falls inside the eighth.
TEST_F(HttpClientTest, RepeatCutMidBodyEndsInOneFailure) {
  const std::string body(100000, 'z');
  StartServer([&body](const RecordedRequest&) {
    TestReply reply;
    reply.body = body;
    reply.chunk_size = 4096;
    reply.reset_after_bytes = 30000;
    return reply;
  });
  const int64_t id = client_->SendRepeat(Get(server_.Url("/cut")),
                                         events_.Repeat());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(kHttpResultPartial, got.front().result);
  EXPECT_EQ(200, got.front().response.status_code);
  size_t received = 0;
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(kHttpResultPartial, got[i].result);
    received += got[i].response.body.Size();
  }
  // Bytes that came before the break are all delivered, and the failure follows them as the last
  // event.
  EXPECT_EQ(30000u, received);
  EXPECT_EQ(kHttpResultError, got.back().result);
  EXPECT_EQ(1008, got.back().response.status_code);
}

TEST_F(HttpClientTest, PauseInTheHeaderEventHoldsDataUntilResumed) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = std::string(50000, 'x');
    return reply;
  });
  // The callback sets the pause flag in the header event, which stops the transfer before any body
  // byte is reported.
  const int64_t id = client_->SendRepeat(Get(server_.Url("/")),
                                         events_.Repeat(true));
  ASSERT_TRUE(events_.WaitFor(1));
  // Give a running transfer the chance to deliver data it should not.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, events_.For(id).size());
  // Ids start above 0, so 0 names no single request, and the paused transfer must still resume.
  // PausedTransferOutlastsTheIdleLimit resumes by the request's own id.
  client_->ResumeRepeatDownloading(0);
  ASSERT_TRUE(events_.WaitForEnd(id));
  std::string received;
  // The header event may take part in the sum, as its body is empty.
  for (const Event& e : events_.For(id))
    received += BodyText(e.response);
  EXPECT_EQ(std::string(50000, 'x'), received);
}

TEST_F(HttpClientTest, CancelledRequestsHearNothing) {
  Gate& gate = gate_;
  StartServer([&gate](const RecordedRequest& r) {
    if (r.path == "/held")
      gate.Wait();
    return TestReply();
  });
  const int64_t held = client_->SendOnce(Get(server_.Url("/held")),
                                         events_.Once());
  const int64_t streamed = client_->SendRepeat(Get(server_.Url("/held")),
                                               events_.Repeat());
  // Waits until both requests are held in the handler. Without this a cancel could hit a request
  // not yet sent, and the case of a request in flight would go untested.
  ASSERT_TRUE(gate.WaitForWaiters(2));
  client_->CancelById(held);
  client_->CancelById(streamed);
  // Lets the server answer the two cancelled requests, so that there is a reply the client might
  // wrongly pass on.
  gate.Open();
  // Later requests of the same client run on the same transfer thread: once
  // one ends, the cancelled ones can no longer call back.
  const int64_t after = client_->SendOnce(Get(server_.Url("/next")),
                                          events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(after));
  EXPECT_TRUE(events_.For(held).empty());
  EXPECT_TRUE(events_.For(streamed).empty());

  // CancelAll drops the session; the next request makes a new one.
  client_->CancelAll();
  const int64_t fresh = client_->SendOnce(Get(server_.Url("/again")),
                                          events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(fresh));
  EXPECT_EQ(200, events_.For(fresh)[0].response.status_code);
}

// Requests sent from several threads while another cancels everything
// again and again, each CancelAll ending the session that the next request
// makes anew: each request ends with one event or none, and the client
// serves the next request.
TEST_F(HttpClientTest, SendsRacingCancelAllEndOnceOrNotAtAll) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = "ok";
    return reply;
  });
  constexpr int kSenders = 4;
  constexpr int kRequestsPerSender = 25;
  std::atomic<bool> sending{true};
  // Cancels without pause for as long as the senders run, so that cancels fall on different
  // moments of a send.
  std::thread canceller([&] {
    while (sending.load()) {
      client_->CancelAll();
      std::this_thread::yield();
    }
  });
  std::vector<std::future<std::vector<int64_t>>> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Runs on threads of their own, because std::launch::async rules out a deferred call. The
    // collector may be shared by the senders since its methods lock.
    senders.push_back(std::async(std::launch::async, [this] {
      std::vector<int64_t> ids;
      for (int i = 0; i < kRequestsPerSender; ++i)
        ids.push_back(client_->SendOnce(Get(server_.Url("/")), events_.Once()));
      return ids;
    }));
  }
  std::vector<int64_t> ids;
  for (auto& sender : senders) {
    // get() waits for the sender to finish, so after this loop all 4 * 25 = 100 ids are known and
    // no sender still uses the client.
    const std::vector<int64_t> some = sender.get();
    ids.insert(ids.end(), some.begin(), some.end());
  }
  // The canceller must be gone before the last request is sent, or it could cancel that one too
  // and the wait would run into its deadline.
  sending.store(false);
  canceller.join();

  const int64_t last = client_->SendOnce(Get(server_.Url("/last")),
                                         events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(last));
  EXPECT_EQ("ok", BodyText(events_.For(last).at(0).response));
  // No event follows the client's destruction.
  client_.reset();
  for (int64_t id : ids) {
    // Even a send that meets a cancel gets a valid id; that its request was dropped shows only in
    // the missing event.
    ASSERT_GT(id, 0);
    const std::vector<Event> got = events_.For(id);
    ASSERT_LE(got.size(), 1u) << id;
    if (!got.empty()) {
      EXPECT_EQ(kHttpResultComplete, got[0].result);
      EXPECT_EQ(200, got[0].response.status_code);
    }
  }
}

// The gate holds each reply back, so the number of unfinished requests grows by one with every
// send. Five pass without a word; the sixth logs "size:6" and is still sent and answered.
TEST_F(HttpClientTest, ManyRequestsInFlightAreLoggedNotRefused) {
  Gate& gate = gate_;
  StartServer([&gate](const RecordedRequest&) {
    gate.Wait();
    return TestReply();
  });
  test::LogCapture log;
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(client_->SendOnce(Get(server_.Url("/")), events_.Once()));
  // Read straight after the send, so the test needs the line to be written before SendOnce
  // returns.
  EXPECT_EQ(0, log.Count("Too much request waiting to be done"));
  ids.push_back(client_->SendOnce(Get(server_.Url("/")), events_.Once()));
  EXPECT_EQ(1, log.Count("Too much request waiting to be done. size:6"));
  gate.Open();
  for (int64_t id : ids) {
    ASSERT_TRUE(events_.WaitForEnd(id));
    EXPECT_EQ(200, events_.For(id)[0].response.status_code);
  }
}

TEST_F(HttpClientTest, LoopbackSessionsBypassTheSystemProxy) {
  StartServer(nullptr);
  // A proxy that refuses everything: only a request that ignores it works.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  const int64_t id = client_->SendOnce(Get(server_.Url("/")), events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  // The variable belongs to the whole process and is removed as soon as the request has ended.
  unsetenv("http_proxy");
  EXPECT_EQ(kHttpResultComplete, events_.For(id)[0].result);
  EXPECT_EQ(1u, server_.RequestCount());
}

TEST_F(HttpClientTest, MalformedRepliesEndCleanly) {
  const std::string huge_header =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'h') +
      "\r\nContent-Length: 2\r\n\r\nok";
  // Replies sent as raw bytes, each broken in one way. The chunk size "10" is hexadecimal and
  // promises 16 bytes where 3 follow, and "zz" is no number at all. A status of 999 is odd but
  // well formed, so that transfer completes, with the code turned into 1999.
  const struct {
    const char* name;
    std::string reply;
    HttpResultType result;
    int32_t code;
  } cases[] = {
      {"truncated body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       kHttpResultError, 1008},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       kHttpResultError, 1008},
      {"chunked, cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       kHttpResultError, 1008},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Le",
       kHttpResultError, 1008},
      {"nothing at all", "", kHttpResultError, 1008},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", kHttpResultError, 1999},
      {"huge header", huge_header, kHttpResultError, 1999},
      {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n",
       kHttpResultComplete, 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, as the reply is fixed when the server is made. Its port
    // is new too, while the client stays the same and must survive the replies before.
    test::RawReplyServer server(c.reply);
    ASSERT_TRUE(server.Start());
    const int64_t id = client_->SendOnce(Get(server.Url("/")), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.result, got[0].result);
    EXPECT_EQ(c.code, got[0].response.status_code);
  }
}

// A body limit ends the transfer once passed, however the body comes: a
// length announced over it is refused before any body byte; a body without
// a length (or lying about it) is cut off when it passes the limit. Neither
// the idle time-out nor the server's pace ends these transfers.
TEST_F(HttpClientTest, BodyLimitEndsTheTransferOnceItIsPassed) {
  constexpr int64_t kLimit = 100000;
  // The server would go on for 32 MiB; it notes how far it was asked for.
  // Shared with the server's connection threads: one whose client cut it
  // off may still be sending when the test ends.
  const auto served = std::make_shared<std::atomic<size_t>>(0);
  StartServer([served](const RecordedRequest& request) {
    TestReply reply;
    // The path chooses the size: /exact is the limit itself, /small lies below it, /medium is 2
    // MiB and other paths give 32 MiB.
    const size_t size = request.path == "/exact"    ? kLimit
                        : request.path == "/small"  ? 1000
                        : request.path == "/medium" ? 2u << 20
                                                    : 32u << 20;
    reply.body = std::string(size, 'b');
    reply.chunk_size = 16384;
    // Only /announced and /exact state their length; the rest come chunked, so the client learns
    // the size by counting.
    reply.chunked = request.path != "/announced" && request.path != "/exact";
    // Called before each chunk with its offset, so the value left behind shows how far the server
    // got in the body.
    reply.before_chunk = [served](size_t offset) { *served = offset; };
    return reply;
  });
  const struct {
    const char* path;
    bool repeat;
    HttpResultType result;
    int32_t code;
  } cases[] = {
      {"/announced", false, kHttpResultError, 1999},
      {"/announced", true, kHttpResultError, 1999},
      {"/unannounced", false, kHttpResultError, 1999},
      {"/unannounced", true, kHttpResultError, 1999},
      {"/medium", false, kHttpResultError, 1999},
      {"/exact", false, kHttpResultComplete, 200},
      {"/small", true, kHttpResultComplete, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.repeat ? " repeat" : " once"));
    *served = 0;
    HttpRequest request = Get(server_.Url(c.path));
    request.max_body_bytes = kLimit;
    const int64_t id = c.repeat ? client_->SendRepeat(request, events_.Repeat())
                                : client_->SendOnce(request, events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(c.result, got.back().result);
    EXPECT_EQ(c.code, got.back().response.status_code);
    // Adds the last event to those before it: a once request has its body in the final event, a
    // repeat in the partial ones. The sum must hold for both.
    size_t received = got.back().response.body.Size();
    for (size_t i = 0; i + 1 < got.size(); ++i)
      received += got[i].response.body.Size();
    EXPECT_LE(received, static_cast<size_t>(kLimit));
    // The bound on what the server sent is checked for the 32 MiB bodies alone. /medium has just 2
    // MiB, so staying below 16 MiB would prove nothing there.
    if (c.result == kHttpResultError) {
      EXPECT_EQ("reply body over 100000 bytes", got.back().response.message);
      // Cut off near the limit (and the sockets' buffers): the server
      // was not read to its end.
      if (std::string(c.path) != "/medium")
        EXPECT_LT(served->load(), 16u << 20);
    } else {
      // A body of exactly the limit passes: 100000 bytes are allowed and the next one ends the
      // transfer.
      EXPECT_EQ(std::string(c.path) == "/exact" ? size_t{kLimit} : 1000u,
                received);
    }
  }
  // Without a limit the same reply is taken whole.
  const int64_t id =
      client_->SendOnce(Get(server_.Url("/medium")), events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  EXPECT_EQ(kHttpResultComplete, events_.For(id).back().result);
  EXPECT_EQ(2u << 20, events_.For(id).back().response.body.Size());
}

// Adds a file on disk and a record of the progress calls. These members are destroyed before those
// of the base class, the client included, so it matters that the base TearDown has already
// destroyed the client and with it the callback's last use of progress_.
class HttpClientUploadTest : public HttpClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    path_ = dir_.GetPath().Append("voice.bin").value();
    // Since 7 and 256 have no common factor, the bytes run through all 256 values, zero, CR and LF
    // among them. Code that treated the file as text would change it.
    for (int i = 0; i < 200000; ++i)
      file_ += static_cast<char>(i * 7);
    // WriteFile returns the number of bytes written as an int, so comparing with the size catches
    // a short write as well as an error.
    ASSERT_EQ(static_cast<int>(file_.size()),
              base::WriteFile(base::FilePath(path_), file_.data(),
                              static_cast<int>(file_.size())));
  }

  // Stores each report under a lock, as it comes from the transfer thread. Read progress_ after
  // the client has been reset; until then more reports may follow.
  HttpProgressCallback Progress() {
    return base::BindRepeating(
        [](HttpClientUploadTest* self, const HttpRequest*, uint64_t sent,
           uint64_t total) {
          std::lock_guard<std::mutex> hold(self->progress_mutex_);
          self->progress_.push_back({sent, total});
        },
        this);
  }

  base::ScopedTempDir dir_;
  std::string path_;
  std::string file_;
  std::mutex progress_mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(HttpClientUploadTest, MultipartBodyIsByteExact) {
  StartServer(nullptr);
  HttpRequest request = Get(server_.Url("/upload"));
  request.method = "POST";
  request.file_path = path_;
  request.form_fields["sign"] = "abc";
  const int64_t id = client_->Upload(request, events_.Once(), Progress());
  // Waits for a number of events, not for the end: a finished upload is reported with a partial
  // result, as checked below, and WaitForEnd would pass over it.
  ASSERT_TRUE(events_.WaitFor(1));
  std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultPartial, got[0].result);
  EXPECT_EQ(200, got[0].response.status_code);

  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  const std::string type = seen[0].Header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(prefix, type.substr(0, prefix.size()));
  const std::string b = type.substr(prefix.size());
  // The boundary differs from run to run, so the test takes it from the header, checks its length
  // and builds the expected body around it.
  ASSERT_EQ(40u, b.size());
  const std::string head =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"sign\"\r\n\r\n"
      "abc\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"voice.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The closing boundary has two dashes more than the ones between parts; without them the last
  // part would not be ended.
  const std::string tail = "\r\n--" + b + "--\r\n";
  // Compared inside EXPECT_TRUE, so a failure does not print two bodies of 200000 bytes.
  EXPECT_TRUE(seen[0].body == head + file_ + tail);
  EXPECT_EQ(std::to_string(head.size() + file_.size() + tail.size()),
            seen[0].Header("Content-Length"));

  client_.reset();  // joins the transfer thread: progress is complete
  std::lock_guard<std::mutex> hold(progress_mutex_);
  ASSERT_FALSE(progress_.empty());
  // Progress counts file bytes only: it starts at 0 and ends at the file's 200000, though
  // Content-Length also covers the multipart text around the file.
  EXPECT_EQ(0u, progress_.front().first);
  EXPECT_EQ(file_.size(), progress_.back().first);
  for (const auto& p : progress_)
    EXPECT_EQ(file_.size(), p.second);
}

// Without form fields the file itself is the body, with no multipart frame and no Content-Type. A
// 307 keeps method and body, so the client has to read the file from its start again for the
// second request.
TEST_F(HttpClientUploadTest, BareFileAndRedirectRepeatsTheBody) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    if (r.path == "/first") {
      reply.status = 307;
      reply.headers.push_back({"Location", "/second"});
    }
    return reply;
  });
  HttpRequest request = Get(server_.Url("/first"));
  request.method = "PUT";
  request.file_path = path_;
  const int64_t id = client_->Upload(request, events_.Once(), Progress());
  ASSERT_TRUE(events_.WaitFor(1));
  EXPECT_EQ(200, events_.For(id)[0].response.status_code);
  client_.reset();
  const std::vector<RecordedRequest> seen = server_.Requests();
  // The number of requests is left open; only the last one, at /second, must carry the whole file.
  ASSERT_FALSE(seen.empty());
  const RecordedRequest& last = seen.back();
  EXPECT_EQ("/second", last.path);
  EXPECT_EQ("PUT", last.method);
  EXPECT_TRUE(last.body == file_);
  EXPECT_EQ(std::to_string(file_.size()), last.Header("Content-Length"));
  EXPECT_EQ("", last.Header("Content-Type"));
}

TEST_F(HttpClientUploadTest, LargeUploadWaitsForContinue) {
  StartServer(nullptr);
  std::string big;
  // Repeats every 251 bytes, which does not divide a power of two, so neighbouring blocks of a
  // buffer's size differ and a lost or doubled block shows. The size is 1572864 bytes.
  for (int i = 0; i < 1536 * 1024; ++i)
    big += static_cast<char>(i % 251);
  const std::string path = dir_.GetPath().Append("big.bin").value();
  ASSERT_EQ(static_cast<int>(big.size()),
            base::WriteFile(base::FilePath(path), big.data(),
                            static_cast<int>(big.size())));
  HttpRequest request = Get(server_.Url("/big"));
  request.method = "POST";
  request.file_path = path;
  const int64_t id = client_->Upload(request, events_.Once(), Progress());
  ASSERT_TRUE(events_.WaitFor(1));
  EXPECT_EQ(200, events_.For(id)[0].response.status_code);
  client_.reset();
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  // A body of this size is announced with an Expect header, so the server can answer before the
  // data is sent. The upload must still arrive whole.
  EXPECT_EQ("100-continue", seen[0].Header("Expect"));
  EXPECT_TRUE(seen[0].body == big);
}

// A file that cannot be opened is not refused by an id of 0. The failure comes through the
// callback, under the returned id, and nothing goes to the server.
TEST_F(HttpClientUploadTest, MissingFileFailsWithoutSending) {
  StartServer(nullptr);
  HttpRequest request = Get(server_.Url("/upload"));
  request.method = "POST";
  request.file_path = path_ + ".missing";
  request.form_fields["k"] = "v";
  const int64_t id = client_->Upload(request, events_.Once(), Progress());
  ASSERT_TRUE(events_.WaitFor(1));
  const std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultError, got[0].result);
  EXPECT_EQ(1001, got[0].response.status_code);
  // Once the client is gone no request can still be on its way, so the count of 0 is final.
  client_.reset();
  EXPECT_EQ(0u, server_.RequestCount());
}

// Makes a certificate authority for each test and names its file in the configuration. The base
// class has built client_ before SetUp runs, so these tests also need the client to read that
// setting later than its own construction.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.IsValid());
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    ca_path_ = dir_.GetPath().Append("ca.pem").value();
    ASSERT_TRUE(ca_.WriteCertificatePem(ca_path_));
    SetConfigString(kHttpCaFileKey, ca_path_, kMemory, std::nullopt);
  }
  void TearDown() override {
    // The client is destroyed before the setting is taken back, so no request of this test runs
    // without it.
    HttpClientTest::TearDown();
    ResetConfig(kHttpCaFileKey, kMemory);
  }

  test::TestCertificateAuthority ca_{" http"};
  base::ScopedTempDir dir_;
  std::string ca_path_;
};

TEST_F(HttpClientTlsTest, TrustedCertificateIsAccepted) {
  test::TestServerCertificate cert = ca_.Issue("localhost");
  server_.SetHandler([](const RecordedRequest&) {
    TestReply reply;
    reply.body = "secret";
    return reply;
  });
  // The certificate is issued for "localhost", so requests have to use LocalhostUrl; the numeric
  // address would not match the name in it.
  ASSERT_TRUE(server_.Start(&cert));
  const int64_t id = client_->SendOnce(Get(server_.LocalhostUrl("/")),
                                       events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultComplete, got[0].result);
  EXPECT_EQ("secret", BodyText(got[0].response));
}

// Sequential posts, each sent once the previous reply arrived, as the
// report channel sends: kept connections are reused, one TLS connection
// for all of them; without keep-alive each makes its own. Counted by the
// server, which sees every connection accepted.
TEST_F(HttpClientTlsTest, SequentialPostsReuseOneConnectionWithKeepAlive) {
  test::TestServerCertificate cert = ca_.Issue("localhost");
  server_.SetHandler([](const RecordedRequest& r) {
    TestReply reply;
    reply.body = "got " + r.body;
    return reply;
  });
  ASSERT_TRUE(server_.Start(&cert));
  constexpr int kPosts = 5;
  const struct {
    bool keep_alive;
    size_t connections;
  } cases[] = {{true, 1}, {false, kPosts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep_alive ? "keep-alive" : "close");
    HttpClientConfig config;
    config.keep_alive = c.keep_alive;
    // A new client for each case starts without kept connections, so the first case leaves nothing
    // that the second could reuse.
    std::unique_ptr<HttpClient> client = CreateHttpClient(config);
    // The server counts connections over both cases, so each looks at the difference: 1 with
    // keep-alive, 5 without.
    const size_t before = server_.ConnectionCount();
    for (int i = 0; i < kPosts; ++i) {
      HttpRequest request = Get(server_.LocalhostUrl("/post"));
      request.method = "POST";
      const std::string body = "{\"n\":" + std::to_string(i) + "}";
      request.body = SharedByteBuffer::FromString(body);
      const int64_t id = client->SendOnce(request, events_.Once());
      // A connection can be reused only when its previous reply is finished. Sending the five at
      // once could open more than one.
      ASSERT_TRUE(events_.WaitForEnd(id));
      const std::vector<Event> got = events_.For(id);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(kHttpResultComplete, got[0].result);
      EXPECT_EQ("got " + body, BodyText(got[0].response));
    }
    EXPECT_EQ(c.connections, server_.ConnectionCount() - before);
  }
}

// A server whose certificate comes from an authority the client was not told about. The handshake
// fails first, so the server records no request and the body never leaves the client.
TEST_F(HttpClientTlsTest, AnotherAuthorityFailsUnlessInsecure) {
  test::TestCertificateAuthority other(" other");
  test::TestServerCertificate cert = other.Issue("localhost");
  ASSERT_TRUE(server_.Start(&cert));
  HttpRequest request = Get(server_.LocalhostUrl("/"));
  request.method = "POST";
  request.body = SharedByteBuffer::FromString("must not leak");
  const int64_t id = client_->SendOnce(request, events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultError, got[0].result);
  EXPECT_EQ(1010, got[0].response.status_code);
  EXPECT_EQ(0u, server_.RequestCount());

  // Starts after the failed request, so the one warning counted belongs to the insecure one.
  // Turning the check off on an existing client must affect its next request.
  test::LogCapture log;
  HttpClientConfig insecure_config;
  insecure_config.verify_certificates = false;
  client_->UpdateConfig(insecure_config);
  const int64_t insecure = client_->SendOnce(request, events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(insecure));
  EXPECT_EQ(kHttpResultComplete, events_.For(insecure)[0].result);
  EXPECT_EQ(1, log.Count("certificate verification is off"));
}

// Bytes received by the partial events of |events| (headers carry none).
size_t ReceivedBytes(const std::vector<Event>& events) {
  // The body of a completed once request is not counted, since its event is not partial; use this
  // for repeat requests.
  size_t bytes = 0;
  for (const Event& e : events) {
    if (e.result == kHttpResultPartial)
      bytes += e.response.body.Size();
  }
  return bytes;
}

TEST_F(HttpClientTest, IdleLimitCountsFromTheLastByteAfterABurst) {
  // A burst, then the server stalls for five idle limits before it would
  // send the rest: the request must fail one limit after the last byte.
  constexpr size_t kBurst = 4 * 16384;
  Gate& stall = gate_;
  StartServer([&stall](const RecordedRequest&) {
    TestReply reply;
    reply.body = std::string(kBurst * 3, 'b');
    reply.chunk_size = 16384;
    // Called before each chunk with offsets 0, 16384, 32768, 49152 and 65536. The last equals
    // kBurst, so exactly four chunks leave before the stall. kBurst must stay a multiple of the
    // chunk size, or the comparison never matches.
    reply.before_chunk = [&stall](size_t offset) {
      if (offset == kBurst)
        stall.WaitAtMost(std::chrono::seconds(5));
    };
    return reply;
  });
  HttpClientConfig config;
  config.request_timeout_ms = 1000;
  client_->UpdateConfig(config);
  const int64_t id =
      client_->SendRepeat(Get(server_.Url("/burst")), events_.Repeat());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(kHttpResultError, got.back().result);
  EXPECT_EQ(1007, got.back().response.status_code);
  // The burst is delivered in full and nothing after it: the stall of 5 s outlasts the limit of 1
  // s.
  EXPECT_EQ(kBurst, ReceivedBytes(got));
  // Not before the limit: counted from the last byte, not cut early.
  const Event& last_data = got[got.size() - 2];
  // The limit is 1000 ms; the 50 ms less allow for times taken when the callbacks ran, not when
  // the bytes came in.
  EXPECT_GE(got.back().at - last_data.at, std::chrono::milliseconds(950));
}

TEST_F(HttpClientTest, IdleLimitSparesATrickleWhoseGapsStayBelowIt) {
  // One byte every 1.2 s: under 1 B/s on average, yet no gap reaches the
  // 2 s limit, so the transfer goes on to its end.
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = "abcd";
    reply.chunk_size = 1;
    // Sleeps before the second, third and fourth byte, 3.6 s in total. That exceeds the 2 s limit,
    // so a limit on the whole transfer, not on the gaps, would fail this test.
    reply.before_chunk = [](size_t offset) {
      if (offset > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    };
    return reply;
  });
  HttpClientConfig config;
  config.request_timeout_ms = 2000;
  client_->UpdateConfig(config);
  const int64_t id = client_->SendOnce(Get(server_.Url("/trickle")),
                                       events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHttpResultComplete, got[0].result) << got[0].response.message;
  EXPECT_EQ("abcd", BodyText(got[0].response));
}

TEST_F(HttpClientTest, PausedTransferOutlastsTheIdleLimit) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = std::string(50000, 'p');
    return reply;
  });
  HttpClientConfig config;
  config.request_timeout_ms = 1000;
  client_->UpdateConfig(config);
  const int64_t id = client_->SendRepeat(Get(server_.Url("/")),
                                         events_.Repeat(true));
  // The first event is the header event, in which the callback asks for the pause; the sleep below
  // starts only once it has run.
  ASSERT_TRUE(events_.WaitFor(1));
  // A pause has no time limit: one and a half idle limits pass quietly.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1u, events_.For(id).size());
  client_->ResumeRepeatDownloading(id);
  ASSERT_TRUE(events_.WaitForEnd(id));
  const std::vector<Event> got = events_.For(id);
  EXPECT_EQ(kHttpResultComplete, got.back().result);
  // Nothing is lost by the pause: the bytes held back arrive after the resume, and the idle time
  // before it does not end the transfer.
  EXPECT_EQ(50000u, ReceivedBytes(got));
}

TEST_F(HttpClientTest, LookupsOutsideTheMachineAreRefusedAndCounted) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    if (r.path == "/away") {
      reply.status = 302;
      reply.headers.push_back({"Location", "http://redirected.example/x"});
    }
    return reply;
  });
  HttpClientConfig proxied;
  // A proxy set in the configuration is used for loopback URLs too, unlike one taken from the
  // environment. So the name looked up for server_'s URL is the proxy's, and that lookup is
  // refused.
  proxied.SetProxy("proxy.example", 1080, "", "");
  auto through_proxy = CreateHttpClient(proxied);
  // Four ways to an outside host: a plain name, a numeric address, a redirect from a loopback
  // server and a proxy. Each must be stopped at the lookup, with 1003.
  const struct {
    HttpClient* client;
    std::string url;
    const char* refused;
  } cases[] = {
      {client_.get(), "http://outside.example/", "outside.example"},
      {client_.get(), "https://192.0.2.1/", "192.0.2.1"},
      {client_.get(), server_.Url("/away"), "redirected.example"},
      {through_proxy.get(), server_.Url("/"), "proxy.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int before = g_names->outside_attempts();
    const int64_t id = c.client->SendOnce(Get(c.url), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kHttpResultError, got[0].result);
    EXPECT_EQ(1003, got[0].response.status_code);
    // Exactly one more than before: the client does not try again, and for /away the first request
    // to loopback is not counted.
    EXPECT_EQ(before + 1, g_names->outside_attempts());
    EXPECT_NE(std::string::npos, g_names->OutsideNames().rfind(c.refused));
  }
  // One refused lookup for each of the four cases; TearDown adds this to the count at the start.
  outside_expected_ = 4;
  // Loopback names go through.
  const int64_t local = client_->SendOnce(Get(server_.LocalhostUrl("/")),
                                          events_.Once());
  ASSERT_TRUE(events_.WaitForEnd(local));
  EXPECT_EQ(200, events_.For(local)[0].response.status_code);
}

// Answers test names from a table and records every name it was asked.
class RecordingNameHook : public AddressResolveHook {
 public:
  explicit RecordingNameHook(std::map<std::string, std::string> table)
      : table_(std::move(table)), previous_(AddressResolver::SetHook(this)) {}
  ~RecordingNameHook() override { AddressResolver::SetHook(previous_); }
  // Gives one of three answers. A name not in the table returns false; one with an address returns
  // true and adds it; one whose entry is no IP literal, such as "", returns true and adds nothing,
  // which means known but without address.
  bool Resolve(const std::string& host,
               std::vector<net::IpAddress>* addresses) override {
    // The client may ask from its own thread while the test reads the list through asked().
    std::lock_guard<std::mutex> hold(mutex_);
    asked_.push_back(host);
    auto it = table_.find(host);
    if (it == table_.end())
      return false;
    net::IpAddress address;
    if (address.AssignFromIpLiteral(it->second))
      addresses->push_back(address);
    return true;
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }

 private:
  const std::map<std::string, std::string> table_;
  AddressResolveHook* const previous_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST_F(HttpClientTest, EveryNameIsAnsweredByTheResolverHook) {
  StartServer([](const RecordedRequest& r) {
    TestReply reply;
    reply.body = r.Header("Host");
    return reply;
  });
  // "gone.localhost" is answered with no address; the server is reached
  // only through the hook's answer for "api.localhost".
  RecordingNameHook hook(
      {{"api.localhost", "127.0.0.1"}, {"gone.localhost", ""}});
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string url;
    int32_t status;
  } cases[] = {
      {"http://api.localhost:" + port + "/a", 200},
      {"http://gone.localhost:" + port + "/b", 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int64_t id = client_->SendOnce(Get(c.url), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.status, got[0].response.status_code);
  }
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(1u, seen.size());
  // The name stays the request's own: the pinned address only routes it.
  EXPECT_EQ("api.localhost:" + port, seen[0].Header("Host"));
  // Each name is asked once and in the order of the cases, as each request ends before the next is
  // sent.
  EXPECT_EQ((std::vector<std::string>{"api.localhost", "gone.localhost"}),
            hook.asked());
}

// A small request on a kept connection must not pay for a lookup each
// time: a client asks for a name once, then reuses the answer; another
// client, or another port, asks again.
TEST_F(HttpClientTest, AClientLooksUpEachNameOnce) {
  StartServer([](const RecordedRequest&) { return TestReply(); });
  RecordingNameHook hook(
      std::map<std::string, std::string>{{"api.localhost", "127.0.0.1"}});
  const std::string url =
      "http://api.localhost:" + std::to_string(server_.port()) + "/a";
  // Returns the status if the request ended in exactly one event, otherwise -1, which equals none
  // of the expected codes. A lambda that returns a value cannot use ASSERT, hence EXPECT.
  auto send = [this](HttpClient* client, const std::string& target) {
    const int64_t id = client->SendOnce(Get(target), events_.Once());
    EXPECT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    return got.size() == 1 ? got[0].response.status_code : -1;
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(200, send(client_.get(), url));
  // One lookup for three requests. The client does not keep connections by default, so this comes
  // from a remembered answer and not from an open connection.
  EXPECT_EQ(std::vector<std::string>{"api.localhost"}, hook.asked());

  // Another port of the same name is another answer.
  TestHttpServer other;
  other.SetHandler([](const RecordedRequest&) { return TestReply(); });
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(200, send(client_.get(), "http://api.localhost:" +
                                         std::to_string(other.port()) + "/b"));
  // The name is the same but the port is new, so the hook is asked a second time; the new client
  // below makes it three.
  EXPECT_EQ(2u, hook.asked().size());

  // A new client knows nothing yet.
  std::unique_ptr<HttpClient> second = CreateHttpClient(HttpClientConfig());
  EXPECT_EQ(200, send(second.get(), url));
  EXPECT_EQ(3u, hook.asked().size());
  // Four requests reached server_, three from the first client and one from the second, and one
  // reached the other server.
  EXPECT_EQ(5u, server_.Requests().size() + other.Requests().size());
}

TEST(LoopbackOnlyNamesTest, TellsLoopbackFromTheRest) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST.", true},
      {"api.localhost", true},    {"127.0.0.1", true},
      {"127.255.0.9", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"localhost.example", false},
      {"notlocalhost", false},    {"128.0.0.1", false},
      {"10.0.0.1", false},        {"::2", false},
      {"::ffff:10.0.0.1", false}, {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(c.loopback, test::LoopbackOnlyNames::IsLoopbackName(c.host));
  }
}

// Uses three servers: server_ speaks http, |secure| https, and |plain| is the http target that
// must never be reached. What counts is the step from https to http, not the scheme the request
// started with.
TEST_F(HttpClientTlsTest, RedirectsNeverStepDownFromHttps) {
  test::TestServerCertificate cert = ca_.Issue("localhost");
  TestHttpServer plain;
  plain.SetHandler([](const RecordedRequest&) {
    TestReply reply;
    reply.body = "plain";
    return reply;
  });
  ASSERT_TRUE(plain.Start());
  TestHttpServer secure;
  TestHttpServer* secure_ptr = &secure;
  // /up leads to https and from there to |plain|, which is refused; /up-and-stay leads to https
  // and ends there. The pointer to |secure| is used only when a request comes in.
  server_.SetHandler([secure_ptr](const RecordedRequest& r) {
    TestReply reply;
    reply.status = 302;
    if (r.path == "/up")
      reply.headers.push_back({"Location", secure_ptr->LocalhostUrl("/down")});
    else if (r.path == "/up-and-stay")
      reply.headers.push_back({"Location", secure_ptr->LocalhostUrl("/end")});
    return reply;
  });
  ASSERT_TRUE(server_.Start());
  secure.SetHandler([&plain](const RecordedRequest& r) {
    TestReply reply;
    if (r.path == "/down") {
      reply.status = 302;
      reply.headers.push_back({"Location", plain.Url("/landing")});
    } else if (r.path == "/relative") {
      reply.status = 301;
      reply.headers.push_back({"Location", "/end"});
    } else {
      reply.body = "secure " + r.path;
    }
    return reply;
  });
  ASSERT_TRUE(secure.Start(&cert));
  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {secure.LocalhostUrl("/down"), true},
      // An http request stepped up to https may not step down again.
      {server_.Url("/up"), true},
      {server_.Url("/up-and-stay"), false},
      {secure.LocalhostUrl("/relative"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int64_t id = client_->SendOnce(Get(c.url), events_.Once());
    ASSERT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    ASSERT_EQ(1u, got.size());
    if (c.refused) {
      EXPECT_EQ(kHttpResultError, got[0].result);
      EXPECT_EQ(1999, got[0].response.status_code);
      EXPECT_EQ("redirect from https to http refused",
                got[0].response.message);
    } else {
      EXPECT_EQ(kHttpResultComplete, got[0].result);
      EXPECT_EQ("secure /end", BodyText(got[0].response));
    }
  }
  // The redirect is refused before a request goes out, so even the first step to plain http leaves
  // no trace at the server.
  EXPECT_EQ(0u, plain.RequestCount());
  // The handlers refer to |secure| and |plain|, which end with this function, earlier than
  // TearDown. With the client gone first, no new request can call a handler when they are
  // destroyed.
  client_.reset();
  secure.Stop();
  plain.Stop();
}

TEST_F(HttpClientTlsTest, TrustStoreIsBuiltOnceAndAgainWhenTheCaFileChanges) {
  test::TestServerCertificate cert = ca_.Issue("localhost");
  ASSERT_TRUE(server_.Start(&cert));
  // Returns the status of the reply, or 0 when no event came. A failed handshake also gives a
  // number, the 1010 expected below.
  auto send = [this] {
    const int64_t id = client_->SendOnce(Get(server_.LocalhostUrl("/")),
                                         events_.Once());
    EXPECT_TRUE(events_.WaitForEnd(id));
    const std::vector<Event> got = events_.For(id);
    return got.empty() ? 0 : got[0].response.status_code;
  };
  // Without keep-alive every request makes a new TLS connection.
  ASSERT_EQ(200, send());
  // The counter covers the whole process, so the start value is read after a first request has had
  // the store built for the current file.
  const int builds = http_internal::TrustStoreBuildCount();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(200, send());
  EXPECT_EQ(builds, http_internal::TrustStoreBuildCount());

  // The same path with another authority in it: built again, and only the
  // new authority is trusted.
  test::TestCertificateAuthority other(" rotated");
  // Overwrites the file under the same path. The setting is unchanged, so the client must notice
  // the new content, not a new name.
  ASSERT_TRUE(other.WriteCertificatePem(ca_path_));
  EXPECT_EQ(1010, send());
  EXPECT_EQ(builds + 1, http_internal::TrustStoreBuildCount());
  // Fails again without another build: a rejected certificate is no reason to read the same file
  // anew.
  EXPECT_EQ(1010, send());
  EXPECT_EQ(builds + 1, http_internal::TrustStoreBuildCount());
}

// A listener that never accepts: the kernel completes the connection and
// takes the request, and no reply ever comes.
class SilentListener {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname tells which. If a step
  // fails, port_ stays 0 and no connection can be made.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) ==
            0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/held";
  }
  // Whether a connection waits to be accepted within a minute.
  bool WaitForConnection() const {
    // A listening socket becomes readable when a connection waits to be accepted. Poll returns 0
    // after the 60 seconds and -1 on an error; both give false.
    pollfd pending = {fd_, POLLIN, 0};
    return poll(&pending, 1, 60000) == 1;
  }
  // Whether the waiting connection's client has closed it (its request
  // read, then the end), without waiting.
  bool PeerClosed() const {
    // Call this after WaitForConnection has returned true: the socket is a blocking one, and
    // accept would wait if no connection were there. It takes the connection out of the queue and
    // closes it, so it can answer only once for each.
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0)
      return false;
    char buffer[4096];
    ssize_t n = 0;
    do {
      // Reads past the request bytes. A result of 0 is the orderly end sent by the peer; -1 means
      // that nothing more is there yet, so the connection is still open, or that it failed.
      n = recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT);
    } while (n > 0);
    close(connection);
    return n == 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Linux lists one entry for each thread of the process in this directory; names that start with a
// dot are skipped because they are not threads. Returns -1 if it cannot be opened.
int ThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(tasks);
  return count;
}

// Globals, because a function given to atexit takes no arguments. Both are set before it is
// registered.
int g_threads_before_client = 0;
SilentListener* g_listener = nullptr;

// Registered before the first client, so it runs after the client's exit
// handler: the request's connection is closed, its thread gone.
void ExitWithThreadLeftCheck() {
  // Ends with _exit, since calling exit again from an exit handler is undefined. The codes 3 and 4
  // tell an open connection from a thread left over.
  if (!g_listener->PeerClosed())
    _exit(3);
  if (ThreadCount() != g_threads_before_client)
    _exit(4);
}

// Runs in a new process because the subject is what happens when a process exits. Exit handlers
// run in reverse order of registration, so the order here is fixed: count the threads, register
// the check, make the client.
TEST(HttpClientExitTest, RequestsInFlightAreCancelledAndJoinedAtExit) {
  base::test::ExpectPassesInNewProcess([] {
    // Never deleted, so it is still usable in the exit handler, which runs after this function has
    // returned.
    static SilentListener* const listener = new SilentListener();
    g_listener = listener;
    // Sanitizer runtimes start a helper thread along with the process's
    // first thread: have that happen before counting.
    std::thread([] {}).join();
    g_threads_before_client = ThreadCount();
    ASSERT_EQ(0, atexit(&ExitWithThreadLeftCheck));
    // Owned for the whole process, as the report channel's client is.
    static HttpClient* const client =
        CreateHttpClient(HttpClientConfig()).release();
    // Destroyed when this function returns, with the request still unanswered. Cancelling at exit
    // must therefore not run the callback, which would write to an object that is gone.
    Events events;
    ASSERT_GT(client->SendOnce(Get(listener->Url()), events.Once()), 0);
    // Makes sure the connection exists before the process ends; otherwise the exit handler would
    // have none to accept.
    ASSERT_TRUE(listener->WaitForConnection());
    EXPECT_TRUE(events.Get().empty());
  });
}

}  // namespace
}  // namespace nuvela
