// Children forked while the parent logs hard: from the main thread, from
// another thread, from inside the application's callback on the logging
// thread, grandchildren, and children that exec. Each child logs one line
// and calls exit(0); a child that does not end within a bound is killed and
// counted as hung, one that ends otherwise counted as failed. Every child's
// line must be in its own file exactly once, and the parent's file must
// inflate whole and hold none of them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task_runner.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/log_file_writer.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/logger/test/log_file_reader.h"

namespace nuvela {
namespace {

// Set in every forked child: it holds what the parent's other threads
// owned (their stacks, their thread-locals, the lines they queued), which
// it can never free, so the leak check at its exit is turned off there.
bool g_forked_child = false;

}  // namespace
}  // namespace nuvela

extern "C" int __lsan_is_turned_off() {
  return nuvela::g_forked_child ? 1 : 0;
}

// The AddressSanitizer runtime of clang 14 takes no lock of its own
// allocator, stack depot or thread registry around fork (later runtimes
// do, with these same calls): a child forked while another thread was
// inside that allocator would hang in the runtime on its first allocation,
// whatever the code under test does. The test program takes them itself,
// as a program that forks beside busy threads must under this runtime.
// Weak, so they are null without the runtime.
namespace __lsan {
void LockAllocator() __attribute__((weak));
void UnlockAllocator() __attribute__((weak));
void LockThreadRegistry() __attribute__((weak));
void UnlockThreadRegistry() __attribute__((weak));
}  // namespace __lsan
namespace __sanitizer {
void StackDepotLockAll() __attribute__((weak));
void StackDepotUnlockAll() __attribute__((weak));
}  // namespace __sanitizer

namespace {

// Whether forks take those locks. Not where a signal handler forks on a
// thread it may have interrupted inside the runtime's allocator, which
// holds them, and the children allocate nothing: set before any such fork.
std::atomic<bool> g_sanitizer_locks_at_fork{true};

void LockSanitizerAllocator() {
  if (!g_sanitizer_locks_at_fork.load(std::memory_order_relaxed))
    return;
  __lsan::LockThreadRegistry();
  __lsan::LockAllocator();
  __sanitizer::StackDepotLockAll();
}

void UnlockSanitizerAllocator() {
  if (!g_sanitizer_locks_at_fork.load(std::memory_order_relaxed))
    return;
  __sanitizer::StackDepotUnlockAll();
  __lsan::UnlockAllocator();
  __lsan::UnlockThreadRegistry();
}

// At load, before the logging's own handlers: its child step then runs
// before theirs, which allocate.
[[maybe_unused]] const int g_sanitizer_fork_handlers =
    __lsan::LockAllocator && __lsan::LockThreadRegistry &&
            __sanitizer::StackDepotLockAll
        ? pthread_atfork(&LockSanitizerAllocator, &UnlockSanitizerAllocator,
                         &UnlockSanitizerAllocator)
        : 0;

}  // namespace

namespace nuvela {
namespace {

using Clock = std::chrono::steady_clock;

// Generous for a loaded two-core machine under a sanitizer: a child that
// logs one line and exits takes milliseconds.
constexpr std::chrono::seconds kChildBound(30);
// A child waits this long for its own grandchild.
constexpr int kGrandchildBoundMs = 15000;
// Children alive at once.
constexpr size_t kInFlight = 6;
constexpr int kLoadThreads = 3;
constexpr int kPacedBurst = 1000;
// Exit codes of a child, beside 0.
constexpr int kGrandchildHung = 3;
constexpr int kGrandchildFailed = 4;
constexpr int kExecFailed = 5;

enum class Load {
  // Three threads log as fast as they can: the backlog stays full.
  kHard,
  // The same from 3,000 call sites: each line takes the filter registry
  // through an insertion.
  kManySites,
  // Bursts that the logging thread catches up with before the next (a
  // backlog of at most kLoadThreads * kPacedBurst lines).
  kPaced,
};

enum class Kind {
  kFromMain,
  kFromThread,
  kFromCallback,
  kGrandchild,
  kExec,
};
constexpr int kKinds = 5;

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kFromMain:
      return "from main";
    case Kind::kFromThread:
      return "from another thread";
    case Kind::kFromCallback:
      return "from the callback";
    case Kind::kGrandchild:
      return "grandchild";
    case Kind::kExec:
      return "exec";
  }
  return "";
}

// The application's callback: not reentrant, as an application's often is.
// It forks when asked to, outside its own lock, and hands the child's id
// back to the thread that asked.
struct CallbackState {
  std::mutex mutex;
  uint64_t lines = 0;
  std::mutex fork_mutex;
  std::condition_variable forked;
  // Set by the thread that asks; the callback of the next line forks.
  std::atomic<bool> fork_requested{false};
  bool fork_done = false;
  pid_t fork_pid = -1;
  int fork_write_fd = -1;
};

CallbackState* Callback() {
  static CallbackState* const state = new CallbackState();
  return state;
}

// Whether children log lines whose values are recorded (filtered through
// the registry) or plain ones (straight to the prefix and the file); the
// forking thread sets it before each fork.
bool g_plain_lines = false;

// The line a child logs: its own id makes it findable in its own file.
void LogChildLine(const char* what) {
  if (g_plain_lines) {
    LogPrintPlain(0, "fork_child.cc", 2, "child line of %d (%s, plain)",
                  static_cast<int>(getpid()), what);
  } else {
    LogPrint(0, "fork_child.cc", 1, "child line of %d (%s)",
             static_cast<int>(getpid()), what);
  }
}

[[noreturn]] void ChildBody(Kind kind, int life_fd) {
  g_forked_child = true;
  LogChildLine(KindName(kind));
  if (kind == Kind::kExec) {
    // The exec'd program holds the life pipe until it exits.
    fcntl(life_fd, F_SETFD, 0);
    execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
    _exit(kExecFailed);
  }
  if (kind == Kind::kGrandchild) {
    int life[2];
    if (pipe(life) != 0)
      _exit(kGrandchildFailed);
    const pid_t grandchild = fork();
    if (grandchild < 0)
      _exit(kGrandchildFailed);
    if (grandchild == 0) {
      close(life[0]);
      LogChildLine("grandchild's own");
      exit(0);
    }
    close(life[1]);
    struct pollfd p = {life[0], POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, kGrandchildBoundMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      kill(grandchild, SIGKILL);
      waitpid(grandchild, nullptr, 0);
      _exit(kGrandchildHung);
    }
    int status = 0;
    if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      _exit(kGrandchildFailed);
    }
  }
  exit(0);
}

void CountingCallback(const std::string&, int) {
  CallbackState* s = Callback();
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    ++s->lines;
  }
  if (!s->fork_requested.load(std::memory_order_acquire))
    return;
  std::unique_lock<std::mutex> hold(s->fork_mutex);
  if (!s->fork_requested.load(std::memory_order_relaxed))
    return;
  s->fork_requested.store(false, std::memory_order_relaxed);
  const pid_t child = fork();
  if (child == 0)
    ChildBody(Kind::kFromCallback, s->fork_write_fd);
  s->fork_pid = child;
  s->fork_done = true;
  s->forked.notify_all();
}

struct Running {
  pid_t pid;
  int life_fd;
  Kind kind;
  Clock::time_point deadline;
};

struct Tally {
  int forked = 0;
  int failed = 0;
  int hung = 0;
};

