#include "nuvela_base/data_report/quality_report_sender.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/scoped_temp_dir.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/report_message.h"
#include "nuvela_base/data_report/test/quality_packet_opener.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace {

using test::OpenQualityPacket;
using test::TeaDecipher;

test::PrivateHome g_home;

uint32_t U32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

RandomByteSource Counter() {
  auto next = std::make_shared<uint8_t>(0x11);
  return [next] { return (*next)++; };
}

const uint8_t kKey[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                          9, 10, 11, 12, 13, 14, 15, 16};

TEST(QualityPacketTest, PlaintextFrameLayout) {
  const std::vector<uint8_t> envelope = {9, 9, 9};
  const std::vector<uint8_t> plain = BuildQualityPlaintext(
      MakeQualityPacketHeader(1400000000, 0x80000005, envelope));
  ASSERT_EQ(envelope.size() + 76, plain.size());
  EXPECT_EQ(72u, U32(&plain[0]));
  EXPECT_EQ(5u, U32(&plain[4]));  // sequence & 0x7FFFFFFF
  EXPECT_EQ(1400000000u, U32(&plain[8]));
  EXPECT_EQ((std::vector<uint8_t>{0x53, 0x72, 0x4E, 0x00, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0}),
            std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 28));
  EXPECT_EQ(4u, U32(&plain[28]));
  EXPECT_EQ(26u, U32(&plain[32]));
  EXPECT_EQ("AVQualityReportSvc.C2S",
            std::string(plain.begin() + 36, plain.begin() + 58));
  EXPECT_EQ(4u, U32(&plain[58]));
  EXPECT_EQ(4u, U32(&plain[62]));
  EXPECT_EQ(4u, U32(&plain[66]));
  EXPECT_EQ(0, plain[70]);
  EXPECT_EQ(2, plain[71]);
  EXPECT_EQ(7u, U32(&plain[72]));
  EXPECT_EQ(envelope, std::vector<uint8_t>(plain.begin() + 76, plain.end()));
}

TEST(QualityPacketTest, CipherAndOuterSizes) {
  const struct {
    size_t plain, pad, cipher;
  } cases[] = {
      {96, 6, 112}, {0, 6, 16}, {1, 5, 16}, {6, 0, 16}, {7, 7, 24}, {14, 0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::vector<uint8_t> plain(c.plain, 0xAB);
    const std::vector<uint8_t> cipher =
        TeaEncipher(plain.data(), plain.size(), kKey, Counter());
    ASSERT_EQ(c.cipher, cipher.size());
    const std::vector<uint8_t> stream = TeaDecipher(cipher, kKey);
    EXPECT_EQ(c.pad, stream[0] & 7u);
    EXPECT_EQ(0x10, stream[0] & 0xF8);  // 0x11 & 0xF8
    EXPECT_EQ(plain, std::vector<uint8_t>(stream.begin() + 3 + c.pad,
                                          stream.end() - 7));
  }
  const std::vector<uint8_t> outer = BuildQualityOuterFrame(
      MakeQualityPacketHeader(1, 1, {}), std::vector<uint8_t>(112, 7));
  ASSERT_EQ(130u, outer.size());
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 130, 0, 0, 0x07, 0xD0, 2, 0, 0, 0,
                                  4, 30, 0, 0, 0, 4}),
            std::vector<uint8_t>(outer.begin(), outer.begin() + 18));
}

