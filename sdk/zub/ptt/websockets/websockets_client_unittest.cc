#include "sdk/zub/ptt/websockets/websockets_client.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/test/scoped_resolver_names.h"
#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"
#include "sdk/zub/ptt/websockets/test/unanswering_listener.h"
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

namespace nuvela {
namespace {

using std::chrono::milliseconds;
using test::FakeWebSocketServer;
using test::ScopedResolverNames;
using test::TestCertificateAuthority;

constexpr milliseconds kWait{10000};
const char kHost[] = "127.0.0.1";

struct Event {
  int32_t code;
  std::string message;
};

// Records events; waits are bounded and ended by the events themselves.
class RecordingObserver : public WebsocketsClientObserver {
 public:
  void OnWebSocketEvent(int32_t code, std::string message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({code, std::move(message)});
    }
    changed_.notify_all();
  }

  // Waits until an event |code| arrived; fills |event| with the first one.
  bool WaitForEvent(int32_t code,
                    Event* event = nullptr,
                    milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool found = changed_.wait_for(lock, timeout, [&] {
      for (const Event& e : events_) {
        if (e.code == code) {
          if (event)
            *event = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until the data events carry |bytes| bytes in all.
  bool WaitForDataBytes(size_t bytes, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return DataBytesLocked() >= bytes; });
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::string Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DataLocked();
  }

 private:
  // Counted, not joined: the wait runs at every event, under the lock the
  // client's loop needs to deliver the next one.
  size_t DataBytesLocked() const {
    size_t bytes = 0;
    for (const Event& e : events_) {
      if (e.code == kWebsocketsEventData)
        bytes += e.message.size();
    }
    return bytes;
  }

  std::string DataLocked() const {
    std::string data;
    for (const Event& e : events_) {
      if (e.code == kWebsocketsEventData)
        data += e.message;
    }
    return data;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class WebsocketsClientTest : public ::testing::Test {
 protected:
  // The count moves right after the write that the server may see first.
  bool WaitForWritten(int64_t count) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (client_->messages_written() < count) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return client_->messages_written() == count;
  }

  void SetUp() override {
    ASSERT_TRUE(ca_.IsValid());
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    ca_file_ = temp_dir_.GetPath().Append("ca.pem").value();
    ASSERT_TRUE(ca_.WriteCertificatePem(ca_file_));
    SetConfigString(kWebsocketsCaFileKey, ca_file_, kMemory, std::nullopt);
    Fresh();
  }

  // A new server, client and observer, for each case of a table.
  void Fresh() {
    if (client_)
      client_->Uninit();
    StartServer(kHost);
    client_ = CreateWebsocketsClient();
    observer_ = std::make_shared<RecordingObserver>();
  }

  void TearDown() override {
    if (client_)
      client_->Uninit();
    ResetConfig(kWebsocketsCaFileKey, kMemory);
  }

  void StartServer(const std::string& certificate_host) {
    server_ =
        std::make_unique<FakeWebSocketServer>(ca_.Issue(certificate_host));
    ASSERT_TRUE(server_->Start());
  }

  WebsocketsUrl Url() {
    WebsocketsUrl url;
    url.host = kHost;
    url.port = server_->port();
    url.path = "/asr/v2/1400000001";
    url.query = "secretid=1400000001&nonce=42&signature=a%2Bb";
    url.use_ssl = true;
    url.headers = {{"X-Nuvela-AppId", "1400000001"},
                   {"X-Nuvela-UserId", "user 7"}};
    return url;
  }

  // Init, observer, Connect with |options|.
  void Connect(WebsocketsOptions options = {10, 10, 0}) {
    client_->Init();
    client_->SetObserver(observer_);
    ASSERT_EQ(0, client_->Connect(Url(), options));
  }

  // Connects and waits until the server's greeting made the client
  // connected.
  void ConnectAndGreet(WebsocketsOptions options = {10, 10, 0}) {
    server_->GreetOnUpgrade("{\"code\":0}", 0);
    Connect(options);
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventConnected));
    ASSERT_TRUE(observer_->WaitForDataBytes(10));
  }

  TestCertificateAuthority ca_;
  base::ScopedTempDir temp_dir_;
  std::string ca_file_;
  std::unique_ptr<FakeWebSocketServer> server_;
  std::shared_ptr<WebsocketsClient> client_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(WebsocketsClientTest, UpgradeCarriesPathQueryAndHeadersOnce) {
  Connect();
  FakeWebSocketServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(&request));
  EXPECT_EQ("/asr/v2/1400000001", request.path);
  EXPECT_EQ("secretid=1400000001&nonce=42&signature=a%2Bb", request.query);
  EXPECT_EQ("1400000001", request.Header("X-Nuvela-AppId"));
  EXPECT_EQ("user 7", request.Header("X-Nuvela-UserId"));
  EXPECT_EQ(1, request.HeaderCount("X-Nuvela-AppId"));
  EXPECT_EQ(1, request.HeaderCount("X-Nuvela-UserId"));
  EXPECT_EQ("websocket", request.Header("Upgrade"));
  // No extensions: no per-message compression.
  EXPECT_EQ("", request.Header("Sec-WebSocket-Extensions"));
}

TEST(WebsocketsClientCutReplyBodyTest, KeepsFromBlankLineToLastBrace) {
  struct Case {
    const char* reply;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nA: b\r\n\r\n{\"code\":1}", "{\"code\":1}"},
      {"HTTP/1.1 403 X\r\n\r\n{\"a\":{\"b\":2}}tail", "{\"a\":{\"b\":2}}"},
      {"HTTP/1.1 403 X\r\n\r\n{\"a\":1}\r\n\r\n{\"b\":2}",
       "{\"a\":1}\r\n\r\n{\"b\":2}"},
      {"HTTP/1.1 403 X\r\n\r\nno json here", ""},
      {"HTTP/1.1 403 X\r\n{\"a\":1}", ""},
      {"{\"a\":1}\r\n\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(c.body, WebsocketsClient::CutReplyBody(c.reply));
  }
}

TEST_F(WebsocketsClientTest, RefusedUpgradeGivesOneErrorAndNoConnected) {
  server_->RefuseUpgrade(403, "Forbidden",
                         "{\"code\":4002,\"message\":\"bad sig\"}trailing");
  Connect();
  Event event;
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
  // This library build keeps the reply to itself: its own text stands in.
  EXPECT_FALSE(event.message.empty());
  client_->Close();
  client_->Uninit();
  std::vector<Event> events = observer_->events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(kWebsocketsEventError, events[0].code);
}

// What the caller puts in the request line or headers must not end them or
// add lines: such a request is refused with one error and never sent.
TEST_F(WebsocketsClientTest, RequestsThatWouldBreakTheirLinesAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(WebsocketsUrl*);
  } cases[] = {
      {"CR LF in a header value",
       [](WebsocketsUrl* u) { u->headers["X-Nuvela-UserId"] = "7\r\nX-A: 1"; }},
      {"NUL in a header value",
       [](WebsocketsUrl* u) {
         u->headers["X-Nuvela-UserId"] = std::string("7\0x", 3);
       }},
      {"space in a header name",
       [](WebsocketsUrl* u) { u->headers["X Nuvela"] = "1"; }},
      {"colon in a header name",
       [](WebsocketsUrl* u) { u->headers["X-A:B"] = "1"; }},
      {"space in the path",
       [](WebsocketsUrl* u) { u->path = "/asr/v2/1 HTTP/1.1"; }},
      {"LF in the query", [](WebsocketsUrl* u) { u->query = "a=1\nB: 2"; }},
      {"DEL in the host", [](WebsocketsUrl* u) { u->host += "\x7f"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    client_->Init();
    client_->SetObserver(observer_);
    WebsocketsUrl url = Url();
    c.spoil(&url);
    ASSERT_EQ(0, client_->Connect(url, WebsocketsOptions{10, 10, 0}));
    Event event;
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
    client_->Uninit();
    EXPECT_EQ(1u, observer_->events().size());
    EXPECT_TRUE(server_->requests().empty());
  }
  // Blanks inside a header value are fine.
  Fresh();
  ConnectAndGreet();
  FakeWebSocketServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(&request));
  EXPECT_EQ("user 7", request.Header("X-Nuvela-UserId"));
}

TEST_F(WebsocketsClientTest, ConnectBeforeInitFails) {
  EXPECT_EQ(4, client_->Connect(Url(), WebsocketsOptions()));
  client_->Uninit();
  client_->Uninit();  // harmless
  EXPECT_TRUE(observer_->events().empty());
}

TEST_F(WebsocketsClientTest, FirstMessageGivesConnectedThenData) {
  server_->GreetOnUpgrade("hello", 0);
  Connect();
  ASSERT_TRUE(observer_->WaitForDataBytes(5));
  server_->SendText("second");
  ASSERT_TRUE(observer_->WaitForDataBytes(11));
  std::vector<Event> events = observer_->events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(kWebsocketsEventConnected, events[0].code);
  EXPECT_EQ("", events[0].message);
  EXPECT_EQ(kWebsocketsEventData, events[1].code);
  EXPECT_EQ("hello", events[1].message);
  EXPECT_EQ(kWebsocketsEventData, events[2].code);
  EXPECT_EQ("second", events[2].message);
}

TEST_F(WebsocketsClientTest, SendBeforeFirstMessageIsRefused) {
  Connect();
  ASSERT_TRUE(server_->WaitForRequest(nullptr));
  char byte = 0;
  EXPECT_EQ(3, client_->Send(&byte, 1, kWebsocketsFrameBinary));
}

TEST_F(WebsocketsClientTest, SendChecksItsArguments) {
  ConnectAndGreet();
  std::string big(kWebsocketsMaxMessageLength, 'x');
  struct Case {
    const char* name;
    const void* data;
    int32_t length;
    int32_t type;
    int32_t result;
  } cases[] = {
      {"null", nullptr, 4, kWebsocketsFrameText, 4},
      {"20480 bytes", big.data(), kWebsocketsMaxMessageLength,
       kWebsocketsFrameBinary, 4},
      {"negative length", big.data(), -1, kWebsocketsFrameBinary, 4},
      {"ping type", big.data(), 4, 5, 4},
      {"20479 bytes", big.data(), kWebsocketsMaxMessageLength - 1,
       kWebsocketsFrameBinary, 0},
      {"empty text", big.data(), 0, kWebsocketsFrameText, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, client_->Send(c.data, c.length, c.type));
  }
  ASSERT_TRUE(server_->WaitForFrames(2));
  std::vector<FakeWebSocketServer::Frame> frames = server_->frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(FakeWebSocketServer::kBinary, frames[0].opcode);
  EXPECT_EQ(std::string(kWebsocketsMaxMessageLength - 1, 'x'),
            frames[0].payload);
  EXPECT_EQ(FakeWebSocketServer::kText, frames[1].opcode);
  EXPECT_EQ("", frames[1].payload);
}

TEST_F(WebsocketsClientTest, MessagesArriveInOrderWithTheirTypes) {
  ConnectAndGreet();
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    std::string payload(1280, static_cast<char>(i));
    payload[0] = static_cast<char>(i);
    sent.push_back(payload);
    ASSERT_EQ(0, client_->Send(payload.data(), 1280, kWebsocketsFrameBinary));
  }
  const char kEnd[] = "{\"type\":\"end\"}";
  ASSERT_EQ(0, client_->Send(kEnd, sizeof(kEnd) - 1, kWebsocketsFrameText));
  ASSERT_TRUE(server_->WaitForFrames(101));
  std::vector<FakeWebSocketServer::Frame> frames = server_->frames();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FakeWebSocketServer::kBinary, frames[i].opcode);
    EXPECT_EQ(sent[i], frames[i].payload);
  }
  EXPECT_EQ(FakeWebSocketServer::kText, frames[100].opcode);
  EXPECT_EQ(kEnd, frames[100].payload);
}

// However the server frames a message (one frame longer than the library's
// buffer, fragments, a ping between fragments), it arrives as one event.
TEST_F(WebsocketsClientTest, LongAndFragmentedMessagesArriveWhole) {
  using Server = FakeWebSocketServer;
  const std::string long_text(100000, 'L');
  // The longest message taken: 1 MiB, in fragments of 64 KiB.
  std::string longest;
  for (size_t i = 0; longest.size() < kWebsocketsMaxReceivedMessageLength;
       ++i) {
    longest += static_cast<char>('a' + i % 26);
  }
  std::string longest_frames;
  const size_t piece = 65536;
  for (size_t at = 0; at < longest.size(); at += piece) {
    longest_frames += Server::EncodeFrame(
        at == 0 ? Server::kText : Server::kContinuation,
        longest.substr(at, piece), at + piece >= longest.size());
  }
  struct Case {
    const char* name;
    std::string frames;
    std::string expected;
  };
  const Case cases[] = {
      {"longer than the receive buffer",
       Server::EncodeFrame(Server::kText, long_text), long_text},
      {"three fragments",
       Server::EncodeFrame(Server::kText, "ab", false) +
           Server::EncodeFrame(Server::kContinuation, "cd", false) +
           Server::EncodeFrame(Server::kContinuation, "ef", true),
       "abcdef"},
      {"a ping between fragments",
       Server::EncodeFrame(Server::kText, long_text, false) +
           Server::EncodeFrame(Server::kPing, "p") +
           Server::EncodeFrame(Server::kContinuation, "tail", true),
       long_text + "tail"},
      {"1 MiB in 16 fragments", longest_frames, longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A second message follows, so that a first one cut short shows.
    server_->SendAfterUpgrade(c.frames +
                              Server::EncodeFrame(Server::kText, "next"));
    Connect();
    ASSERT_TRUE(observer_->WaitForDataBytes(c.expected.size() + 4));
    std::vector<Event> events = observer_->events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(kWebsocketsEventConnected, events[0].code);
    EXPECT_EQ(kWebsocketsEventData, events[1].code);
    EXPECT_TRUE(events[1].message == c.expected)
        << events[1].message.size() << " bytes, expected "
        << c.expected.size();
    EXPECT_EQ("next", events[2].message);
  }
}

// A message past the bound is not delivered: the client says so with event 7
// and ends the connection.
TEST_F(WebsocketsClientTest, MessagePastTheBoundIsRefused) {
  using Server = FakeWebSocketServer;
  const std::string over(kWebsocketsMaxReceivedMessageLength + 1, 'x');
  struct Case {
    const char* name;
    std::string frames;
  };
  const Case cases[] = {
      {"one frame a byte too long", Server::EncodeFrame(Server::kText, over)},
      {"fragments a byte too long",
       Server::EncodeFrame(Server::kText, over.substr(0, 1000), false) +
           Server::EncodeFrame(Server::kContinuation, over.substr(1000),
                               true)},
      // A 64 MiB frame of which 2 MiB come: refused at the bound.
      {"a frame that declares 64 MiB",
       Server::EncodeFrame(Server::kText, std::string(2 << 20, 'y'), true,
                           int64_t{64} << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    server_->SendAfterUpgrade(Server::EncodeFrame(Server::kText, "first") +
                              c.frames);
    Connect();
    Event event;
    ASSERT_TRUE(
        observer_->WaitForEvent(kWebsocketsEventMessageTooLong, &event));
    EXPECT_EQ("Message longer than 1048576 bytes", event.message);
    ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
    client_->Uninit();
    // Only the first message was delivered, and nothing else reported.
    EXPECT_EQ("first", observer_->Data());
    EXPECT_EQ(3u, observer_->events().size());
  }
}

TEST_F(WebsocketsClientTest, PingsFollowTheFirstMessageEvenWhenItIsLate) {
  // The first message comes well after one ping interval.
  server_->GreetOnUpgrade("{\"code\":0}", 1500);
  Connect({10, 10, 1});
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventConnected));
  ASSERT_TRUE(server_->WaitForPings(2));
  // Pings carry "ping" and are counted, not recorded as frames.
  for (const auto& frame : server_->frames())
    EXPECT_NE(FakeWebSocketServer::kPing, frame.opcode);
}

TEST_F(WebsocketsClientTest, SilenceAfterTrafficGivesReceiveTimeout) {
  server_->WithholdPongs(true);
  ConnectAndGreet({10, 1, 1});
  Event event;
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventReceiveTimeout, &event));
  EXPECT_EQ("Receive timeout", event.message);
  // The loop ended and tore the connection down.
  EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
}