// A death test by name: ThreadSanitizer does not support forking a process
// whose other threads run, and CI leaves such tests out of its lane.
class LoggingForkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    if (done)
      return;
    done = true;
    SetLogPath(base::ProcessTempDir().value());
    InitLogging();
    // The load's lines are for the file; the terminal would only slow it.
    base::SetSystemLogLevel(base::LOG_FATAL);
    SetLogCallback(base::BindRepeating(&CountingCallback));
  }

  void SetUp() override {
    saved_path_ = GetLogPath();
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    SetLogPath(dir_.GetPath().value());
  }

  void TearDown() override {
    SetLogPath(saved_path_);
    Drain();
  }

  // Waits until the logging thread served everything posted before.
  static void Drain() {
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(GetLoggingTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done))));
    done.Wait();
  }

  // Threads that log lines of |severity| until StopLoad.
  void StartLoad(Load load, int32_t severity = 0) {
    stop_.store(false);
    for (int t = 0; t < kLoadThreads; ++t) {
      load_.emplace_back([this, load, t, severity] {
        uint64_t i = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          switch (load) {
            case Load::kHard:
              // A real conversion goes through the C library's formatter.
              LogPrint(severity, "fork_load.cc", 10 + t, "load %d %llu %.3f", t,
                       static_cast<unsigned long long>(i), i * 0.5);
              break;
            case Load::kManySites:
              LogPrint(severity, "fork_sites.cc", 1 + static_cast<int>(i % 3000),
                       "site %d %llu", t, static_cast<unsigned long long>(i));
              break;
            case Load::kPaced:
              LogPrint(severity, "fork_paced.cc", 10 + t, "paced %d %llu %.3f", t,
                       static_cast<unsigned long long>(i), i * 0.5);
              if (i % kPacedBurst == kPacedBurst - 1)
                Drain();
              break;
          }
          ++i;
        }
      });
    }
  }

  void StopLoad() {
    stop_.store(true);
    for (std::thread& t : load_)
      t.join();
    load_.clear();
  }

  // Forks one child of |kind|; its life pipe's read end comes back.
  Running Fork(Kind kind) {
    // Close-on-exec, so only the child's own exec keeps it; nothing else
    // forks meanwhile.
    int life[2];
    EXPECT_EQ(0, pipe(life));
    fcntl(life[0], F_SETFD, FD_CLOEXEC);
    fcntl(life[1], F_SETFD, FD_CLOEXEC);
    pid_t child = -1;
    switch (kind) {
      case Kind::kFromMain:
      case Kind::kGrandchild:
      case Kind::kExec:
        child = fork();
        if (child == 0)
          ChildBody(kind, life[1]);
        break;
      case Kind::kFromThread: {
        std::thread forker([&child, kind, &life] {
          child = fork();
          if (child == 0)
            ChildBody(kind, life[1]);
        });
        forker.join();
        break;
      }
      case Kind::kFromCallback: {
        CallbackState* s = Callback();
        std::unique_lock<std::mutex> hold(s->fork_mutex);
        s->fork_done = false;
        s->fork_write_fd = life[1];
        s->fork_requested.store(true, std::memory_order_release);
        // The load's lines reach the callback; this one too when the
        // backlog has room.
        hold.unlock();
        LogPrintPlain(0, "fork_main.cc", 1, "fork from the callback");
        hold.lock();
        s->forked.wait(hold, [s] { return s->fork_done; });
        child = s->fork_pid;
        break;
      }
    }
    close(life[1]);
    EXPECT_GT(child, 0);
    return {child, life[0], kind, Clock::now() + kChildBound};
  }

  // Waits until one of |running| ends or passes its bound; tallies and
  // removes it.
  void ReapOne(std::vector<Running>* running,
               std::map<Kind, Tally>* tally,
               std::vector<pid_t>* succeeded) {
    std::vector<struct pollfd> fds;
    Clock::time_point first = running->front().deadline;
    for (const Running& r : *running) {
      fds.push_back({r.life_fd, POLLIN, 0});
      first = std::min(first, r.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        first - Clock::now());
    const int ready = poll(fds.data(), fds.size(),
                           std::max<int64_t>(0, wait.count() + 1));
    ASSERT_GE(ready, 0) << errno;
    for (size_t i = fds.size(); i-- > 0;) {
      Running& r = (*running)[i];
      const bool ended = fds[i].revents != 0;
      if (!ended && Clock::now() < r.deadline)
        continue;
      Tally& t = (*tally)[r.kind];
      if (!ended) {
        kill(r.pid, SIGKILL);
        ++t.hung;
      }
      int status = 0;
      ASSERT_EQ(r.pid, waitpid(r.pid, &status, 0));
      if (ended) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          succeeded->push_back(r.pid);
        } else if (WIFEXITED(status) &&
                   WEXITSTATUS(status) == kGrandchildHung) {
          ++t.hung;
        } else {
          ++t.failed;
          ADD_FAILURE() << KindName(r.kind) << ": child " << r.pid
                        << (WIFSIGNALED(status) ? " died of signal "
                                                : " exited with ")
                        << (WIFSIGNALED(status) ? WTERMSIG(status)
                                                : WEXITSTATUS(status));
        }
      }
      close(r.life_fd);
      running->erase(running->begin() + i);
    }
  }

  // The lines of every log file in the test's directory, by the process id
  // in the file's name.
  std::map<pid_t, std::vector<std::string>> LinesByProcess() {
    std::map<pid_t, std::vector<std::string>> lines;
    base::FileEnumerator files(dir_.GetPath(), false,
                               base::FileEnumerator::kFiles, "Nuvela_*.clog");
    for (base::FilePath path = files.Next(); !path.empty();
         path = files.Next()) {
      const std::string name = path.BaseName().value();
      const size_t dash = name.rfind('-');
      const pid_t pid = atoi(name.c_str() + dash + 1);
      std::string text;
      EXPECT_TRUE(test::InflateLogFile(path, &text)) << name;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        lines[pid].push_back(line);
    }
    return lines;
  }

  base::ScopedTempDir dir_;
  std::string saved_path_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> load_;
};

class LoggingForkDeathTest : public LoggingForkTest,
                             public testing::WithParamInterface<Load> {};

// Enough children that a window of a few instructions in which the
// logging thread holds a lock is hit several times over. Under
// AddressSanitizer each fork copies the page tables of its shadow memory:
// beside the rest of that lane on two cores 300 children of one load took
// 270 s, past the shard's time-out, so it forks half as many there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVELA_FORK_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(NUVELA_FORK_TEST_UNDER_ASAN)
constexpr int kChildren = 150;
#else
constexpr int kChildren = 300;
#endif

TEST_P(LoggingForkDeathTest, ChildrenForkedUnderLoadLogOnceAndEnd) {
  StartLoad(GetParam());
  std::map<Kind, Tally> tally;
  std::vector<pid_t> succeeded;
  std::vector<Running> running;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kChildren; ++i) {
    const Kind kind = static_cast<Kind>(i % kKinds);
    g_plain_lines = (i / kKinds) % 2 == 1;
    running.push_back(Fork(kind));
    ++tally[kind].forked;
    while (running.size() >= kInFlight)
      ReapOne(&running, &tally, &succeeded);
  }
  while (!running.empty())
    ReapOne(&running, &tally, &succeeded);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  StopLoad();
  Drain();
  // Closes the parent's file, so it can be read whole.
  SetLogPath(saved_path_);
  Drain();

  int failed = 0;
  for (const auto& [kind, t] : tally) {
    printf("%-20s forked %4d  failed %d  hung %d\n", KindName(kind), t.forked,
           t.failed, t.hung);
    failed += t.failed + t.hung;
  }
  printf("%d children in %.1f s\n", kChildren, seconds);
  EXPECT_EQ(0, failed);

  // Each child's line (and each grandchild's) is in the file of its own
  // process id, once; the parent's file has none of them.
  const std::map<pid_t, std::vector<std::string>> lines = LinesByProcess();
  std::map<pid_t, int> found;
  for (const auto& [pid, in_file] : lines) {
    for (const std::string& line : in_file) {
      const size_t at = line.find("child line of ");
      if (at == std::string::npos)
        continue;
      const pid_t writer = atoi(line.c_str() + at + 14);
      EXPECT_EQ(pid, writer) << line;
      ++found[writer];
    }
  }
  EXPECT_EQ(0, found.count(getpid()));
  for (pid_t child : succeeded)
    EXPECT_EQ(1, found[child]) << "child " << child;
  for (const auto& [pid, count] : found)
    EXPECT_EQ(1, count) << "process " << pid;
  const int grandchildren = tally[Kind::kGrandchild].forked;
  EXPECT_EQ(succeeded.size() + grandchildren, found.size());
  ASSERT_EQ(1u, lines.count(getpid()));
}

