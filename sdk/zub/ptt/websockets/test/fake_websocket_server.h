// FakeWebSocketServer: an in-process secure WebSocket server on loopback for
// tests of WebSocket clients, scriptable byte by byte.
//
//   TestCertificateAuthority ca;
//   FakeWebSocketServer server(ca.Issue("localhost"));
//   ASSERT_TRUE(server.Start());                        // 127.0.0.1, any port
//   server.GreetOnUpgrade("{\"code\":0}", /*delay_ms=*/0);
//   ... connect a client to localhost:server.port() trusting ca ...
//   FakeWebSocketServer::Request request;
//   ASSERT_TRUE(server.WaitForRequest(&request));        // path, query, headers
//   ASSERT_TRUE(server.WaitForFrames(1));                 // a client frame
//   server.SendText("{\"final\":1}");
//
// One thread per server runs a poll loop over the listening socket, one
// connection at a time (TLS 1.2 or 1.3, HTTP/1.1 upgrade, RFC 6455 framing)
// and a wake-up pipe. Scripting calls (Refuse..., Set..., Greet..., Withhold...)
// apply to connections accepted afterwards; Send... and CloseAbruptly act on
// the current connection. Every public call may be made from any thread. The
// Wait... calls return false after their time-out (default 10 s) instead of
// hanging, so a test that misses an event fails rather than blocks.
//
// The server records every upgrade request and every client frame as it
// arrived (fragments are not joined); it answers pings with pongs unless told
// to withhold them, and answers a close frame with a close frame.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_TEST_FAKE_WEBSOCKET_SERVER_H_
#define SDK_ZUB_PTT_WEBSOCKETS_TEST_FAKE_WEBSOCKET_SERVER_H_

#include <openssl/ssl.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {

class FakeWebSocketServer {
 public:
  // Frame opcodes of RFC 6455.
  enum Opcode : int {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
  };

  // One upgrade request as received.
  struct Request {
    std::string path;   // before the "?"
    std::string query;  // after the "?", without it; empty when none
    // Header lines in arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw;  // the whole request head, up to the blank line
    // The listening address the connection reached ("127.0.0.1", "::1").
    std::string local_address;
    // Which connection of the server this was, counting from 1.
    int connection = 0;
    // When the server accepted the connection, before the TLS handshake.
    std::chrono::steady_clock::time_point accepted_at;
    // The value of the first header called |name| (ASCII case-insensitive),
    // or empty.
    std::string Header(const std::string& name) const;
    // How many header lines are called |name| (case-insensitive).
    int HeaderCount(const std::string& name) const;
  };

