/*
 * Checks the public log functions against the running logging pipeline: how levels map, what a
 * null path does, and what a caller may rely on once setLogCallback has returned. A test registers
 * a callback, logs with NUVELA_LOG, and waits on its own thread for text that the logging thread
 * hands to onLog. Level, path and callback belong to the whole process, so each change outlasts
 * its test unless it is undone. To show that a line was not delivered, tests log a later line and
 * wait for that one, which depends on lines being served in order.
 */
#include "sdk/voxcore/include/zr_voxcore_log.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// At namespace scope, so that it is constructed before SetUpTestSuite calls InitLogging.
test::PrivateHome g_home;

// An upper bound only: a wait ends as soon as its line arrives, so the full time is spent only
// when a line is missing.
constexpr auto kPatience = std::chrono::seconds(30);

// Records the lines it is handed. Once retired (replaced, and the
// replacement returned), any further call counts as a fault.
class RecordingCallback : public IZRVoxCoreLogCallback {
 public:
  void onLog(const char* line, int32_t level) override {
    if (retired_.load())
      late_calls_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);
    // Copies the text, because the pointer is valid only during the call.
    lines_.emplace_back(line, level);
    changed_.notify_all();
  }

  // The level of the first line containing |text|, waiting for it; -1 when
  // none came.
  int32_t WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    int32_t level = -1;
    // The predicate runs once before any sleep, so a line that arrived earlier is found at once.
    // On a timeout the level stays -1.
    changed_.wait_for(hold, kPatience, [&] {
      for (const auto& line : lines_) {
        if (line.first.find(text) != std::string::npos) {
          level = line.second;
          return true;
        }
      }
      return false;
    });
    return level;
  }

  // Does not wait, so a count of 0 means something only after a later line is known to have
  // arrived.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& line : lines_)
      n += line.first.find(text) != std::string::npos;
    return n;
  }

  // Call this only after the replacing setLogCallback has returned; before that, a call still
  // running is legitimate and would be counted as late.
  void Retire() { retired_.store(true); }
  int late_calls() const { return late_calls_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, int32_t>> lines_;
  std::atomic<bool> retired_{false};
  std::atomic<int> late_calls_{0};
};

class ZRVoxCoreLogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitLogging(); }
  void TearDown() override {
    ZRVoxCoreLog::setLogCallback(nullptr);
    // Several tests log at severity 0 without setting a level, and would get nothing if a stricter
    // level were left behind.
    ZRVoxCoreLog::setLogLevel(ZRVoxCoreLogLevelInfo);
  }

  // A number no line of this process used before, so that the pipeline's
  // repeat filter never drops a test line.
  static int Fresh() {
    // Atomic because ReplacedCallbacksAreNeverCalledAgain draws numbers on two threads at once.
    static std::atomic<int> next{1};
    return next.fetch_add(1);
  }
};

TEST_F(ZRVoxCoreLogTest, PublicLevelsSetThePipelineMinimum) {
  const struct {
    int32_t public_level;
    int32_t pipeline_level;
  } cases[] = {
      {0, kAll},   {1, kAll},   {2, kInfo},  {3, kWarning}, {4, kError},
      {5, kFatal}, {6, kNone},  {7, kNone},  {9, kNone},    {-1, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_level);
    // The enum has int32_t as its fixed underlying type, so 7, 9 and -1 are valid values and reach
    // the default branch of PipelineLevel.
    ZRVoxCoreLog::setLogLevel(static_cast<ZRVoxCoreLogLevel>(c.public_level));
    EXPECT_EQ(c.pipeline_level, GetLogLevel());
  }
}