INSTANTIATE_TEST_SUITE_P(Loads,
                         LoggingForkDeathTest,
                         testing::Values(Load::kHard,
                                         Load::kManySites,
                                         Load::kPaced),
                         [](const testing::TestParamInfo<Load>& info) {
                           switch (info.param) {
                             case Load::kHard:
                               return "ThreeThreadsHard";
                             case Load::kManySites:
                               return "ThreeThousandSites";
                             case Load::kPaced:
                               return "PacedTheLoggingThreadKeepsUp";
                           }
                           return "";
                         });

// How a child of the tests below ended.
struct Outcome {
  bool hung = false;
  int status = 0;
  bool ok() const {
    return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.hung)
    return out << "hung";
  if (WIFSIGNALED(o.status))
    return out << "died of signal " << WTERMSIG(o.status);
  return out << "exited with " << WEXITSTATUS(o.status);
}

struct Started {
  pid_t pid;
  int life_fd;
};

// Forks a child that runs |body| and calls exit() with what it returns, so
// that its exit steps run too. The child and whatever it forks without
// exec hold the life pipe.
template <typename Body>
Started StartChild(Body body) {
  int life[2];
  EXPECT_EQ(0, pipe(life));
  fcntl(life[0], F_SETFD, FD_CLOEXEC);
  fcntl(life[1], F_SETFD, FD_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = true;
    close(life[0]);
    exit(body());
  }
  close(life[1]);
  EXPECT_GT(child, 0);
  return {child, life[0]};
}

// Waits until the child and everything it forked ended, or kills it once
// they took longer than kChildBound.
Outcome FinishChild(Started started) {
  Outcome o;
  struct pollfd p = {started.life_fd, POLLIN, 0};
  const int bound_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kChildBound)
          .count());
  int ready;
  do {
    ready = poll(&p, 1, bound_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    kill(started.pid, SIGKILL);
    o.hung = true;
  }
  EXPECT_EQ(started.pid, waitpid(started.pid, &o.status, 0));
  close(started.life_fd);
  return o;
}

template <typename Body>
Outcome RunChild(Body body, pid_t* pid = nullptr) {
  const Started started = StartChild(body);
  if (pid)
    *pid = started.pid;
  return FinishChild(started);
}

bool EndedWell(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Reads |fd| to its end.
std::string ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Forks, execs and the rest from children of the logging process, each
// checked from outside: by the parent, against the log files and the C
// library.
class LoggingForkFamilyDeathTest : public LoggingForkTest {
 protected:
  // The log files of |pid| in the test's directory (or |dir|): the date in
  // each name, and its lines.
  std::vector<std::pair<std::string, std::vector<std::string>>> FilesOf(
      pid_t pid,
      const base::FilePath& dir) {
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    base::FileEnumerator e(dir, false, base::FileEnumerator::kFiles,
                           "Nuvela_C_*-" + std::to_string(pid) + "*.clog");
    for (base::FilePath path = e.Next(); !path.empty(); path = e.Next()) {
      const std::string name = path.BaseName().value();
      std::string text;
      EXPECT_TRUE(test::InflateLogFile(path, &text)) << name;
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        lines.push_back(line);
      // "Nuvela_C_" YYYYMMDD "-"
      files.emplace_back(name.substr(9, 8), lines);
    }
    return files;
  }
};

// A child forks before it wrote a line (nothing logged, or only lines its
// level filters out) or after: a plain grandchild, a daemon's double fork
// (fork, setsid, fork) and a helper that execs at once, beside a quiet
// parent and one whose threads log without pause. Every process ends well
// and each one's lines are in its own file, once.
enum class Before { kNothing, kFilteredLine, kLine };
enum class Helper { kFork, kDaemon, kExec };

// A site of its own for each line of a process: the filter drops a line
// whose site logged the same values last.
void LogFamilyLine(const char* who, int site) {
  LogPrint(base::LOG_WARNING, "fork_family.cc", site, "%s line of %d", who,
           static_cast<int>(getpid()));
}

// In the child; its grandchildren report their process ids to |report_fd|.
int ForkAHelper(Before before, Helper helper, int report_fd) {
  if (before == Before::kFilteredLine) {
    LogPrint(base::LOG_INFO, "fork_family.cc", 2, "filtered line of %d",
             static_cast<int>(getpid()));
  }
  if (before == Before::kLine)
    LogFamilyLine("child", 3);
  auto grandchild = [report_fd] {
    LogFamilyLine("grandchild", 4);
    const int32_t self = getpid();
    return write(report_fd, &self, sizeof(self)) == sizeof(self) ? 0 : 1;
  };
  const pid_t pid = fork();
  if (pid < 0)
    return kGrandchildFailed;
  if (pid == 0) {
    switch (helper) {
      case Helper::kFork:
        exit(grandchild());
      case Helper::kDaemon: {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0)
          exit(grandchild());
        exit(daemon > 0 ? 0 : 1);
      }
      case Helper::kExec:
        execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
        _exit(kExecFailed);
    }
  }
  if (!EndedWell(pid))
    return kGrandchildFailed;
  LogFamilyLine("child", 5);
  return 0;
}

TEST_F(LoggingForkFamilyDeathTest, ChildForksBeforeOrAfterItsFirstLine) {
  constexpr int kRepeats = 1;
  // How many lines each process must have in its own file.
  std::map<pid_t, int> expected;
  // Families in which a process did not end well, by parent and child.
  std::map<std::pair<bool, Before>, int> failed;
  for (const bool busy : {false, true}) {
    if (busy)
      StartLoad(Load::kHard, base::LOG_WARNING);
    for (const Before before :
         {Before::kNothing, Before::kFilteredLine, Before::kLine}) {
      for (const Helper helper : {Helper::kFork, Helper::kDaemon,
                                  Helper::kExec}) {
        for (int r = 0; r < kRepeats; ++r) {
          SCOPED_TRACE(testing::Message()
                       << (busy ? "busy" : "quiet") << " parent, child "
                       << static_cast<int>(before) << ", helper "
                       << static_cast<int>(helper));
          if (before == Before::kFilteredLine)
            SetLogLevel(kWarning);
          int report[2];
          ASSERT_EQ(0, pipe(report));
          fcntl(report[0], F_SETFD, FD_CLOEXEC);
          fcntl(report[1], F_SETFD, FD_CLOEXEC);
          pid_t child = -1;
          const Outcome o = RunChild(
              [&] {
                close(report[0]);
                return ForkAHelper(before, helper, report[1]);
              },
              &child);
          close(report[1]);
          const std::string ids = ReadAll(report[0]);
          close(report[0]);
          if (before == Before::kFilteredLine)
            SetLogLevel(kInfo);
          EXPECT_TRUE(o.ok()) << "child " << o;
          const size_t reported =
              helper == Helper::kExec ? 0u : sizeof(int32_t);
          EXPECT_EQ(reported, ids.size());
          if (!o.ok() || ids.size() != reported) {
            ++failed[{busy, before}];
            continue;
          }
          expected[child] = before == Before::kLine ? 2 : 1;
          if (!ids.empty()) {
            int32_t grandchild = 0;
            memcpy(&grandchild, ids.data(), sizeof(grandchild));
            expected[grandchild] = 1;
          }
        }
      }
    }
    if (busy)
      StopLoad();
  }
  for (const bool busy : {false, true}) {
    for (const Before before :
         {Before::kNothing, Before::kFilteredLine, Before::kLine}) {
      static const char* const kBefore[] = {"nothing", "a filtered line",
                                            "a line"};
      printf("%s parent, child logged %-15s: %d of %d families failed\n",
             busy ? "busy " : "quiet", kBefore[static_cast<int>(before)],
             failed[{busy, before}], 3 * kRepeats);
    }
  }
  Drain();
  std::map<pid_t, int> found;
  for (const auto& [pid, lines] : LinesByProcess()) {
    for (const std::string& line : lines) {
      EXPECT_EQ(std::string::npos, line.find("filtered line of")) << line;
      const size_t at = line.find(" line of ");
      if (at == std::string::npos || line.find("fork_family.cc") ==
                                         std::string::npos)
        continue;
      const pid_t writer = atoi(line.c_str() + at + 9);
      EXPECT_EQ(pid, writer) << line;
      ++found[writer];
    }
  }
  EXPECT_EQ(expected, found);
}

