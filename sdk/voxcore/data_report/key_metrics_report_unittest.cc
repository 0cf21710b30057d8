#include "sdk/voxcore/data_report/key_metrics_report.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/quality_report_sender.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/test/loopback_only_names.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/data_report/test/key_metrics_packet.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::KeyMetricsPacket;
using test::WireMessage;

test::PrivateHome g_home;

constexpr uint32_t kStarted = 186300;
constexpr uint32_t kStopped = 186301;
constexpr uint32_t kTtsCompleted = 186102;

// Lets every task posted to "nuvela_main" so far run.
void DrainMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

TEST(KeyMetricsReporterTest, ParsesApplicationIds) {
  const struct {
    const char* text;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"1400000000", true, 1400000000u}, {"4294967295", true, 4294967295u},
      {"  +42", true, 42},               {"0", true, 0},
      {"12a", false, 0},                 {"", false, 0},
      {"4294967296", false, 0},          {"-1", false, 0},
      {"+", false, 0},                   {"   ", false, 0},
      {"42 ", false, 0},                 {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t value = 0;
    EXPECT_EQ(c.valid, KeyMetricsReporter::ParseSdkAppId(c.text, &value));
    if (c.valid) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// One process-wide reporter and sender: the whole story in one test.
TEST(KeyMetricsReporterTest, ReportsWhatWasCollectedOnce) {
  // Once per process: the reporter, the sender and their channel.
  base::test::ExpectPassesInNewProcess([] {
    ASSERT_TRUE(test::RouteQualityReportsToLoopback());
    test::LogCapture log;
    KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();

    // Two sessions one after the other: one start, two stops.
    reporter->CountOnce(kKeyMetricsBusinessAsr, kStarted);
    reporter->Add(kKeyMetricsBusinessAsr, kStopped, 1);
    reporter->CountOnce(kKeyMetricsBusinessAsr, kStarted);
    reporter->Add(kKeyMetricsBusinessAsr, kStopped, 1);
    // A synthesis metric stays in its own group.
    reporter->Add(kKeyMetricsBusinessTts, kTtsCompleted, 1);

    for (const char* bad : {"12a", "", "4294967296"}) {
      reporter->Report(kKeyMetricsBusinessAsr, bad, "voice-7");
      DrainMain();
      EXPECT_EQ(1, log.Count(std::string("[voxcore-report]DoReport aborted, "
                                         "invalid sdk_app_id:") +
                             bad + "\n"))
          << bad;
    }
    EXPECT_EQ(nullptr, QualityReportSender::GetInstance()->channel());

    reporter->Report(kKeyMetricsBusinessAsr, "1400000001", "voice-7");
    DrainMain();
    EXPECT_EQ(1, log.Count("[voxcore-report]Report, business:1, "
                           "sdk_app_id:1400000001, user_id:voice-7"));
    EXPECT_EQ(1, log.Count("initialize completion report channel"));
    EXPECT_EQ(1, log.Count("[voxcore-report]send packet, sdk_app_id:1400000001, "
                           "sdk_version:224395507, count_num:2, "
                           "distribution_num:0"));

    // Nothing left: the second report only says so.
    reporter->Report(kKeyMetricsBusinessAsr, "1400000001", "voice-7");
    DrainMain();
    EXPECT_EQ(1, log.Count("[voxcore-report]DoReport skipped, no key metrics "
                           "collected, sdk_app_id:1400000001"));

    const std::vector<std::string> bodies = test::WaitForQualityReports(1);
    ASSERT_EQ(1u, bodies.size());
    KeyMetricsPacket packet;
    ASSERT_TRUE(test::ReadKeyMetricsPacket(bodies[0], &packet));
    EXPECT_EQ(1400000001u, packet.app_id);
    EXPECT_EQ(1004u, packet.command);
    const std::vector<WireMessage> head = packet.report.Messages(1);
    ASSERT_EQ(1u, head.size());
    EXPECT_EQ(224395507u, head[0].Int(1));  // 13.6.0.243
    EXPECT_EQ(2u, head[0].Int(2));          // platform
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{kStarted, 1}, {kStopped, 2}}),
              packet.Counts());
    EXPECT_TRUE(packet.report.Messages(3).empty());
    const std::vector<WireMessage> user = packet.report.Messages(6);
    ASSERT_EQ(1u, user.size());
    EXPECT_EQ("voice-7", user[0].Text(1));
    EXPECT_EQ(0u, user[0].Int(2));

    // The synthesis group was left alone and goes in a report of its own.
    reporter->Report(kKeyMetricsBusinessTts, "1400000001", "");
    const std::vector<std::string> both = test::WaitForQualityReports(2);
    ASSERT_EQ(2u, both.size());
    KeyMetricsPacket tts;
    ASSERT_TRUE(test::ReadKeyMetricsPacket(both[1], &tts));
    EXPECT_EQ(1004u, tts.command);
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{kTtsCompleted, 1}}), tts.Counts());
    EXPECT_EQ(1, log.Count("initialize completion report channel"));
    QualityReportSender::GetInstance()->channel()->Stop();
  });
}