TEST_F(WebsocketsClientTest, PongsKeepASilentConnectionAlive) {
  ConnectAndGreet({10, 3, 1});
  // Six pongs later the connection has been silent for twice the receive
  // time-out but for the pongs. Seven pings take seven seconds at best;
  // the wait leaves room for a busy machine stretching their period.
  ASSERT_TRUE(server_->WaitForPings(7, milliseconds(60000)));
  server_->SendText("still here");
  ASSERT_TRUE(observer_->WaitForDataBytes(20));
  for (const Event& event : observer_->events())
    EXPECT_NE(kWebsocketsEventReceiveTimeout, event.code);
}

TEST_F(WebsocketsClientTest, NoPingsWithAZeroInterval) {
  ConnectAndGreet({10, 1, 0});
  // Without pings nothing keeps the connection alive past the time-out.
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventReceiveTimeout));
  EXPECT_EQ(0, server_->ping_count());
}

TEST_F(WebsocketsClientTest, BadServerBehaviourGivesAnEventAndCloses) {
  struct Case {
    const char* name;
    std::function<void(FakeWebSocketServer*)> script;
    bool greet;  // the server sends a first message before misbehaving
    std::function<void(FakeWebSocketServer*)> act;
    int32_t expected;
  };
  std::vector<Case> cases = {
      {"abrupt close after traffic", nullptr, true,
       [](FakeWebSocketServer* s) { s->CloseAbruptly(); },
       kWebsocketsEventClosed},
      {"close frame after traffic", nullptr, true,
       [](FakeWebSocketServer* s) {
         s->SendRaw(FakeWebSocketServer::EncodeFrame(
             FakeWebSocketServer::kClose, std::string("\x03\xe8", 2)));
       },
       kWebsocketsEventClosed},
      {"abrupt close before any message", nullptr, false,
       [](FakeWebSocketServer* s) { s->CloseAbruptly(); },
       kWebsocketsEventError},
      {"close mid-message", nullptr, true,
       [](FakeWebSocketServer* s) {
         s->SendRaw(FakeWebSocketServer::EncodeFrame(
             FakeWebSocketServer::kBinary, "0123456789", true, 5000));
         s->CloseAbruptly();
       },
       kWebsocketsEventClosed},
      {"garbage after the upgrade",
       [](FakeWebSocketServer* s) {
         s->SendAfterUpgrade(std::string("\xff\xff\xff\xff garbage", 13));
       },
       false, nullptr, kWebsocketsEventError},
      {"reserved opcode after traffic", nullptr, true,
       [](FakeWebSocketServer* s) {
         s->SendRaw(FakeWebSocketServer::EncodeFrame(3, "x"));
       },
       kWebsocketsEventClosed},
      {"garbage instead of an upgrade reply",
       [](FakeWebSocketServer* s) {
         s->ReplyRawToUpgrade(std::string("\x16\x03garbage\r\n\r\n", 13));
       },
       false, nullptr, kWebsocketsEventError},
      {"upgrade reply without an accept key",
       [](FakeWebSocketServer* s) {
         s->ReplyRawToUpgrade(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\n\r\n");
       },
       false, nullptr, kWebsocketsEventError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.script)
      c.script(server_.get());
    // A receive time-out far beyond the waits: an end seen only through it
    // would fail the case.
    if (c.greet) {
      ConnectAndGreet({10, 120, 0});
    } else {
      Connect({10, 120, 0});
      ASSERT_TRUE(server_->WaitForRequest(nullptr));
    }
    if (HasFatalFailure())
      return;
    if (c.act)
      c.act(server_.get());
    ASSERT_TRUE(observer_->WaitForEvent(c.expected));
    // The loop ended on its own and tore the connection down; one event.
    EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
    int ends = 0;
    for (const Event& e : observer_->events())
      ends +=
          e.code != kWebsocketsEventConnected && e.code != kWebsocketsEventData;
    EXPECT_EQ(1, ends);
    client_->Close();
    client_->Uninit();
  }
}

TEST_F(WebsocketsClientTest, WrittenCountLeavesOutWhatTheConnectionDropped) {
  // A batch far longer than the test: the first message wakes the loop and
  // arms the batch, the next two wait for it.
  ConnectAndGreet({10, 120, 0, 60000});
  const char bytes[] = "abc";
  ASSERT_EQ(0, client_->Send(bytes, 1, kWebsocketsFrameBinary));
  ASSERT_TRUE(server_->WaitForFrames(1));
  EXPECT_TRUE(WaitForWritten(1));
  ASSERT_EQ(0, client_->Send(bytes + 1, 1, kWebsocketsFrameBinary));
  ASSERT_EQ(0, client_->Send(bytes + 2, 1, kWebsocketsFrameBinary));
  client_->Close();
  client_->Uninit();
  ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
  std::string received;
  for (const FakeWebSocketServer::Frame& f : server_->frames()) {
    if (f.opcode == FakeWebSocketServer::kBinary)
      received += f.payload;
  }
  EXPECT_EQ("a", received);
  EXPECT_EQ(1, client_->messages_written());
}

TEST_F(WebsocketsClientTest, BatchedMessagesAllArriveInOrderAndAreCounted) {
  ConnectAndGreet({10, 120, 0, 30});
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    std::string message = "m" + std::to_string(i) + ";";
    sent += message;
    ASSERT_EQ(
        0, client_->Send(message.data(), static_cast<int32_t>(message.size()),
                         kWebsocketsFrameBinary));
    if (i % 7 == 0)
      std::this_thread::sleep_for(milliseconds(10));
  }
  // A text message goes out at once, behind the binary ones.
  ASSERT_EQ(0, client_->Send("end", 3, kWebsocketsFrameText));
  ASSERT_TRUE(server_->WaitForFrames(41));
  std::string received;
  std::vector<FakeWebSocketServer::Frame> frames = server_->frames();
  for (const FakeWebSocketServer::Frame& f : frames) {
    if (f.opcode == FakeWebSocketServer::kBinary)
      received += f.payload;
  }
  EXPECT_EQ(sent, received);
  EXPECT_EQ(FakeWebSocketServer::kText, frames.back().opcode);
  EXPECT_TRUE(WaitForWritten(41));
}

