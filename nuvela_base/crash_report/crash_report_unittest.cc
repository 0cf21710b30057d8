/*
 * Checks the crash records by letting child processes die. Each death test initialises the records
 * in a child, raises a signal there, and checks how the child ended: 42 shows that the
 * application's handler was reached, 7 that a check inside the child held. The parent then reads
 * the files the child left in a shared temporary directory, the one thing that outlives it.
 * Clean-up and signal names are tested directly, without a child.
 */
#include "nuvela_base/crash_report/crash_report.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/threading/thread_type_tag.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

using base::FilePath;

// Looks at files directly in |dir|, not in its subdirectories, so an absent record shows as an
// empty list.
std::vector<FilePath> Matching(const FilePath& dir,
                               const std::string& pattern) {
  std::vector<FilePath> found;
  base::FileEnumerator files(dir, false, base::FileEnumerator::kFiles, pattern);
  for (FilePath path = files.Next(); !path.empty(); path = files.Next())
    found.push_back(path);
  return found;
}

std::string ReadAll(const FilePath& path) {
  std::string text;
  base::ReadFileToString(path, &text);
  return text;
}

// An application's own handler, installed before the crash records: it
// ends the child with status 42 (or returns, when |g_return| is set).
bool g_return = false;
void ApplicationHandler(int) {
  if (!g_return)
    _exit(42);
}

// Uses the one-argument form without SA_SIGINFO, so chaining goes through the sa_handler branch of
// Handle.
void InstallApplicationHandler(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = &ApplicationHandler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// Initialises the crash records in the child, then waits for the clean-up
// task so it cannot race the records the crash writes.
void InitializeInChild(int32_t config, const FilePath& dir) {
  CrashReportImpl::GetInstance()->InitializeWith(config, dir);
  test::RunAndWait(GetLowPriorityDispatchQueue().get(), base::OnceClosure());
}

std::optional<base::Value> ParseRecord(const FilePath& path) {
  const std::string text = ReadAll(path);
  return base::ParseJson(text.data(), text.size(), 0, base::kJsonMaxDepth);
}

// The directory is made in the parent before the child starts, so both see the same path. Handlers
// and globals changed in the child never reach the parent or the next test.
class CrashReportDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    // A non-record file keeps the directory from being cleaned away.
    ASSERT_EQ(1, base::WriteFile(dir_.GetPath().Append("keep.txt"), "k", 1));
  }
  base::ScopedTempDir dir_;
};

// Configuration 1 has the dump bit clear (1 & 2 = 0). The signal must write one information file,
// then reach the application's handler, which exits with 42.
TEST_F(CrashReportDeathTest, DefaultWritesInformationOnlyThenChains) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        InstallApplicationHandler(SIGSEGV);
        InitializeInChild(1, dir);
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(42), "");
  std::vector<FilePath> records = Matching(dir, "Exception_*.info");
  ASSERT_EQ(1u, records.size());
  EXPECT_TRUE(Matching(dir, "Crash_*.zrdmp").empty());
  std::optional<base::Value> record = ParseRecord(records[0]);
  ASSERT_TRUE(record && record->GetAsDictionary(nullptr));
  EXPECT_EQ(SIGSEGV, record->FindIntKey("exception_code"));
  ASSERT_TRUE(record->FindStringKey("sdk_version"));
  EXPECT_EQ("13.6.0.243", *record->FindStringKey("sdk_version"));
  EXPECT_EQ(0, record->FindIntKey("if_sdk_thread"));
  // The child sets no type tag, so these two lines also fix what an untagged thread reports.
  EXPECT_EQ(65536, record->FindIntKey("thread_bizid"));
  EXPECT_EQ(nullptr, record->FindStringKey("crash_dump_file_name"));
}

