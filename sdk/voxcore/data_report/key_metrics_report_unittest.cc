#include "sdk/voxcore/data_report/key_metrics_report.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/quality_report_sender.h"
#include "nuvela_base/data_report/test/quality_packet_opener.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace voxcore {
namespace {

test::PrivateHome g_home;

constexpr uint32_t kStarted = 186300;
constexpr uint32_t kStopped = 186301;
constexpr uint32_t kTtsCompleted = 186102;

// Lets every task posted to "nuvela_main" so far run.
void DrainMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

// The quality service: records the packets it receives.
class QualityService {
 public:
  QualityService() {
    server_.SetHandler([this](const test::RecordedRequest& r) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        bodies_.push_back(r.body);
      }
      test::TestReply reply;
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
  }

  bool Start() {
    if (!server_.Start())
      return false;
    const std::string json =
        R"({"mova_env":{"end_report":")" + server_.Url("/quality") + R"("}})";
    return MovaEnvConfig::GetInstance()->SwitchEnvByAPI(1400000000,
                                                        json.c_str()) == 0;
  }

  // Waits until |n| packets arrived (or a minute passed) and returns them.
  std::vector<std::string> WaitFor(size_t n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (bodies_.size() >= n || std::chrono::steady_clock::now() > deadline)
          return bodies_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_.size();
  }

 private:
  test::TestHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// A message read with the protocol library's own decoder, so that the
// check does not lean on the encoder under test.
struct Wire {
  std::multimap<int, uint64_t> varints;
  std::multimap<int, std::string> bytes;

  uint64_t Int(int field) const {
    auto it = varints.find(field);
    return it == varints.end() ? ~uint64_t{0} : it->second;
  }
  std::vector<Wire> Messages(int field) const;
};

bool ParseWire(const std::string& data, Wire* out) {
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(data.data()),
      static_cast<int>(data.size()));
  while (uint32_t tag = in.ReadTag()) {
    const int field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      uint64_t v = 0;
      if (!in.ReadVarint64(&v))
        return false;
      out->varints.emplace(field, v);
    } else if ((tag & 7) == 2) {
      uint32_t length = 0;
      std::string text;
      if (!in.ReadVarint32(&length) ||
          !in.ReadString(&text, static_cast<int>(length)))
        return false;
      out->bytes.emplace(field, text);
    } else {
      return false;
    }
  }
  return in.ConsumedEntireMessage() || in.CurrentPosition() == static_cast<int>(data.size());
}

std::vector<Wire> Wire::Messages(int field) const {
  std::vector<Wire> out;
  auto range = bytes.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back();
    if (!ParseWire(it->second, &out.back()))
      out.pop_back();
  }
  return out;
}

// One key-metrics packet as the quality service reads it.
struct Packet {
  uint64_t app_id = 0;
  uint64_t command = 0;
  Wire metrics;
};

// Deciphers |body| and reads its envelope and report; false when any layer
// does not open.
bool OpenPacket(const std::string& body, Packet* out) {
  uint8_t key[16];
  QualityReportSender::GetCipherKey(key);
  const std::vector<uint8_t> plain = test::OpenQualityPacket(
      std::vector<uint8_t>(body.begin(), body.end()), key);
  Wire envelope;
  if (plain.size() <= 76 ||
      !ParseWire(std::string(plain.begin() + 76, plain.end()), &envelope))
    return false;
  const std::vector<Wire> command = envelope.Messages(6);
  if (command.size() != 1 || command[0].bytes.count(2) != 1)
    return false;
  out->app_id = envelope.Int(1);
  out->command = command[0].Int(1);
  return ParseWire(command[0].bytes.find(2)->second, &out->metrics);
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
  QualityService service;
  ASSERT_TRUE(service.Start());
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

  const std::vector<std::string> bodies = service.WaitFor(1);
  ASSERT_EQ(1u, bodies.size());
  Packet packet;
  ASSERT_TRUE(OpenPacket(bodies[0], &packet));
  EXPECT_EQ(1400000001u, packet.app_id);
  EXPECT_EQ(1004u, packet.command);
  const Wire& metrics = packet.metrics;

  const std::vector<Wire> head = metrics.Messages(1);
  ASSERT_EQ(1u, head.size());
  EXPECT_EQ(224395507u, head[0].Int(1));  // 13.6.0.243
  EXPECT_EQ(2u, head[0].Int(2));          // platform
  std::map<uint64_t, uint64_t> counts;
  for (const Wire& counter : metrics.Messages(2))
    counts[counter.Int(1)] = counter.Int(2);
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{kStarted, 1}, {kStopped, 2}}),
            counts);
  EXPECT_TRUE(metrics.Messages(3).empty());
  const std::vector<Wire> user = metrics.Messages(6);
  ASSERT_EQ(1u, user.size());
  EXPECT_EQ("voice-7", user[0].bytes.find(1)->second);
  EXPECT_EQ(0u, user[0].Int(2));

  // The synthesis group was left alone and goes in a report of its own.
  reporter->Report(kKeyMetricsBusinessTts, "1400000001", "");
  const std::vector<std::string> both = service.WaitFor(2);
  ASSERT_EQ(2u, both.size());
  Packet tts;
  ASSERT_TRUE(OpenPacket(both[1], &tts));
  EXPECT_EQ(1004u, tts.command);
  const std::vector<Wire> tts_counts = tts.metrics.Messages(2);
  ASSERT_EQ(1u, tts_counts.size());
  EXPECT_EQ(kTtsCompleted, tts_counts[0].Int(1));
  EXPECT_EQ(1u, tts_counts[0].Int(2));
  EXPECT_EQ(1, log.Count("initialize completion report channel"));
  QualityReportSender::GetInstance()->channel()->Stop();
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
