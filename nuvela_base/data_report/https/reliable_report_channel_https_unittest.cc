/*
 * Tests the report channel end to end against a local HTTP server. The fixture gives the channel a
 * hand-run queue, so back-off and idle periods pass in virtual time while the server's replies
 * arrive in real time; calls on the channel take effect once that queue is run. The threaded test
 * uses the channel's own queue instead. The kill tests start this same program again as a child
 * that caches packets in the parent test's home, kill it, and then check what a new channel of the
 * same name delivers from there.
 */
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace {

using test::ManualDispatchQueue;
using test::RecordedRequest;
using test::TestHttpServer;
using test::TestReply;

// Lives as long as the program, so the home of each test is made and removed within its lifetime.
test::PrivateHome g_home;

// Limits real time only, for loops that wait on sockets or child processes. The 8 s back-off and
// the 60 s idle period are skipped in virtual time and hardly count against it.
constexpr auto kDeadline = std::chrono::seconds(60);

// Undoes the channel's compression. Window bits of -15 mean a raw deflate stream without zlib
// header or checksum, as RawDeflate makes it. The output is limited to 65536 bytes; failures come
// back as marker strings that equal none of the packets compared here.
std::string Inflate(const std::string& raw) {
  z_stream stream = {};
  if (inflateInit2(&stream, -15) != Z_OK)
    return "<init>";
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes produced. This has to wait until inflate has run, because
  // next_out points into the string.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  // Z_STREAM_END means the whole stream was decoded. Truncated input, or output that does not fit,
  // ends with another code and so gives "<bad>".
  return result == Z_STREAM_END ? out : "<bad>";
}

class ReportChannelTest : public testing::Test {
 protected:
  // The option is process-wide, so every test starts from a known value, the mmap cache, whatever
  // ran before.
  void SetUp() override { SetOption(2); }
  void TearDown() override {
    // Stop's work runs on the queue, which moves only when the test runs it. Draining it also
    // releases the strong references that queued tasks hold, so the reset below can destroy the
    // channel. Tests that reset channel_ themselves skip this.
    if (channel_) {
      channel_->Stop();
      queue_->RunUntilIdle();
    }
    channel_.reset();
    server_.Stop();
    SetOption(-1);
  }

  // -1 unsets the key.
  static void SetOption(int option) {
    const std::string& key =
        BaseConfigKeys::GetInstance().reliable_report_cache_option;
    if (option < 0)
      ResetConfig(key, kMemory);
    else
      SetConfigValue(key, static_cast<uint64_t>(option), kMemory,
                     std::nullopt);
    // The channel code reads the key once and keeps the result; without this call the first value
    // read would hold for all later tests in the process.
    ResetReportCacheOptionForTesting();
  }

  // The handler is set before the server starts, so the first request already meets it. With a
  // null handler the server's default reply applies, which the compression test expects to count
  // as a delivery.
  void StartServer(TestHttpServer::Handler handler) {
    server_.SetHandler(std::move(handler));
    ASSERT_TRUE(server_.Start());
  }

  // Replaces channel_. A previous channel must have been stopped and the queue drained first,
  // since both would share queue_ and perhaps a cache file. On return the start has run, cache
  // loading included, so a test can check the reloaded packets at once.
  void MakeChannel(const std::string& name,
                   const std::string& url,
                   bool compress = false) {
    channel_ = std::make_shared<ReliableReportChannelHttps>(name, url, 443,
                                                            false, compress);
    // A local copy lets the factory share ownership of the queue instead of capturing the fixture.
    // The factory must be in place before Start, which is when the channel asks for its queue.
    std::shared_ptr<ManualDispatchQueue> queue = queue_;
    channel_->SetQueueFactoryForTesting([queue] { return queue; });
    channel_->Start();
    queue_->RunUntilIdle();
  }

  // Queues a packet that is cached on disk and goes behind those already waiting. It shows up in
  // Snap() only after the queue has been run.
  void Send(const std::string& packet) {
    channel_->SendPacket(packet.data(), packet.size(), true, false);
  }

  ReliableReportChannelHttps::Snapshot Snap() {
    return channel_->GetSnapshot();
  }

  // Runs the channel's tasks, moving virtual time only while no request is
  // in flight, until |done| holds; false after a minute of real time.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // Due tasks run first, then the condition is tested, and only then may time move, so the
      // condition is seen before a later timer can change the state again.
      queue_->RunUntilIdle();
      if (done())
        return true;
      // RunNext jumps to the next delayed task. During a request that would fire many ticks before
      // the real server could answer, so the loop sleeps 1 ms and lets the reply arrive. It sleeps
      // as well when the queue has no task to run.
      if (Snap().in_flight > 0 || !queue_->RunNext())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Runs until the next response has been handled.
  bool RunOneResponse() {
    // Success and failure both count as a response: from 0 + 0, a failed send gives 0 + 1 and ends
    // the wait. This lets a test read the timer period between two attempts.
    const auto before = Snap();
    return RunUntil([&] {
      const auto now = Snap();
      return now.successful + now.failed > before.successful + before.failed;
    });
  }

  // Searches the whole home recursively. The trailing wildcard finds "<name>.cache" and
  // "<name>.mmap" alike, so an empty result shows that neither was written.
  std::vector<std::string> CacheFilesNamed(const std::string& name) {
    std::vector<std::string> found;
    base::FileEnumerator files(home_.path(), true,
                               base::FileEnumerator::kFiles, name + "*");
    for (base::FilePath p = files.Next(); !p.empty(); p = files.Next())
      found.push_back(p.value());
    return found;
  }

  // Each test caches into a home of its own: packets an earlier test, or an
  // earlier run of this one, left in a channel's file would be sent again.
  test::PrivateHome home_;
  TestHttpServer server_;
  std::shared_ptr<ManualDispatchQueue> queue_ =
      std::make_shared<ManualDispatchQueue>();
  // Declared last and therefore destroyed first, ahead of the queue, the server and the home
  // directory it uses.
  std::shared_ptr<ReliableReportChannelHttps> channel_;
};

// A verdict without tuning fields: the packet counts as delivered and the channel keeps its
// default interval and limits.
const char kSuccess[] = R"({"bytes_errinfo":"success"})";

TEST_F(ReportChannelTest, CallsBeforeStartAreDroppedWithOneWarning) {
  // May live on the stack because it is never started, so no task needs a shared pointer to it.
  ReliableReportChannelHttps channel("early", "http://127.0.0.1:1/", 443,
                                     false, false);
  test::LogCapture log;
  channel.SendPacket("a", 1, true, false);
  channel.SendPacket("b", 1, true, false);
  channel.SetResendInterval(10);
  // One limiter with a 60000 ms period serves all warnings of a channel. The first call uses it
  // up, which silences the second SendPacket and also SetResendInterval, although its text
  // differs.
  EXPECT_EQ(1, log.Count("SendPacket, channel is not initialized"));
  EXPECT_EQ(0, log.Count("SetResendInterval, channel is not initialized"));
}

TEST_F(ReportChannelTest, EmptyUrlCountsNothing) {
  MakeChannel("no_url", "");
  Send("x");
  queue_->RunUntilIdle();
  // Without an endpoint the packet is discarded before it is counted, so not even "needed" rises.
  EXPECT_EQ(0u, Snap().needed);
  EXPECT_EQ(0u, Snap().pending);
}

TEST_F(ReportChannelTest, DeliversInOrderOnePerTick) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = kSuccess;
    return reply;
  });
  MakeChannel("ordered", server_.Url("/report"));
  for (const char* p : {"p1", "p2", "p3"})
    Send(p);
  ASSERT_TRUE(RunUntil([&] { return Snap().successful == 3; }));
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(3u, seen.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("POST", seen[i].method);
    EXPECT_EQ("/report", seen[i].path);
    EXPECT_EQ("p" + std::to_string(i + 1), seen[i].body);
  }
  // Three sends for three packets: nothing was sent twice.
  EXPECT_EQ(3u, Snap().actual);
  EXPECT_EQ(0u, Snap().pending);
  // Read right after the third reply, while the resend timer still runs; the period becomes 0 only
  // once the timer stops, as checked below.
  EXPECT_EQ(100u, Snap().timer_period_ms);
  // With nothing left the timer stops and the client goes after 60 s.
  ASSERT_TRUE(RunUntil([&] { return !Snap().has_http_client; }));
  EXPECT_EQ(0u, Snap().timer_period_ms);
}

