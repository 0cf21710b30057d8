// Microphone capture through the audio I/O service and the device service
// (id 4), with the AudioUnit stand-in's paced engine as the microphone. A
// process of its own: the device service stays registered for the rest of
// it.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and settings stay out of the real home.
test::PrivateHome g_home;

using test::AsrTestServer;

class StateListener : public IRealtimeASRListener {
 public:
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++stopped; }
  void OnError(int32_t, const std::string&) override {}
  void OnVolume(int32_t level) override {
    int32_t seen = loudest.load();
    while (level > seen && !loudest.compare_exchange_weak(seen, level)) {
    }
  }
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int32_t> loudest{0};
};

// Stopped sessions send their key metrics to a local service; the session's
// waits are shortened tenfold.
[[nodiscard]] bool StartServer(AsrTestServer* server) {
  if (!test::RouteQualityReportsToLoopback() || !server->Start())
    return false;
  server->ConfigureSessions(10);
  return true;
}

// The I/O unit's microphone (silent without a generator), paced by the
// monotonic clock, behind the device service.
void InstallMicrophone(NuvelaCaptureGenerator generator) {
  NuvelaAudioUnitEngineConfig config;
  config.capture = std::make_shared<NuvelaAudioUnitCapture>(
      std::string(), false, std::move(generator));
  NuvelaAudioUnitConfigure(config);
  InstallAudioDeviceService();
}

// The recorder and player stop and no unit is left: no unit thread calls
// into what the process's exit tears down.
[[nodiscard]] bool StopDevices(const AsrTestServer& server) {
  std::shared_ptr<AudioDeviceService> devices;
  if (!ServiceRegistry::GetService(kAudioDeviceServiceId, &devices))
    return false;
  devices->CreateRecorder()->Stop();
  devices->CreatePlayer()->Stop();
  return server.WaitUntil([] { return NuvelaAudioUnitLiveCount() == 0; });
}

ASRStartParams MicrophoneParams(const char* voice_id) {
  ASRStartParams params;
  params.sdk_app_id = "1400000001";
  params.voice_id = voice_id;
  params.enable_custom_capture = false;
  return params;
}

// Gone before the process ends: a task running on it holds it only for a
// moment, and its connection's thread ends with it.
void DropSession(const AsrTestServer& server,
                 std::shared_ptr<ZRRealtimeASRImpl>* session) {
  std::weak_ptr<ZRRealtimeASRImpl> weak = *session;
  session->reset();
  EXPECT_TRUE(server.WaitUntil([&] { return weak.expired(); }));
}

TEST(AsrCaptureTest, StreamsTheMicrophone) {
  // Once per process: the audio services (ids 4 and 5) and the key-metrics
  // reporter.
  base::test::ExpectPassesInNewProcess([] {
    AsrTestServer server;
    ASSERT_TRUE(StartServer(&server));
    InstallMicrophone(NuvelaSineGenerator(440, 16000));

    auto listener = std::make_shared<StateListener>();
    auto session = std::make_shared<ZRRealtimeASRImpl>();
    session->SetListener(listener);
    ASRStartParams params = MicrophoneParams("mic");
    // Kept for the process: other threads (the thread watchdog, the audio
    // engine's) log at any time, and a capture must not go while one of them
    // writes into it.
    static test::LogCapture* const log = new test::LogCapture();
    session->Start(params);
    ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 1; }));
    // Half a second of captured audio reaches the server as 16 kHz mono.
    ASSERT_TRUE(server.WaitForAudioBytes(25 * 1280));
    EXPECT_EQ(1, log->Count("[voxcore-asr]capture started (mic)"));
    // The application's audio asks for the media volume.
    EXPECT_LE(1, log->Count("SetSystemVolumeType kMedia"));
    std::string audio = server.connections()[0].AudioBytes();
    EXPECT_NE(std::string(audio.size(), '\0'), audio);
    EXPECT_GT(listener->loudest.load(), 0);
    session->Stop();
    ASSERT_TRUE(server.WaitUntil([&] { return listener->stopped.load() == 1; }));
    // OnStopped is posted just before the reset that stops capture.
    EXPECT_TRUE(server.WaitUntil(
        [&] { return log->Count("[voxcore-asr]capture stopped (mic)") == 1; }));
    DropSession(server, &session);
    EXPECT_TRUE(StopDevices(server));
    AsrTestServer::RestoreSessions();
  });
}