TEST(QualityPacketTest, EnvelopeFieldsRoundTrip) {
  const SharedByteBuffer body = SharedByteBuffer::FromString("metrics");
  const std::vector<uint8_t> packet = BuildQualityPacket(
      1004, body, 1400000000, 0, 1700000000000ull, 42, kKey, Counter());
  const std::vector<uint8_t> plain = OpenQualityPacket(packet, kKey);
  ASSERT_GE(plain.size(), 76u);
  base::RefPtr<ReportMessage> envelope = MakeReportMessageReader();
  ASSERT_TRUE(envelope->Parse(plain.data() + 76, plain.size() - 76));
  const std::vector<uint8_t> expected = BuildQualityEnvelope(
      1004, body, 1400000000, 0, 1700000000000ull, 42);
  EXPECT_EQ(expected, std::vector<uint8_t>(plain.begin() + 76, plain.end()));
  // Field 3 holds the low 32 bits of the time: 1700000000000 % 2^32.
  base::RefPtr<ReportMessage> check = MakeReportMessage();
  check->SetUint32(3, 3487918080u);
  std::vector<uint8_t> field3(check->ByteSize());
  ASSERT_TRUE(check->SerializeToArray(field3.data(), field3.size()));
  EXPECT_NE(std::search(expected.begin(), expected.end(), field3.begin(),
                        field3.end()),
            expected.end());
  base::RefPtr<ReportMessage> inner = envelope->GetMessage(6);
  EXPECT_EQ("metrics", inner->GetString(2));
  EXPECT_TRUE(inner->HasField(1));
  EXPECT_TRUE(envelope->HasField(4));
}

// The sender is one per process and initialised once: each run checks it
// in a new process.
TEST(QualityReportSenderTest, PacketsReachTheEndReportUrl) {
  base::test::ExpectPassesInNewProcess([] {
    test::TestHttpServer server;
    std::mutex mutex;
    std::vector<std::string> bodies;
    server.SetHandler([&](const test::RecordedRequest& r) {
      std::lock_guard<std::mutex> hold(mutex);
      bodies.push_back(r.body);
      test::TestReply reply;
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
    ASSERT_TRUE(server.Start());
    const std::string json =
        R"({"mova_env":{"end_report":")" + server.Url("/quality") + R"("}})";
    ASSERT_EQ(0, MovaEnvConfig::GetInstance()->SwitchEnvByAPI(1400000000,
                                                              json.c_str()));
    QualityReportSender* sender = QualityReportSender::GetInstance();
    sender->Send(1004, SharedByteBuffer::FromString("lost"), 1, 0, 0, 0);
    EXPECT_EQ(nullptr, sender->channel());
    sender->Init();
    sender->Init();
    EXPECT_EQ(2, sender->init_count());
    sender->Send(1004, SharedByteBuffer::FromString("key-metrics"), 1400000000,
                 0, 1700000000000ull, 7);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (!bodies.empty())
          break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.Url("/quality"), sender->channel()->url());
    sender->channel()->Stop();
    uint8_t key[16];
    QualityReportSender::GetCipherKey(key);
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(1u, bodies.size());
    const std::vector<uint8_t> plain = OpenQualityPacket(
        std::vector<uint8_t>(bodies[0].begin(), bodies[0].end()), key);
    ASSERT_GE(plain.size(), 76u);
    base::RefPtr<ReportMessage> envelope = MakeReportMessageReader();
    ASSERT_TRUE(envelope->Parse(plain.data() + 76, plain.size() - 76));
    EXPECT_EQ("key-metrics", envelope->GetMessage(6)->GetString(2));
  });
}

// The built-in end-report address is a reserved name: the channel gets no
// address at all, so nothing is looked up or sent.
TEST(QualityReportSenderTest, BuiltInAddressSendsNothing) {
  base::test::ExpectPassesInNewProcess([] {
    const std::string built_in =
        MovaEnvConfig::GetInstance()->GetEndReportUrl();
    ASSERT_FALSE(built_in.empty());
    EXPECT_TRUE(IsReservedUrlHost(built_in)) << built_in;
    QualityReportSender* sender = QualityReportSender::GetInstance();
    sender->Init();
    ASSERT_NE(nullptr, sender->channel());
    EXPECT_EQ("", sender->channel()->url());
    sender->channel()->Stop();
  });
}

}  // namespace
}  // namespace nuvela