TEST_F(ReportChannelTest, OverflowDropsTheOldestFifty) {
  StartServer(nullptr);
  MakeChannel("overflow", server_.Url("/"));
  for (int i = 0; i < 201; ++i)
    Send("packet" + std::to_string(i));
  queue_->RunUntilIdle();  // no tick has come yet: nothing was sent
  // Reaching the bound of 200 drops the oldest 50, packet0 to packet49, and 201 - 50 leaves 151.
  // The trimming is not repeated for each further packet.
  const auto snap = Snap();
  EXPECT_EQ(201u, snap.needed);
  EXPECT_EQ(50u, snap.dropped);
  EXPECT_EQ(151u, snap.pending);
  ASSERT_TRUE(RunUntil([&] { return server_.RequestCount() >= 1; }));
  EXPECT_EQ("packet50", server_.Requests()[0].body);
}

TEST_F(ReportChannelTest, FailuresBackOffThenDrop) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.status = 500;
    return reply;
  });
  MakeChannel("backoff", server_.Url("/"));
  Send("doomed");
  std::vector<uint32_t> periods;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(RunOneResponse()) << i;
    periods.push_back(Snap().timer_period_ms);
  }
  // Failures one to four walk through kBackoffMs and the fifth stays at its last entry. The fifth
  // failure also drops the packet, so the limit of 5 counts the first send too, and the server
  // sees five requests rather than six.
  EXPECT_EQ((std::vector<uint32_t>{1000, 2000, 4000, 8000, 8000}), periods);
  const auto snap = Snap();
  EXPECT_EQ(5u, snap.failed);
  EXPECT_EQ(1u, snap.dropped);
  EXPECT_EQ(0u, snap.pending);
  EXPECT_EQ(5u, server_.RequestCount());
}

