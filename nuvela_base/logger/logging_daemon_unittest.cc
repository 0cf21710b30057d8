// Daemons started from a logging process: fork (and setsid, and fork again),
// close every descriptor above 2, open the application's own files,
// sockets or pipes (which take the freed numbers), log, exit. The
// application's files, sockets and pipes must receive exactly the bytes the
// application wrote, and the daemon's lines must be in its own log file,
// each once, whatever the parent had buffered for its own file at the fork.
// Below them, a log file writer used on both sides of a fork.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/task_runner.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/log_file_writer.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/logger/test/log_file_reader.h"

namespace nuvela {
namespace {

// Set in every forked process: it holds what the parent's other threads
// owned, which it can never free, so the leak check at its exit is off.
bool g_forked = false;

}  // namespace
}  // namespace nuvela

extern "C" int __lsan_is_turned_off() {
  return nuvela::g_forked ? 1 : 0;
}

namespace nuvela {
namespace {

// How the daemon ends: exit() runs the exit steps (and stdio's flush),
// _exit() none.
enum class End { kExit, kUnderscoreExit };
// Whether the daemon logged before it closed its descriptors (its own log
// file then had a number that the application's files take) or only after.
enum class Closing { kBeforeFirstLine, kAfterFirstLine };
// What the application opens under the freed numbers.
enum class Sink { kFile, kSocket, kPipe };
// fork, setsid; or fork, setsid, fork (the first child exits at once).
enum class Forks { kOnce, kTwice };

using Shape = std::tuple<End, Closing, Sink, Forks>;

// Lines the daemon logs before and after closing; the parent's burst.
constexpr int kDaemonLines = 40;
constexpr int kParentLines = 60;
// Where the daemon keeps the pipe that tells the test it ended; every
// descriptor below it is closed.
constexpr int kLifeDescriptor = 200;
// A daemon that could not open the application's sinks.
constexpr int kSinkFailed = 7;

std::string ShapeName(const testing::TestParamInfo<Shape>& info) {
  const auto [end, closing, sink, forks] = info.param;
  static const char* const kSinks[] = {"File", "Socket", "Pipe"};
  return std::string(end == End::kExit ? "Exit" : "UnderscoreExit") +
         (closing == Closing::kBeforeFirstLine ? "_ClosedBeforeFirstLine"
                                               : "_ClosedAfterFirstLine") +
         "_" + kSinks[static_cast<int>(sink)] +
         (forks == Forks::kOnce ? "_ForkOnce" : "_ForkTwice");
}

// Reads |fd| to its end.
std::string ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    EXPECT_GE(n, 0) << errno;
    if (n <= 0)
      return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

void LogDaemonLine(int index) {
  LogPrint(0, "daemon.cc", 1, "daemon line %d of %d", index,
           static_cast<int>(getpid()));
}

// The application's side of each sink, set up by the test before the fork.
struct Sinks {
  Sink kind;
  std::string file_path;
  std::string fifo_path;
  int fifo_read = -1;
  int listener = -1;
  struct sockaddr_in address = {};
};

// In the daemon: one more sink of the application, on the lowest free
// number.
int OpenSink(const Sinks& sinks) {
  switch (sinks.kind) {
    case Sink::kFile:
      return open(sinks.file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                  0644);
    case Sink::kSocket: {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 &&
          connect(fd, reinterpret_cast<const struct sockaddr*>(&sinks.address),
                  sizeof(sinks.address)) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    }
    case Sink::kPipe:
      return open(sinks.fifo_path.c_str(), O_WRONLY);
  }
  return -1;
}

std::string ApplicationText(int pid) {
  return "the application's own bytes, from " + std::to_string(pid) + "\n";
}

// The daemon itself. Reports its id through |life| once all is done.
[[noreturn]] void RunDaemon(End end, Closing closing, const Sinks& sinks,
                            int life) {
  if (closing == Closing::kAfterFirstLine) {
    for (int i = 0; i < kDaemonLines; ++i)
      LogDaemonLine(i);
  }
  int highest = 2;
  for (int fd = 3; fd < kLifeDescriptor; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      highest = fd;
      close(fd);
    }
  }
  // Until the application's own descriptors took every number freed.
  int first = -1;
  for (int fd = -1; fd < highest;) {
    fd = OpenSink(sinks);
    if (fd < 0)
      _exit(kSinkFailed);
    if (first < 0)
      first = fd;
  }
  const std::string text = ApplicationText(getpid());
  if (first < 0 ||
      !base::WriteAllToDescriptor(first, text.data(),
                                  static_cast<int>(text.size()))) {
    _exit(kSinkFailed);
  }
  for (int i = 0; i < kDaemonLines; ++i)
    LogDaemonLine(kDaemonLines + i);
  const int32_t self = getpid();
  if (write(life, &self, sizeof(self)) != sizeof(self))
    _exit(kSinkFailed);
  if (end == End::kExit)
    exit(0);
  _exit(0);
}

class LoggingDaemonDeathTest : public testing::TestWithParam<Shape> {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    if (done)
      return;
    done = true;
    SetLogPath(base::ProcessTempDir().value());
    InitLogging();
    base::SetSystemLogLevel(base::LOG_FATAL);
  }

