/*
 * Checks the packet layers byte by byte, then the sender end to end against loopback HTTP servers.
 * The packet tests use a fixed key and a counting byte source, and open the result with a separate
 * decipher. Tests that touch the one-per-process sender run it in a new process: through
 * ExpectPassesInNewProcess, or through RunApplication, which starts this same binary again with
 * only the QualityReportRun test selected. Environment variables carry the home, URLs, application
 * and tag to that child, and ReportService in the parent records what arrives. Reports pass from
 * one child to the next only through the cache in their shared home.
 */
#include "nuvela_base/data_report/quality_report_sender.h"

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/path_service.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/data_report/report_message.h"
#include "nuvela_base/data_report/test/quality_packet_opener.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/file/multi_process_mmap_file.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace {

using test::OpenQualityPacket;
using test::TeaDecipher;

// At namespace scope, so it is constructed before main and is there for every test in the process,
// including those that make no home of their own.
test::PrivateHome g_home;

uint32_t U32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

// Returns 0x11, 0x12 and so on, wrapping after 255, so the padding is the same in each run. The
// count sits behind a shared pointer: copies of the returned function continue one sequence
// instead of each starting over.
RandomByteSource Counter() {
  auto next = std::make_shared<uint8_t>(0x11);
  return [next] { return (*next)++; };
}

// No two bytes are equal, so loading the key's words or bytes in a different order would give a
// different key.
const uint8_t kKey[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                          9, 10, 11, 12, 13, 14, 15, 16};

// Pins the offset of each field with a 3-byte envelope. The fixed part is 76 bytes: the 72-byte
// header and the envelope's 4-byte prefix.
TEST(QualityPacketTest, PlaintextFrameLayout) {
  const std::vector<uint8_t> envelope = {9, 9, 9};
  const std::vector<uint8_t> plain = BuildQualityPlaintext(
      MakeQualityPacketHeader(1400000000, 0x80000005, envelope));
  // Fatal on a mismatch, because the lines below index the vector at fixed offsets.
  ASSERT_EQ(envelope.size() + 76, plain.size());
  EXPECT_EQ(72u, U32(&plain[0]));
  EXPECT_EQ(5u, U32(&plain[4]));  // sequence & 0x7FFFFFFF
  EXPECT_EQ(1400000000u, U32(&plain[8]));
  // 1400000000 is 0x53724E00, so the identity opens with those four bytes and twelve zeros follow.
  EXPECT_EQ((std::vector<uint8_t>{0x53, 0x72, 0x4E, 0x00, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0}),
            std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 28));
  // An empty string still takes its 4-byte prefix, which counts itself. The second string declares
  // 26 for its 22 characters, so its text runs from 36 to 58.
  EXPECT_EQ(4u, U32(&plain[28]));
  EXPECT_EQ(26u, U32(&plain[32]));
  EXPECT_EQ("AVQualityReportSvc.C2S",
            std::string(plain.begin() + 36, plain.begin() + 58));
  EXPECT_EQ(4u, U32(&plain[58]));
  EXPECT_EQ(4u, U32(&plain[62]));
  EXPECT_EQ(4u, U32(&plain[66]));
  // The last string has a 16-bit prefix; empty, it declares just its own 2 bytes.
  EXPECT_EQ(0, plain[70]);
  EXPECT_EQ(2, plain[71]);
  // 3 envelope bytes plus the 4 of the prefix.
  EXPECT_EQ(7u, U32(&plain[72]));
  EXPECT_EQ(envelope, std::vector<uint8_t>(plain.begin() + 76, plain.end()));
}

// The cases run through pads of 0, 5, 6 and 7. A plaintext of 7 bytes needs 17 bytes with its
// surroundings, so it takes the full pad of 7 to reach 24, while 6 and 14 bytes fit without any.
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
    // Fatal on a mismatch, so that the iterator arithmetic below works on a stream of the expected
    // size.
    ASSERT_EQ(c.cipher, cipher.size());
    const std::vector<uint8_t> stream = TeaDecipher(cipher, kKey);
    EXPECT_EQ(c.pad, stream[0] & 7u);
    EXPECT_EQ(0x10, stream[0] & 0xF8);  // 0x11 & 0xF8
    // The plaintext lies behind the count byte, the pad and two more random bytes, and ahead of
    // the 7 closing zeros.
    EXPECT_EQ(plain, std::vector<uint8_t>(stream.begin() + 3 + c.pad,
                                          stream.end() - 7));
  }
  const std::vector<uint8_t> outer = BuildQualityOuterFrame(
      MakeQualityPacketHeader(1, 1, {}), std::vector<uint8_t>(112, 7));
  ASSERT_EQ(130u, outer.size());
  // Read in order: total 130 (18 + 112), version 2000 as 0x07D0, flag 2, an empty reserved part
  // declared as 4, kind 30, and an empty name declared as 4.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 130, 0, 0, 0x07, 0xD0, 2, 0, 0, 0,
                                  4, 30, 0, 0, 0, 4}),
            std::vector<uint8_t>(outer.begin(), outer.begin() + 18));
}