TEST_F(ReportChannelTest, VerdictRetunesTheChannel) {
  // Atomic because the test changes it while the server's handler reads it from another thread.
  std::atomic<bool> fail{false};
  StartServer([&fail](const RecordedRequest&) {
    TestReply reply;
    if (fail) {
      reply.close_abruptly = true;
      return reply;
    }
    reply.body = R"({"bytes_errinfo":"success","uint32_send_interval":3000,)"
                 R"("uint32_max_resend_count":2,"uint32_report_duration":30})";
    return reply;
  });
  MakeChannel("verdict", server_.Url("/"));
  EXPECT_EQ(10000u, channel_->GetReportDuration());
  Send("first");
  ASSERT_TRUE(RunOneResponse());
  EXPECT_EQ(3000u, Snap().timer_period_ms);
  EXPECT_EQ(2u, Snap().max_resend_count);
  // The verdict gives this field in seconds and the channel keeps milliseconds: 30 becomes 30000.
  // The send interval is already in milliseconds and stays 3000.
  EXPECT_EQ(30000u, channel_->GetReportDuration());

  fail = true;
  Send("second");
  ASSERT_TRUE(RunOneResponse());
  // An interval set by the server takes the place of the back-off, which would give 1000 after a
  // first failure.
  EXPECT_EQ(3000u, Snap().timer_period_ms);
  // With the limit now 2, the first failure leaves the packet pending and the second one below
  // drops it.
  EXPECT_EQ(1u, Snap().pending);
  ASSERT_TRUE(RunOneResponse());
  EXPECT_EQ(1u, Snap().dropped);
  EXPECT_EQ(0u, Snap().pending);
}