  // One client frame, unmasked.
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
    // When the server finished reading it.
    std::chrono::steady_clock::time_point received_at;
    // The connection it arrived on, counting from 1.
    int connection = 0;
  };

  // Called on the server thread after each data or close frame is recorded,
  // outside the server's lock; it may call the Send... and CloseAbruptly
  // actions, which then apply right after it returns.
  using FrameHandler = std::function<void(const Frame&)>;

  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // A server presenting |certificate|; not listening until Start().
  explicit FakeWebSocketServer(TestServerCertificate certificate);
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;
  // Stops the thread and closes every socket.
  ~FakeWebSocketServer();

  // Ends the server's thread (waiting for a callback it is running) and
  // accepts nothing more. The owner of a callback that reaches the server
  // through a pointer calls it before letting the pointer go.
  void Stop();
  // Stop, from the process's exit (which stops every server still running
  // before the TLS library frees its state); nothing when called on the
  // server's own thread.
  void StopAtExit();

  // Listens on 127.0.0.1 at a free port and starts the thread. False when
  // the certificate is unusable or the socket cannot be bound.
  bool Start();
  // Listens on each address of |addresses| (IPv4 or IPv6; loopback ones
  // such as "127.0.0.2" need no set-up on Linux) at one common port: |port|,
  // or a free one when it is 0.
  bool Start(const std::vector<std::string>& addresses, uint16_t port = 0);
  uint16_t port() const { return port_; }

  // Replaces the frame handler; an empty one removes it. Set it before
  // traffic starts.
  void SetFrameHandler(FrameHandler handler);

  // Scripting, for connections accepted afterwards.
  //
  // Answers the upgrade with |status| |reason| and |body| (Content-Length
  // set), then closes.
  void RefuseUpgrade(int status, const std::string& reason,
                     const std::string& body);
  // Answers the upgrade with exactly |bytes|, then closes.
  void ReplyRawToUpgrade(const std::string& bytes);
  // Completes TLS and records the upgrade request, but never answers it.
  void WithholdUpgradeReply();
  // Writes |bytes| right after a successful 101 reply (garbage, or frames
  // built with EncodeFrame).
  void SendAfterUpgrade(const std::string& bytes);
  // Sends |text| as a text message |delay_ms| after the upgrade; an empty
  // |text| sends nothing.
  void GreetOnUpgrade(const std::string& text, int delay_ms);
  // Sends the 101 reply and the frames of |texts| (one text message each,
  // the first one the greeting; encoded here, so that the upgrade waits on
  // no work) as one stream, written |write_size|
  // bytes per TLS write, so that full TLS records arrive back to back,
  // the first holding the reply and the first messages, each other many
  // messages or a piece of one. Meanwhile the server goes on reading the
  // client's frames; what it answers (pongs) or is asked to send follows
  // the stream.
  void StreamOnUpgrade(std::vector<std::string> texts, size_t write_size);
  // Stops (or resumes) answering pings.
  void WithholdPongs(bool withhold);
  // While held, connections wait in the listening socket's backlog: the
  // client's TCP connect completes but its TLS handshake does not start.
  void HoldAccepts(bool hold);

  // Actions on the current connection; nothing happens when there is none.
  void SendText(const std::string& text);
  void SendBinary(const std::string& bytes);
  // Sends |text| |count| times in a row, each as soon as the socket takes
  // it (the frame is built once); the server thread does nothing else
  // meanwhile.
  void SendTextRepeatedly(const std::string& text, int count);
  // Sends each of |texts| as a text message of its own, in order, each as
  // soon as the socket takes it.
  void SendTexts(std::vector<std::string> texts);
  // While held, the server reads nothing of the connection (as a service
  // busy writing): what the client writes waits in the sockets. Ordered
  // with the sends, so a release after a send takes effect once it is
  // written.
  void HoldReading(bool hold);
  // Writes |bytes| unframed into the TLS stream.
  void SendRaw(const std::string& bytes);
  // Closes the TCP connection without a close frame or TLS close notify.
  void CloseAbruptly();
  // Ends the connection with a TLS close notify and a FIN, without a close
  // frame, once everything sent before is written.
  void CloseWithoutCloseFrame();

  // A server-to-client frame (unmasked). |declared_length| replaces the
  // payload length in the header when not negative, for truncated frames.
  static std::string EncodeFrame(int opcode, const std::string& payload,
                                 bool fin = true,
                                 int64_t declared_length = -1);

  // Observations. Each waits up to |timeout| for the condition.
  bool WaitForRequest(Request* request,
                      std::chrono::milliseconds timeout = kDefaultWait);
  bool WaitForFrames(size_t count,
                     std::chrono::milliseconds timeout = kDefaultWait);
  bool WaitForPings(int count,
                    std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until |count| connections have ended (closed by either side or
  // failed in the TLS handshake).
  bool WaitForConnectionsEnded(int count,
                               std::chrono::milliseconds timeout = kDefaultWait);

  // Waits until |predicate| holds over the requests and data frames
  // recorded so far, checked again at every change rather than polled. It
  // runs under the server's lock: it must not call the server.
  using RecordPredicate = std::function<bool(const std::vector<Request>&,
                                             const std::vector<Frame>&)>;
  bool WaitUntilRecorded(const RecordPredicate& predicate,
                         std::chrono::milliseconds timeout = kDefaultWait);

  std::vector<Request> requests() const;
  // Every data, close and pong frame; pings are only counted.
  std::vector<Frame> frames() const;
  int ping_count() const;
  int connections_accepted() const;
  // Connections ended so far (see WaitForConnectionsEnded).
  int connections_ended() const;
  // Frames of the Send... calls and the greeting written whole so far.
  int frames_sent() const;
  int tls_failures() const;

 private:
  struct Script {
    int refuse_status = 0;
    std::string refuse_reason;
    std::string refuse_body;
    std::string raw_upgrade_reply;
    bool raw_upgrade = false;
    std::string after_upgrade;
    // The frames of StreamOnUpgrade, encoded when it was called, and where
    // each ends in them.
    struct Stream {
      std::string frames;
      std::vector<size_t> frame_ends;
    };
    std::shared_ptr<const Stream> stream;
    size_t stream_write_size = 0;
    bool greet = false;
    std::string greeting;
    int greeting_delay_ms = 0;
    bool withhold_pongs = false;
    bool withhold_upgrade_reply = false;
  };
  struct Connection;

  void Run();
  void Post(std::function<void()> task);
  void Wake();
  void AcceptOne(int listen_fd);
  void ReadConnection();
  bool HandleHandshake();
  void HandleFrames();
  void EndConnection();
  // Waits until the connection can go on writing; false once the client
  // has stalled for kWriteStallMs or the server is stopping.
  bool WaitToWrite(short events);
  bool WriteAll(const std::string& bytes);
  // The next write of the StreamOnUpgrade stream, once the socket takes
  // it.
  void WriteStream();
  void WriteFrame(int opcode, const std::string& payload);

  TestServerCertificate certificate_;
  SSL_CTX* ssl_ctx_ = nullptr;
  std::vector<int> listen_fds_;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  // Held while |thread_| is joined or looked at.
  std::mutex join_mutex_;

  // Server thread only.
  std::unique_ptr<Connection> connection_;
  bool reading_held_ = false;
  // Connections ended during the current pass of the loop: a failed write
  // deep inside a handler ends the connection while its callers still hold
  // it, so it is freed (and its socket closed) only when the pass is over.
  std::vector<std::unique_ptr<Connection>> ended_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  bool hold_accepts_ = false;
  std::deque<std::function<void()>> tasks_;
  Script script_;
  FrameHandler frame_handler_;
  std::vector<Request> requests_;
  std::vector<Frame> frames_;
  int ping_count_ = 0;
  int connections_accepted_ = 0;
  int frames_sent_ = 0;
  int connections_ended_ = 0;
  int tls_failures_ = 0;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_TEST_FAKE_WEBSOCKET_SERVER_H_