TEST_F(WebsocketsClientTest, CertificateForAnotherHostIsRejected) {
  StartServer("other.example");
  server_->GreetOnUpgrade("{}", 0);
  Connect();
  Event event;
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
  EXPECT_FALSE(event.message.empty());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
  EXPECT_EQ(1, server_->tls_failures());
}

TEST_F(WebsocketsClientTest, CertificateFromAnUntrustedAuthorityIsRejected) {
  ResetConfig(kWebsocketsCaFileKey, kMemory);
  server_->GreetOnUpgrade("{}", 0);
  Connect();
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError));
  EXPECT_TRUE(server_->requests().empty());
}

// A refused certificate says why, in the HTTP client's words.
TEST_F(WebsocketsClientTest, RefusedCertificateSaysWhatWasWrong) {
  TestCertificateAuthority other(" other");
  ASSERT_TRUE(other.IsValid());
  const struct {
    const char* name;
    std::function<test::TestServerCertificate()> issue;
    const char* message;
  } cases[] = {
      {"unknown issuer", [&] { return other.Issue(kHost); },
       "SSL certificate problem: unable to get local issuer certificate"},
      {"wrong name", [&] { return ca_.Issue("other.example"); },
       "SSL: no alternative certificate subject name matches target host "
       "name '127.0.0.1'"},
      {"expired", [&] { return ca_.IssueExpired(kHost); },
       "SSL certificate problem: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    server_ = std::make_unique<FakeWebSocketServer>(c.issue());
    ASSERT_TRUE(server_->Start());
    server_->GreetOnUpgrade("{}", 0);
    Connect();
    Event event;
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
    EXPECT_EQ(c.message, event.message);
    EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
    EXPECT_TRUE(server_->requests().empty());
    client_->Uninit();
    EXPECT_EQ(1u, observer_->events().size());
  }
}

// A name whose first address cannot be reached (no server there) still
// connects through the next one, in the resolver's order, either way round.
TEST_F(WebsocketsClientTest, EveryResolvedAddressIsTriedInOrder) {
  const struct {
    std::vector<std::string> answer;
    const char* server_address;
  } cases[] = {
      {{"::1", "127.0.0.1"}, "127.0.0.1"},
      {{"127.0.0.1", "::1"}, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_address);
    Fresh();
    server_ = std::make_unique<FakeWebSocketServer>(ca_.Issue("dual.test"));
    ASSERT_TRUE(server_->Start({c.server_address}));
    ScopedResolverNames names({{"dual.test", c.answer}});
    server_->GreetOnUpgrade("{\"code\":0}", 0);
    client_->Init();
    client_->SetObserver(observer_);
    WebsocketsUrl url = Url();
    url.host = "dual.test";
    ASSERT_EQ(0, client_->Connect(url, WebsocketsOptions{10, 10, 0}));
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventConnected));
    FakeWebSocketServer::Request request;
    ASSERT_TRUE(server_->WaitForRequest(&request));
    EXPECT_EQ(c.server_address, request.local_address);
    // The name stays the request's own; the address only routes it.
    EXPECT_EQ("dual.test", request.Header("Host"));
    client_->Uninit();
    for (const Event& event : observer_->events())
      EXPECT_NE(kWebsocketsEventError, event.code) << event.message;
  }
}