// Configuration 3 has the dump bit set (3 & 2 = 2). The tag is set after initialisation, which
// shows that the handler reads it from the crashing thread when the signal arrives; 700 must
// appear in both the file name and the record.
TEST_F(CrashReportDeathTest, DumpBitWritesANamedDump) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        InstallApplicationHandler(SIGSEGV);
        InitializeInChild(3, dir);
        base::SetCurrentThreadTypeTag(700);
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(42), "");
  std::vector<FilePath> records = Matching(dir, "Exception_*.info");
  std::vector<FilePath> dumps = Matching(dir, "Crash_700_*.zrdmp");
  ASSERT_EQ(1u, records.size());
  ASSERT_EQ(1u, dumps.size());
  std::optional<base::Value> record = ParseRecord(records[0]);
  ASSERT_TRUE(record && record->GetAsDictionary(nullptr));
  ASSERT_TRUE(record->FindStringKey("crash_dump_file_name"));
  // The record must name the very file that was written, since that is how the two are matched.
  EXPECT_EQ(dumps[0].BaseName().value(),
            *record->FindStringKey("crash_dump_file_name"));
  EXPECT_EQ(1, record->FindIntKey("if_sdk_thread"));
  EXPECT_EQ(700, record->FindIntKey("thread_bizid"));

  const std::string dump = ReadAll(dumps[0]);
  EXPECT_EQ(0u,
            dump.find("sdk version:13.6.0.243\ncpu_arch:arm64\nbuild url:"));
  // The leading and trailing line breaks in these parts also check where lines start and end. The
  // "2" after the time stamp label is the first digit of the year.
  for (const char* part :
       {"\nsdk target:voxcore\n", "\ncrash time stamp:2", " UTC\n",
        "\ncrash signal:SIGSEGV 11\n", "\ncrash code:", "\nerrno:",
        "\ncrash address:0x", "\ntid:", "\npid:", "\nsystem memory total: ",
        "\napp memory usage: ", " MB\n\ncrash stack:\n",
        "\nimages list:\nLoad Address         Image Name\n0x", "libc.so"}) {
    EXPECT_NE(std::string::npos, dump.find(part)) << part;
  }
  EXPECT_EQ('\n', dump.back());
}

TEST_F(CrashReportDeathTest, WithoutPreviousHandlerTheDefaultActionEnds) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        signal(SIGABRT, SIG_DFL);
        InitializeInChild(1, dir);
        raise(SIGABRT);
      },
      testing::KilledBySignal(SIGABRT), "");
  std::vector<FilePath> records = Matching(dir, "Exception_*.info");
  ASSERT_EQ(1u, records.size());
  std::optional<base::Value> record = ParseRecord(records[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(SIGABRT, record->FindIntKey("exception_code"));
}

// The application's handler returns here, so the same process gets the signal again and again.
// Calls 0, 1 and 2 come back to the loop; the fourth gets 3 in WriteExceptionRecord and exits with
// the signal number. Only call 0 writes, hence one file.
TEST_F(CrashReportDeathTest, RepeatedFaultWritesOnceAndEndsOnTheFourth) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        g_return = true;
        InstallApplicationHandler(SIGTRAP);
        InitializeInChild(1, dir);
        for (int i = 0; i < 4; ++i)
          raise(SIGTRAP);
        _exit(0);  // not reached: the fourth ends the process
      },
      testing::ExitedWithCode(SIGTRAP), "");
  EXPECT_EQ(1u, Matching(dir, "Exception_*.info").size());
}

// The second initialisation finds the records' handler already installed and must skip it, leaving
// the application's handler as the one to chain to. If it stored its own, the child would not end
// with 42.
TEST_F(CrashReportDeathTest, InitializingTwiceDoesNotChainToItself) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        InstallApplicationHandler(SIGBUS);
        InitializeInChild(1, dir);
        InitializeInChild(1, dir);
        raise(SIGBUS);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EQ(1u, Matching(dir, "Exception_*.info").size());
}

