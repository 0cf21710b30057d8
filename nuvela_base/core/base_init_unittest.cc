/*
 * Checks the step table, then the start-up itself. The second test runs in a new process because
 * the call count and the effects of the steps last as long as the process. There RecordStep, set
 * as the observer, collects names in g_ran while eight threads race into InitBaseLibrary, and each
 * thread notes how many steps had begun when its call returned. One more call with other
 * parameters must then change nothing but the count.
 */
#include "nuvela_base/core/base_init.h"

#include <signal.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/task_runner.h"
#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/system/app_state_monitor.h"

namespace nuvela {
namespace {

// Settings and the default log directory stay out of the real home.
test::PrivateHome g_home;

// Guards g_ran, which the observer fills on whichever thread gets to run the steps.
std::mutex g_lock;
std::vector<std::string> g_ran;

void RecordStep(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_ran.push_back(name);
}

size_t StepsRun() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_ran.size();
}

TEST(BaseInitTest, StepsAreListedInStartUpOrder) {
  const char* const expected[] = {
      "CrashReport::Init",
      "CommandLine::Init+EnsureStorageRegistry",
      "SetLogPath",
      "InitLogging",
      "PresentationTimestamp::Initialize",
      "InstallTlsHooks",
      "EnsureGlobalCdnConfig",
      "StartAppStateMonitor",
  };
  const bool available[] = {true, true, true, true, true, false, false, true};
  const std::vector<BaseLibraryStartUpStep>& steps =
      GetBaseLibraryStartUpSteps();
  // Stops the test on a mismatch, since a longer list would index past the two arrays.
  ASSERT_EQ(8u, steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_STREQ(expected[i], steps[i].name);
    EXPECT_EQ(available[i], steps[i].run != nullptr);
  }
}

// The whole start-up in one process: concurrent first callers, then a later
// call with other parameters. The steps run once per process, so each run
// of the test starts a new one.
TEST(BaseInitTest, ConcurrentFirstCallsRunTheStepsOnce) {
  base::test::ExpectPassesInNewProcess([] {
    // Set before the first thread starts, so no step goes unrecorded.
    internal::SetStartUpStepObserverForTesting(&RecordStep);
    const std::string default_log_path = GetLogPath();
    // Static, so the thread's lambda can use it without capturing it.
    static const char* argv_first[] = {"program", "--v=1"};
    constexpr int kCallers = 8;
    // Sized up front: each thread writes its own element, so no lock or reallocation is involved.
    std::vector<size_t> seen_on_return(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([i, &seen_on_return] {
        BaseLibraryInitParams params;
        params.argc = 2;
        params.argv = const_cast<char**>(argv_first);
        InitBaseLibrary(params);
        seen_on_return[i] = StepsRun();
      });
    }
    for (std::thread& caller : callers)
      caller.join();

    // Six names, not eight: the steps without a function are skipped before the observer is
    // called.
    const std::vector<std::string> expected = {
        "CrashReport::Init",
        "CommandLine::Init+EnsureStorageRegistry",
        "SetLogPath",
        "InitLogging",
        "PresentationTimestamp::Initialize",
        "StartAppStateMonitor"};
    {
      std::lock_guard<std::mutex> hold(g_lock);
      EXPECT_EQ(expected, g_ran);
    }
    // Every caller returned only after the steps had finished.
    for (size_t seen : seen_on_return)
      EXPECT_EQ(expected.size(), seen);
    EXPECT_EQ(kCallers, GetBaseLibraryInitCallCount());

    static const char* argv_later[] = {"program", "--other"};
    BaseLibraryInitParams later;
    later.argc = 2;
    later.argv = const_cast<char**>(argv_later);
    later.log_path = "/elsewhere";
    InitBaseLibrary(later);
    EXPECT_EQ(expected.size(), StepsRun());
    EXPECT_EQ(kCallers + 1, GetBaseLibraryInitCallCount());
    internal::SetStartUpStepObserverForTesting(nullptr);

    // What the steps started.
    ASSERT_NE(nullptr, base::CommandLine::ForCurrentProcess());
    EXPECT_TRUE(base::CommandLine::ForCurrentProcess()->HasSwitch("v"));
    // The switch of the later call must be absent, which shows that its arguments never reached
    // the command line.
    EXPECT_FALSE(base::CommandLine::ForCurrentProcess()->HasSwitch("other"));
    struct sigaction installed = {};
    // With a null new action, sigaction only reads the current handler. SA_ONSTACK matters because
    // a handler needs another stack when the fault is a stack overflow.
    ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &installed));
    EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);
    EXPECT_TRUE(installed.sa_flags & SA_ONSTACK);
    EXPECT_GE(PresentationTimestamp::GetInstance()->Now(), 1000u);
    EXPECT_FALSE(IsAppInBackground());
    EXPECT_NE(nullptr, GetLoggingTaskRunner());
    // Neither the empty first path nor the later one changed the directory.
    EXPECT_EQ(default_log_path, GetLogPath());
  });
}

}  // namespace
}  // namespace nuvela