// The prefix's local time ("MM-DD/hh:mm:ss"), its offset ("+h.h") and the
// file date ("YYYYMMDD") as the C library gives them for |t|.
struct Stamp {
  std::string time;
  std::string offset;
  std::string date;
  bool operator==(const Stamp& o) const {
    return time == o.time && offset == o.offset && date == o.date;
  }
};

std::ostream& operator<<(std::ostream& out, const Stamp& s) {
  return out << s.time << s.offset << " in the file of " << s.date;
}

Stamp CLibraryStamp(time_t t) {
  struct tm local = {};
  localtime_r(&t, &local);
  char time_text[32];
  char offset[16];
  char date[16];
  strftime(time_text, sizeof(time_text), "%m-%d/%H:%M:%S", &local);
  snprintf(offset, sizeof(offset), "+%.1f", local.tm_gmtoff / 3600.0);
  strftime(date, sizeof(date), "%Y%m%d", &local);
  return {time_text, offset, date};
}

// Logs the wall clock's second just before the line: the line's own time
// is that second or one of the next two.
int LogClockLine(int tag) {
  const long long before = static_cast<long long>(::time(nullptr));
  LogPrint(base::LOG_ERROR, "fork_clock.cc", tag, "clock %lld", before);
  return 0;
}

// Waits until the wall clock reached |t|.
void WaitForWallClock(time_t t) {
  struct timespec at = {t, 0};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) ==
         EINTR) {
  }
}

