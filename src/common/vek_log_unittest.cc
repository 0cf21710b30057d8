#include "src/common/vek_log.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace {

TEST(VekLogTest, LongMessagesReachTheDelegateWhole) {
  for (size_t length : {0u, 1u, 2046u, 2047u, 2048u, 3000u, 20000u}) {
    SCOPED_TRACE(length);
    VekLogCapture log;
    const std::string body(length, 'x');
    VEK_LOG(kVekLogGainChanged, "<%s>", body.c_str());
    const std::vector<VekLogLine> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(kVekLogGainChanged, lines[0].level);
    EXPECT_EQ("<" + body + ">", lines[0].text);
  }
}

// Standard output is the host program's: a line without a delegate goes to
// standard error, whole, whatever its length.
TEST(VekLogTest, WithoutDelegateWritesStandardErrorNeverOutput) {
  VekLog_SetDelegate(nullptr, nullptr);
  // 2044 fills the first buffer exactly: its terminator becomes the newline.
  for (size_t length : {0u, 2044u, 2045u, 3000u}) {
    SCOPED_TRACE(length);
    const std::string body(length, 'y');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    VEK_LOG(kVekLogDiagnostic, "%s|%d", body.c_str(), 42);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(body + "|42\n", err);
  }
}

TEST(VekLogTest, FileLineAndFunctionStayOutOfTheText) {
  VekLogCapture log;
  VekLog_Print("some/file.cc", 17, "Function", 3, "plain");
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ("plain", log.Lines()[0].text);
  EXPECT_EQ(3, log.Lines()[0].level);
}

// Each delegate checks that it is called with its own user data: a line must
// never pair one delegate with the other's pointer while a configuration
// thread swaps them.
struct Sink {
  std::atomic<int> lines{0};
  std::atomic<int> mismatches{0};
};
Sink g_first, g_second;

void FirstDelegate(void* user, int32_t, const char*) {
  g_first.lines.fetch_add(1);
  if (user != &g_first)
    g_first.mismatches.fetch_add(1);
}

void SecondDelegate(void* user, int32_t, const char*) {
  g_second.lines.fetch_add(1);
  if (user != &g_second)
    g_second.mismatches.fetch_add(1);
}

TEST(VekLogTest, DelegateSwapsWhileAudioThreadsLog) {
  constexpr int kLoggers = 4;
  constexpr int kLinesEach = 2000;
  // The sinks outlive the test; no delegate is installed between runs.
  for (Sink* sink : {&g_first, &g_second}) {
    sink->lines = 0;
    sink->mismatches = 0;
  }
  VekLog_SetDelegate(&FirstDelegate, &g_first);
  std::atomic<int> done{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&done] {
      for (int i = 0; i < kLinesEach; ++i)
        VEK_LOG(kVekLogDiagnostic, "line %d", i);
      done.fetch_add(1);
    });
  }
  // Swap until every logger has finished: a fixed amount of logging, however
  // the threads are scheduled.
  for (int i = 0; done.load() < kLoggers; ++i) {
    if (i % 2)
      VekLog_SetDelegate(&FirstDelegate, &g_first);
    else
      VekLog_SetDelegate(&SecondDelegate, &g_second);
  }
  for (std::thread& t : loggers)
    t.join();
  VekLog_SetDelegate(nullptr, nullptr);

  EXPECT_EQ(kLoggers * kLinesEach, g_first.lines.load() + g_second.lines.load());
  EXPECT_EQ(0, g_first.mismatches.load());
  EXPECT_EQ(0, g_second.mismatches.load());
}

}  // namespace