TEST(AsrCaptureTest, FedAudioJoinsTheMicrophone) {
  base::test::ExpectPassesInNewProcess([] {
    AsrTestServer server;
    ASSERT_TRUE(StartServer(&server));
    // A silent microphone: whatever is not silence came from the feed.
    InstallMicrophone(nullptr);

    auto listener = std::make_shared<StateListener>();
    auto session = std::make_shared<ZRRealtimeASRImpl>();
    // No noise suppression: it would change the numbered audio compared
    // below.
    session->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{"
        "\"clientDenoiseStrategy\":0}}");
    session->SetListener(listener);
    session->Start(MicrophoneParams("mic-and-feed"));
    ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 1; }));
    const size_t kFed = 16000;
    std::vector<int16_t> pcm = test::MakeNumberedSignal(0, kFed);
    for (size_t i = 0; i < pcm.size(); i += 320)
      session->FeedPcmData(pcm.data() + i, 320, 16000, 1);
    // Everything fed, once and in order, between the microphone's silence.
    test::NumberedTally tally(kFed);
    ASSERT_TRUE(server.WaitUntil([&] {
      tally = test::NumberedTally(kFed);
      tally.Add(server.connections()[0].AudioBytes());
      return tally.unique() == static_cast<int64_t>(kFed) &&
             tally.silence() > 0;
    }));
    EXPECT_EQ(0, tally.duplicated());
    EXPECT_EQ(0, tally.undecodable());
    EXPECT_TRUE(tally.in_order());
    session->Stop();
    ASSERT_TRUE(server.WaitUntil([&] { return listener->stopped.load() == 1; }));
    DropSession(server, &session);
    EXPECT_TRUE(StopDevices(server));
    AsrTestServer::RestoreSessions();
  });
}

// Runs at exit, after the static objects made since its registration are
// destroyed: another thread stops the microphone, as the SDK's threads do
// when an application returns from main while capture stops. (This thread's
// own thread-local objects are already gone, so it does no SDK work itself.)
void StopDevicesDuringExit() {
  std::thread([] {
    std::shared_ptr<AudioDeviceService> devices;
    if (!ServiceRegistry::GetService(kAudioDeviceServiceId, &devices))
      _exit(3);
    devices->CreateRecorder()->Stop();
    devices->CreatePlayer()->Stop();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NuvelaAudioUnitLiveCount() != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).join();
}

// What the device thread reads while it stops the microphone (the audio
// settings' keys among it) outlives the process's static objects.
TEST(AsrCaptureTest, CaptureStoppingDuringExitReadsNothingFreed) {
  base::test::ExpectPassesInNewProcess([] {
    ASSERT_EQ(0, std::atexit(StopDevicesDuringExit));
    AsrTestServer server;
    ASSERT_TRUE(StartServer(&server));
    InstallMicrophone(NuvelaSineGenerator(440, 16000));
    auto listener = std::make_shared<StateListener>();
    // Still capturing when the process exits, as in an application that
    // returns from main with a session running.
    static auto* const session = new std::shared_ptr<ZRRealtimeASRImpl>(
        std::make_shared<ZRRealtimeASRImpl>());
    (*session)->SetListener(listener);
    (*session)->Start(MicrophoneParams("exit"));
    ASSERT_TRUE(server.WaitForAudioBytes(5 * 1280));
    AsrTestServer::RestoreSessions();
  });
}

// An application that stops capture and returns from main at once: the
// connection's thread is still closing when the process exits. Its loop
// ends before the TLS library's exit handler frees the library's shared
// state (under ThreadSanitizer the two are ordered, or a race is reported).
TEST(AsrCaptureTest, ExitRightAfterStopFindsTheConnectionEnded) {
  base::test::ExpectPassesInNewProcess([] {
    ASSERT_EQ(0, std::atexit(StopDevicesDuringExit));
    AsrTestServer server;
    ASSERT_TRUE(StartServer(&server));
    // No final reply: the stop waits for its time-out through the exit.
    server.SetFinalOnEnd(false);
    InstallMicrophone(NuvelaSineGenerator(440, 16000));
    auto listener = std::make_shared<StateListener>();
    static auto* const session = new std::shared_ptr<ZRRealtimeASRImpl>(
        std::make_shared<ZRRealtimeASRImpl>());
    (*session)->SetListener(listener);
    (*session)->Start(MicrophoneParams("stop-and-exit"));
    ASSERT_TRUE(server.WaitForAudioBytes(5 * 1280));
    (*session)->Stop();
    ASSERT_TRUE(server.WaitForEndFrame(1));
    AsrTestServer::RestoreSessions();
  });
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