TEST_F(ReportChannelTest, BadVerdictsStillCountAsDelivered) {
  // One reply per packet: an empty body, text that is not JSON, JSON that is not an object, a
  // refusal, a success whose tuning values are zero, negative or of the wrong type, and arrays
  // nested 300 deep. A completed HTTP exchange counts as delivery in each case, and no setting may
  // change.
  const std::vector<std::string> bodies = {
      "", "not json", "[1,2]", R"({"bytes_errinfo":"failed"})",
      R"({"bytes_errinfo":"success","uint32_send_interval":0,)"
      R"("uint32_max_resend_count":-1,"uint32_report_duration":"30"})",
      std::string(300, '[') + std::string(300, ']')};
  std::atomic<size_t> next{0};
  StartServer([&](const RecordedRequest&) {
    TestReply reply;
    reply.body = bodies[next++ % bodies.size()];
    return reply;
  });
  MakeChannel("bad_verdicts", server_.Url("/"));
  for (size_t i = 0; i < bodies.size(); ++i)
    Send("x" + std::to_string(i));
  ASSERT_TRUE(RunUntil([&] { return Snap().successful == bodies.size(); }));
  EXPECT_EQ(0u, Snap().failed);
  EXPECT_EQ(100u, Snap().timer_period_ms);
  EXPECT_EQ(5u, Snap().max_resend_count);
  EXPECT_EQ(10000u, channel_->GetReportDuration());
}

TEST_F(ReportChannelTest, CompressedPacketsInflateToTheOriginal) {
  StartServer(nullptr);
  MakeChannel("deflated", server_.Url("/"), true);
  const std::string small = "0123456789";  // grows when deflated
  const std::string large(5000, 'z');
  Send(small);
  Send(large);
  ASSERT_TRUE(RunUntil([&] { return Snap().successful == 2; }));
  const std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(2u, seen.size());
  // The short packet is sent deflated even though that makes it longer; a body sent as it is would
  // not inflate to the original.
  EXPECT_EQ(small, Inflate(seen[0].body));
  // Each body inflates by itself, which shows that the shared deflate stream is reset between
  // packets.
  EXPECT_EQ(large, Inflate(seen[1].body));
  EXPECT_LT(seen[1].body.size(), 100u);
}