// Exit status tells the failures apart: 1 means the handler was replaced, 2 that a status flag was
// raised. 42 means the signal went straight to the application's handler.
TEST_F(CrashReportDeathTest, SwitchedOffInstallsNothing) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        InstallApplicationHandler(SIGFPE);
        InitializeInChild(0, dir);
        struct sigaction installed = {};
        sigaction(SIGFPE, nullptr, &installed);
        if (installed.sa_handler != &ApplicationHandler)
          _exit(1);
        if (!StatusCenter::GetInstance()->CollectStatus(0).counts.empty())
          _exit(2);
        raise(SIGFPE);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_TRUE(Matching(dir, "Exception_*.info").empty());
}

// The child turns the counter into an exit status, because its status centre is gone once it ends.
TEST_F(CrashReportDeathTest, InstallingRaisesTheStatusFlag) {
  const FilePath dir = dir_.GetPath();
  EXPECT_EXIT(
      {
        InitializeInChild(1, dir);
        StatusReport report = StatusCenter::GetInstance()->CollectStatus(0);
        _exit(report.counts[37007] == 1 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

// InitializeWith does not create the directory it is given, so it is still missing when the signal
// comes. The handler has to make it, which works because its parent exists.
TEST_F(CrashReportDeathTest, RemovedDirectoryIsMadeAgain) {
  const FilePath dir = dir_.GetPath().Append("exceptions");
  EXPECT_EXIT(
      {
        InstallApplicationHandler(SIGILL);
        InitializeInChild(1, dir);  // missing directory: nothing to clean
        raise(SIGILL);
      },
      testing::ExitedWithCode(42), "");
  EXPECT_EQ(1u, Matching(dir, "Exception_*.info").size());
}

TEST_F(CrashReportDeathTest, AlternateStackInstalledOnlyWhereNoneIs) {
  const FilePath dir = dir_.GetPath();
  // Without an alternate stack, the records' own one is installed.
  EXPECT_EXIT(
      {
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        InitializeInChild(1, dir);
        stack_t now = {};
        sigaltstack(nullptr, &now);
        _exit(!(now.ss_flags & SS_DISABLE) &&
                      now.ss_size == CrashReportImpl::kAlternateStackSize
                  ? 7
                  : 1);
      },
      testing::ExitedWithCode(7), "");
  // One the application installed stays in force.
  EXPECT_EXIT(
      {
        static char application_stack[65536];
        stack_t mine = {};
        mine.ss_sp = application_stack;
        mine.ss_size = sizeof(application_stack);
        sigaltstack(&mine, nullptr);
        InitializeInChild(1, dir);
        stack_t now = {};
        sigaltstack(nullptr, &now);
        _exit(now.ss_sp == application_stack ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST(CrashReportTest, CleanUpDeletesRecordsOlderThanTenDays) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::Time now = base::Time::Now();
  const base::TimeDelta day = base::TimeDelta::FromSeconds(86400);
  struct Entry {
    const char* name;
    int days_old;
    bool kept;
  } entries[] = {
      {"Exception_1_1.info", 11, false},    {"Exception_2_2.info", 9, true},
      {"Crash_1_1_1_1_0.zrdmp", 11, false}, {"Crash_1_1_1_1_1.zrdmp", 1, true},
      {"unrelated.txt", 40, true},
  };
  for (const Entry& e : entries) {
    const FilePath path = dir.GetPath().Append(e.name);
    ASSERT_EQ(1, base::WriteFile(path, "x", 1));
    base::File file(path, base::File::kOpenExisting | base::File::kWrite);
    // Access and modification time are both set back, so the test does not depend on which one
    // gives the age.
    ASSERT_TRUE(file.SetTimes(now - day * e.days_old, now - day * e.days_old));
  }
  CrashReportImpl::CleanUp(dir.GetPath());
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.kept, base::PathExists(dir.GetPath().Append(e.name)));
  }
}

TEST(CrashReportTest, SignalNames) {
  struct Case {
    int signal_number;
    const char* name;
  } cases[] = {{SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
               {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
               {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"},
               {SIGTERM, ""},        {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    EXPECT_STREQ(c.name, CrashSignalName(c.signal_number));
  }
}

}  // namespace
}  // namespace nuvela