  void SetUp() override {
    saved_path_ = GetLogPath();
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    log_dir_ = dir_.GetPath().Append("log");
    SetLogPath(log_dir_.value());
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

  void MakeSinks(Sink kind, Sinks* sinks) {
    sinks->kind = kind;
    sinks->file_path = dir_.GetPath().Append("application.data").value();
    sinks->fifo_path = dir_.GetPath().Append("application.fifo").value();
    if (kind == Sink::kPipe) {
      ASSERT_EQ(0, mkfifo(sinks->fifo_path.c_str(), 0600));
      // Open before the daemon's writers, so that they do not wait for it.
      sinks->fifo_read =
          open(sinks->fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(sinks->fifo_read, 0);
    }
    if (kind == Sink::kSocket) {
      sinks->listener =
          socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(sinks->listener, 0);
      sinks->address.sin_family = AF_INET;
      sinks->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(0, bind(sinks->listener,
                        reinterpret_cast<struct sockaddr*>(&sinks->address),
                        sizeof(sinks->address)));
      socklen_t size = sizeof(sinks->address);
      ASSERT_EQ(0, getsockname(
                       sinks->listener,
                       reinterpret_cast<struct sockaddr*>(&sinks->address),
                       &size));
      // Connections wait in the backlog until the daemon ended.
      ASSERT_EQ(0, listen(sinks->listener, kLifeDescriptor));
    }
  }

  // Everything the daemon's sinks received, once it ended.
  std::string Received(const Sinks& sinks) {
    std::string data;
    switch (sinks.kind) {
      case Sink::kFile:
        base::ReadFileToString(base::FilePath(sinks.file_path), &data);
        break;
      case Sink::kSocket:
        for (;;) {
          const int connection = accept4(sinks.listener, nullptr, nullptr,
                                         SOCK_CLOEXEC);
          if (connection < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            break;
          }
          // Blocking: the end comes with the daemon's release of it.
          data += ReadAll(connection);
          close(connection);
        }
        close(sinks.listener);
        break;
      case Sink::kPipe:
        // The end comes once the daemon's descriptors are released, which
        // the kernel may finish after the pipe that said it ended.
        EXPECT_EQ(0, fcntl(sinks.fifo_read, F_SETFL, 0));
        data = ReadAll(sinks.fifo_read);
        close(sinks.fifo_read);
        break;
    }
    return data;
  }

  // Every line with |marker| in the log files of the test, by the process id
  // in the file's name.
  std::map<pid_t, std::vector<std::string>> LinesByProcess(
      const std::string& marker) {
    std::map<pid_t, std::vector<std::string>> lines;
    base::FileEnumerator files(log_dir_, false, base::FileEnumerator::kFiles,
                               "Nuvela_*.clog");
    for (base::FilePath path = files.Next(); !path.empty();
         path = files.Next()) {
      const std::string name = path.BaseName().value();
      const pid_t pid = atoi(name.c_str() + name.rfind('-') + 1);
      std::string text;
      EXPECT_TRUE(test::InflateLogFile(path, &text)) << name;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.find(marker) != std::string::npos)
          lines[pid].push_back(line);
      }
    }
    return lines;
  }

  base::ScopedTempDir dir_;
  base::FilePath log_dir_;
  std::string saved_path_;
};

