// The recognition demo in a process that outlives its session, as an
// application is: with the flags scripts/demo.sh asr-local passes, the
// stopped session's key-metrics report must reach the local report service
// on loopback, not the built-in report host.
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"

int RunAsrDemo(int argc, char** argv);

namespace {

nuvela::test::PrivateHome g_home;

TEST(AsrDemoTest, TheLocalDemoReportsToLoopback) {
  nuvela::test::ScriptedRecognitionService service;
  ASSERT_TRUE(service.Start());
  // One for the process: the report channel keeps the address it was
  // first given.
  static nuvela::test::TestHttpServer* const reports = [] {
    auto* server = new nuvela::test::TestHttpServer();
    server->SetHandler([](const nuvela::test::RecordedRequest&) {
      nuvela::test::TestReply reply;
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
    return server->Start() ? server : nullptr;
  }();
  ASSERT_NE(nullptr, reports);
  const size_t reported_before = reports->RequestCount();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string wav = dir.GetPath().Append("tone.wav").value();
  {
    const std::vector<int16_t> pcm = nuvela::test::MakeSine(16000, 1, 1200);
    nuvela::WavWriter writer(wav, 16000, 1, false);
    writer.WriteSamples(pcm.data(), pcm.size());
  }

  const std::string endpoint =
      "127.0.0.1:" + std::to_string(service.server().port());
  const std::string report_url = reports->Url("/quality");
  std::vector<std::string> args = {"asr",
                                   "--app-id",
                                   "1400000001",
                                   "--sig",
                                   "local-demo",
                                   "--voice-id",
                                   "demo",
                                   "--ca",
                                   service.server().ca_file(),
                                   "--endpoint",
                                   endpoint,
                                   "--report-url",
                                   report_url,
                                   "--loopback-only",
                                   wav};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(&arg[0]);
  ASSERT_EQ(0, RunAsrDemo(static_cast<int>(argv.size()), argv.data()));

  // The report follows the stop; the one channel that carries it has one
  // address, so a report here went nowhere else.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(60);
  while (reports->RequestCount() == reported_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto requests = reports->Requests();
  ASSERT_GT(requests.size(), reported_before);
  EXPECT_EQ("/quality", requests.back().path);
  nuvela::test::KeyMetricsPacket packet;
  ASSERT_TRUE(
      nuvela::test::ReadKeyMetricsPacket(requests.back().body, &packet));
  EXPECT_EQ(1400000001u, packet.app_id);
  EXPECT_EQ(1u, packet.Counts()[186301]);  // the one stopped session
}

}  // namespace
