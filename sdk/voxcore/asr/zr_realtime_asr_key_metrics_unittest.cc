// What the session counts and reports through the key-metrics reporter, read
// back from the recording reporter the tests link.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/recording_key_metrics.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::AsrTestServer;

class StopWaiter : public IRealtimeASRListener {
 public:
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++ended; }
  void OnError(int32_t, const std::string&) override { ++ended; }
  void OnVolume(int32_t) override {}
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

TEST(AsrKeyMetricsTest, StartsCountOnceStopsAndErrorsReport) {
  AsrTestServer server;
  ASSERT_TRUE(server.Start());
  server.ConfigureSessions(10);
  TakeRecordedKeyMetrics();
  auto listener = std::make_shared<StopWaiter>();
  auto session = std::make_shared<ZRRealtimeASRImpl>();
  session->SetListener(listener);
  ASRStartParams params;
  params.sdk_app_id = "1400000001";
  params.voice_id = "voice-7";
  params.enable_custom_capture = true;

  session->Start(params);
  ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 1; }));
  session->Stop();
  ASSERT_TRUE(server.WaitUntil([&] { return listener->ended.load() == 1; }));
  session->Start(params);
  ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 2; }));
  server.Send(AsrTestServer::ErrorJson(4001, "denied"));
  ASSERT_TRUE(server.WaitUntil([&] { return listener->ended.load() == 2; }));

  EXPECT_EQ((std::vector<std::string>{
                "CountOnce 1 186300",
                "Add 1 186301 1",
                "Report 1 1400000001 voice-7",
                "Add 1 186302 1",
                "Report 1 1400000001 voice-7",
            }),
            TakeRecordedKeyMetrics());
  session.reset();
  AsrTestServer::RestoreSessions();
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