// Addresses that drop every packet (no reply, no refusal) each get their
// share of the connect time-out and no more: the address that serves is
// reached once the others' shares are over, and well before the time-out,
// whatever the service loop's period. The shares are measured to the moment
// the serving address accepted the connection, so a TLS handshake slowed by
// a loaded machine is not counted against them; the time-out leaves that
// handshake a share of several seconds.
TEST_F(WebsocketsClientTest, AddressesThatDropPacketsGiveWayInTheirShare) {
  constexpr int kTimeoutSeconds = 9;
  for (int silent_count : {1, 2}) {
    SCOPED_TRACE(silent_count);
    Fresh();
    server_ = std::make_unique<FakeWebSocketServer>(ca_.Issue("drop.test"));
    ASSERT_TRUE(server_->Start({"127.0.0.1"}));
    std::vector<std::unique_ptr<test::UnansweringListener>> silent;
    std::vector<std::string> answer;
    for (int i = 0; i < silent_count; ++i) {
      silent.push_back(std::make_unique<test::UnansweringListener>());
      answer.push_back("127.0.0." + std::to_string(2 + i));
      ASSERT_TRUE(silent.back()->Start(answer.back(), server_->port()));
    }
    answer.push_back("127.0.0.1");
    ScopedResolverNames names({{"drop.test", answer}});
    server_->GreetOnUpgrade("{\"code\":0}", 0);
    client_->Init();
    client_->SetObserver(observer_);
    WebsocketsUrl url = Url();
    url.host = "drop.test";
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(0, client_->Connect(url, WebsocketsOptions{kTimeoutSeconds, 10,
                                                         0}));
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventConnected));
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - begin);
    FakeWebSocketServer::Request request;
    ASSERT_TRUE(server_->WaitForRequest(&request));
    EXPECT_EQ("127.0.0.1", request.local_address);
    const auto reached = std::chrono::duration_cast<milliseconds>(
        request.accepted_at - begin);
    RecordProperty("reached_ms_" + std::to_string(silent_count),
                   static_cast<int>(reached.count()));
    RecordProperty("connect_ms_" + std::to_string(silent_count),
                   static_cast<int>(took.count()));
    // Each silent address had its equal share of the time-out, by the
    // test's clock, and gave way within it: the serving one was reached no
    // later than what a 4-second time-out would have left it (the margin
    // this test has always allowed), and connected before the time-out.
    const milliseconds share(kTimeoutSeconds * 1000 /
                             static_cast<int>(answer.size()));
    EXPECT_GE(reached, share * silent_count - milliseconds(50));
    EXPECT_LT(reached, share * silent_count +
                           milliseconds(4000 / static_cast<int>(answer.size())));
    EXPECT_LT(took, milliseconds(kTimeoutSeconds * 1000));
    client_->Uninit();
    for (const Event& event : observer_->events())
      EXPECT_NE(kWebsocketsEventError, event.code) << event.message;
  }
}

// A server that completes TLS and never answers the upgrade: the connect
// time-out covers the whole handshake, and its end is an error.
TEST_F(WebsocketsClientTest, UnansweredUpgradeFailsAtTheConnectTimeout) {
  constexpr int kTimeoutSeconds = 2;
  server_->WithholdUpgradeReply();
  const auto begin = std::chrono::steady_clock::now();
  Connect({kTimeoutSeconds, 30, 1});
  ASSERT_TRUE(server_->WaitForRequest(nullptr));
  Event event;
  ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
  const auto took = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - begin);
  RecordProperty("error_ms", static_cast<int>(took.count()));
  EXPECT_EQ("Handshake timed out", event.message);
  EXPECT_GE(took, milliseconds(kTimeoutSeconds * 1000));
  // The connection is torn down, and nothing else is reported.
  EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
  client_->Uninit();
  EXPECT_EQ(1u, observer_->events().size());
}