TEST_F(ZRVoxCoreLogTest, LinesArriveWithTheirPublicLevel) {
  RecordingCallback callback;
  ZRVoxCoreLog::setLogCallback(&callback);
  ZRVoxCoreLog::setLogLevel(ZRVoxCoreLogLevelVerbose);
  const int n = Fresh();
  // Severity 0 reaches DeliverLine as 1, and PublicLevel adds one more, giving 2.
  NUVELA_LOG(0, "level-info %d", n);
  NUVELA_LOG(1, "level-warning %d", n);
  NUVELA_LOG(2, "level-error %d", n);
  // A fatal line stops the process before any sink sees it; hand the sink
  // one as the pipeline would.
  OnLogLine("level-fatal\n", base::LOG_FATAL);
  EXPECT_EQ(2, callback.WaitFor("level-info " + std::to_string(n)));
  EXPECT_EQ(3, callback.WaitFor("level-warning " + std::to_string(n)));
  EXPECT_EQ(4, callback.WaitFor("level-error " + std::to_string(n)));
  EXPECT_EQ(5, callback.WaitFor("level-fatal"));
}

TEST_F(ZRVoxCoreLogTest, OutOfRangeLevelsLetOnlyFatalThrough) {
  RecordingCallback callback;
  ZRVoxCoreLog::setLogCallback(&callback);
  for (int32_t level : {9, -1}) {
    SCOPED_TRACE(level);
    ZRVoxCoreLog::setLogLevel(static_cast<ZRVoxCoreLogLevel>(level));
    const int n = Fresh();
    NUVELA_LOG(0, "dropped %d", n);
    NUVELA_LOG(1, "dropped %d", n + 1000000);
    NUVELA_LOG(2, "dropped %d", n + 2000000);
    // Asked of the filter directly, since logging a real fatal line would end the process.
    EXPECT_TRUE(base::ShouldCreateLogMessage(base::LOG_FATAL));
    EXPECT_FALSE(base::ShouldCreateLogMessage(base::LOG_ERROR));
  }
  // Lines are served in order: once the marker is in, the others had their
  // chance.
  ZRVoxCoreLog::setLogLevel(ZRVoxCoreLogLevelAll);
  NUVELA_LOG(0, "marker %d", Fresh());
  ASSERT_EQ(2, callback.WaitFor("marker"));
  EXPECT_EQ(0, callback.Count("dropped"));
}

TEST_F(ZRVoxCoreLogTest, NullPathMeansTheDefaultDirectory) {
  // Read before this test changes the path; TearDown does not restore paths, so the null call
  // below also does the cleaning up.
  const std::string default_path = GetLogPath();
  // The logging thread may still write there after the test.
  const base::FilePath& dir = base::ProcessTempDir();
  ZRVoxCoreLog::setLogPath(dir.value().c_str());
  EXPECT_EQ(dir.value(), GetLogPath());
  ZRVoxCoreLog::setLogPath(nullptr);
  EXPECT_EQ(default_path, GetLogPath());
}

TEST_F(ZRVoxCoreLogTest, NullCallbackStopsDelivery) {
  RecordingCallback callback;
  ZRVoxCoreLog::setLogCallback(&callback);
  ZRVoxCoreLog::setLogCallback(nullptr);
  callback.Retire();
  RecordingCallback witness;  // proves the line was served
  // DeliverLine picks the callback when it runs, not when the line is logged, so the witness may
  // receive this line too; only the cleared callback is checked for it.
  NUVELA_LOG(0, "after-clear %d", Fresh());
  ZRVoxCoreLog::setLogCallback(&witness);
  NUVELA_LOG(0, "witness %d", Fresh());
  ASSERT_EQ(2, witness.WaitFor("witness"));
  EXPECT_EQ(0, callback.Count("after-clear"));
  EXPECT_EQ(0, callback.late_calls());
}

