/*
 * Plays the recognition service for tests on top of a fake TLS WebSocket server, which records
 * requests and frames on its own thread. Start() writes the test CA's certificate to a temporary
 * file and opens the port; ConfigureSessions() then points the process-wide session settings at
 * both, so it must come second, and RestoreSessions() undoes it. Incoming frames pass through
 * OnFrame(), which runs the test's hook and answers the end frame. Tests read the record through
 * connections() or wait on it, while lock_ guards just the hook and the final-reply switch.
 */
#include "sdk/voxcore/asr/test/asr_test_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "nuvela_base/config_center/config_center.h"
#include "sdk/voxcore/asr/asr_protocol.h"
#include "sdk/voxcore/asr/asr_session_seams.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"

namespace nuvela {
namespace test {

constexpr char AsrTestServer::kPrimaryAddress[];
constexpr char AsrTestServer::kInternationalAddress[];
constexpr std::chrono::milliseconds AsrTestServer::kWait;

// Returns the first match. A missing key and an empty value both give an empty string; HasParam()
// tells them apart.
std::string AsrTestServer::Connection::Param(const std::string& key) const {
  for (const auto& pair : query_pairs) {
    if (pair.first == key)
      return pair.second;
  }
  return std::string();
}

bool AsrTestServer::Connection::HasParam(const std::string& key) const {
  return std::any_of(query_pairs.begin(), query_pairs.end(),
                     [&](const auto& pair) { return pair.first == key; });
}

std::string AsrTestServer::Connection::Header(const std::string& name) const {
  for (const auto& header : headers) {
    // HTTP header names are case-insensitive, so the client's spelling does not matter.
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

std::string AsrTestServer::Connection::AudioBytes() const {
  std::string bytes;
  for (const Frame* frame : BinaryFrames())
    bytes += frame->payload;
  return bytes;
}

// The pointers lead into this Connection's own frames. They are valid while it lives and its
// frames are not changed, so do not call this on a temporary and keep the result.
std::vector<const AsrTestServer::Frame*>
AsrTestServer::Connection::BinaryFrames() const {
  std::vector<const Frame*> out;
  for (const Frame& frame : frames) {
    if (frame.opcode == FakeWebSocketServer::kBinary)
      out.push_back(&frame);
  }
  return out;
}

std::vector<const AsrTestServer::Frame*> AsrTestServer::Connection::TextFrames()
    const {
  std::vector<const Frame*> out;
  for (const Frame& frame : frames) {
    if (frame.opcode == FakeWebSocketServer::kText)
      out.push_back(&frame);
  }
  return out;
}

// The certificate names both addresses and the server name, so a client that verifies the host
// accepts it on either endpoint. The greeting is set here, before any connection can arrive.
AsrTestServer::AsrTestServer()
    : ca_(" (recognition)"),
      server_(std::make_unique<FakeWebSocketServer>(ca_.Issue(
          std::vector<std::string>{kPrimaryAddress, kInternationalAddress,
                                   kServerName}))) {
  server_->GreetOnUpgrade(GreetingJson(), 0);
  server_->SetFrameHandler([this](const Frame& frame) { OnFrame(frame); });
}

AsrTestServer::~AsrTestServer() {
  // The server thread calls OnFrame, whose replies reach the server through
  // server_: the thread ends while server_ still points at the server.
  if (server_)
    server_->Stop();
  server_.reset();
  // The file goes first, because rmdir() removes only an empty directory. Both paths are still
  // empty if Start() was never called.
  if (!ca_file_.empty())
    unlink(ca_file_.c_str());
  if (!temp_dir_.empty())
    rmdir(temp_dir_.c_str());
}

bool AsrTestServer::Start(uint16_t port) {
  // mkdtemp() writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/nuvela_asr_server_XXXXXX";
  if (!mkdtemp(pattern))
    return false;
  temp_dir_ = pattern;
  ca_file_ = temp_dir_ + "/ca.pem";
  // The checks run in this order and stop at the first failure: the port opens only once the CA
  // file that clients need has been written.
  return ca_.IsValid() && ca_.WriteCertificatePem(ca_file_) &&
         server_->Start({kPrimaryAddress, kInternationalAddress}, port);
}

uint16_t AsrTestServer::port() const {
  return server_->port();
}

// Divides the session's waits by shorten. With 10, the reconnection delay falls from 2000 to 200
// ms and the heartbeat from 500 to 50 ms, while the options reach their lower limits: time-outs of
// 2 s and a ping every second, as 5 / 10 would give 0.
void AsrTestServer::ConfigureSessions(int shorten) {
  // Zero or a negative value counts as 1, which keeps the defaults and avoids a division by zero.
  shorten = std::max(1, shorten);
  voxcore::AsrSessionSeams seams;
  seams.primary_host = kPrimaryAddress;
  seams.international_host = kInternationalAddress;
  seams.port = port();
  seams.reconnect_delay_ms /= shorten;
  seams.stop_timeout_ms /= shorten;
  seams.heartbeat_period_ms /= shorten;
  seams.idle_before_silence_ms /= shorten;
  if (shorten > 1) {
    // Whole seconds only; a receive time-out of one second would race the
    // pong of a one-second ping.
    seams.options.timeout_seconds = std::max(2, 10 / shorten);
    seams.options.receive_timeout_seconds = std::max(2, 10 / shorten);
    seams.options.ping_interval_seconds = std::max(1, 5 / shorten);
  }
  voxcore::SetAsrSessionSeamsForTesting(seams);
  // Makes the client trust the test CA; without it the TLS handshake would fail on an unknown
  // issuer.
  SetConfigString(kWebsocketsCaFileKey, ca_file_, kMemory, std::nullopt);
}

void AsrTestServer::RestoreSessions() {
  voxcore::ResetAsrSessionSeamsForTesting();
  ResetConfig(kWebsocketsCaFileKey, kMemory);
}

void AsrTestServer::SetGreeting(const std::string& text) {
  server_->GreetOnUpgrade(text, 0);
}

void AsrTestServer::SetFinalOnEnd(bool reply) {
  // OnFrame() reads this on the server's thread.
  std::lock_guard<std::mutex> lock(lock_);
  final_on_end_ = reply;
}

void AsrTestServer::HoldConnections(bool hold) {
  server_->HoldAccepts(hold);
}

void AsrTestServer::RefuseConnections(bool refuse) {
  if (refuse) {
    // The client gets an HTTP error with a JSON body in place of the upgrade. Status 0 below
    // switches normal upgrades back on.
    server_->RefuseUpgrade(503, "Service Unavailable",
                           ErrorJson(5000, "service busy"));
  } else {
    server_->RefuseUpgrade(0, "", "");
  }
}

void AsrTestServer::WithholdPongs(bool withhold) {
  server_->WithholdPongs(withhold);
}

void AsrTestServer::SetFrameHook(std::function<void(const Frame&)> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  hook_ = std::move(hook);
}

void AsrTestServer::Send(const std::string& text) {
  server_->SendText(text);
}

void AsrTestServer::SendBinary(const std::string& bytes) {
  server_->SendBinary(bytes);
}

void AsrTestServer::CloseAbruptly() {
  server_->CloseAbruptly();
}

// Runs on the server's thread. The hook is called before the final reply is sent, so whatever it
// sends goes out ahead of that reply.
void AsrTestServer::OnFrame(const Frame& frame) {
  bool final_on_end;
  std::function<void(const Frame&)> hook;
  {
    // Hook and switch are copied so that the hook runs without the lock; it may then call
    // SetFrameHook() or SetFinalOnEnd() without deadlocking.
    std::lock_guard<std::mutex> lock(lock_);
    final_on_end = final_on_end_;
    hook = hook_;
  }
  if (hook)
    hook(frame);
  if (final_on_end && frame.opcode == FakeWebSocketServer::kText &&
      frame.payload == voxcore::kAsrEndFrame) {
    server_->SendText(FinalJson());
  }
}

// Builds one entry per recorded request and sorts the text and binary frames into them by
// connection number, keeping their recorded order. The result is a copy, which later traffic does
// not change.
std::vector<AsrTestServer::Connection> AsrTestServer::connections() const {
  std::vector<Connection> out;
  for (const FakeWebSocketServer::Request& r : server_->requests()) {
    Connection c;
    c.number = r.connection;
    c.address = r.local_address;
    c.path = r.path;
    c.query = r.query;
    c.query_pairs = voxcore::SplitQueryPairs(r.query);
    c.headers = r.headers;
    out.push_back(std::move(c));
  }
  // This snapshot is taken after that of the requests. A frame whose connection was not yet in the
  // first one finds no entry and is left out.
  for (const Frame& frame : server_->frames()) {
    if (frame.opcode != FakeWebSocketServer::kText &&
        frame.opcode != FakeWebSocketServer::kBinary) {
      continue;
    }
    for (Connection& c : out) {
      if (c.number == frame.connection) {
        c.frames.push_back(frame);
        break;
      }
    }
  }
  return out;
}

int AsrTestServer::connection_count() const {
  return static_cast<int>(server_->requests().size());
}

// Polls every 5 ms, for conditions outside the server's record such as a listener's counters. The
// predicate is tested before the deadline, so it runs at least once even with a zero timeout.
bool AsrTestServer::WaitUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool AsrTestServer::WaitForConnections(
    int count,
    std::chrono::milliseconds timeout) const {
  return server_->WaitUntilRecorded(
      [&](const std::vector<FakeWebSocketServer::Request>& requests,
          const std::vector<Frame>&) {
        return static_cast<int>(requests.size()) >= count;
      },
      timeout);
}

// Counts payload bytes over all connections together, not per connection. One second of 16 kHz
// mono 16-bit audio is 32000 bytes.
bool AsrTestServer::WaitForAudioBytes(size_t bytes,
                                      std::chrono::milliseconds timeout) const {
  return server_->WaitUntilRecorded(
      [&](const std::vector<FakeWebSocketServer::Request>&,
          const std::vector<Frame>& frames) {
        size_t total = 0;
        for (const Frame& frame : frames) {
          if (frame.opcode == FakeWebSocketServer::kBinary)
            total += frame.payload.size();
        }
        return total >= bytes;
      },
      timeout);
}

// Looks at one connection only, so an end frame sent on an earlier connection does not satisfy the
// wait. The number is the one in Connection::number.
bool AsrTestServer::WaitForEndFrame(int number,
                                    std::chrono::milliseconds timeout) const {
  return server_->WaitUntilRecorded(
      [&](const std::vector<FakeWebSocketServer::Request>&,
          const std::vector<Frame>& frames) {
        for (const Frame& frame : frames) {
          if (frame.connection == number &&
              frame.opcode == FakeWebSocketServer::kText &&
              frame.payload == voxcore::kAsrEndFrame) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

std::string AsrTestServer::GreetingJson() {
  return "{\"code\":0,\"message\":\"success\"}";
}

std::string AsrTestServer::ResultJson(int index,
                                      int slice_type,
                                      const std::string& text,
                                      int start_time,
                                      int end_time) {
  return "{\"code\":0,\"message\":\"success\",\"result\":{\"index\":" +
         std::to_string(index) +
         ",\"slice_type\":" + std::to_string(slice_type) +
         ",\"start_time\":" + std::to_string(start_time) +
         ",\"end_time\":" + std::to_string(end_time) +
         ",\"voice_text_str\":\"" + JsonEscape(text) + "\"}}";
}

std::string AsrTestServer::ErrorJson(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" +
         JsonEscape(message) + "\"}";
}

std::string AsrTestServer::FinalJson() {
  return "{\"code\":0,\"message\":\"success\",\"final\":1}";
}

std::string AsrTestServer::JsonEscape(const std::string& text) {
  // Floods build megabytes of replies: text with nothing to escape is
  // copied whole.
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xE4 would be negative and pass for a control
    // character, sending such text down the slow path.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c == '"' || c == '\\' || c < 0x20;
  });
  if (plain)
    return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays intact.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace test
}  // namespace nuvela