TEST_P(LoggingDaemonDeathTest, WritesOnlyIntoItsOwnLogFile) {
  const auto [end, closing, sink, forks] = GetParam();
  Sinks sinks;
  ASSERT_NO_FATAL_FAILURE(MakeSinks(sink, &sinks));
  // The parent's file is open and holds compressed lines not yet written
  // (the first line of a file is written at once, the rest wait).
  for (int i = 0; i < kParentLines; ++i) {
    LogPrint(0, "parent.cc", 1, "parent line %d of %d", i,
             static_cast<int>(getpid()));
  }
  Drain();

  int life[2];
  ASSERT_EQ(0, pipe2(life, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_forked = true;
    close(life[0]);
    // Above every number the daemon closes.
    const int kept = fcntl(life[1], F_DUPFD_CLOEXEC, kLifeDescriptor);
    if (kept != kLifeDescriptor)
      _exit(kSinkFailed);
    close(life[1]);
    setsid();
    if (forks == Forks::kTwice) {
      const pid_t daemon = fork();
      if (daemon == 0)
        RunDaemon(end, closing, sinks, kept);
      if (end == End::kExit)
        exit(daemon > 0 ? 0 : 1);
      _exit(daemon > 0 ? 0 : 1);
    }
    RunDaemon(end, closing, sinks, kept);
  }
  close(life[1]);
  // Ends when the daemon (and its exit steps) ended.
  const std::string id = ReadAll(life[0]);
  close(life[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(sizeof(int32_t), id.size());
  int32_t daemon = 0;
  memcpy(&daemon, id.data(), sizeof(daemon));

  const std::string expected = ApplicationText(daemon);
  const std::string received = Received(sinks);
  EXPECT_EQ(expected, received.substr(0, expected.size()));
  EXPECT_EQ(expected.size(), received.size());
  const size_t foreign =
      received.size() - std::min(received.size(), expected.size());

  // The parent writes out what it held (a change of directory closes its
  // file), so that its file is whole.
  SetLogPath(log_dir_.value());
  Drain();
  const int daemon_lines =
      closing == Closing::kAfterFirstLine ? 2 * kDaemonLines : kDaemonLines;
  std::map<pid_t, std::vector<std::string>> lines =
      LinesByProcess("daemon line ");
  const size_t own = lines[daemon].size();
  EXPECT_EQ(static_cast<size_t>(daemon_lines), own);
  for (const auto& [pid, found] : lines) {
    for (const std::string& line : found) {
      EXPECT_EQ(pid, daemon) << line;
      EXPECT_NE(std::string::npos,
                line.find(" of " + std::to_string(daemon)))
          << line;
    }
  }
  std::map<pid_t, std::vector<std::string>> parent =
      LinesByProcess("parent line ");
  EXPECT_EQ(1u, parent.size());
  EXPECT_EQ(static_cast<size_t>(kParentLines), parent[getpid()].size());

  printf("%s: %zu bytes not the application's in its sinks, %zu of %d "
         "daemon lines in its own file\n",
         ShapeName({GetParam(), 0}).c_str(), foreign, own, daemon_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes,
    LoggingDaemonDeathTest,
    testing::Combine(testing::Values(End::kExit, End::kUnderscoreExit),
                     testing::Values(Closing::kBeforeFirstLine,
                                     Closing::kAfterFirstLine),
                     testing::Values(Sink::kFile, Sink::kSocket, Sink::kPipe),
                     testing::Values(Forks::kOnce, Forks::kTwice)),
    ShapeName);

// What a forked child does with the writer its parent had lines waiting
// in: nothing, a flush, or a line of its own and a flush.
enum class ChildUse { kNothing, kFlush, kLine };

using WriterCase = std::tuple<ChildUse, End>;

std::string WriterCaseName(const testing::TestParamInfo<WriterCase>& info) {
  static const char* const kUses[] = {"Nothing", "Flush", "Line"};
  const auto [use, end] = info.param;
  return std::string("Child") + kUses[static_cast<int>(use)] +
         (end == End::kExit ? "_Exit" : "_UnderscoreExit");
}

class LogFileWriterForkDeathTest : public testing::TestWithParam<WriterCase> {
};

TEST_P(LogFileWriterForkDeathTest, ChildWritesNothingItsParentHeld) {
  const auto [use, end] = GetParam();
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  base::sequence_manager::ManualTickClock ticks;
  LogFileWriter::Options options;
  options.tick_clock = &ticks;
  auto writer = std::make_unique<LogFileWriter>(options);
  writer->SetDirectory(temp.GetPath());
  // The first line is written at once, the others wait in the writer.
  for (int i = 0; i < 3; ++i)
    writer->Write("parent " + std::to_string(i) + "\n");
  const base::FilePath parent_file = writer->current_path();

  int life[2];
  ASSERT_EQ(0, pipe2(life, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_forked = true;
    close(life[0]);
    if (use == ChildUse::kLine)
      writer->Write("child line\n");
    if (use != ChildUse::kNothing)
      writer->Flush();
    if (end == End::kExit)
      exit(0);
    _exit(0);
  }
  close(life[1]);
  ReadAll(life[0]);
  close(life[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  writer->Write("parent 3\n");
  writer.reset();
  std::string text;
  EXPECT_TRUE(test::InflateLogFile(parent_file, &text));
  EXPECT_EQ("parent 0\nparent 1\nparent 2\nparent 3\n", text);

  std::vector<std::string> child_texts;
  base::FileEnumerator files(temp.GetPath(), false,
                             base::FileEnumerator::kFiles,
                             "Nuvela_C_*-" + std::to_string(child) + "*.clog");
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    child_texts.emplace_back();
    EXPECT_TRUE(test::InflateLogFile(path, &child_texts.back()));
  }
  EXPECT_EQ(use == ChildUse::kLine ? std::vector<std::string>{"child line\n"}
                                   : std::vector<std::string>{},
            child_texts);
}

INSTANTIATE_TEST_SUITE_P(
    Uses,
    LogFileWriterForkDeathTest,
    testing::Combine(testing::Values(ChildUse::kNothing,
                                     ChildUse::kFlush,
                                     ChildUse::kLine),
                     testing::Values(End::kExit, End::kUnderscoreExit)),
    WriterCaseName);

}  // namespace
}  // namespace nuvela