// A server that answers the upgrade and then says nothing, whether or not it
// answers pings: the connect time-out, counted from the upgrade, ends the
// connection with an error, as for an unanswered upgrade.
TEST_F(WebsocketsClientTest, SilenceAfterTheUpgradeFailsAtTheConnectTimeout) {
  constexpr int kTimeoutSeconds = 2;
  for (bool pongs : {true, false}) {
    SCOPED_TRACE(pongs ? "pongs answered" : "pongs withheld");
    Fresh();
    server_->WithholdPongs(!pongs);
    Connect({kTimeoutSeconds, 30, 1});
    ASSERT_TRUE(server_->WaitForRequest(nullptr));
    // The upgrade's answer goes out right after the request is recorded.
    const auto upgraded = std::chrono::steady_clock::now();
    Event event;
    ASSERT_TRUE(observer_->WaitForEvent(kWebsocketsEventError, &event));
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - upgraded);
    RecordProperty(pongs ? "error_ms_pongs" : "error_ms_no_pongs",
                   static_cast<int>(took.count()));
    EXPECT_EQ("No message after the upgrade", event.message);
    EXPECT_GE(took, milliseconds(kTimeoutSeconds * 1000 - 50));
    EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
    client_->Uninit();
    EXPECT_EQ(1u, observer_->events().size());
  }
}

// Close and Uninit during a lookup that never ends return at once, and the
// client can go while the lookup goes on.
TEST_F(WebsocketsClientTest, CloseDuringAStalledLookupReturnsAtOnce) {
  ScopedResolverNames names({}, {"stalled.test"});
  client_->Init();
  client_->SetObserver(observer_);
  WebsocketsUrl url = Url();
  url.host = "stalled.test";
  ASSERT_EQ(0, client_->Connect(url, WebsocketsOptions{30, 10, 0}));
  ASSERT_TRUE(names.WaitForStalledLookups(1));
  const std::optional<milliseconds> took = names.TimeWhileStalled([this] {
    client_->Close();
    client_->Uninit();
    client_.reset();
  });
  ASSERT_TRUE(took) << "Close and Uninit waited for the lookup";
  RecordProperty("stop_ms", static_cast<int>(took->count()));
  EXPECT_TRUE(observer_->events().empty());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(WebsocketsClientTest, InsecureOptInAcceptsAnyCertificate) {
  ResetConfig(kWebsocketsCaFileKey, kMemory);
  StartServer("other.example");
  WebsocketsOptions options = {10, 10, 0};
  options.verify_server_certificate = false;
  ConnectAndGreet(options);
}

TEST_F(WebsocketsClientTest, CloseEndsTheConnectionAndUninitReturns) {
  ConnectAndGreet();
  EXPECT_EQ(0, client_->Close());
  ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
  client_->Uninit();
  client_->Uninit();
  char byte = 0;
  EXPECT_EQ(3, client_->Send(&byte, 1, kWebsocketsFrameBinary));
}

TEST_F(WebsocketsClientTest, UninitDuringTheHandshakeReturns) {
  // The server never answers the TLS handshake's upgrade in time.
  server_->GreetOnUpgrade("{}", 60000);
  Connect({30, 30, 1});
  ASSERT_TRUE(server_->WaitForRequest(nullptr));
  client_->Uninit();
  EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
}

TEST_F(WebsocketsClientTest, ClearedObserverHearsNothingMore) {
  ConnectAndGreet();
  client_->SetObserver(std::weak_ptr<WebsocketsClientObserver>());
  size_t count = observer_->events().size();
  server_->SendText("late");
  server_->CloseAbruptly();
  ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
  client_->Uninit();
  EXPECT_EQ(count, observer_->events().size());
}

TEST_F(WebsocketsClientTest, DroppingTheClientJoinsItsThread) {
  ConnectAndGreet();
  client_.reset();  // no Close, no Uninit
  EXPECT_TRUE(server_->WaitForConnectionsEnded(1));
}

// Sends from several threads while replies arrive: every message arrives
// whole, and each thread's messages keep their order.
TEST_F(WebsocketsClientTest, ConcurrentSendersKeepTheirOrder) {
  ConnectAndGreet();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i);
        payload.resize(640, '.');
        EXPECT_EQ(0, client_->Send(payload.data(),
                                   static_cast<int32_t>(payload.size()),
                                   kWebsocketsFrameBinary));
      }
    });
  }
  for (int i = 0; i < 20; ++i)
    server_->SendText("r" + std::to_string(i));
  for (auto& sender : senders)
    sender.join();
  ASSERT_TRUE(server_->WaitForFrames(kThreads * kPerThread));
  int next[kThreads] = {};
  for (const auto& frame : server_->frames()) {
    ASSERT_EQ(640u, frame.payload.size());
    int t = frame.payload[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::to_string(t) + ":" + std::to_string(next[t]),
              frame.payload.substr(0, frame.payload.find('.')));
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(kPerThread, next[t]);
}

// Sends race with Close and Uninit: every call returns, and what the server
// received is a prefix of what was sent.
TEST_F(WebsocketsClientTest, SendWhileClosingIsSafe) {
  ConnectAndGreet();
  std::atomic<int> accepted{0};
  std::thread sender([this, &accepted] {
    for (int i = 0; i < 100000; ++i) {
      std::string payload = std::to_string(i);
      if (client_->Send(payload.data(), static_cast<int32_t>(payload.size()),
                        kWebsocketsFrameText) != 0) {
        return;
      }
      ++accepted;
    }
  });
  ASSERT_TRUE(server_->WaitForFrames(10));
  client_->Close();
  client_->Uninit();
  sender.join();
  ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
  std::vector<FakeWebSocketServer::Frame> frames = server_->frames();
  EXPECT_LE(frames.size(), static_cast<size_t>(accepted.load()) + 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].opcode == FakeWebSocketServer::kClose)
      continue;
    ASSERT_EQ(std::to_string(i), frames[i].payload);
  }
}

// An observer may answer from inside its event.
// Charges each message to a backlog and keeps the charges until let go, as
// a receiver that is behind.
class HoldingObserver : public RecordingObserver {
 public:
  explicit HoldingObserver(std::shared_ptr<WebsocketsReceiveBacklog> backlog)
      : backlog_(std::move(backlog)) {}

  void OnWebSocketEvent(int32_t code, std::string message) override {
    if (code == kWebsocketsEventData) {
      std::lock_guard<std::mutex> lock(mutex_);
      thread_id_ = static_cast<pid_t>(syscall(SYS_gettid));
      ++messages_;
      if (holding_)
        charges_.emplace_back(backlog_, message.size());
    }
    RecordingObserver::OnWebSocketEvent(code, std::move(message));
  }
  // Gives every charge back; later messages are handled at once.
  void LetGo() {
    std::vector<WebsocketsReceiveBacklog::Charge> charges;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
      charges.swap(charges_);
    }
  }
  int messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The client's thread, which delivers the messages.
  pid_t thread_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_id_;
  }

 private:
  const std::shared_ptr<WebsocketsReceiveBacklog> backlog_;
  std::mutex mutex_;
  bool holding_ = true;
  int messages_ = 0;
  pid_t thread_id_ = 0;
  std::vector<WebsocketsReceiveBacklog::Charge> charges_;
};