TEST_F(ReportChannelTest, CacheOptionsChooseTheFile) {
  // The row with the key unset must behave like option 2, the default. Each row has a channel name
  // of its own, so files left by earlier rows cannot match the search for "opt_zero".
  const struct {
    int option;  // -1: key unset
    const char* name;
    const char* file;  // "" when nothing may be written
  } cases[] = {
      {-1, "completion_report", "completion_report.mmap"},
      {2, "opt_two", "opt_two.mmap"},
      {1, "opt_one", "opt_one.cache"},
      {0, "opt_zero", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the channel starts, because starting opens the cache file that the option
    // selects.
    SetOption(c.option);
    // No server: the packet stays pending and cached.
    MakeChannel(c.name, "http://127.0.0.1:1/");
    Send("kept");
    queue_->RunUntilIdle();
    const std::vector<std::string> files = CacheFilesNamed(c.name);
    if (*c.file) {
      ASSERT_FALSE(channel_->CachePath().empty());
      EXPECT_EQ(c.file, channel_->CachePath().BaseName().value());
      EXPECT_EQ("nuvela_report",
                channel_->CachePath().DirName().BaseName().value());
    } else {
      EXPECT_TRUE(channel_->CachePath().empty());
      EXPECT_TRUE(files.empty());
    }
    channel_->Stop();
    queue_->RunUntilIdle();
    channel_.reset();
  }
}

TEST_F(ReportChannelTest, CachedPacketsSurviveARestart) {
  for (int option : {2, 1}) {
    SCOPED_TRACE(option);
    SetOption(option);
    const std::string name = "restart" + std::to_string(option);
    MakeChannel(name, "http://127.0.0.1:1/");
    Send("survivor-a");
    Send("survivor-b");
    // Runs the caching but moves no time, so no resend tick comes and both packets are still
    // unsent when the channel stops.
    queue_->RunUntilIdle();
    channel_->Stop();
    queue_->RunUntilIdle();
    channel_.reset();

    server_.Stop();
    server_.SetHandler([](const RecordedRequest&) {
      TestReply reply;
      reply.body = kSuccess;
      return reply;
    });
    ASSERT_TRUE(server_.Start());
    // The second pass reuses the same server object, so requests are counted from here and not
    // from zero.
    const size_t before = server_.RequestCount();
    MakeChannel(name, server_.Url("/"));
    // Packets reloaded from the cache count as needed in the new channel, just like freshly queued
    // ones.
    EXPECT_EQ(2u, Snap().needed);
    EXPECT_EQ(2u, Snap().pending);
    ASSERT_TRUE(RunUntil([&] { return Snap().successful == 2; }));
    const std::vector<RecordedRequest> seen = server_.Requests();
    ASSERT_EQ(before + 2, seen.size());
    EXPECT_EQ("survivor-a", seen[before].body);
    EXPECT_EQ("survivor-b", seen[before + 1].body);
    channel_->Stop();
    queue_->RunUntilIdle();
    channel_.reset();
    // Delivered packets are gone from the cache.
    MakeChannel(name, server_.Url("/"));
    EXPECT_EQ(0u, Snap().pending);
    channel_->Stop();
    queue_->RunUntilIdle();
    channel_.reset();
  }
}

TEST(ReportChannelThreadedTest, PacketsFromManyThreadsAllArrive) {
  // A packet still in flight when an earlier run stopped stays in its cache
  // and is sent again by the next start: each run caches in a home of its own.
  test::PrivateHome home;
  TestHttpServer server;
  server.SetHandler([](const RecordedRequest&) {
    TestReply reply;
    reply.body = kSuccess;
    return reply;
  });
  ASSERT_TRUE(server.Start());
  // No queue factory is set, so this channel runs on its own queue with real timers. At one packet
  // per 100 ms tick, 20 packets take about two seconds.
  auto channel = std::make_shared<ReliableReportChannelHttps>(
      "threaded_channel", server.Url("/"), 443, true, false);
  channel->Start();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&channel, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string packet = std::to_string(t) + ":" + std::to_string(i);
        channel->SendPacket(packet.data(), packet.size(), true, false);
      }
    });
  }
  for (std::thread& s : senders)
    s.join();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Progress is read from the server because GetSnapshot may be called only on the channel's
  // queue, which is not this thread.
  while (server.RequestCount() < 20 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  channel->Stop();
  EXPECT_EQ(20u, server.RequestCount());
  std::vector<std::string> bodies;
  for (const RecordedRequest& r : server.Requests())
    bodies.push_back(r.body);
  std::sort(bodies.begin(), bodies.end());
  // Sorting puts equal bodies side by side, so finding no equal neighbours means all are distinct.
  // Together with the count of 20, each of the 4 x 5 packets arrived exactly once.
  EXPECT_EQ(bodies.end(), std::adjacent_find(bodies.begin(), bodies.end()));
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// Serves as both switch and argument: the helper test skips itself unless the variable is set, and
// its value is the home directory that parent and child share.
constexpr char kChildHomeVariable[] = "NUVELA_REPORT_CHILD_HOME";
constexpr char kChildChannel[] = "killed_child";

// Runs only inside the child process of the next test: queues one packet
// for an unreachable endpoint, says so through a marker file once it is
// cached, and waits to be killed.
TEST(ReportChannelChild, CachesAPacketThenWaitsToBeKilled) {
  const char* home = getenv(kChildHomeVariable);
  if (!home)
    GTEST_SKIP() << "helper of KilledProcessLosesNoPacket";
  // Points the child at the parent test's home, so that its cache lands where the parent's channel
  // will look. This must happen before the channel starts.
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    setenv(name, home, 1);
  auto queue = std::make_shared<ManualDispatchQueue>();
  auto channel = std::make_shared<ReliableReportChannelHttps>(
      kChildChannel, "http://127.0.0.1:1/", 443, false, false);
  channel->SetQueueFactoryForTesting([queue] { return queue; });
  channel->Start();
  channel->SendPacket("precious", 8, true, false);
  queue->RunUntilIdle();
  ASSERT_EQ(1u, channel->GetSnapshot().pending);
  const std::string marker = std::string(home) + "/child_ready";
  // Written only after the queue has run the caching, so a parent that waits for this file cannot
  // kill the child too early.
  ASSERT_EQ(1, base::WriteFile(base::FilePath(marker), "1", 1));
  // The child must never leave the test, as an orderly end would not be the sudden death under
  // test. The loop covers pause returning after a handled signal.
  for (;;)
    pause();
}

// Starts this test program running only the test |name|, with |variables|
// ("NAME=value") added to this process's environment; 0 on failure. The
// child is killed, so its own temporary directories go under |temp_root|,
// which outlives it.
pid_t SpawnTest(const std::string& name,
                const std::vector<std::string>& variables,
                const std::string& temp_root) {
  // posix_spawn does not search PATH, so the program must have been started by a path that is
  // still valid from the current directory.
  const std::string program = testing::internal::GetArgvs()[0];
  const std::string filter = "--gtest_filter=" + name;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    // The inherited entry is left out rather than overridden, because with two TMPDIR entries a
    // lookup could find the old one. The 7 is the length of "TMPDIR=".
    if (strncmp(*e, "TMPDIR=", 7) != 0)
      environment.push_back(*e);
  }
  environment.insert(environment.end(), variables.begin(), variables.end());
  environment.push_back("TMPDIR=" + temp_root);
  std::vector<char*> envp;
  // envp points into the strings of |environment|, so that vector must not change from here until
  // the spawn returns.
  for (std::string& e : environment)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()),
                  const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  // Returns an error number, 0 for success. A program that cannot be executed may still give a
  // child, which then exits with 127; the callers notice this through waitpid.
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv,
                  envp.data()) != 0)
    return 0;
  return child;
}