void SetTimeZone(const std::string& zone) {
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

class LoggingForkClockDeathTest : public LoggingForkFamilyDeathTest {
 protected:
  void SetUp() override {
    LoggingForkFamilyDeathTest::SetUp();
    const char* zone = getenv("TZ");
    saved_zone_ = zone ? zone : "";
    had_zone_ = zone != nullptr;
  }

  void TearDown() override {
    if (had_zone_)
      setenv("TZ", saved_zone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    LoggingForkFamilyDeathTest::TearDown();
  }

  // Every clock line of |child|, by tag, matches the C library's local time
  // for one of the three seconds it may have been logged in (in the zone
  // in force now); returns the matched stamps by tag. The file's date is
  // the line's own, except that a file opened for an earlier line keeps
  // taking lines of a new date until the writer's roll check runs, once a
  // minute (a change of offset across local midnight).
  std::map<int, Stamp> ExpectTrueLocalTime(pid_t child, size_t lines) {
    std::map<int, Stamp> matched;
    for (const auto& [date, in_file] : FilesOf(child, dir_.GetPath())) {
      long long opened_at = -1;  // the wall second of the line it opened for
      for (const std::string& line : in_file) {
        const size_t at = line.find("clock ");
        if (at == std::string::npos)
          continue;
        SCOPED_TRACE(line);
        const long long before = atoll(line.c_str() + at + 6);
        // "[E][MM-DD/hh:mm:ss.mmm+h.h][pid,thread][fork_clock.cc:tag]"
        const size_t offset_end = line.find("][", 4);
        const size_t tag_at = line.find("fork_clock.cc:");
        if (line.find("[E][") != 0 || offset_end == std::string::npos ||
            offset_end < 22 || tag_at == std::string::npos) {
          ADD_FAILURE() << "not a clock line";
          continue;
        }
        const Stamp printed = {line.substr(4, 14),
                               line.substr(22, offset_end - 22), date};
        const int tag = atoi(line.c_str() + tag_at + 14);
        // The file is opened a moment after its first line is stamped: a
        // midnight between the two gives the file the later date.
        std::set<std::string> dates;
        for (time_t t = before; t <= before + 2; ++t)
          dates.insert(CLibraryStamp(t).date);
        if (opened_at >= 0 && before - opened_at < 60)
          dates.insert(date);
        bool found = false;
        for (time_t t = before; t <= before + 2 && !found; ++t) {
          const Stamp local = CLibraryStamp(t);
          found = local.time == printed.time &&
                  local.offset == printed.offset && dates.count(date);
        }
        EXPECT_TRUE(found) << "printed " << printed << ", the C library "
                           << CLibraryStamp(before);
        if (found)
          matched[tag] = printed;
        if (found && opened_at < 0)
          opened_at = before;
      }
    }
    EXPECT_EQ(lines, matched.size());
    return matched;
  }

  std::string saved_zone_;
  bool had_zone_ = false;
};

// Zones behind and ahead of UTC by whole and partial hours, with and
// without daylight saving; the parent printed a line in the zone first
// (info) or printed nothing (error level).
TEST_F(LoggingForkClockDeathTest, ChildLinesCarryTheirTrueLocalTime) {
  const char* const kZones[] = {"America/New_York", "Australia/Lord_Howe",
                                "Asia/Kathmandu", "Pacific/Chatham",
                                "Pacific/Kiritimati", "UTC"};
  for (const char* zone : kZones) {
    if (access(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), R_OK))
      GTEST_SKIP() << "no time-zone data for " << zone;
  }
  for (const bool quiet : {false, true}) {
    for (const char* zone : kZones) {
      SCOPED_TRACE(testing::Message()
                   << zone << (quiet ? ", parent at error level" : ""));
      Drain();
      if (quiet)
        SetLogLevel(kError);
      SetTimeZone(zone);
      if (!quiet) {
        LogPrint(base::LOG_INFO, "fork_clock.cc", 100, "parent in %s", zone);
        Drain();
      }
      pid_t child = -1;
      const Outcome o = RunChild([] { return LogClockLine(1); }, &child);
      EXPECT_TRUE(o.ok()) << o;
      ExpectTrueLocalTime(child, 1);
      if (quiet)
        SetLogLevel(kInfo);
    }
  }
}

// A daylight-saving change two seconds ahead, in a zone of partial hours
// (made up, so that the change comes when the test runs): a child forked
// before it logs across it, one forked after it by a parent that stayed
// quiet since before it logs once. Both ways: summer time starting east of
// UTC, ending west of it.
TEST_F(LoggingForkClockDeathTest, ChildFollowsAChangeOfOffset) {
  struct Case {
    const char* name;
    // Standard and summer offsets, east of UTC, in minutes.
    int standard;
    int summer;
    bool starts;  // the change starts summer time (else ends it)
  };
  const Case kCases[] = {{"starts east", 5 * 60 + 45, 6 * 60 + 45, true},
                         {"ends west", -(3 * 60 + 30), -(2 * 60 + 30), false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Drain();
    const time_t change = ::time(nullptr) + 2;
    // The rule's time is the local time in force before the change.
    const int before_minutes = c.starts ? c.standard : c.summer;
    const time_t local = change + before_minutes * 60;
    struct tm rule = {};
    gmtime_r(&local, &rule);
    const int year = rule.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap && rule.tm_yday == 59)
      GTEST_SKIP() << "29 February has no day number in a zone rule";
    // Day numbers "Jn" count 1 to 365 without 29 February.
    const int day = rule.tm_yday + 1 - (leap && rule.tm_yday > 59 ? 1 : 0);
    char at[48];
    snprintf(at, sizeof(at), "J%d/%02d:%02d:%02d", day, rule.tm_hour,
             rule.tm_min, rule.tm_sec);
    // POSIX offsets count west of UTC.
    auto posix = [](int east) {
      const int west = -east;
      char text[16];
      snprintf(text, sizeof(text), "%s%d:%02d", west < 0 ? "-" : "",
               std::abs(west) / 60, std::abs(west) % 60);
      return std::string(text);
    };
    std::string zone = "STD" + posix(c.standard) + "SUM" + posix(c.summer);
    // The other change on the other side of the year.
    const char* other = day == 1 ? "J365/12" : "J1/00:00:01";
    zone += c.starts ? "," + std::string(at) + "," + (day == 365 ? "J1/12" : "J365/23:59:59")
                     : "," + std::string(other) + "," + at;
    SCOPED_TRACE(zone);
    SetTimeZone(zone);
    const Stamp then = CLibraryStamp(change - 1);
    const Stamp after = CLibraryStamp(change);
    ASSERT_NE(then.offset, after.offset);
    LogPrint(base::LOG_INFO, "fork_clock.cc", 100, "parent before the change");
    Drain();
    const Started across = StartChild([change] {
      LogClockLine(1);
      WaitForWallClock(change);
      return LogClockLine(2);
    });
    WaitForWallClock(change);
    pid_t later = -1;
    const Outcome later_outcome =
        RunChild([] { return LogClockLine(3); }, &later);
    const Outcome across_outcome = FinishChild(across);
    EXPECT_TRUE(across_outcome.ok()) << across_outcome;
    EXPECT_TRUE(later_outcome.ok()) << later_outcome;
    // Each line in the offset of its own time, the later ones in the new.
    std::map<int, Stamp> lines = ExpectTrueLocalTime(across.pid, 2);
    lines.merge(ExpectTrueLocalTime(later, 1));
    EXPECT_EQ(after.offset, lines[2].offset);
    EXPECT_EQ(after.offset, lines[3].offset);
  }
}

// The application's callback that a parent thread is inside while the
// tests below fork; it counts its calls in every process.
struct HeldCallback {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  int calls = 0;
};

HeldCallback* Held() {
  static HeldCallback* const held = new HeldCallback();
  return held;
}

void HoldingCallback(const std::string& text, int) {
  HeldCallback* h = Held();
  std::unique_lock<std::mutex> hold(h->mutex);
  ++h->calls;
  if (text.find("hold the callback") == std::string::npos)
    return;
  h->inside = true;
  h->changed.notify_all();
  h->changed.wait(hold, [h] { return h->release; });
}

// A forked child's own callback.
int g_own_calls = 0;
std::string g_own_text;
void OwnCallback(const std::string& text, int) {
  ++g_own_calls;
  g_own_text = text;
}

// The parent's callback, when a parent thread was inside it at the fork, is
// not called in the child; a callback the child sets is, either way.
TEST_F(LoggingForkFamilyDeathTest, ChildCallsTheCallbackItSets) {
  SetLogCallback(base::BindRepeating(&HoldingCallback));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a parent thread inside the callback"
                      : "no thread inside the callback");
    HeldCallback* h = Held();
    if (held) {
      {
        std::lock_guard<std::mutex> hold(h->mutex);
        h->inside = false;
        h->release = false;
      }
      LogPrint(base::LOG_WARNING, "fork_callback.cc", 1, "hold the callback");
      std::unique_lock<std::mutex> hold(h->mutex);
      h->changed.wait(hold, [h] { return h->inside; });
    } else {
      Drain();
    }
    const Outcome o = RunChild([held] {
      HeldCallback* h = Held();
      // Not locked: in a child whose parent thread waits in the callback,
      // the mutex is free (the wait released it), and no other thread runs.
      const int parents_before = h->calls;
      LogPrint(base::LOG_WARNING, "fork_callback.cc", 2, "before its own");
      const int parents = h->calls - parents_before;
      SetLogCallback(base::BindRepeating(&OwnCallback));
      LogPrint(base::LOG_WARNING, "fork_callback.cc", 3, "for its own");
      if (parents != (held ? 0 : 1))
        return 10 + parents;
      if (g_own_calls != 1 ||
          g_own_text.find("for its own") == std::string::npos)
        return 20 + g_own_calls;
      return 0;
    });
    EXPECT_TRUE(o.ok()) << o << " (10 + the parent's callback's calls, or "
                        << "20 + the child's own callback's)";
    if (held) {
      std::lock_guard<std::mutex> hold(h->mutex);
      h->release = true;
      h->changed.notify_all();
    }
    Drain();
  }
  SetLogCallback(base::BindRepeating(&CountingCallback));
}

// Children set their level, path and callback as their first calls while
// parent threads change the level and the path without pause.
TEST_F(LoggingForkFamilyDeathTest, ChildSetsItsSettingsWhateverTheParentDid) {
  // Most of them found the settings lock held before.
  constexpr int kChildren = 30;
  const base::FilePath own_dir = dir_.GetPath().Append("children");
  const std::string dirs[] = {dir_.GetPath().Append("a").value(),
                              dir_.GetPath().Append("b").value()};
  std::atomic<bool> stop{false};
  std::thread levels([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      SetLogLevel(kAll);
      SetLogLevel(kInfo);
    }
  });
  std::thread paths([&stop, &dirs] {
    // Each change waits for the logging thread, where it closes a file and
    // opens another: paced, so that they do not pile up for minutes.
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      SetLogPath(dirs[0]);
      SetLogPath(dirs[1]);
      if (i % 8 == 7)
        Drain();
    }
  });
  int failed = 0;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t child = -1;
    const Outcome o = RunChild(
        [&own_dir] {
          SetLogPath(own_dir.value());
          SetLogLevel(kWarning);
          SetLogCallback(base::BindRepeating(&OwnCallback));
          LogPrint(base::LOG_WARNING, "fork_settings.cc", 1,
                   "settings line of %d", static_cast<int>(getpid()));
          if (GetLogPath() != own_dir.value() || GetLogLevel() != kWarning)
            return 1;
          return g_own_calls == 1 ? 0 : 2;
        },
        &child);
    if (o.ok()) {
      children.push_back(child);
    } else {
      ++failed;
      ADD_FAILURE() << "child " << child << " " << o;
    }
  }
  stop.store(true);
  levels.join();
  paths.join();
  SetLogLevel(kInfo);
  printf("%d of %d children failed\n", failed, kChildren);
  EXPECT_EQ(0, failed);
  for (pid_t child : children) {
    int lines = 0;
    for (const auto& [date, in_file] : FilesOf(child, own_dir)) {
      for (const std::string& line : in_file) {
        if (line.find("settings line of " + std::to_string(child)) !=
            std::string::npos)
          ++lines;
      }
    }
    EXPECT_EQ(1, lines) << "child " << child;
  }
}

// This process's descriptors that an exec'd program would inherit.
std::set<int> DescriptorsKeptOnExec() {
  std::set<int> kept;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return kept;
  while (struct dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir))
      continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      kept.insert(fd);
  }
  closedir(dir);
  return kept;
}

