/*
 * Keeps a running byte count for each connection and replies on the binary frame that carries it
 * over a threshold. The mutex guards the counts and error code, and is released before anything is
 * sent.
 */
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"

namespace nuvela {
namespace test {

ScriptedRecognitionService::ScriptedRecognitionService() = default;

bool ScriptedRecognitionService::Start(uint16_t port) {
  server_.SetFrameHook(
      [this](const AsrTestServer::Frame& frame) { OnFrame(frame); });
  return server_.Start(port);
}

void ScriptedRecognitionService::FailWith(int code) {
  std::lock_guard<std::mutex> hold(mutex_);
  error_code_ = code;
}

void ScriptedRecognitionService::OnFrame(const AsrTestServer::Frame& frame) {
  if (frame.opcode != FakeWebSocketServer::kBinary)
    return;
  size_t before, after;
  int error_code;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t& bytes = audio_bytes_[frame.connection];
    before = bytes;
    bytes += frame.payload.size();
    after = bytes;
    error_code = error_code_;
  }
  if (error_code) {
    // A connection that already sent audio before FailWith gets neither the error nor further
    // results.
    if (before == 0)
      server_.Send(AsrTestServer::ErrorJson(error_code, "scripted failure"));
    return;
  }
  // Comparing both sides of the frame sends each result once: 12800 to 16000 sends the partial, 0
  // to 32000 both.
  if (before < kPartialAfterBytes && after >= kPartialAfterBytes)
    server_.Send(AsrTestServer::ResultJson(0, 1, kPartialText, 0, 500));
  if (before < kFinalAfterBytes && after >= kFinalAfterBytes)
    server_.Send(AsrTestServer::ResultJson(0, 2, kFinalText, 0, 1000));
}

}  // namespace test
}  // namespace nuvela
