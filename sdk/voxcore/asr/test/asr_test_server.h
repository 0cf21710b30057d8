// AsrTestServer: a local recognition service for tests, demos and
// benchmarks. It runs the secure WebSocket test server on 127.0.0.1 and
// 127.0.0.2 at one port, with one certificate (from a CA of its own)
// covering both addresses, so a client verifying TLS against ca_file() can
// reach either endpoint, and it records which one each connection reached.
//
//   AsrTestServer server;
//   ASSERT_TRUE(server.Start());
//   server.ConfigureSessions();     // seams: 127.0.0.1 primary, 127.0.0.2
//                                   // international, the port, the CA file
//   ... start a session ...
//   ASSERT_TRUE(server.WaitForConnections(1));
//   server.Send(AsrTestServer::ResultJson(0, 0, "hello", 0, 500));
//   AsrTestServer::Connection c = server.connections()[0];
//   c.address;           // "127.0.0.1"
//   c.Param("voice_id"); // "voice-7"
//   c.AudioBytes();      // the binary frames, joined
//
// By default every accepted connection is greeted with {"code":0,...} (the
// session counts a connection as made on its first message) and the text
// end frame is answered with {"code":0,"final":1}. Everything else is
// scripted: replies on the current connection, refusals of the upgrade,
// abrupt closes, withheld pongs, and a frame hook that runs on the server
// thread for each frame received.
//
// Threading: every call from any thread. The frame hook runs on the server
// thread and may call the scripting calls (Send, CloseAbruptly...).
#ifndef SDK_VOXCORE_ASR_TEST_ASR_TEST_SERVER_H_
#define SDK_VOXCORE_ASR_TEST_ASR_TEST_SERVER_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {

class AsrTestServer {
 public:
  using Frame = FakeWebSocketServer::Frame;

  static constexpr char kPrimaryAddress[] = "127.0.0.1";
  static constexpr char kInternationalAddress[] = "127.0.0.2";
  // A name the server's certificate also carries, for tests that answer it
  // through a resolver hook.
  static constexpr char kServerName[] = "asr.voxcore.test";
  static constexpr std::chrono::milliseconds kWait{30000};

  // One connection as the server saw it.
  struct Connection {
    int number = 0;       // from 1
    std::string address;  // the address reached
    std::string path;
    std::string query;  // raw, without "?"
    std::vector<std::pair<std::string, std::string>> query_pairs;  // raw
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Frame> frames;  // data frames in arrival order

    // The raw value of the first query pair |key|, or empty.
    std::string Param(const std::string& key) const;
    bool HasParam(const std::string& key) const;
    std::string Header(const std::string& name) const;
    // The payloads of the binary frames, joined.
    std::string AudioBytes() const;
    std::vector<const Frame*> BinaryFrames() const;
    std::vector<const Frame*> TextFrames() const;
  };

  AsrTestServer();
  AsrTestServer(const AsrTestServer&) = delete;
  AsrTestServer& operator=(const AsrTestServer&) = delete;
  ~AsrTestServer();

  // Listens on both addresses, at |port| or a free port when it is 0, and
  // writes the CA file; false on failure.
  bool Start(uint16_t port = 0);
  uint16_t port() const;
  // A PEM file of the CA that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

  // Points the recognition session at this server: hosts, port and the
  // WebSocket client's CA file (config key, memory level). |shorten| also
  // shortens the session's waits (reconnect delay, stop time-out,
  // heartbeat and options) by the given factor. Undo with
  // RestoreSessions.
  void ConfigureSessions(int shorten = 1);
  static void RestoreSessions();

  // Scripting of later connections.
  void SetGreeting(const std::string& text);  // empty: no greeting
  void SetFinalOnEnd(bool reply);
  // Refuse upgrades with 503 (and a JSON body) while set.
  void RefuseConnections(bool refuse);
  // Leaves later connections unanswered (not refused) while set.
  void HoldConnections(bool hold);
  void WithholdPongs(bool withhold);
  // Runs on the server thread after each data frame is recorded.
  void SetFrameHook(std::function<void(const Frame&)> hook);

  // Actions on the current connection.
  void Send(const std::string& text);
  void SendBinary(const std::string& bytes);
  void CloseAbruptly();

  // Observations.
  std::vector<Connection> connections() const;
  int connection_count() const;
  // Waits until |predicate| holds, polling (for state the server does not
  // record, such as a session's); false after |timeout| (30 s by default:
  // under the sanitizers a TLS handshake takes a while). The waits below
  // wake on the server's own changes instead.
  bool WaitUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = kWait) const;
  bool WaitForConnections(int count,
                          std::chrono::milliseconds timeout = kWait) const;
  // Waits for |bytes| of audio over all connections.
  bool WaitForAudioBytes(size_t bytes,
                         std::chrono::milliseconds timeout = kWait) const;
  // Waits until connection |number| received the end frame.
  bool WaitForEndFrame(int number,
                       std::chrono::milliseconds timeout = kWait) const;

  FakeWebSocketServer& websocket_server() { return *server_; }

  // Reply builders.
  static std::string GreetingJson();
  static std::string ResultJson(int index,
                                int slice_type,
                                const std::string& text,
                                int start_time,
                                int end_time);
  static std::string ErrorJson(int code, const std::string& message);
  static std::string FinalJson();
  // Escapes |text| as a JSON string body (without the quotes).
  static std::string JsonEscape(const std::string& text);

 private:
  void OnFrame(const Frame& frame);

  TestCertificateAuthority ca_;
  std::unique_ptr<FakeWebSocketServer> server_;
  std::string temp_dir_;
  std::string ca_file_;

  mutable std::mutex lock_;
  bool final_on_end_ = true;
  std::function<void(const Frame&)> hook_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_TEST_ASR_TEST_SERVER_H_