// A program exec'd by a child (having logged or not), or by a helper the
// child forks, holds no descriptor of the logger: only what the parent
// itself would pass on.
TEST_F(LoggingForkFamilyDeathTest, NothingOfTheLoggerReachesAnExecdProgram) {
  LogPrint(base::LOG_WARNING, "fork_exec.cc", 1, "parent's file is open");
  Drain();
  for (const bool logged : {false, true}) {
    for (const bool from_helper : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (logged ? "child logged" : "child did not log")
                   << (from_helper ? ", its helper execs" : ", it execs"));
      int out[2];
      ASSERT_EQ(0, pipe(out));
      fcntl(out[0], F_SETFD, FD_CLOEXEC);
      fcntl(out[1], F_SETFD, FD_CLOEXEC);
      const std::set<int> expected = DescriptorsKeptOnExec();
      const Started started = StartChild([logged, from_helper, &out] {
        if (logged)
          LogPrint(base::LOG_WARNING, "fork_exec.cc", 2, "before the exec");
        if (from_helper) {
          const pid_t helper = fork();
          if (helper != 0)
            return helper > 0 && EndedWell(helper) ? 0 : kGrandchildFailed;
        }
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/",
              static_cast<char*>(nullptr));
        _exit(kExecFailed);
      });
      close(out[1]);
      const std::string listing = ReadAll(out[0]);
      close(out[0]);
      const Outcome o = FinishChild(started);
      EXPECT_TRUE(o.ok()) << o;
      // "lrwx------ 1 root root 64 Dec 16 21:20 3 -> /dev/null"
      std::istringstream in(listing);
      int seen = 0;
      for (std::string line; std::getline(in, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
          continue;
        const size_t name = line.rfind(' ', arrow - 1) + 1;
        const int fd = atoi(line.c_str() + name);
        const std::string target = line.substr(arrow + 4);
        ++seen;
        // The directory ls itself reads.
        if (target.find("/fd") != std::string::npos &&
            target.compare(0, 6, "/proc/") == 0)
          continue;
        EXPECT_TRUE(fd == STDOUT_FILENO || expected.count(fd))
            << "descriptor " << fd << " -> " << target;
      }
      EXPECT_GE(seen, 3) << listing;
    }
  }
}


// Cases that need a process of their own, which has never forked, logged or
// set its zone (the test program's own process has done all three): the
// test runs the program again with NUVELA_FORK_SCENARIO naming a scenario
// and its arguments, separated by '|'; an environment of the test program
// runs it before any test and ends the process with its result, written to
// the descriptor it names.
constexpr char kScenarioVariable[] = "NUVELA_FORK_SCENARIO";
// The exit code of a scenario that found a fork hung.
constexpr int kScenarioHung = 3;
// What a scenario writes to say it made a step.
constexpr char kProgress = '+';

std::vector<std::string> SplitScenario(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos;
       start = bar + 1)
    parts.push_back(text.substr(start, bar - start));
  parts.push_back(text.substr(start));
  return parts;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Waits until the logging thread served everything posted before.
void DrainLoggingThread() {
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  if (GetLoggingTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(&base::WaitableEvent::Signal,
                                    base::Unretained(&done))))
    done.Wait();
}

int64_t CpuNs() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// --- Forks from a signal handler -------------------------------------------

// The descriptor a signal handler reports each fork's child to.
int g_signal_forked_fd = -1;
// Whether the child logs a line before it ends: not where the signal
// interrupted the logging thread in the middle of a line, whose state
// (this thread's line buffers) no code may enter again from a signal
// handler, fork or not.
bool g_signal_child_logs = true;
std::atomic<bool> g_signal_stop{false};

void ForkFromSignal(int) {
  const int saved_errno = errno;
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = true;
    if (g_signal_child_logs) {
      LogPrint(base::LOG_ERROR, "fork_signal.cc", 1, "child of a signal %d",
               static_cast<int>(getpid()));
    }
    _exit(0);
  }
  const int32_t id = child;
  if (write(g_signal_forked_fd, &id, sizeof(id)) != sizeof(id))
    _exit(kGrandchildFailed);
  errno = saved_errno;
}

void CallbackA(const std::string&, int) {}
void CallbackB(const std::string&, int) {}

// A thread of this process runs |context| without pause while another
// sends it signals whose handler forks, one at a time: each fork must
// return. Reports "forks", or ends with kScenarioHung.
int SignalScenario(const std::string& context,
                   const std::string& dir,
                   int report_fd) {
  setenv("TZ", "Europe/London", 1);
  tzset();
  SetLogPath(dir);
  InitLogging();
  base::SetSystemLogLevel(base::LOG_FATAL);
  LogPrint(base::LOG_WARNING, "fork_signal.cc", 2, "parent's first line");
  DrainLoggingThread();
  int forked[2];
  if (pipe(forked) != 0)
    return 1;
  g_signal_forked_fd = forked[1];
  struct sigaction action = {};
  action.sa_handler = &ForkFromSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);

  pthread_t target = pthread_self();
  const bool logging_thread = context == "logging thread";
  int warm[2] = {-1, -1};
  if (logging_thread) {
    g_signal_child_logs = false;
    g_sanitizer_locks_at_fork.store(false);
    // The logging thread writes lines without pause in one task of its
    // own: formatting, filtering and writing, as it does each line it
    // takes from the other threads. Not behind its task queue, which
    // allocates and frees as tasks come and go: glibc's fork takes the
    // allocator's locks, so a fork from a signal handler that interrupted
    // the allocator waits for ever, whatever the logger does. Its lines
    // allocate and free on this thread alone, from the thread's own cache
    // once warm, which takes no lock; the signals begin after its first
    // lines. Under AddressSanitizer every allocation takes the runtime's
    // locks, which this program's fork handlers take too: they are off
    // here, where the children allocate nothing.
    if (pipe(warm) != 0)
      return 1;
    if (!GetLoggingTaskRunner()->PostTask(
            FROM_HERE, base::BindOnce(
                           [](pthread_t* thread, int warm_fd) {
                             *thread = pthread_self();
                             for (uint64_t k = 0;
                                  !g_signal_stop.load(std::memory_order_relaxed);
                                  ++k) {
                               LogPrint(base::LOG_WARNING, "fork_signal.cc", 3,
                                        "load line %llu",
                                        static_cast<unsigned long long>(k));
                               if (k == 512 && write(warm_fd, "w", 1) != 1)
                                 _exit(1);
                             }
                           },
                           &target, warm[1])))
      return 1;
    char byte;
    if (read(warm[0], &byte, 1) != 1)
      return 1;
  }
  constexpr int kSignals = 200;
  std::atomic<int> forks{0};
  std::thread sender([&] {
    for (int i = 0; i < kSignals; ++i) {
      pthread_kill(target, SIGUSR1);
      struct pollfd p = {forked[0], POLLIN, 0};
      int ready;
      do {
        ready = poll(&p, 1, 20000);
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        const std::string report =
            "hung after " + std::to_string(forks.load()) + " forks";
        WriteAll(report_fd, report);
        _exit(kScenarioHung);
      }
      int32_t child = 0;
      if (read(forked[0], &child, sizeof(child)) != sizeof(child))
        _exit(kGrandchildFailed);
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0)
        _exit(kGrandchildFailed);
      forks.fetch_add(1);
      WriteAll(report_fd, std::string(1, kProgress));
    }
    g_signal_stop.store(true);
  });
  uint64_t i = 0;
  const time_t now = ::time(nullptr);
  struct tm local;
  // Bound once: setting a copy allocates nothing (a fork from a signal
  // handler that interrupted the allocator is the allocator's affair).
  const AppLogCallback callbacks[] = {base::BindRepeating(&CallbackA),
                                      base::BindRepeating(&CallbackB)};
  while (!g_signal_stop.load(std::memory_order_relaxed)) {
    ++i;
    if (context == "localtime_r") {
      const time_t t = now + static_cast<time_t>(i % 1000) * 3600;
      localtime_r(&t, &local);
    } else if (context == "LocalTimeForLog") {
      base::LocalTimeForLog(now + static_cast<time_t>(i % 1000) * 3600,
                            &local);
    } else if (context == "SetLogCallback") {
      SetLogCallback(callbacks[i % 2]);
    } else {
      break;
    }
  }
  sender.join();
  if (logging_thread) {
    DrainLoggingThread();
    close(warm[0]);
    close(warm[1]);
  }
  WriteAll(report_fd, std::to_string(forks.load()) + " forks");
  return 0;
}