TEST(QualityPacketTest, EnvelopeFieldsRoundTrip) {
  const SharedByteBuffer body = SharedByteBuffer::FromString("metrics");
  const std::vector<uint8_t> packet = BuildQualityPacket(
      1004, body, 1400000000, 0, 1700000000000ull, 42, kKey, Counter());
  const std::vector<uint8_t> plain = OpenQualityPacket(packet, kKey);
  // The subtraction of 76 below is unsigned and would wrap for a shorter plaintext.
  ASSERT_GE(plain.size(), 76u);
  base::RefPtr<ReportMessage> envelope = MakeReportMessageReader();
  ASSERT_TRUE(envelope->Parse(plain.data() + 76, plain.size() - 76));
  const std::vector<uint8_t> expected = BuildQualityEnvelope(
      1004, body, 1400000000, 0, 1700000000000ull, 42);
  EXPECT_EQ(expected, std::vector<uint8_t>(plain.begin() + 76, plain.end()));
  // Field 3 holds the low 32 bits of the time: 1700000000000 % 2^32.
  base::RefPtr<ReportMessage> check = MakeReportMessage();
  // 395 * 2^32 is 1696512081920, and taking it from 1700000000000 leaves 3487918080. A message
  // holding only this field gives the bytes it must have in the envelope, which are then searched
  // for there.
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

// The id read out of a packet is the one the test's own decipher finds;
// anything that is not a whole packet gives none.
TEST(QualityPacketTest, AppIdIsReadBackFromThePacket) {
  // The ids include both ends of the 32-bit range. The body sizes change the plaintext length and
  // with it the padding, which decides where the id lies: at byte 11 of the stream with no pad, at
  // byte 18 with a pad of 7.
  for (uint32_t app : {0u, 1300000001u, 1400000001u, 0xFFFFFFFFu}) {
    for (size_t body : {0u, 1u, 20u, 300u}) {
      SCOPED_TRACE(testing::Message() << app << ", body " << body);
      const std::vector<uint8_t> packet = BuildQualityPacket(
          1004, SharedByteBuffer::FromString(std::string(body, 'b')), app, 0,
          1700000000000ull, 9, kKey, Counter());
      const std::vector<uint8_t> plain = OpenQualityPacket(packet, kKey);
      ASSERT_GE(plain.size(), 12u);
      // Starts at a value that is none of the ids tried, so a call that returned true without
      // storing anything would fail the comparison.
      uint32_t id = 7;
      ASSERT_TRUE(QualityPacketAppId(packet.data(), packet.size(), kKey, &id));
      EXPECT_EQ(U32(&plain[8]), id);
      EXPECT_EQ(app, id);
    }
  }
  const std::vector<uint8_t> packet = BuildQualityPacket(
      1004, SharedByteBuffer::FromString("x"), 5, 0, 0, 0, kKey, Counter());
  // Each entry should fail at a check of its own kind. The two shortened packets keep the total of
  // the whole one, so they fail on the total; the altered ones keep their size and total, so they
  // get as far as the reserved length.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"empty", {}},
      {"the outer header only",
       std::vector<uint8_t>(packet.begin(), packet.begin() + 18)},
      {"one byte short",
       std::vector<uint8_t>(packet.begin(), packet.end() - 1)},
      {"a cipher of one block", [] {
         // 18 header bytes and 8 of cipher make 26. The total and both prefixes are valid, so only
         // the minimum of 16 cipher bytes turns it away.
         std::vector<uint8_t> b(26, 0);
         b[3] = 26;
         b[12] = 4;
         b[17] = 4;
         return b;
       }()},
      {"a reserved length past the end", [&] {
         std::vector<uint8_t> b = packet;
         // Makes the declared length 0x7F000004, far more than the packet has left.
         b[9] = 0x7F;
         return b;
       }()},
      {"a reserved length below its own size", [&] {
         std::vector<uint8_t> b = packet;
         // The prefix counts its own 4 bytes, so 3 is impossible.
         b[12] = 3;
         return b;
       }()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    uint32_t id = 0;
    EXPECT_FALSE(QualityPacketAppId(c.bytes.data(), c.bytes.size(), kKey, &id));
  }
}

// The sender is one per process and initialised once: each run checks it
// in a new process.
TEST(QualityReportSenderTest, PacketsReachTheEndReportUrl) {
  base::test::ExpectPassesInNewProcess([] {
    test::TestHttpServer server;
    std::mutex mutex;
    std::vector<std::string> bodies;
    // The handler and the test body both use |bodies|, so each takes the mutex first.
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
    // Has to come before Init, which reads the end-report URL at the time it is called.
    ASSERT_EQ(0, MovaEnvConfig::GetInstance()->SwitchEnvByAPI(1400000000,
                                                              json.c_str()));
    QualityReportSender* sender = QualityReportSender::GetInstance();
    // No channel exists yet, so this report is dropped rather than kept for later. The count of
    // one body at the end confirms it.
    sender->Send(1004, SharedByteBuffer::FromString("lost"), 1, 0, 0, 0);
    EXPECT_EQ(nullptr, sender->channel());
    sender->Init();
    // The second call finds the URL in the list and reuses its channel, while the count still goes
    // up.
    sender->Init();
    EXPECT_EQ(2, sender->init_count());
    sender->Send(1004, SharedByteBuffer::FromString("key-metrics"), 1400000000,
                 0, 1700000000000ull, 7);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls until the first body arrives, for at most a minute. The inner braces release the mutex
    // before the sleep, since the handler needs it to record anything.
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
    // One body in all: the report sent before Init did not come through, and the repeated Init did
    // not send the other one twice.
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
  // No environment is set here, so the address is the one built in. It is not empty itself; the
  // empty URL checked on the channel comes from Init clearing a reserved host.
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

// Two applications of different regions, each with its own report service.
constexpr uint32_t kDomesticApp = 1400000001;
constexpr uint32_t kIntlApp = 1300000001;

// These names are the contract between RunApplication, which sets all five, and the child test,
// which reads them. The home variable also marks a process as such a child.
constexpr char kRunHome[] = "NUVELA_QUALITY_RUN_HOME";
constexpr char kRunDomesticUrl[] = "NUVELA_QUALITY_RUN_DOMESTIC_URL";
constexpr char kRunIntlUrl[] = "NUVELA_QUALITY_RUN_INTL_URL";
constexpr char kRunApp[] = "NUVELA_QUALITY_RUN_APP";
constexpr char kRunTag[] = "NUVELA_QUALITY_RUN_TAG";

// Puts the URL in as it is, without escaping, so it must contain no quotes or backslashes.
std::string EndReportJson(const std::string& url) {
  return R"({"mova_env":{"end_report":")" + url + R"("}})";
}

// One run of an application, as a process of its own (the children of the
// saved-report tests): it reports once and ends after the attempt, leaving
// a report it could not deliver in the cache of the shared home.
TEST(QualityReportRun, ReportsOnceThenEnds) {
  const char* home = getenv(kRunHome);
  // In an ordinary run of the whole binary the variable is absent and the test skips itself.
  if (!home)
    GTEST_SKIP() << "a run of the saved-report tests";
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    setenv(name, home, 1);
  }
  // Follows the setenv calls so that no directory worked out from the earlier home is used for the
  // cache.
  base::PathRegistry::ClearCacheForTesting();
  MovaEnvConfig* env = MovaEnvConfig::GetInstance();
  // Both applications' URLs are registered in every child, whichever application it runs as. A
  // report reaching the wrong service would therefore be the sender's choice, not the result of a
  // URL it was never given.
  ASSERT_EQ(0, env->SwitchEnvByAPI(
                   kDomesticApp, EndReportJson(getenv(kRunDomesticUrl)).c_str()));
  ASSERT_EQ(0, env->SwitchEnvByAPI(
                   kIntlApp, EndReportJson(getenv(kRunIntlUrl)).c_str()));
  const uint32_t app = static_cast<uint32_t>(strtoul(getenv(kRunApp), nullptr, 10));
  // Selects the application before Init, which reads the URL once and keeps to it.
  env->SetSdkAppId(app);
  QualityReportSender* sender = QualityReportSender::GetInstance();
  sender->Init();
  sender->Send(1004, SharedByteBuffer::FromString(getenv(kRunTag)), app, 0,
               1700000000000ull, 1);
  // Tried once; a service that is down leaves the report cached.
  for (const auto& channel : sender->channels())
    channel->WaitUntilTried(std::chrono::seconds(60));
}

// A loopback report service that records which application's report, with
// which body, reached it; while down it answers 503.
class ReportService {
 public:
  struct Received {
    uint32_t app_id;
    std::string body;
    // Lets whole lists of received reports be compared in one expectation.
    bool operator==(const Received& o) const {
      return app_id == o.app_id && body == o.body;
    }
  };

  // The handler captures |this|, so the object has to stay where it was built. While down, a
  // request is answered without being recorded, so Take lists accepted reports only.
  ReportService() {
    server_.SetHandler([this](const test::RecordedRequest& r) {
      std::lock_guard<std::mutex> hold(mutex_);
      test::TestReply reply;
      if (down_) {
        reply.status = 503;
        return reply;
      }
      received_.push_back(Open(r.body));
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
  }
  bool Start() { return server_.Start(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> hold(mutex_);
    down_ = down;
  }
  // What arrived since the last call, sorted by body.
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Received> taken;
    // The swap leaves received_ empty for the next call. Sorting by body makes the expected lists
    // independent of the order in which a saved and a new report arrive.
    taken.swap(received_);
    std::sort(taken.begin(), taken.end(),
              [](const Received& a, const Received& b) { return a.body < b.body; });
    return taken;
  }

 private:
  // Read back with the test's own decipher and the report message reader.
  static Received Open(const std::string& body) {
    uint8_t key[16];
    QualityReportSender::GetCipherKey(key);
    const std::vector<uint8_t> plain = OpenQualityPacket(
        std::vector<uint8_t>(body.begin(), body.end()), key);
    // A packet that cannot be opened becomes an entry with a telltale body instead of a failure
    // inside the handler. It equals no expected entry, so it shows up when the test compares the
    // lists.
    if (plain.size() < 76)
      return {0, "unreadable"};
    base::RefPtr<ReportMessage> envelope = MakeReportMessageReader();
    if (!envelope->Parse(plain.data() + 76, plain.size() - 76) ||
        !envelope->GetMessage(6))
      return {U32(&plain[8]), "unparsed"};
    // The id is taken from the plaintext header, 8 bytes in, after the header length and the
    // sequence.
    return {U32(&plain[8]), envelope->GetMessage(6)->GetString(2)};
  }

  test::TestHttpServer server_;
  std::mutex mutex_;
  bool down_ = false;
  std::vector<Received> received_;
};

// Has the test framework print a mismatch as id and body, such as 1300000001:run 2, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ReportService::Received& r) {
  return out << r.app_id << ":" << r.body;
}

// Runs the application |app| once in a new process (ReportsOnceThenEnds)
// with the home |home|; its exit status, -1 when it did not run or end.
int RunApplication(const std::string& home,
                   const std::string& domestic_url,
                   const std::string& intl_url,
                   uint32_t app,
                   const std::string& tag) {
  // posix_spawn takes the path as given and does not search PATH, so the first argument must lead
  // to the binary from the current directory.
  const std::string program = testing::internal::GetArgvs()[0];
  // Limits the child to the reporting test. Without the filter it would run the saved-report tests
  // too, and those start children of their own.
  const std::string filter = "--gtest_filter=QualityReportRun.*";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    environment.push_back(*e);
  environment.push_back(std::string(kRunHome) + "=" + home);
  environment.push_back(std::string(kRunDomesticUrl) + "=" + domestic_url);
  environment.push_back(std::string(kRunIntlUrl) + "=" + intl_url);
  environment.push_back(std::string(kRunApp) + "=" + std::to_string(app));
  environment.push_back(std::string(kRunTag) + "=" + tag);
  // The pointers refer into the strings of |environment|, so that vector must be complete before
  // this and stay unchanged until the spawn.
  std::vector<char*> envp;
  for (std::string& e : environment)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()),
                  const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv,
                  envp.data()) != 0)
    return -1;
  int status = 0;
  // A child ended by a signal has no exit status and gives -1, which the callers' check for 0 also
  // catches.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// Run 1 saves its report while its application's service is down; run 2,
// of the other region's application, must not send it; run 3, of the first
// application again, delivers it to its own service. In either order of
// the regions.
TEST(QualityReportSenderTest, ASavedReportGoesOnlyToItsOwnUrl) {
  const struct {
    const char* name;
    uint32_t first;
    uint32_t second;
  } cases[] = {
      {"domestic report saved, international run next", kDomesticApp,
       kIntlApp},
      {"international report saved, domestic run next", kIntlApp,
       kDomesticApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so nothing cached by the first order of regions can reach the
    // second.
    test::PrivateHome home;
    // Both services stay up as servers across the three runs. Their URLs therefore stay the same,
    // and so do the channel names hashed from them, which is how run 3 finds the file left by run
    // 1.
    ReportService domestic;
    ReportService intl;
    ASSERT_TRUE(domestic.Start());
    ASSERT_TRUE(intl.Start());
    // The return type is spelled out because a deduced one would be a copy, and a class holding a
    // mutex cannot be copied.
    auto service_of = [&](uint32_t app) -> ReportService& {
      return app == kDomesticApp ? domestic : intl;
    };
    auto run = [&](uint32_t app, const std::string& tag) {
      return RunApplication(home.path().value(), domestic.Url("/end"),
                            intl.Url("/end-intl"), app, tag);
    };
    ReportService& first = service_of(c.first);
    ReportService& second = service_of(c.second);

    first.SetDown(true);
    // Exits with 0 although the report was refused: the child asserts only its setup and does not
    // check delivery.
    ASSERT_EQ(0, run(c.first, "run 1"));
    // Back up before run 2, so a saved report that wrongly left then would be accepted, recorded
    // and noticed by the check after that run.
    first.SetDown(false);
    EXPECT_TRUE(first.Take().empty());

    ASSERT_EQ(0, run(c.second, "run 2"));
    EXPECT_EQ((std::vector<ReportService::Received>{{c.second, "run 2"}}),
              second.Take());
    EXPECT_TRUE(first.Take().empty()) << "the saved report left early";

    ASSERT_EQ(0, run(c.first, "run 3"));
    // Both reports arrive in this one run: the one saved by run 1 and the run's own. "run 1" sorts
    // before "run 3".
    EXPECT_EQ((std::vector<ReportService::Received>{{c.first, "run 1"},
                                                     {c.first, "run 3"}}),
              first.Take());
    EXPECT_TRUE(second.Take().empty());
  }
}

// A cache file of the older naming ("completion_report", named by whichever
// URL a run used first) may hold either region's reports: each goes to its
// own application's service once that application reports again, and the
// other's stays until then.
TEST(QualityReportSenderTest, ReportsOfTheOlderNamingGoToTheirOwnUrl) {
  test::PrivateHome home;
  ReportService domestic;
  ReportService intl;
  ASSERT_TRUE(domestic.Start());
  ASSERT_TRUE(intl.Start());
  base::FilePath root;
  ASSERT_TRUE(base::PathRegistry::Get(base::kReliableReportCacheDirectory,
                                      &root));
  // Must be the very path where a channel looks for the older name, or the children would find
  // nothing to take over.
  const base::FilePath older =
      root.Append("nuvela_report").Append("completion_report.mmap");
  {
    // The real key is needed here, unlike in the packet tests, because the children open these
    // packets with it to read the application id.
    uint8_t key[16];
    QualityReportSender::GetCipherKey(key);
    MultiProcessSafetyMmapFile file;
    ASSERT_TRUE(
        file.Open(older, base::MemoryMappedFile::kReadWriteExtend, 0));
    // The domestic packet is written first, so the international run, which comes first, must pass
    // over a packet that is not its own to reach the one that is.
    for (const auto& [app, tag] :
         {std::make_pair(kDomesticApp, "older domestic"),
          std::make_pair(kIntlApp, "older international")}) {
      const std::vector<uint8_t> packet = BuildQualityPacket(
          1004, SharedByteBuffer::FromString(tag), app, 0, 1700000000000ull,
          2, key, Counter());
      file.Append(packet.data(), packet.size());
    }
    // Closed before any child starts, so the children open a file this process has finished with.
    file.Close();
  }
  auto run = [&](uint32_t app, const std::string& tag) {
    return RunApplication(home.path().value(), domestic.Url("/end"),
                          intl.Url("/end-intl"), app, tag);
  };

  // Its first Send takes over only the packets whose id is its own, so the saved international
  // report arrives with the new one and the domestic one stays in the file.
  ASSERT_EQ(0, run(kIntlApp, "intl run"));
  EXPECT_EQ((std::vector<ReportService::Received>{
                {kIntlApp, "intl run"}, {kIntlApp, "older international"}}),
            intl.Take());
  EXPECT_TRUE(domestic.Take().empty());
  EXPECT_TRUE(base::PathExists(older)) << "the domestic report was lost";

  // Takes the last packet out of the older file, after which the file itself is expected to be
  // gone.
  ASSERT_EQ(0, run(kDomesticApp, "domestic run"));
  EXPECT_EQ((std::vector<ReportService::Received>{
                {kDomesticApp, "domestic run"},
                {kDomesticApp, "older domestic"}}),
            domestic.Take());
  EXPECT_TRUE(intl.Take().empty());
  EXPECT_FALSE(base::PathExists(older));
}

}  // namespace
}  // namespace nuvela