// Waits until |condition| holds, polling; false after |timeout|.
bool WaitFor(const std::function<bool()>& condition,
             milliseconds timeout = kWait) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Waits until |count()| has not moved for |still|; its last value.
int WaitUntilStill(const std::function<int()>& count, milliseconds still) {
  int last = count();
  auto moved = std::chrono::steady_clock::now();
  const auto give_up = moved + kWait;
  while (std::chrono::steady_clock::now() - moved < still &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
    const int now = count();
    if (now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    }
  }
  return last;
}

// A receiver that is behind stops the reading: the server's writes stand
// still once the sockets' buffers are full, not after everything it sent
// was read into the client; as soon as the receiver catches up, the rest
// arrives whole and in order.
TEST_F(WebsocketsClientTest, ReadingWaitsWhileTheReceiverIsBehind) {
  constexpr size_t kLimit = size_t{2} << 20;
  constexpr int kCount = 40;
  const std::string reply(900 * 1024, 'r');
  auto backlog = std::make_shared<WebsocketsReceiveBacklog>(kLimit);
  auto holding = std::make_shared<HoldingObserver>(backlog);
  observer_ = holding;
  client_->SetReceiveBacklog(backlog);
  ConnectAndGreet({10, 60, 0});
  server_->SendTextRepeatedly(reply, kCount);
  // The greeting and three replies are more than the limit.
  ASSERT_TRUE(WaitFor([&] { return holding->messages() >= 4; }));
  const int sent = WaitUntilStill([&] { return server_->frames_sent(); },
                                  milliseconds(500));
  EXPECT_EQ(4, holding->messages());
  EXPECT_LE(backlog->peak(),
            kLimit + reply.size() +
                WebsocketsReceiveBacklog::kMessageOverheadBytes);
  // Beside them, only what the sockets' buffers hold was written.
  EXPECT_LT(sent, 1 + kCount / 2);
  RecordProperty("frames_written_while_behind", sent);
  holding->LetGo();
  ASSERT_TRUE(observer_->WaitForDataBytes(10 + kCount * reply.size(),
                                          milliseconds(120000)));
  int replies = 0;
  for (const Event& event : observer_->events()) {
    EXPECT_NE(kWebsocketsEventError, event.code) << event.message;
    EXPECT_NE(kWebsocketsEventClosed, event.code) << event.message;
    if (event.code == kWebsocketsEventData && event.message.size() > 10) {
      ++replies;
      EXPECT_TRUE(event.message == reply);
    }
  }
  EXPECT_EQ(kCount, replies);
}

// While reading stands still for the receiver, the connection is not
// silent: no receive time-out, however long the receiver takes; what
// waited arrives once it catches up.
TEST_F(WebsocketsClientTest, AReceiverBehindIsNoSilence) {
  constexpr int kReceiveTimeoutSeconds = 2;
  constexpr int kCount = 5;
  const std::string message(2000, 'm');
  // The greeting fits, the first message does not.
  auto backlog = std::make_shared<WebsocketsReceiveBacklog>(1000);
  auto holding = std::make_shared<HoldingObserver>(backlog);
  observer_ = holding;
  client_->SetReceiveBacklog(backlog);
  ConnectAndGreet({10, kReceiveTimeoutSeconds, 0});
  for (int i = 0; i < kCount; ++i)
    server_->SendText(message);
  ASSERT_TRUE(
      WaitFor([&] { return server_->frames_sent() >= 1 + kCount; }));
  ASSERT_TRUE(WaitFor([&] { return holding->messages() >= 2; }));
  // Past the receive time-out with the rest unread.
  std::this_thread::sleep_for(milliseconds(kReceiveTimeoutSeconds * 1500));
  EXPECT_EQ(2, holding->messages());
  holding->LetGo();
  ASSERT_TRUE(observer_->WaitForDataBytes(10 + kCount * message.size()));
  int received = 0;
  for (const Event& event : observer_->events()) {
    // (The silence after the last one may end the connection.)
    if (received < kCount)
      EXPECT_NE(kWebsocketsEventReceiveTimeout, event.code);
    received += event.code == kWebsocketsEventData && event.message == message;
  }
  EXPECT_EQ(kCount, received);
}

// A service that does not read while it writes (as the test server, and a
// service flooding its client): with reading stopped for the receiver and
// the client's own writes backed up, nothing can be written until the
// client reads again. Catching up must start reading without waiting for
// the socket to take a write.
TEST_F(WebsocketsClientTest, ReadingResumesWhileWritesAreBackedUp) {
  constexpr int kCount = 100;
  const std::string reply(64 * 1024, 'r');
  auto backlog = std::make_shared<WebsocketsReceiveBacklog>(size_t{1} << 20);
  auto holding = std::make_shared<HoldingObserver>(backlog);
  observer_ = holding;
  client_->SetReceiveBacklog(backlog);
  ConnectAndGreet({10, 120, 0});
  server_->SendTextRepeatedly(reply, kCount);
  ASSERT_TRUE(WaitFor([&] { return holding->messages() >= 2; }));
  WaitUntilStill([&] { return holding->messages(); }, milliseconds(500));
  // The client writes until its socket takes no more.
  const std::string audio(kWebsocketsMaxMessageLength - 1, 'a');
  int queued = 0;
  int64_t written = -1;
  while (written != client_->messages_written() && queued < 4000) {
    written = client_->messages_written();
    for (int i = 0; i < 50; ++i, ++queued) {
      ASSERT_EQ(0, client_->Send(audio.data(),
                                 static_cast<int32_t>(audio.size()),
                                 kWebsocketsFrameBinary));
    }
    WaitUntilStill([&] { return static_cast<int>(client_->messages_written()); },
                   milliseconds(300));
  }
  RecordProperty("written_before_backed_up", static_cast<int>(written));
  ASSERT_LT(written, queued) << "the socket never backed up";
  holding->LetGo();
  EXPECT_TRUE(observer_->WaitForDataBytes(10 + kCount * reply.size(),
                                          milliseconds(30000)));
  // Once the service has written everything it reads again, and the
  // client's writes go out.
  EXPECT_TRUE(WaitFor([&] { return client_->messages_written() == queued; },
                      milliseconds(30000)));
}

// Voluntary context switches of thread |tid| so far; -1 when unknown.
long Wakeups(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Once reading stood still and started again, an idle connection lets its
// thread sleep as one that never paused does (only its 5 s backstop wakes
// it): what the library held is served while it holds some, not for ever.
TEST_F(WebsocketsClientTest, AnIdleConnectionSleepsAfterAPause) {
  constexpr int kCount = 5;
  const std::string message(2000, 'm');
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "after a pause" : "never paused");
    Fresh();
    // The greeting fits, the first message does not.
    auto backlog = std::make_shared<WebsocketsReceiveBacklog>(
        pause ? 1000 : size_t{1} << 20);
    auto holding = std::make_shared<HoldingObserver>(backlog);
    observer_ = holding;
    client_->SetReceiveBacklog(backlog);
    ConnectAndGreet({10, 60, 0});
    for (int i = 0; i < kCount; ++i)
      server_->SendText(message);
    ASSERT_TRUE(WaitFor([&] { return holding->messages() >= 2; }));
    holding->LetGo();
    ASSERT_TRUE(observer_->WaitForDataBytes(10 + kCount * message.size()));
    // Right after reading started again the client looks for held bytes
    // a little longer.
    std::this_thread::sleep_for(milliseconds(500));
    const pid_t client_thread = holding->thread_id();
    const long before = Wakeups(client_thread);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(milliseconds(2000));
    const long wakeups = Wakeups(client_thread) - before;
    RecordProperty(pause ? "idle_wakeups_after_pause" : "idle_wakeups",
                   static_cast<int>(wakeups));
    EXPECT_LE(wakeups, 3);
  }
}