// --- A change of zone before a fork ---------------------------------------

constexpr int kZoneSamples = 122;
constexpr int64_t kZoneSampleStep = 3 * 86400;

// Sets |from|, logs, forks a child first where |after_a_fork| says so, then
// sets |to| and forks a child that reports its local time at kZoneSamples
// times over the next year: "t year month day hour minute second offset"
// lines.
int ZoneScenario(const std::string& from,
                 const std::string& to,
                 bool after_a_fork,
                 const std::string& dir,
                 int report_fd) {
  SetLogPath(dir);
  InitLogging();
  base::SetSystemLogLevel(base::LOG_FATAL);
  setenv("TZ", from.c_str(), 1);
  tzset();
  LogPrint(base::LOG_WARNING, "fork_zone.cc", 1, "parent in %s",
           from.c_str());
  DrainLoggingThread();
  if (after_a_fork) {
    const pid_t first = fork();
    if (first == 0) {
      g_forked_child = true;
      LogPrint(base::LOG_WARNING, "fork_zone.cc", 2, "first child");
      _exit(0);
    }
    if (!EndedWell(first))
      return kGrandchildFailed;
  }
  setenv("TZ", to.c_str(), 1);
  tzset();
  int report[2];
  if (pipe(report) != 0)
    return 1;
  const int64_t now = ::time(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = true;
    close(report[0]);
    std::string lines;
    for (int i = 0; i < kZoneSamples; ++i) {
      const int64_t t = now + i * kZoneSampleStep + 4321;
      struct tm local = {};
      base::LocalTimeForLog(static_cast<time_t>(t), &local);
      char line[128];
      snprintf(line, sizeof(line), "%lld %04d %02d %02d %02d %02d %02d %ld\n",
               static_cast<long long>(t), local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, local.tm_gmtoff);
      lines += line;
    }
    WriteAll(report[1], lines);
    _exit(0);
  }
  close(report[1]);
  const std::string lines = ReadAll(report[0]);
  close(report[0]);
  if (!EndedWell(child))
    return kGrandchildFailed;
  WriteAll(report_fd, lines);
  return 0;
}

// --- A child's first line in a full directory ------------------------------

std::atomic<int> g_scans{0};
// While set, the scans of this process (not of its children) wait for the
// test: written when one starts, read to let it go on.
std::atomic<pid_t> g_hold_scans_of{0};
int g_scan_started_fd = -1;
int g_scan_release_fd = -1;

void CountScan() {
  g_scans.fetch_add(1);
  if (g_hold_scans_of.load() == getpid()) {
    g_hold_scans_of.store(0);
    const char started = 1;
    if (write(g_scan_started_fd, &started, 1) != 1)
      return;
    char release;
    while (read(g_scan_release_fd, &release, 1) < 0 && errno == EINTR) {
    }
  }
}

// A parent that |state| ("wrote": its first line, and with it its
// directory checks, came before the fork; "quiet": it never wrote a line,
// its level being error; "scanning": the fork comes while its first
// checks run) forks a child that logs one line. Reports the child's
// directory scans and CPU time around that line: "scans cpu_ns".
int ScanScenario(const std::string& state,
                 const std::string& dir,
                 int report_fd) {
  const bool quiet = state == "quiet";
  SetLogLevel(quiet ? kError : kInfo);
  SetLogPath(dir);
  InitLogging();
  base::SetSystemLogLevel(base::LOG_FATAL);
  LogFileWriter::SetDirectoryScanObserverForTesting(&CountScan);
  int started[2], release[2];
  if (pipe(started) != 0 || pipe(release) != 0)
    return 1;
  g_scan_started_fd = started[1];
  g_scan_release_fd = release[0];
  if (state == "scanning")
    g_hold_scans_of.store(getpid());
  if (!quiet)
    LogPrint(base::LOG_WARNING, "fork_scan.cc", 1, "parent's first line");
  if (state == "wrote")
    DrainLoggingThread();
  if (state == "scanning") {
    char byte;
    if (read(started[0], &byte, 1) != 1)
      return 1;
  }
  int report[2];
  if (pipe(report) != 0)
    return 1;
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = true;
    g_scans.store(0);
    const int64_t before = CpuNs();
    LogPrint(base::LOG_ERROR, "fork_scan.cc", 2, "child's first line");
    const int64_t cpu = CpuNs() - before;
    const std::string figures =
        std::to_string(g_scans.load()) + " " + std::to_string(cpu);
    WriteAll(report[1], figures);
    exit(0);
  }
  close(report[1]);
  const std::string figures = ReadAll(report[0]);
  close(report[0]);
  if (state == "scanning" && write(release[1], "x", 1) != 1)
    return 1;
  if (!EndedWell(child))
    return kGrandchildFailed;
  WriteAll(report_fd, figures);
  return 0;
}

class ScenarioEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* scenario = getenv(kScenarioVariable);
    if (!scenario)
      return;
    const std::vector<std::string> a = SplitScenario(scenario);
    unsetenv(kScenarioVariable);
    int code = 1;
    if (a.size() == 4 && a[0] == "signal")
      code = SignalScenario(a[1], a[2], atoi(a[3].c_str()));
    else if (a.size() == 6 && a[0] == "zone")
      code = ZoneScenario(a[1], a[2], a[3] == "1", a[4], atoi(a[5].c_str()));
    else if (a.size() == 4 && a[0] == "scan")
      code = ScanScenario(a[1], a[2], atoi(a[3].c_str()));
    _exit(code);
  }
};

[[maybe_unused]] testing::Environment* const g_scenario_environment =
    testing::AddGlobalTestEnvironment(new ScenarioEnvironment());

struct ScenarioResult {
  bool hung = false;  // killed at the bound
  int code = -1;      // the exit code, or -1
  std::string report;
};

