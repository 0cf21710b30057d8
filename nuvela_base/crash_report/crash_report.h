// Crash records: when the process dies on a fatal signal, handlers installed
// at start-up leave an exception-information file (a small JSON object: the
// signal, the SDK version, the thread) and, when switched on, a crash dump
// (device and process figures, the crashing thread's stack, the loaded
// images) in the crash-record directory, then pass the signal on to the
// handler installed before, or let the default action end the process.
//
//   nuvela::CrashReport::Init();   // once, at base-library start-up
//   // after a SIGSEGV: <Caches>/.../exceptions/Exception_<pid>_<secs>.info
//   //   {"exception_code":11,"if_sdk_thread":0,"sdk_version":"13.6.0.243",
//   //    "thread_bizid":65536}
//
// Configuration "com.nuvela.base.crash.report.enabled" (default 1): 0 off;
// any other value writes information files; bit 1 (value & 2) also writes
// crash dumps "Crash_<type tag>_<pid>_<secs>_<random>_<attempt>.zrdmp".
// Records older than ten days are deleted at the next start.
//
// Signals handled, in installation order: SIGSEGV, SIGABRT, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, on an alternate stack of 131072 bytes installed on the
// initialising thread unless that thread already has one.
//
// Signal safety: the handler allocates nothing and takes no lock on the way
// to the information file (text built in fixed buffers, files written with
// open/write/close, a flag in place of a mutex). The crash dump additionally
// reads the memory figures of the system information (a short lock there),
// symbolises frames with backtrace_symbols_fd and walks the loader's image
// list. The stack is walked through frame pointers, each frame read through
// a pipe first, so a broken chain ends the walk instead of faulting.
//
// Threading: Init runs on the thread starting the base library; the
// clean-up runs on the low-priority thread. The handler may run on any
// thread; while one thread writes records, others return at once.
#ifndef NUVELA_BASE_CRASH_REPORT_CRASH_REPORT_H_
#define NUVELA_BASE_CRASH_REPORT_CRASH_REPORT_H_

#include <signal.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/files/file_path.h"

namespace nuvela {

class CrashReport {
 public:
  // Makes the process's CrashReportImpl and initialises it.
  static void Init();
};

class CrashReportImpl {
 public:
  static constexpr size_t kAlternateStackSize = 131072;
  static constexpr int64_t kRecordMaxAgeSeconds = 864000;  // ten days
  static constexpr int32_t kDumpAttempts = 1024;
  // Bit of the configuration value that switches crash dumps on.
  static constexpr int32_t kCrashDumpBit = 2;

  // The process's instance, made on first use and never destroyed.
  static CrashReportImpl* GetInstance();

  CrashReportImpl(const CrashReportImpl&) = delete;
  CrashReportImpl& operator=(const CrashReportImpl&) = delete;

  // Reads the configuration and the crash-record directory, installs the
  // handlers, raises status flag 37007 and queues the clean-up.
  void Initialize();
  // Initialize with a given configuration value and directory (tests, and
  // hosts that keep records elsewhere).
  void InitializeWith(int32_t config, const base::FilePath& directory);

  // Deletes records of |directory| older than ten days, then the emptied
  // directories, |directory| included.
  static void CleanUp(const base::FilePath& directory);

  int32_t config() const { return config_; }

 private:
  CrashReportImpl();
  ~CrashReportImpl() = delete;  // handlers may run until the process ends

  // The installed handler: runs on the alternate stack with the signal's
  // information.
  static void HandleSignal(int signal_number, siginfo_t* info, void* context);
  void InstallHandlers();
  void Handle(int signal_number, siginfo_t* info, void* context);

  std::map<int, struct sigaction> previous_handlers_;
  stack_t previous_alternate_stack_ = {};
  std::unique_ptr<char[]> alternate_stack_;
  int32_t config_ = 0;
};

// The text of a crash dump's signal line: "SIGSEGV" etc., "" for others.
const char* CrashSignalName(int signal_number);

}  // namespace nuvela

#endif  // NUVELA_BASE_CRASH_REPORT_CRASH_REPORT_H_
