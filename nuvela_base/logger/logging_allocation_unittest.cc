// Heap allocations of logging on the calling thread. A program of its own:
// it replaces the global operator new to count, which ThreadSanitizer's
// runtime also defines.
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task_runner.h"
#include "base/test/allocation_counter.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

class LoggingAllocationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    if (done)
      return;
    done = true;
    SetLogPath(base::ProcessTempDir().value());
    InitLogging();
    SetLogCallback(base::BindRepeating(&Capture));
  }

  static void Capture(const std::string& text, int) {
    base::AutoLock hold(lines_lock_);
    lines_.push_back(text);
  }

  // Waits until the logging thread served everything posted before.
  static void Drain() {
    base::RefPtr<base::TaskRunner> runner = GetLoggingTaskRunner();
    ASSERT_TRUE(runner);
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(runner->PostTask(
        FROM_HERE,
        base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done))));
    done.Wait();
  }

  static int Count(const std::string& needle) {
    Drain();
    base::AutoLock hold(lines_lock_);
    int n = 0;
    for (const std::string& line : lines_)
      n += line.find(needle) != std::string::npos;
    return n;
  }

  static base::Lock lines_lock_;
  static std::vector<std::string> lines_;
};

base::Lock LoggingAllocationTest::lines_lock_;
std::vector<std::string> LoggingAllocationTest::lines_;

// Once lines are there to reuse, logging allocates nothing on the calling
// thread: not for the text, not for captured values or a throttle, not for
// waking the logging thread.
TEST_F(LoggingAllocationTest, SteadyStateLinesAllocateNothingOnTheProducer) {
  static const LogTag kTag = {"alloc", true};
  struct Case {
    const char* name;
    std::function<void(int)> log;
  } cases[] = {
      {"NUVELA_LOG",
       [](int i) { NUVELA_LOG(0, "alloc %d of %s at %.2f", i, "x", i * 0.5); }},
      {"LogPrintLimited",
       [](int i) { LogPrintLimited(0, "a.cc", 1, 1, "alloc %d", i); }},
      {"LogPrintTagged",
       [](int i) { LogPrintTagged(0, "a.cc", 2, &kTag, "alloc %u", i); }},
      {"LogPrintPlain", [](int i) { LogPrintPlain(0, "a.cc", 3, "alloc %d", i); }},
  };
  constexpr int kBurst = 100;
  constexpr int kPooledLines = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm up until two pools' worth of lines in a row allocated nothing:
    // pooled lines that earlier tests left, made for other lines, have
    // grown their buffers for this one, and the site is known.
    constexpr int kQuietBursts = 2 * kPooledLines / kBurst;
    constexpr int kMaxWarmUp = 20 * kQuietBursts;
    int warm_up = 0;
    for (int quiet = 0; quiet < kQuietBursts && warm_up < kMaxWarmUp;
         ++warm_up) {
      const uint64_t before = base::test::ThreadAllocationCount();
      for (int i = 0; i < kBurst; ++i)
        c.log(i);
      quiet = base::test::ThreadAllocationCount() == before ? quiet + 1 : 0;
      Drain();
    }
    ASSERT_LT(warm_up, kMaxWarmUp) << "never settled";
    uint64_t allocations = 0;
    for (int round = 0; round < 10; ++round) {
      const uint64_t before = base::test::ThreadAllocationCount();
      for (int i = 0; i < kBurst; ++i)
        c.log(round * kBurst + i);
      allocations += base::test::ThreadAllocationCount() - before;
      Drain();  // allocates for its own wait; not counted
    }
    EXPECT_EQ(0u, allocations) << "over " << 10 * kBurst << " lines";
  }
  EXPECT_GT(Count("]alloc "), 0);
}

}  // namespace
}  // namespace nuvela