// Runs this program again as |scenario| (its arguments '|'-separated, the
// report descriptor appended). It is taken as hung when |bound_ms| pass
// without a word from it: a scenario of many steps says each one (a
// kProgress byte, left out of the report), so that a loaded machine's
// slowness is not taken for a hang.
ScenarioResult RunScenario(const std::string& scenario, int bound_ms) {
  int report[2];
  EXPECT_EQ(0, pipe(report));
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  const std::string value = scenario + "|" + std::to_string(report[1]);
  const testing::TestInfo* test =
      testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") +
                             test->test_suite_name() + "." + test->name();
  // The environment is made before the fork: the child of a threaded
  // process allocates nothing. A shard's variables go, or the one test
  // the filter leaves may fall in another shard, and the framework, with
  // nothing to run, never sets the scenario's environment up.
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name != kScenarioVariable && name != "GTEST_TOTAL_SHARDS" &&
        name != "GTEST_SHARD_INDEX" && name != "GTEST_SHARD_STATUS_FILE")
      variables.push_back(entry);
  }
  variables.push_back(std::string(kScenarioVariable) + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : variables)
    envp.push_back(&v[0]);
  envp.push_back(nullptr);
  char argv0[] = "scenario";
  std::string filter_arg = filter;
  char* const argv[] = {argv0, &filter_arg[0], nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own: a hung scenario is killed with every child it
    // forked. The program's own report of its run is not the scenario's.
    setpgid(0, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execve("/proc/self/exe", argv, envp.data());
    _exit(kExecFailed);
  }
  close(report[1]);
  ScenarioResult result;
  struct pollfd p = {report[0], POLLIN, 0};
  auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    if (left <= 0) {
      result.hung = true;
      kill(-pid, SIGKILL);
      break;
    }
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      continue;
    char buffer[4096];
    const ssize_t n = read(report[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (ssize_t k = 0; k < n; ++k) {
      if (buffer[k] != kProgress)
        result.report.push_back(buffer[k]);
    }
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.hung && WIFEXITED(status))
    result.code = WEXITSTATUS(status);
  return result;
}

// A fork from a signal handler that interrupted the C library's time code,
// the logger's, the setting of the callback, or the logging thread at its
// lines: every fork returns and every child ends. (A fork handler that
// waited on a lock the interrupted thread holds would never return.)
TEST(LoggingForkSignalDeathTest, AForkFromASignalHandlerReturns) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  for (const char* context : {"localtime_r", "LocalTimeForLog",
                              "SetLogCallback", "logging thread"}) {
    SCOPED_TRACE(context);
    const ScenarioResult r = RunScenario(
        std::string("signal|") + context + "|" + dir.GetPath().value(),
        60000);
    printf("signal interrupting %-16s: %s%s\n", context,
           r.hung ? "the whole scenario hung; " : "", r.report.c_str());
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(0, r.code) << r.report;
  }
}

// The local time of |times| in |zone| from `date`, a program of its own
// started with TZ set: "t year month day hour minute second offset" lines.
std::string DateProgramTimes(const std::string& zone,
                             const std::vector<long long>& times) {
  int in[2], out[2];
  EXPECT_EQ(0, pipe(in));
  EXPECT_EQ(0, pipe(out));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    setenv("TZ", zone.c_str(), 1);
    execl("/bin/date", "date", "-f", "-", "+%s %Y %m %d %H %M %S %z",
          static_cast<char*>(nullptr));
    _exit(kExecFailed);
  }
  close(in[0]);
  close(out[1]);
  std::string request;
  for (long long t : times)
    request += "@" + std::to_string(t) + "\n";
  WriteAll(in[1], request);
  close(in[1]);
  const std::string text = ReadAll(out[0]);
  close(out[0]);
  EXPECT_TRUE(EndedWell(pid));
  // "+hhmm" into seconds east.
  std::istringstream lines(text);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    const size_t sign = line.rfind(' ') + 1;
    const int hhmm = atoi(line.c_str() + sign + 1);
    const long offset =
        (line[sign] == '-' ? -1 : 1) * ((hhmm / 100) * 3600 + hhmm % 100 * 60);
    result += line.substr(0, sign) + std::to_string(offset) + "\n";
  }
  return result;
}

// A parent sets a zone (TZ and tzset) of the same offset as the one before
// it but with other daylight rules, or another offset, and forks: its child's
// local time over the next year is the zone's, as `date` gives it, whether
// or not the parent had forked before in the old zone.
TEST(LoggingForkZoneDeathTest, AChildFollowsTheZoneSetBeforeTheFork) {
  const std::pair<const char*, const char*> kChanges[] = {
      {"UTC", "Europe/London"},           {"Europe/London", "UTC"},
      {"America/Panama", "America/New_York"},
      {"America/New_York", "America/Panama"},
      {"America/Phoenix", "America/Denver"},
      {"America/Denver", "America/Phoenix"},
      {"UTC", "Asia/Kathmandu"},
      {"Australia/Lord_Howe", "EST5EDT,M3.2.0,M11.1.0"},
  };
  for (const auto& [from, to] : kChanges) {
    for (const char* zone : {from, to}) {
      if (strchr(zone, ',') == nullptr &&
          access(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), R_OK))
        GTEST_SKIP() << "no time-zone data for " << zone;
    }
  }
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  int wrong_rows = 0;
  for (const bool after_a_fork : {false, true}) {
    for (const auto& [from, to] : kChanges) {
      SCOPED_TRACE(testing::Message()
                   << from << " to " << to
                   << (after_a_fork ? ", after a fork in the first"
                                    : ", before any fork"));
      const ScenarioResult r = RunScenario(
          std::string("zone|") + from + "|" + to + "|" +
              (after_a_fork ? "1" : "0") + "|" + dir.GetPath().value(),
          60000);
      ASSERT_FALSE(r.hung);
      ASSERT_EQ(0, r.code);
      std::vector<long long> times;
      std::vector<std::string> child_lines;
      std::istringstream in(r.report);
      for (std::string line; std::getline(in, line);) {
        times.push_back(atoll(line.c_str()));
        child_lines.push_back(line);
      }
      ASSERT_EQ(static_cast<size_t>(kZoneSamples), times.size());
      std::istringstream expected(DateProgramTimes(to, times));
      int wrong = 0;
      for (const std::string& line : child_lines) {
        std::string want;
        std::getline(expected, want);
        if (line != want && ++wrong <= 2)
          ADD_FAILURE() << "child " << line << ", date " << want;
      }
      printf("%-20s -> %-24s %-28s: %d of %d times wrong\n", from, to,
             after_a_fork ? "(after a fork in the first)" : "(before any fork)",
             wrong, kZoneSamples);
      wrong_rows += wrong > 0;
    }
  }
  EXPECT_EQ(0, wrong_rows);
}

// A child's first line in a log directory of 0, 10,000 and 100,000 other
// processes' files scans the directory no more whatever its parent did
// before the fork: wrote (its own checks done), stayed quiet (never wrote,
// so never checked), or was scanning for its first checks at the fork. Its
// CPU time is printed beside the parent-that-wrote row's.
TEST(LoggingForkScanDeathTest, AChildsFirstLineScansNoDirectory) {
  base::ScopedTempDir root;
  ASSERT_TRUE(root.CreateUniqueTempDir());
  int failed = 0;
  for (const int files : {0, 10000, 100000}) {
    const base::FilePath dir =
        root.GetPath().Append("files_" + std::to_string(files));
    ASSERT_TRUE(base::CreateDirectoryWithParents(dir));
    for (int i = 0; i < files; ++i) {
      const std::string name =
          "Nuvela_C_20260101-" + std::to_string(1000000 + i) + ".clog";
      const int fd = open(dir.Append(name).value().c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    double wrote_ms = 0;
    for (const char* state : {"wrote", "quiet", "scanning"}) {
      SCOPED_TRACE(testing::Message() << files << " files, parent " << state);
      const ScenarioResult r = RunScenario(
          std::string("scan|") + state + "|" + dir.value(), 120000);
      ASSERT_FALSE(r.hung);
      ASSERT_EQ(0, r.code);
      const int scans = atoi(r.report.c_str());
      const double ms = atoll(r.report.c_str() + r.report.find(' ') + 1) / 1e6;
      if (std::string(state) == "wrote")
        wrote_ms = ms;
      printf("%6d files, parent %-8s: child's first line %d scans, %8.2f ms "
             "CPU (%.1f x the parent-that-wrote row)\n",
             files, state, scans, ms, wrote_ms > 0 ? ms / wrote_ms : 0.0);
      EXPECT_EQ(0, scans);
      failed += scans != 0;
    }
  }
  EXPECT_EQ(0, failed);
}

}  // namespace
}  // namespace nuvela
