#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {
namespace {

TEST(FakeWebSocketServerTest, EncodeFrameUsesTheShortestLengthForm) {
  struct Case {
    size_t payload;
    int64_t declared;
    size_t header;
    unsigned char second_byte;
  } cases[] = {
      {0, -1, 2, 0},        {125, -1, 2, 125},     {126, -1, 4, 126},
      {65535, -1, 4, 126},  {65536, -1, 10, 127},  {3, 70000, 10, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string frame = FakeWebSocketServer::EncodeFrame(
        FakeWebSocketServer::kBinary, std::string(c.payload, 'p'), true,
        c.declared);
    ASSERT_EQ(c.header + c.payload, frame.size());
    EXPECT_EQ(0x82, static_cast<unsigned char>(frame[0]));
    EXPECT_EQ(c.second_byte, static_cast<unsigned char>(frame[1]));
    uint64_t length = 0;
    if (c.header == 2) {
      length = static_cast<unsigned char>(frame[1]);
    } else {
      for (size_t i = 2; i < c.header; ++i)
        length = (length << 8) | static_cast<unsigned char>(frame[i]);
    }
    EXPECT_EQ(c.declared >= 0 ? static_cast<uint64_t>(c.declared) : c.payload,
              length);
  }
  // A continuation without the final bit.
  EXPECT_EQ(0x00, static_cast<unsigned char>(FakeWebSocketServer::EncodeFrame(
                      FakeWebSocketServer::kContinuation, "x", false)[0]));
}

TEST(FakeWebSocketServerTest, HeaderLookupIgnoresCase) {
  FakeWebSocketServer::Request request;
  request.headers = {{"X-Id", "1"}, {"x-id", "2"}, {"Host", "h"}};
  EXPECT_EQ("1", request.Header("x-ID"));
  EXPECT_EQ(2, request.HeaderCount("X-ID"));
  EXPECT_EQ("", request.Header("Origin"));
  EXPECT_EQ(0, request.HeaderCount("Origin"));
}

// A blocking TLS client on loopback that trusts any certificate, for
// driving the server the way no WebSocket client would (stopping reading,
// resetting mid-reply).
class RawTlsClient {
 public:
  RawTlsClient() = default;
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;
  ~RawTlsClient() {
    if (ssl_)
      SSL_free(ssl_);
    if (ctx_)
      SSL_CTX_free(ctx_);
    if (fd_ >= 0)
      close(fd_);
  }

  // Connects to 127.0.0.1:|port| and completes the TLS handshake.
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Bounds a read of a server that never answers; no expected wait comes
    // near it.
    timeval limit = {60, 0};
    // A fixed receive buffer, which the kernel then does not grow: what the
    // server can write before it blocks stays far below what tests send.
    int buffer = 65536;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (fd_ < 0 || !ctx_ ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0) {
      return false;
    }
    ssl_ = SSL_new(ctx_);
    return ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }

  bool SendUpgradeRequest() {
    const std::string request =
        "GET /asr HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    return SSL_write(ssl_, request.data(), static_cast<int>(request.size())) ==
           static_cast<int>(request.size());
  }

  // A masked binary frame carrying |payload| (under 126 bytes).
  bool SendFrame(const std::string& payload) {
    std::string frame = {'\x82', static_cast<char>(0x80 | payload.size()),
                         0, 0, 0, 0};
    frame += payload;  // masked with zeros: unchanged
    return SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) ==
           static_cast<int>(frame.size());
  }

  // Everything the server sends until it closes.
  std::string ReadToEnd() {
    std::string all;
    char buffer[16384];
    int n;
    while ((n = SSL_read(ssl_, buffer, sizeof(buffer))) > 0)
      all.append(buffer, n);
    ERR_clear_error();
    return all;
  }

