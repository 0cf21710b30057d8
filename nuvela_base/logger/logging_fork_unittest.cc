// Children forked while the parent logs hard: from the main thread, from
// another thread, from inside the application's callback on the logging
// thread, grandchildren, and children that exec. Each child logs one line
// and calls exit(0); a child that does not end within a bound is killed and
// counted as hung, one that ends otherwise counted as failed. Every child's
// line must be in its own file exactly once, and the parent's file must
// inflate whole and hold none of them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task_runner.h"
#include "gtest/gtest.h"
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
// allocator or stack depot around fork (later runtimes do, with these same
// calls): a child forked while another thread was inside that allocator
// would hang in the runtime on its first allocation, whatever the code
// under test does. Weak, so they are null without the runtime.
namespace __lsan {
void LockAllocator() __attribute__((weak));
void UnlockAllocator() __attribute__((weak));
}  // namespace __lsan
namespace __sanitizer {
void StackDepotLockAll() __attribute__((weak));
void StackDepotUnlockAll() __attribute__((weak));
}  // namespace __sanitizer

namespace {

void LockSanitizerAllocator() {
  __lsan::LockAllocator();
  __sanitizer::StackDepotLockAll();
}

void UnlockSanitizerAllocator() {
  __sanitizer::StackDepotUnlockAll();
  __lsan::UnlockAllocator();
}

// At load, before the logging's own handlers: its child step then runs
// before theirs, which allocate.
[[maybe_unused]] const int g_sanitizer_fork_handlers =
    __lsan::LockAllocator && __sanitizer::StackDepotLockAll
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
class LoggingForkDeathTest : public testing::TestWithParam<Load> {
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

  void StartLoad(Load load) {
    for (int t = 0; t < kLoadThreads; ++t) {
      load_.emplace_back([this, load, t] {
        uint64_t i = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          switch (load) {
            case Load::kHard:
              // A real conversion goes through the C library's formatter.
              LogPrint(0, "fork_load.cc", 10 + t, "load %d %llu %.3f", t,
                       static_cast<unsigned long long>(i), i * 0.5);
              break;
            case Load::kManySites:
              LogPrint(0, "fork_sites.cc", 1 + static_cast<int>(i % 3000),
                       "site %d %llu", t, static_cast<unsigned long long>(i));
              break;
            case Load::kPaced:
              LogPrint(0, "fork_paced.cc", 10 + t, "paced %d %llu %.3f", t,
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

// Enough children that a window of a few instructions in which the
// logging thread holds a lock is hit several times over.
constexpr int kChildren = 300;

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

}  // namespace
}  // namespace nuvela