// A receiver on a thread of its own, as the recognition session is: each
// message is charged to the backlog as the client hands it over and given
// back once the receiver's thread has handled it, one at a time, after an
// optional hold at the start.
class DrainingObserver : public WebsocketsClientObserver {
 public:
  DrainingObserver(std::shared_ptr<WebsocketsReceiveBacklog> backlog,
                   milliseconds hold)
      : backlog_(std::move(backlog)),
        hold_until_(std::chrono::steady_clock::now() + hold),
        thread_([this] { Run(); }) {}
  ~DrainingObserver() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnWebSocketEvent(int32_t code, std::string message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (code != kWebsocketsEventData) {
      if (code != kWebsocketsEventConnected)
        other_events_.push_back({code, message});
      return;
    }
    client_thread_ = static_cast<pid_t>(syscall(SYS_gettid));
    ++arrived_;
    // Sized before the move: a braced list initialises its members in order.
    const size_t size = message.size();
    queue_.push_back(
        {std::move(message), WebsocketsReceiveBacklog::Charge(backlog_, size)});
    changed_.notify_all();
  }

  // What is kept of a handled message: a long one by its start and size.
  static std::string Key(const std::string& message) {
    return message.size() > 64
               ? message.substr(0, 16) + "/" + std::to_string(message.size())
               : message;
  }

  // Messages handled whose key is |expected|'s, and the others.
  void Counts(const std::string& expected, int* matching, int* other) {
    std::lock_guard<std::mutex> lock(mutex_);
    *matching = 0;
    *other = 0;
    const std::string key = Key(expected);
    for (const std::string& m : handled_)
      (m == key ? *matching : *other) += 1;
  }
  // Waits until |count| messages were handled, or none was for |quiet|.
  void WaitForHandled(int count, milliseconds quiet) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t last = handled_.size();
    while (handled_.size() < static_cast<size_t>(count) &&
           changed_.wait_for(lock, quiet,
                             [&] { return handled_.size() != last; })) {
      last = handled_.size();
    }
  }
  std::vector<Event> other_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return other_events_;
  }
  // The keys of the messages handled, in order.
  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  // Ends the hold before its time.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the messages held have taken the backlog over its bound
  // and none has been handed over since for |quiet|; false if that has not
  // happened at |timeout|. A slow start is not a pause: nothing may have
  // arrived yet when the first |quiet| ends.
  bool WaitUntilArrivalsStop(milliseconds quiet, milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, give_up,
                             [&] { return backlog_->over_limit(); }))
      return false;
    for (;;) {
      const int64_t seen = arrived_;
      if (!changed_.wait_for(lock, quiet, [&] { return arrived_ != seen; }))
        return true;
      if (std::chrono::steady_clock::now() >= give_up)
        return false;
    }
  }
  // The client's thread, which hands the messages over.
  pid_t client_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_thread_;
  }

 private:
  struct Held {
    std::string message;
    WebsocketsReceiveBacklog::Charge charge;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, hold_until_, [&] { return quit_ || released_; });
    while (!quit_) {
      if (queue_.empty()) {
        changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        continue;
      }
      Held held = std::move(queue_.front());
      queue_.pop_front();
      handled_.push_back(Key(held.message));
      changed_.notify_all();
      lock.unlock();
      held = Held();  // the charge goes back outside the lock
      lock.lock();
    }
  }

  const std::shared_ptr<WebsocketsReceiveBacklog> backlog_;
  const std::chrono::steady_clock::time_point hold_until_;
  bool released_ = false;
  int64_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  std::deque<Held> queue_;
  std::vector<std::string> handled_;
  std::vector<Event> other_events_;
  pid_t client_thread_ = 0;
  std::thread thread_;
};

// A service that sends as fast as the socket takes: reading stops at the
// bound and starts again every time the receiver catches up, however small
// or large the messages, in one frame or several, and whether the receiver
// keeps pace or holds everything for a while first.
TEST_F(WebsocketsClientTest, ReadingResumesAfterEveryPause) {
  using Server = FakeWebSocketServer;
  constexpr size_t kLimit = size_t{2} << 20;
  struct Case {
    const char* name;
    size_t size;
    int count;
    size_t fragment;  // 0: one frame a message
    int hold_ms;
  };
  const Case cases[] = {
      {"20000 of 1 KiB", 1024, 20000, 0, 0},
      {"20000 of 8 bytes", 8, 20000, 0, 0},
      {"80 of 256 KiB", 256 * 1024, 80, 0, 0},
      {"80 of 256 KiB, receiver held 2 s", 256 * 1024, 80, 0, 2000},
      {"12 of 1 MiB", kWebsocketsMaxReceivedMessageLength, 12, 0, 0},
      {"40 of 256 KiB in 7 fragments", 256 * 1024, 40, 40000, 0},
      {"20000 of 1 KiB, receiver held 2 s", 1024, 20000, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::string reply(c.size, 'r');
    for (size_t i = 0; i < reply.size(); ++i)
      reply[i] = static_cast<char>('a' + (i * 7) % 26);
    auto backlog = std::make_shared<WebsocketsReceiveBacklog>(kLimit);
    auto draining =
        std::make_shared<DrainingObserver>(backlog, milliseconds(c.hold_ms));
    client_->SetReceiveBacklog(backlog);
    server_->GreetOnUpgrade("{\"code\":0}", 0);
    client_->Init();
    client_->SetObserver(draining);
    ASSERT_EQ(0, client_->Connect(Url(), {10, 60, 0}));
    ASSERT_TRUE(WaitFor([&] { return server_->frames_sent() >= 1; }));
    if (c.fragment == 0) {
      server_->SendTextRepeatedly(reply, c.count);
    } else {
      std::string frames;
      for (size_t at = 0; at < reply.size(); at += c.fragment) {
        frames += Server::EncodeFrame(
            at == 0 ? Server::kText : Server::kContinuation,
            reply.substr(at, c.fragment), at + c.fragment >= reply.size());
      }
      std::string all;
      for (int i = 0; i < c.count; ++i)
        all += frames;
      server_->SendRaw(all);
    }
    draining->WaitForHandled(1 + c.count, milliseconds(5000));
    int matching = 0, other = 0;
    draining->Counts(reply, &matching, &other);
    EXPECT_EQ(c.count, matching);
    EXPECT_EQ(1, other);  // the greeting
    for (const Event& event : draining->other_events())
      ADD_FAILURE() << "event " << event.code << " " << event.message;
    EXPECT_LE(backlog->peak(),
              kLimit + c.size + WebsocketsReceiveBacklog::kMessageOverheadBytes);
    RecordProperty(std::string("delivered: ") + c.name, matching);
    client_->Uninit();
  }
}

// CPU time thread |tid| has used so far, in clock ticks; -1 when unknown.
long CpuTicks(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos)
    return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14)
      ticks += std::stol(field);
  }
  return ticks;
}

