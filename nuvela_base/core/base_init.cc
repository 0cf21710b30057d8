/*
 * Runs a fixed table of start-up steps once per process. InitBaseLibrary counts every call under a
 * lock; the call that finds the count at 0 walks the table, tells the observer each name and runs
 * the step. The small functions before the table give the start-up calls the one signature it
 * needs. The log path comes before logging in the table, so logging starts with the path already
 * set.
 */
#include "nuvela_base/core/base_init.h"

#include <atomic>

#include "base/command_line.h"
#include "base/synchronization/lock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/crash_report/crash_report.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/system/app_state_monitor.h"

namespace nuvela {

namespace {

std::atomic<int32_t> g_call_count{0};
std::atomic<void (*)(const char*)> g_step_observer{nullptr};

base::Lock& StartUpLock() {
  static base::Lock* const lock = new base::Lock();
  return *lock;
}

void InitCrashRecords(const BaseLibraryInitParams&) {
  CrashReport::Init();
}

void InitCommandLineAndStorage(const BaseLibraryInitParams& params) {
  base::CommandLine::Init(params.argc, params.argv);
  EnsureStorageRegistry();
}

void ApplyLogPath(const BaseLibraryInitParams& params) {
  if (!params.log_path.empty())
    SetLogPath(params.log_path);
}

void StartLogging(const BaseLibraryInitParams&) {
  InitLogging();
}

void InitTimestamps(const BaseLibraryInitParams&) {
  PresentationTimestamp::GetInstance()->Initialize();
}

void StartMonitor(const BaseLibraryInitParams&) {
  StartAppStateMonitor();
}

}  // namespace

const std::vector<BaseLibraryStartUpStep>& GetBaseLibraryStartUpSteps() {
  // Null entries: the TLS library's hook table and the CDN configuration
  // come with their own components.
  static const std::vector<BaseLibraryStartUpStep>* const steps =
      new std::vector<BaseLibraryStartUpStep>{
          {"CrashReport::Init", &InitCrashRecords},
          {"CommandLine::Init+EnsureStorageRegistry",
           &InitCommandLineAndStorage},
          {"SetLogPath", &ApplyLogPath},
          {"InitLogging", &StartLogging},
          {"PresentationTimestamp::Initialize", &InitTimestamps},
          {"InstallTlsHooks", nullptr},
          {"EnsureGlobalCdnConfig", nullptr},
          {"StartAppStateMonitor", &StartMonitor},
      };
  return *steps;
}

void InitBaseLibrary(const BaseLibraryInitParams& params) {
  // Taken before counting, so a caller that arrives during start-up waits here until the steps are
  // done. A step must not call InitBaseLibrary itself, as base::Lock is not recursive.
  base::AutoLock lock(StartUpLock());
  if (g_call_count.fetch_add(1) != 0)
    return;
  for (const BaseLibraryStartUpStep& step : GetBaseLibraryStartUpSteps()) {
    if (!step.run)
      continue;
    // Loaded once, so a change to null cannot slip in between the test and the call.
    if (auto observer = g_step_observer.load())
      observer(step.name);
    step.run(params);
  }
}

// Takes no lock, so it can already return 1 while the steps are still running.
int32_t GetBaseLibraryInitCallCount() {
  return g_call_count.load();
}

namespace internal {

void SetStartUpStepObserverForTesting(void (*observer)(const char* name)) {
  g_step_observer.store(observer);
}

}  // namespace internal

}  // namespace nuvela
