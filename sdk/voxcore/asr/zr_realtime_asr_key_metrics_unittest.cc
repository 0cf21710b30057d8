// What the session counts and reports through the key-metrics reporter,
// read back from the reports a loopback quality service received. A
// process of its own: the start is counted once per process.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/environment/deployment_endpoints.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and settings stay out of the real home.
test::PrivateHome g_home;

using test::AsrTestServer;

class EndWaiter : public IRealtimeASRListener {
 public:
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++ended; }
  void OnError(int32_t, const std::string&) override { ++ended; }
  void OnVolume(int32_t) override {}
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// The reports received so far, by user id (the voice id).
std::map<std::string, test::KeyMetricsPacket> ReportsByUser() {
  std::map<std::string, test::KeyMetricsPacket> out;
  for (const std::string& body : test::QualityReports()) {
    test::KeyMetricsPacket packet;
    if (test::ReadKeyMetricsPacket(body, &packet) &&
        !packet.report.Messages(6).empty()) {
      out.emplace(packet.report.Messages(6)[0].Text(1), packet);
    }
  }
  return out;
}

TEST(AsrKeyMetricsTest, StartsCountOnceStopsAndErrorsReport) {
  ASSERT_TRUE(test::RouteQualityReportsToLoopback());
  AsrTestServer server;
  ASSERT_TRUE(server.Start());
  server.ConfigureSessions(10);
  auto listener = std::make_shared<EndWaiter>();
  auto session = std::make_shared<ZRRealtimeASRImpl>();
  session->SetListener(listener);
  ASRStartParams params;
  params.sdk_app_id = "1400000001";
  params.enable_custom_capture = true;

  params.voice_id = "km-stop";
  session->Start(params);
  ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 1; }));
  session->Stop();
  ASSERT_TRUE(server.WaitUntil([&] { return listener->ended.load() == 1; }));
  params.voice_id = "km-error";
  session->Start(params);
  ASSERT_TRUE(server.WaitUntil([&] { return listener->started.load() == 2; }));
  server.Send(AsrTestServer::ErrorJson(4001, "denied"));
  ASSERT_TRUE(server.WaitUntil([&] { return listener->ended.load() == 2; }));

  // The channel may also resend packets an earlier process left cached.
  ASSERT_TRUE(server.WaitUntil(
      [] {
        std::map<std::string, test::KeyMetricsPacket> r = ReportsByUser();
        return r.count("km-stop") && r.count("km-error");
      },
      std::chrono::milliseconds(60000)));
  std::map<std::string, test::KeyMetricsPacket> reports = ReportsByUser();
  std::string users;
  for (const auto& entry : reports)
    users += "'" + entry.first + "' ";
  SCOPED_TRACE("reports for " + users);
  ASSERT_EQ(1u, reports.count("km-stop"));
  ASSERT_EQ(1u, reports.count("km-error"));
  // The first report carries the start (once per process) and the stop,
  // the second only the error.
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{186300, 1}, {186301, 1}}),
            reports["km-stop"].Counts());
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{186302, 1}}),
            reports["km-error"].Counts());
  EXPECT_EQ(1400000001u, reports["km-error"].app_id);

  std::weak_ptr<ZRRealtimeASRImpl> weak = session;
  session.reset();
  EXPECT_TRUE(server.WaitUntil([&] { return weak.expired(); }));
  AsrTestServer::RestoreSessions();
}

// The application id a session starts with picks the service environment
// before the session reads it, so that an international application's model
// files and reports come from the international values as its recognition
// does (a new process: no environment text was switched in).
TEST(AsrKeyMetricsTest, TheEnvironmentFollowsTheApplicationId) {
  base::test::ExpectPassesInNewProcess([] {
    AsrTestServer server;
    ASSERT_TRUE(server.Start());
    server.ConfigureSessions(10);
    struct Case {
      const char* app_id;
      const char* address;
      const char* model_base;
      const char* report_url;
    };
    const Case cases[] = {
        {"1300000001", AsrTestServer::kInternationalAddress,
         deployment::kModelFilesBaseIntl, deployment::kEndReportUrlIntl},
        {"1400000001", AsrTestServer::kPrimaryAddress,
         deployment::kModelFilesBase, deployment::kEndReportUrl},
        {"1399999999", AsrTestServer::kInternationalAddress,
         deployment::kModelFilesBaseIntl, deployment::kEndReportUrlIntl},
    };
    auto listener = std::make_shared<EndWaiter>();
    auto session = std::make_shared<ZRRealtimeASRImpl>();
    session->SetListener(listener);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.app_id);
      ++n;
      ASRStartParams params;
      params.sdk_app_id = c.app_id;
      params.voice_id = "env";
      params.enable_custom_capture = true;
      session->Start(params);
      ASSERT_TRUE(
          server.WaitUntil([&] { return listener->started.load() == n; }));
      ASSERT_EQ(static_cast<size_t>(n), server.connections().size());
      EXPECT_EQ(c.address, server.connections().back().address);
      EXPECT_EQ(c.report_url, MovaEnvConfig::GetInstance()->GetEndReportUrl());
      const std::string model = GetModelFileDownloadUrl(29, "1.0", "m", 0, false);
      EXPECT_EQ(0u, model.find(c.model_base)) << model;
      session->Stop();
      ASSERT_TRUE(server.WaitUntil([&] { return listener->ended.load() == n; }));
    }
    session.reset();
    AsrTestServer::RestoreSessions();
  });
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