// A service that builds its whole stream first (the upgrade's reply, the
// greeting, the messages) and writes it 64 KiB per TLS write while it goes
// on reading the client's frames, so that 16 KiB records arrive back to
// back, each holding many messages or a piece of one, and the message that
// takes the receiver over its bound ends inside what the library has just
// read. Reading stops there and
// starts again every time the receiver catches up: every message arrives
// once, whole and in order, at every size, and while the receiver holds
// its messages the client's thread sleeps.
TEST_F(WebsocketsClientTest, ReadingResumesWhateverTheServiceWrites) {
  constexpr size_t kLimit = size_t{2} << 20;
  constexpr size_t kWrite = 64 * 1024;
  // The most one service call reads past the bound: the rest of a TLS
  // record.
  constexpr size_t kTlsRecord = 16 * 1024;
  struct Case {
    const char* name;
    size_t size;
    int count;
    int hold_ms;  // at most: released once reading has stopped
  };
  const Case cases[] = {
      {"20000 of 8 bytes", 8, 20000, 0},
      {"20000 of 1 KiB", 1024, 20000, 0},
      {"320 of 64 KiB", 64 * 1024, 320, 0},
      {"12 of 1 MiB", kWebsocketsMaxReceivedMessageLength, 12, 0},
      {"20000 of 1 KiB, receiver held", 1024, 20000, 60000},
      {"80 of 256 KiB, receiver held", 256 * 1024, 80, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<std::string> messages;
    std::vector<std::string> keys;
    for (int i = 0; i < c.count; ++i) {
      std::string message = std::to_string(i) + ":";
      message.resize(c.size, static_cast<char>('a' + i % 26));
      keys.push_back(DrainingObserver::Key(message));
      messages.push_back(std::move(message));
    }
    auto backlog = std::make_shared<WebsocketsReceiveBacklog>(kLimit);
    auto draining =
        std::make_shared<DrainingObserver>(backlog, milliseconds(c.hold_ms));
    client_->SetReceiveBacklog(backlog);
    messages.insert(messages.begin(), "{\"code\":0}");
    server_->StreamOnUpgrade(std::move(messages), kWrite);
    client_->Init();
    client_->SetObserver(draining);
    ASSERT_EQ(0, client_->Connect(Url(), {10, 60, 5}));
    if (c.hold_ms > 0) {
      // Once reading has stopped at the bound the client's thread waits
      // for the receiver.
      ASSERT_TRUE(draining->WaitUntilArrivalsStop(milliseconds(1000), kWait));
      const pid_t thread = draining->client_thread();
      const long ticks = CpuTicks(thread);
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(milliseconds(1000));
      const long used = CpuTicks(thread) - ticks;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
              .count();
      ASSERT_GE(ticks, 0);
      const double share = used / (seconds * sysconf(_SC_CLK_TCK));
      RecordProperty(std::string("paused thread cpu percent: ") + c.name,
                     static_cast<int>(share * 100));
      EXPECT_LT(share, 0.05);
      draining->Release();
    }
    draining->WaitForHandled(1 + c.count, milliseconds(10000));
    std::vector<std::string> handled = draining->handled();
    RecordProperty(std::string("delivered: ") + c.name,
                   static_cast<int>(handled.size()) - 1);
    ASSERT_EQ(keys.size() + 1, handled.size());
    EXPECT_EQ("{\"code\":0}", handled[0]);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (handled[i + 1] != keys[i]) {
        ADD_FAILURE() << "message " << i << " is " << handled[i + 1];
        break;
      }
    }
    for (const Event& event : draining->other_events())
      ADD_FAILURE() << "event " << event.code << " " << event.message;
    // Past the bound: the message that crossed it and what the rest of its
    // TLS record held.
    const size_t piece = std::min(c.size, kTlsRecord);
    const size_t per_message =
        piece + WebsocketsReceiveBacklog::kMessageOverheadBytes;
    const size_t in_record = kTlsRecord / (piece + 2) + 2;
    EXPECT_LE(backlog->peak(), kLimit + c.size + per_message * in_record);
    RecordProperty(
        std::string("peak over the bound: ") + c.name,
        static_cast<int>(backlog->peak() - std::min(backlog->peak(), kLimit)));
    client_->Uninit();
  }
}

class EchoingObserver : public RecordingObserver {
 public:
  explicit EchoingObserver(WebsocketsClient* client) : client_(client) {}
  void OnWebSocketEvent(int32_t code, std::string message) override {
    if (code == kWebsocketsEventData) {
      std::string echo = "echo:" + message;
      results_.push_back(client_->Send(echo.data(),
                                       static_cast<int32_t>(echo.size()),
                                       kWebsocketsFrameText));
    }
    RecordingObserver::OnWebSocketEvent(code, std::move(message));
  }
  std::vector<int32_t> results_;  // client thread until Uninit

 private:
  WebsocketsClient* client_;
};

TEST_F(WebsocketsClientTest, ObserverMaySendFromItsEvent) {
  auto echoing = std::make_shared<EchoingObserver>(client_.get());
  observer_ = echoing;
  server_->GreetOnUpgrade("one", 0);
  Connect();
  ASSERT_TRUE(server_->WaitForFrames(1));
  EXPECT_EQ("echo:one", server_->frames()[0].payload);
  client_->Uninit();
  EXPECT_EQ(std::vector<int32_t>{0}, echoing->results_);
}

TEST(WebsocketsClientDeathTest, ConnectNeedsASharedOwner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WebsocketsClient client;
        client.Init();
        client.Connect(WebsocketsUrl(), WebsocketsOptions());
      },
      "CreateWebsocketsClient");
}

// Holds the client thread inside its first data event until released, as
// an application whose callback is slow.
class GatedObserver : public RecordingObserver {
 public:
  void OnWebSocketEvent(int32_t code, std::string message) override {
    const bool data = code == kWebsocketsEventData;
    RecordingObserver::OnWebSocketEvent(code, std::move(message));
    if (!data)
      return;
    std::unique_lock<std::mutex> lock(gate_mutex_);
    inside_ = true;
    gate_changed_.notify_all();
    gate_changed_.wait(lock, [this] { return open_; });
  }
  bool WaitUntilInside() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    return gate_changed_.wait_for(lock, kWait, [this] { return inside_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(gate_mutex_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool inside_ = false;
  bool open_ = false;
};

// UninitWithin keeps its bound while the thread is held inside an event,
// and once it has returned the observer is given nothing more: neither the
// messages that came meanwhile nor the connection's end.
TEST_F(WebsocketsClientTest, UninitWithinKeepsItsBoundWhileAnEventIsUnderWay) {
  auto gated = std::make_shared<GatedObserver>();
  server_->GreetOnUpgrade("{\"code\":0}", 0);
  client_->Init();
  client_->SetObserver(gated);
  ASSERT_EQ(0, client_->Connect(Url(), {10, 60, 0}));
  ASSERT_TRUE(gated->WaitUntilInside());
  server_->SendText("{\"late\":1}");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->UninitWithin(300));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, milliseconds(2000));
  const size_t given = gated->events().size();
  gated->Open();
  // The loop ends once the event returns, and the connection with it.
  ASSERT_TRUE(server_->WaitForConnectionsEnded(1));
  EXPECT_EQ(given, gated->events().size());
  for (size_t i = given; i < gated->events().size(); ++i)
    ADD_FAILURE() << "given after UninitWithin: " << gated->events()[i].code;
}

}  // namespace
}  // namespace nuvela