  // Closes with a reset while the server's bytes wait unread, so that the
  // server's next write fails.
  void Reset() {
    linger abort_linger = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_linger, sizeof(abort_linger));
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Each scripted write of the server fails because the client reset the
// connection while the server was still writing (the bytes are far more
// than the two sockets' buffers hold): the connection ends once, nothing of
// it is used afterwards (AddressSanitizer watches), and the server goes on
// to answer the next client in full.
TEST(FakeWebSocketServerTest, AWriteThatFailsEndsTheConnectionOnce) {
  // Twice what Linux lets a loopback sender queue by default (4 MiB) beside
  // the client's fixed receive buffer. Not more: under ThreadSanitizer every
  // copy of it costs seconds on a busy machine.
  const std::string huge(8 << 20, 'x');
  // The server's waits, widened for the same copies.
  constexpr std::chrono::seconds kWait{60};
  const struct Case {
    const char* name;
    std::function<void(FakeWebSocketServer&)> script;
    // Runs on the server thread for the client's one frame.
    std::function<void(FakeWebSocketServer&)> on_frame;
  } cases[] = {
      {"refusal",
       [&](FakeWebSocketServer& s) { s.RefuseUpgrade(503, "Busy", huge); },
       nullptr},
      {"raw reply",
       [&](FakeWebSocketServer& s) { s.ReplyRawToUpgrade(huge); }, nullptr},
      {"bytes after the upgrade",
       [&](FakeWebSocketServer& s) { s.SendAfterUpgrade(huge); }, nullptr},
      {"greeting",
       [&](FakeWebSocketServer& s) { s.GreetOnUpgrade(huge, 0); }, nullptr},
      {"a message", nullptr,
       [&](FakeWebSocketServer& s) { s.SendBinary(huge); }},
      {"raw bytes", nullptr, [&](FakeWebSocketServer& s) { s.SendRaw(huge); }},
  };
  TestCertificateAuthority ca;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebSocketServer server(ca.Issue("127.0.0.1"));
    ASSERT_TRUE(server.Start());
    if (c.script)
      c.script(server);
    if (c.on_frame) {
      server.SetFrameHandler(
          [&](const FakeWebSocketServer::Frame&) { c.on_frame(server); });
    }
    {
      RawTlsClient client;
      ASSERT_TRUE(client.Connect(server.port()));
      ASSERT_TRUE(client.SendUpgradeRequest());
      ASSERT_TRUE(server.WaitForRequest(nullptr, kWait));
      if (c.on_frame) {
        ASSERT_TRUE(client.SendFrame("go"));
        ASSERT_TRUE(server.WaitForFrames(1, kWait));
      }
      client.Reset();
      ASSERT_TRUE(server.WaitForConnectionsEnded(1, kWait));
    }
    // The next client is answered whole.
    const std::string answer =
        "HTTP/1.1 503 Busy\r\nContent-Length: 13\r\n\r\n{\"code\":5000}";
    server.ReplyRawToUpgrade(answer);
    RawTlsClient next;
    ASSERT_TRUE(next.Connect(server.port()));
    ASSERT_TRUE(next.SendUpgradeRequest());
    EXPECT_EQ(answer, next.ReadToEnd());
    EXPECT_TRUE(server.WaitForConnectionsEnded(2, kWait));
    EXPECT_EQ(2, server.connections_accepted());
  }
}

// The process's threads, as the kernel lists them.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(tasks);
  return count;
}

int g_threads_before_start = 0;

// Registered before the server starts, so run after the server's own exit
// handler and before the TLS library's: the server's thread must be gone.
void CheckServerThreadEnded() {
  if (ThreadCount() != g_threads_before_start)
    _exit(3);
}

TEST(FakeWebSocketServerDeathTest, ExitWithAServerStillRunningEndsItsThread) {
  // A fresh process that runs only this test: the server is the first
  // started in it, as in a program that keeps one for its whole run.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static FakeWebSocketServer* server = nullptr;
        TestCertificateAuthority ca;
        TestServerCertificate certificate = ca.Issue("127.0.0.1");
        g_threads_before_start = ThreadCount();
        if (g_threads_before_start <= 0 ||
            atexit(&CheckServerThreadEnded) != 0) {
          _exit(2);
        }
        server = new FakeWebSocketServer(std::move(certificate));
        if (!server->Start())
          _exit(2);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(FakeWebSocketServerTest, StartFailsWithoutACertificate) {
  FakeWebSocketServer server{TestServerCertificate()};
  EXPECT_FALSE(server.Start());
}

}  // namespace
}  // namespace test
}  // namespace nuvela