TEST_F(ReportChannelTest, KilledProcessLosesNoPacket) {
  const std::string home = home_.path().value();
  const std::string marker = home + "/child_ready";
  const pid_t child =
      SpawnTest("ReportChannelChild.CachesAPacketThenWaitsToBeKilled",
                {std::string(kChildHomeVariable) + "=" + home}, home);
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!base::PathExists(base::FilePath(marker))) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so a
    // child that fails early is reported at once instead of after a minute.
    ASSERT_EQ(0, waitpid(child, &status, WNOHANG)) << "child ended early";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(0, kill(child, SIGKILL));
  int status = 0;
  // Waits until the child is really gone. Only then can the new channel take over the cache file,
  // which a live process would still hold.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));

  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = kSuccess;
    return reply;
  });
  // The same name and the same option lead to the child's file: the child leaves the key unset,
  // which means 2, and SetUp chose 2 here.
  MakeChannel(kChildChannel, server_.Url("/"));
  ASSERT_TRUE(RunUntil([&] { return Snap().successful == 1; }));
  ASSERT_EQ(1u, server_.RequestCount());
  EXPECT_EQ("precious", server_.Requests()[0].body);
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

constexpr char kRewriteHomeVariable[] = "NUVELA_REPORT_REWRITE_HOME";
constexpr char kRewriteOptionVariable[] = "NUVELA_REPORT_REWRITE_OPTION";
constexpr char kRewriteChannel[] = "rewrite_killed";
constexpr int kRewritePackets = 140;  // below the channel's trimming bound

// Parent and child build the same text from the index, so the parent can read the index from a
// received body and compare all its bytes, which exposes a packet that was cached only in part.
std::string RewritePacket(int index) {
  // Large enough that rewriting the cache takes a while to strike.
  return "packet-" + std::to_string(index) + "-" + std::string(4000, 'x');
}

// Runs only inside the child process of the next test: queues packets for
// an unreachable endpoint, noting in "progress" each one whose cache rewrite
// has finished, until it is killed.
TEST(ReportChannelChild, QueuesPacketsUntilKilled) {
  const char* home = getenv(kRewriteHomeVariable);
  const char* option = getenv(kRewriteOptionVariable);
  if (!home || !option)
    GTEST_SKIP() << "helper of KillDuringCacheRewritesLosesNoPacket";
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
    setenv(name, home, 1);
  // The configuration lives in the memory of each process, so the parent passes the option through
  // the environment and the child sets it again before its channel starts.
  SetConfigValue(BaseConfigKeys::GetInstance().reliable_report_cache_option,
                 static_cast<uint64_t>(atoi(option)), kMemory, std::nullopt);
  ResetReportCacheOptionForTesting();
  auto queue = std::make_shared<ManualDispatchQueue>();
  auto channel = std::make_shared<ReliableReportChannelHttps>(
      kRewriteChannel, "http://127.0.0.1:1/", 443, false, false);
  channel->SetQueueFactoryForTesting([queue] { return queue; });
  channel->Start();
  const base::FilePath progress(std::string(home) + "/progress");
  for (int i = 0; i < kRewritePackets; ++i) {
    const std::string packet = RewritePacket(i);
    channel->SendPacket(packet.data(), packet.size(), true, false);
    // The rewrite ends before the index is noted. A noted packet is therefore certainly cached,
    // and at most one cached packet can be missing from the notes.
    queue->RunUntilIdle();
    const std::string line = std::to_string(i) + "\n";
    ASSERT_TRUE(base::AppendToFile(progress, line.data(),
                                   static_cast<int>(line.size())));
  }
  for (;;)
    pause();
}