// What a stopped recognition session reports, sent the way it sends it.
void ReportLikeAStoppedSession() {
  KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();
  reporter->CountOnce(kKeyMetricsBusinessAsr, kStarted);
  reporter->Add(kKeyMetricsBusinessAsr, kStopped, 1);
  reporter->Report(kKeyMetricsBusinessAsr, "1400000001", "voice-7");
}

TEST(KeyMetricsReporterTest, ReportsRoutedToLoopbackLookUpNoOutsideName) {
  base::test::ExpectPassesInNewProcess([] {
    test::LoopbackOnlyNames* names = test::LoopbackOnlyNames::Install();
    ASSERT_TRUE(test::RouteQualityReportsToLoopback());
    ReportLikeAStoppedSession();
    // A process about to exit waits for its report, which has then arrived.
    EXPECT_TRUE(KeyMetricsReporter::GetInstance()->WaitUntilReportsTried(
        std::chrono::seconds(60)));
    EXPECT_EQ(1u, test::QualityReports().size());
    EXPECT_EQ(0, names->outside_attempts()) << names->OutsideNames();
  });
}

// Unrouted, the report has the built-in report host, a reserved name: it
// is dropped without a lookup, and the wait for it ends at once.
TEST(KeyMetricsReporterTest, UnroutedReportLooksNothingUp) {
  base::test::ExpectPassesInNewProcess([] {
    test::LoopbackOnlyNames* names = test::LoopbackOnlyNames::Install();
    ReportLikeAStoppedSession();
    EXPECT_TRUE(KeyMetricsReporter::GetInstance()->WaitUntilReportsTried(
        std::chrono::seconds(60)));
    EXPECT_EQ(0, names->outside_attempts()) << names->OutsideNames();
  });
}

// The checks above cannot pass for want of trying: a report routed to a
// name that is not reserved goes for it, and the filter stops it there.
TEST(KeyMetricsReporterTest, ReportToANamedHostIsStoppedByTheFilter) {
  base::test::ExpectPassesInNewProcess([] {
    test::LoopbackOnlyNames* names = test::LoopbackOnlyNames::Install();
    ASSERT_EQ(0, MovaEnvConfig::GetInstance()->SwitchEnvByAPI(
                     0, R"({"mova_env":{"end_report":"https://reports.example/q"}})"));
    ReportLikeAStoppedSession();
    ASSERT_TRUE(names->WaitForOutsideAttempts(1, std::chrono::seconds(60)));
    EXPECT_EQ(0u, names->OutsideNames().find("reports.example"))
        << names->OutsideNames();
    // The request in flight (retried with back-off) is the exit handler's
    // to cancel.
  });
}

// Each report goes to the report address of its own application's
// environment, also when another application's report went elsewhere
// before it and after it, in one process.
TEST(KeyMetricsReporterTest, EachReportGoesToItsApplicationsEnvironment) {
  base::test::ExpectPassesInNewProcess([] {
    test::TestHttpServer server;
    std::mutex mutex;
    std::vector<std::string> paths;
    server.SetHandler([&](const test::RecordedRequest& r) {
      KeyMetricsPacket packet;
      EXPECT_TRUE(test::ReadKeyMetricsPacket(r.body, &packet));
      {
        std::lock_guard<std::mutex> hold(mutex);
        paths.push_back(r.path + " " + std::to_string(packet.app_id));
      }
      test::TestReply reply;
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
    ASSERT_TRUE(server.Start());
    MovaEnvConfig* env = MovaEnvConfig::GetInstance();
    // Every application but 1300000001 reports to /domestic.
    const std::string domestic =
        R"({"mova_env":{"end_report":")" + server.Url("/domestic") + R"("}})";
    const std::string international =
        R"({"mova_env":{"end_report":")" + server.Url("/intl") + R"("}})";
    ASSERT_EQ(0, env->SwitchEnvByAPI(0, domestic.c_str()));
    ASSERT_EQ(0, env->SwitchEnvByAPI(1300000001, international.c_str()));
    KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();
    for (const char* app_id : {"1400000001", "1300000001", "1400000002"}) {
      reporter->Add(kKeyMetricsBusinessAsr, kStopped, 1);
      reporter->Report(kKeyMetricsBusinessAsr, app_id, "voice-7");
      ASSERT_TRUE(reporter->WaitUntilReportsTried(std::chrono::seconds(60)))
          << app_id;
    }
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ((std::vector<std::string>{"/domestic 1400000001",
                                        "/intl 1300000001",
                                        "/domestic 1400000002"}),
              paths);
  });
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
