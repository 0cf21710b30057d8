// A plain program's exit while recognition sessions run or have just been
// stopped: each run is a process of exit_shapes_program (see there), whose
// exit must touch nothing the SDK's threads still use (under
// ThreadSanitizer an unordered access is reported and fails the run) and
// must not be held for a thread stuck for good.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

extern char** environ;

namespace nuvela {
namespace voxcore {
namespace {

// The exit's wait for a thread that makes no progress.
constexpr int64_t kStuckMs = 500;

// One process of the program ending in |shape|, its output kept in files.
class ShapeRun {
 public:
  ShapeRun(const std::string& shape, int index) : shape_(shape) {
    const char* dir = getenv("TMPDIR");
    const std::string base = std::string(dir && *dir ? dir : "/tmp") +
                             "/asr_exit_" + std::to_string(getpid()) + "_" +
                             std::to_string(index);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
  }
  ~ShapeRun() {
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }

  bool Spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = EXIT_SHAPES_PROGRAM_PATH;
    std::vector<char*> argv = {&program[0], &shape_[0], nullptr};
    // A forked child's leak check (AddressSanitizer's lane) finds what its
    // parent's threads, which it does not have, hold in their thread-local
    // storage unreachable.
    std::vector<std::string> variables;
    bool asan_options = false;
    for (char** variable = environ; *variable; ++variable) {
      variables.push_back(*variable);
      if (shape_ == "exit-in-forked-child" &&
          variables.back().compare(0, 13, "ASAN_OPTIONS=") == 0) {
        variables.back() += ":detect_leaks=0";
        asan_options = true;
      }
    }
    if (shape_ == "exit-in-forked-child" && !asan_options)
      variables.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& variable : variables)
      envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                   argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
  }

  void Wait() { ASSERT_EQ(pid_, waitpid(pid_, &status_, 0)); }

  bool ExitedWithZero() const {
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  std::string Describe() const {
    std::ostringstream text;
    if (WIFEXITED(status_))
      text << "exit status " << WEXITSTATUS(status_);
    else if (WIFSIGNALED(status_))
      text << "signal " << WTERMSIG(status_);
    // The SDK logs to stderr: a sanitizer's report, or else the last lines.
    const std::string err = Read(err_path_);
    size_t from = err.find("==================");
    if (from == std::string::npos)
      from = err.size() > 4000 ? err.size() - 4000 : 0;
    text << "\n--- stdout\n" << Read(out_path_) << "--- stderr\n"
         << err.substr(from);
    return text.str();
  }
  std::string Stderr() const { return Read(err_path_); }
  // The value of a "name=N" line, or -1.
  int64_t Value(const std::string& name) const {
    std::istringstream lines(Read(out_path_));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, name.size() + 1, name + "=") == 0)
        return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
  }
 private:
  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string shape_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// What a sanitizer prints for a fault it found.
bool SanitizerReported(const std::string& err) {
  return err.find("ThreadSanitizer") != std::string::npos ||
         err.find("AddressSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos;
}

// Runs |shapes|, each once, three side by side (more would hold a start-up
// past the service's waits on a loaded two-core machine under a sanitizer).
std::vector<std::unique_ptr<ShapeRun>> RunSideBySide(
    const std::vector<std::string>& shapes) {
  constexpr size_t kSideBySide = 3;
  static int next_index = 0;
  std::vector<std::unique_ptr<ShapeRun>> runs;
  for (size_t first = 0; first < shapes.size(); first += kSideBySide) {
    const size_t end = std::min(shapes.size(), first + kSideBySide);
    for (size_t i = first; i < end; ++i) {
      runs.push_back(std::make_unique<ShapeRun>(shapes[i], next_index++));
      EXPECT_TRUE(runs.back()->Spawn()) << shapes[i];
    }
    for (size_t i = first; i < end; ++i)
      runs[i]->Wait();
  }
  return runs;
}

// Every way a program may end around a session: its exit waits for the
// SDK's network threads to be joined (the TLS library's state goes after
// them), also while a loop closes, after Destroy,
// through exit() on the main thread or another; a child made by fork does
// not wait for its parent's threads; a thread stuck for good holds the exit
// for the stuck bound and no longer.
TEST(AsrExitTest, EveryExitShapeEndsCleanAndInTime) {
  const std::vector<std::string> shapes = {
      "return-after-stop",       "exit-after-stop",
      "return-after-stopped",    "return-after-destroy",
      "return-while-running",    "return-while-closing",
      "exit-from-another-thread",
      "exit-in-forked-child",    "return-while-stuck",
  };
  std::vector<std::unique_ptr<ShapeRun>> runs = RunSideBySide(shapes);
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i]);
    const ShapeRun& run = *runs[i];
    EXPECT_TRUE(run.ExitedWithZero()) << run.Describe();
    EXPECT_FALSE(SanitizerReported(run.Stderr())) << run.Describe();
    const int64_t sdk_exit_ms = run.Value("sdk_exit_ms");
    EXPECT_GE(sdk_exit_ms, 0) << run.Describe();
    RecordProperty(shapes[i] + "_sdk_exit_ms", static_cast<int>(sdk_exit_ms));
    if (shapes[i] == "exit-in-forked-child") {
      // The parent's network thread is not the child's to wait for.
      const int64_t child_ms = run.Value("child_sdk_exit_ms");
      RecordProperty("forked_child_sdk_exit_ms", static_cast<int>(child_ms));
      EXPECT_GE(child_ms, 0) << run.Describe();
      EXPECT_LT(child_ms, kStuckMs) << run.Describe();
    }
    if (shapes[i] == "return-while-stuck") {
      // Stop's end and Destroy are bounded as the session tests check; the
      // exit waits out the stuck bound and then goes.
      RecordProperty("stuck_stop_to_end_ms",
                     static_cast<int>(run.Value("stop_to_end_ms")));
      RecordProperty("stuck_destroy_ms",
                     static_cast<int>(run.Value("destroy_ms")));
      EXPECT_LT(run.Value("destroy_ms"), 2000) << run.Describe();
      EXPECT_GE(sdk_exit_ms, kStuckMs) << run.Describe();
      EXPECT_LT(sdk_exit_ms, kStuckMs + 1500) << run.Describe();
    }
  }
}

// The commonest shape, an application that returns from main right after
// Stop, many times over and several at once: the network thread's own end
// (the TLS library's per-thread clean-up) comes late and seldom loses the
// race, so one run proves little.
TEST(AsrExitTest, ReturnRightAfterStopEndsCleanEveryTime) {
  constexpr int kRuns = 9;
  std::vector<std::unique_ptr<ShapeRun>> runs =
      RunSideBySide(std::vector<std::string>(kRuns, "return-after-stop"));
  for (const auto& run : runs) {
    EXPECT_TRUE(run->ExitedWithZero()) << run->Describe();
    EXPECT_FALSE(SanitizerReported(run->Stderr())) << run->Describe();
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
