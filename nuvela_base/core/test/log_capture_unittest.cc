#include "nuvela_base/core/test/log_capture.h"

#include <atomic>
#include <memory>
#include <thread>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace test {
namespace {

TEST(LogCaptureTest, CollectsLinesAndLetsGo) {
  {
    LogCapture log;
    LOG(WARNING) << "disk full";
    EXPECT_EQ(1, log.Count("disk full"));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ('1', log.lines()[0][0]);  // the severity first
  }
  LogCapture later;
  LOG(WARNING) << "disk full";
  EXPECT_EQ(1, later.Count("disk full"));
}

// Other threads log at any time; a capture may go while one of them is
// inside the logging callback (ASan and TSan see a capture used after it
// went).
TEST(LogCaptureTest, CapturesComeAndGoWhileAnotherThreadLogs) {
  std::atomic<bool> done{false};
  std::thread logger([&] {
    while (!done.load())
      LOG(WARNING) << "tick";
  });
  for (int i = 0; i < 300; ++i) {
    auto log = std::make_unique<LogCapture>();
    std::this_thread::yield();
    log.reset();
  }
  LogCapture last;
  while (last.Count("tick") == 0)
    std::this_thread::yield();
  done = true;
  logger.join();
}

}  // namespace
}  // namespace test
}  // namespace nuvela
