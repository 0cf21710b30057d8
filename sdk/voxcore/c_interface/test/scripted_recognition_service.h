// ScriptedRecognitionService: the local recognition service with one fixed
// reply script, shared by the public-interface tests and the demo's check.
// On each connection, once 0.5 s of audio (16000 bytes) has arrived it sends
// the partial "hello" (segment 0, 0 to 500 ms), once 1 s has arrived the
// final "hello world" (segment 0, 0 to 1000 ms); the end frame is answered
// with "final":1. FailWith replaces the results with an error reply.
//
//   ScriptedRecognitionService service;
//   ASSERT_TRUE(service.Start());
//   service.server().ConfigureSessions();   // sessions of this process
//   // or, for another process: service.server().port(), ca_file()
//
// Threading: Start and the accessors from any thread; the script runs on
// the server thread.
#ifndef SDK_VOXCORE_C_INTERFACE_TEST_SCRIPTED_RECOGNITION_SERVICE_H_
#define SDK_VOXCORE_C_INTERFACE_TEST_SCRIPTED_RECOGNITION_SERVICE_H_

#include <stddef.h>

#include <map>
#include <mutex>

#include "sdk/voxcore/asr/test/asr_test_server.h"

namespace nuvela {
namespace test {

class ScriptedRecognitionService {
 public:
  static constexpr size_t kPartialAfterBytes = 16000;
  static constexpr size_t kFinalAfterBytes = 32000;
  static constexpr char kPartialText[] = "hello";
  static constexpr char kFinalText[] = "hello world";

  ScriptedRecognitionService();
  ScriptedRecognitionService(const ScriptedRecognitionService&) = delete;
  ScriptedRecognitionService& operator=(const ScriptedRecognitionService&) =
      delete;

  // At |port|, or a free port when it is 0.
  bool Start(uint16_t port = 0);
  AsrTestServer& server() { return server_; }
  // From now on, answer the first audio of each connection with the error
  // reply |code| ("scripted failure") in place of the results.
  void FailWith(int code);

 private:
  void OnFrame(const AsrTestServer::Frame& frame);

  std::mutex mutex_;
  std::map<int, size_t> audio_bytes_;  // per connection
  int error_code_ = 0;                 // 0: reply with results
  // Last, so that its thread, which runs the script, ends first.
  AsrTestServer server_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_TEST_SCRIPTED_RECOGNITION_SERVICE_H_