// Every packet whose caching finished before a kill -9, which strikes at a
// random point of the cache rewrites, is sent exactly once after a restart.
TEST_F(ReportChannelTest, KillDuringCacheRewritesLosesNoPacket) {
  StartServer([](const RecordedRequest&) {
    TestReply reply;
    reply.body = kSuccess;
    return reply;
  });
  const std::string home = home_.path().value();
  // A fixed seed gives the same thresholds in each run; the exact moment of the kill still depends
  // on timing.
  unsigned seed = 7;
  for (int option : {1, 2}) {
    SetOption(option);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("option " + std::to_string(option) + " round " +
                   std::to_string(round));
      const base::FilePath progress(home + "/progress");
      // Empties the notes of the previous round, which would otherwise count towards this one.
      ASSERT_EQ(0, base::WriteFile(progress, "", 0));
      const pid_t child =
          SpawnTest("ReportChannelChild.QueuesPacketsUntilKilled",
                    {std::string(kRewriteHomeVariable) + "=" + home,
                     std::string(kRewriteOptionVariable) + "=" +
                         std::to_string(option)},
                    home);
      ASSERT_GT(child, 0);
      // Gives 5 to 124, below the 140 packets the child queues, so the kill normally strikes while
      // it is still rewriting.
      const int kill_after = 5 + static_cast<int>(rand_r(&seed) % 120);
      auto written = [&] {
        std::string text;
        base::ReadFileToString(progress, &text);
        // Counts line ends, so a line that was only partly written is not taken as a finished
        // packet.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      };
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (written() < kill_after) {
        int status = 0;
        ASSERT_EQ(0, waitpid(child, &status, WNOHANG)) << "child ended early";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_EQ(0, kill(child, SIGKILL));
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      // Counted again after the child's end, because it may have cached more packets between the
      // last poll and the kill.
      const int cached = written();

      const size_t before = server_.RequestCount();
      MakeChannel(kRewriteChannel, server_.Url("/"));
      // Whatever the cache held is loaded as pending by the start.
      ASSERT_TRUE(RunUntil([&] {
        const auto now = Snap();
        // Both must be 0: a packet being sent is held apart from the pending ones and would become
        // pending again if the send failed. Waiting for this also empties the cache for the next
        // round.
        return now.pending == 0 && now.in_flight == 0;
      }));
      // The extra element keeps seen[cached] valid when all 140 packets were noted.
      std::vector<int> seen(kRewritePackets + 1, 0);
      const std::vector<RecordedRequest> requests = server_.Requests();
      for (size_t r = before; r < requests.size(); ++r) {
        const std::string& body = requests[r].body;
        // atoi stops at the dash after the number: "packet-57-xxx" gives 57. The comparison below
        // then confirms the whole body before the count is raised.
        const int index = atoi(body.c_str() + strlen("packet-"));
        ASSERT_EQ(RewritePacket(index), body);
        ++seen[index];
      }
      // With 57 noted, packets 0 to 56 must have arrived exactly once, packet 57 at most once, and
      // none from 58 on.
      for (int i = 0; i < cached; ++i)
        EXPECT_EQ(1, seen[i]) << "packet " << i << " of " << cached;
      EXPECT_LE(seen[cached], 1);  // its rewrite may have finished unnoted
      for (int i = cached + 1; i <= kRewritePackets; ++i)
        EXPECT_EQ(0, seen[i]) << "packet " << i;
      // The channel must let go of the cache file before the next round's child opens a file of
      // the same name.
      channel_->Stop();
      queue_->RunUntilIdle();
      channel_.reset();
    }
  }
}

}  // namespace
}  // namespace nuvela