// Blocks inside onLog on a line containing "hold" until released.
class BlockingCallback : public RecordingCallback {
 public:
  void onLog(const char* line, int32_t level) override {
    RecordingCallback::onLog(line, level);
    // Other lines pass straight through, so only the test's own line can block the logging thread.
    if (!strstr(line, "hold"))
      return;
    entered.Signal();
    released.Wait();
  }
  // Manual reset keeps both events signalled, so a wait that starts after the signal still
  // returns.
  base::WaitableEvent entered{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent released{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
};

TEST_F(ZRVoxCoreLogTest, ReplacingWaitsForTheRunningCall) {
  for (bool to_null : {false, true}) {
    SCOPED_TRACE(to_null);
    auto old = std::make_unique<BlockingCallback>();
    RecordingCallback next;
    ZRVoxCoreLog::setLogCallback(old.get());
    NUVELA_LOG(0, "hold %d", Fresh());
    // Without this wait the replacement could come before the line is served, find no running call
    // and return at once.
    ASSERT_TRUE(old->entered.TimedWait(base::TimeDelta::FromSeconds(30)));
    std::atomic<bool> returned{false};
    // Needs its own thread, because setLogCallback blocks until the test releases the old
    // callback.
    std::thread replacer([&] {
      ZRVoxCoreLog::setLogCallback(to_null ? nullptr : &next);
      returned.store(true);
    });
    // However long this waits, the replacement cannot have returned while
    // the old callback is still inside onLog.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // Lets onLog return; DeliverLine then takes the running count from 1 to 0 and wakes the
    // replacer, whose own count is 0.
    old->released.Signal();
    replacer.join();
    EXPECT_TRUE(returned.load());
    old.reset();  // the application frees it: nothing may touch it now
    NUVELA_LOG(0, "after-free %d", Fresh());
    if (!to_null) {
      EXPECT_EQ(2, next.WaitFor("after-free"));
    }
  }
}

TEST_F(ZRVoxCoreLogTest, ReplacedCallbacksAreNeverCalledAgain) {
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load())
      NUVELA_LOG(0, "busy %d", Fresh());
  });
  // Keeps every callback alive to the end, so that a late call is counted instead of reaching a
  // freed object.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < 2000; ++i) {
    callbacks.push_back(std::make_unique<RecordingCallback>());
    ZRVoxCoreLog::setLogCallback(callbacks.back().get());
    if (i > 0)
      callbacks[i - 1]->Retire();
    // Every third round (i = 2, 5, ...) clears the callback, so replacement by null and
    // registration into an empty slot are both exercised under load.
    if (i % 3 == 2) {
      ZRVoxCoreLog::setLogCallback(nullptr);
      callbacks.back()->Retire();
    }
  }
  // The last round, i = 1999, leaves its callback registered, as 1999 % 3 is 1.
  ZRVoxCoreLog::setLogCallback(nullptr);
  callbacks.back()->Retire();
  stop.store(true);
  logger.join();
  NUVELA_LOG(0, "settle %d", Fresh());
  RecordingCallback witness;
  ZRVoxCoreLog::setLogCallback(&witness);
  NUVELA_LOG(0, "final %d", Fresh());
  // Once this line is in, the busy lines before it have been served and the late counts can no
  // longer grow.
  ASSERT_EQ(2, witness.WaitFor("final"));
  int late = 0;
  for (const auto& callback : callbacks)
    late += callback->late_calls();
  EXPECT_EQ(0, late);
}

// Clears the callback from inside its own onLog.
class SelfClearingCallback : public RecordingCallback {
 public:
  void onLog(const char* line, int32_t level) override {
    RecordingCallback::onLog(line, level);
    if (strstr(line, "clear-me")) {
      // Runs inside DeliverLine on the same thread: one call is running and one is this thread's
      // own, so the wait condition 1 <= 1 holds at once. Without that allowance the call would
      // wait for itself forever.
      ZRVoxCoreLog::setLogCallback(nullptr);
      cleared.Signal();
    }
  }
  base::WaitableEvent cleared{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
};

TEST_F(ZRVoxCoreLogTest, CallbackMayClearItselfFromOnLog) {
  SelfClearingCallback callback;
  ZRVoxCoreLog::setLogCallback(&callback);
  NUVELA_LOG(0, "clear-me %d", Fresh());
  // setLogCallback returned inside onLog: no wait for its own call.
  ASSERT_TRUE(callback.cleared.TimedWait(base::TimeDelta::FromSeconds(30)));
  RecordingCallback witness;
  ZRVoxCoreLog::setLogCallback(&witness);
  NUVELA_LOG(0, "after-self-clear %d", Fresh());
  ASSERT_EQ(2, witness.WaitFor("after-self-clear"));
  EXPECT_EQ(0, callback.Count("after-self-clear"));
}

}  // namespace
}  // namespace nuvela
