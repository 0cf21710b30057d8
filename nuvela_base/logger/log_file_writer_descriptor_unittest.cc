// A log file whose descriptor the process closes under the writer (as a
// daemon closes every descriptor), the number then left free or taken by a
// file, pipe or socket of the application's, with compressed lines waiting
// in the writer or none, the log file's path still leading to it or not.
// The application's descriptor receives nothing and stays open; the lines
// go on in the log file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/log_file_writer.h"
#include "nuvela_base/logger/test/log_file_reader.h"

namespace nuvela {
namespace {

// What takes the number of the closed log descriptor.
enum class Taker { kNothing, kFile, kPipe, kSocket };
// Whether compressed lines wait in the writer when the descriptor closes.
enum class Waiting { kNone, kLines };
// Whether the log file's path still leads to the file it opened.
enum class Path { kKept, kRemoved };

using Case = std::tuple<Taker, Waiting, Path>;

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  static const char* const kTakers[] = {"Nothing", "File", "Pipe", "Socket"};
  const auto [taker, waiting, path] = info.param;
  return std::string("TakenBy") + kTakers[static_cast<int>(taker)] +
         (waiting == Waiting::kLines ? "_LinesWaiting" : "_NothingWaiting") +
         (path == Path::kKept ? "_PathKept" : "_PathRemoved");
}

// The descriptor of this process that leads to |path|, or -1.
int DescriptorOf(const base::FilePath& path) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  int found = -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof(target));
    if (n > 0 && path.value() == std::string(target, static_cast<size_t>(n)))
      found = atoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Reads what is there, without waiting.
std::string ReadWhatIsThere(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t m = read(fd, buffer, sizeof(buffer));
      if (m <= 0)
        return data;
      data.append(buffer, static_cast<size_t>(m));
      continue;
    }
    if (n <= 0)
      return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

class LogFileWriterDescriptorTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().Append("logs");
  }

  std::unique_ptr<LogFileWriter> MakeWriter() {
    LogFileWriter::Options options;
    options.tick_clock = &ticks_;
    options.pid = 4051;
    auto writer = std::make_unique<LogFileWriter>(options);
    writer->SetDirectory(dir_);
    return writer;
  }

  base::ScopedTempDir temp_;
  base::FilePath dir_;
  base::sequence_manager::ManualTickClock ticks_;
};

TEST_P(LogFileWriterDescriptorTest, ApplicationsDescriptorGetsNothing) {
  const auto [taker, waiting, path] = GetParam();
  auto writer = MakeWriter();
  // The first line of a file is written at once; later ones wait up to 5 s.
  writer->Write("before 0\n");
  if (waiting == Waiting::kLines) {
    writer->Write("before 1\n");
    writer->Write("before 2\n");
  }
  const base::FilePath log = writer->current_path();
  const int number = DescriptorOf(log);
  ASSERT_GE(number, 0);

  // The application's descriptor (|app|, put under the number once it is
  // free) and the end that reads what it got (|peer|).
  int app = -1;
  int peer = -1;
  switch (taker) {
    case Taker::kNothing:
      break;
    case Taker::kFile: {
      const base::FilePath data = temp_.GetPath().Append("application.data");
      app = open(data.value().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644);
      peer = open(data.value().c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    case Taker::kPipe: {
      int ends[2];
      ASSERT_EQ(0, pipe2(ends, O_CLOEXEC | O_NONBLOCK));
      peer = ends[0];
      app = ends[1];
      break;
    }
    case Taker::kSocket: {
      int ends[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
      peer = ends[0];
      app = ends[1];
      break;
    }
  }
  ASSERT_EQ(0, close(number));
  if (path == Path::kRemoved)
    ASSERT_EQ(0, unlink(log.value().c_str()));
  const std::string own = "the application's own bytes\n";
  if (taker != Taker::kNothing) {
    ASSERT_GE(app, 0);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(number, dup2(app, number));
    close(app);
    ASSERT_TRUE(base::WriteAllToDescriptor(number, own.data(),
                                           static_cast<int>(own.size())));
  }

  for (int i = 0; i < 3; ++i)
    writer->Write("after " + std::to_string(i) + "\n");
  // Past the flush interval: this line's write finds the descriptor changed.
  ticks_.Advance(base::TimeDelta::FromSeconds(6));
  writer->Write("after 3\n");
  writer->Write("after 4\n");
  // The writer's end writes out what it holds.
  writer.reset();

  if (taker != Taker::kNothing) {
    EXPECT_EQ(own, ReadWhatIsThere(peer));
    // Still open: closing it is the application's.
    EXPECT_EQ(0, close(number)) << errno;
    close(peer);
  }

  std::string text;
  ASSERT_TRUE(test::InflateLogFile(log, &text));
  if (path == Path::kKept) {
    const std::string after = "after 0\nafter 1\nafter 2\nafter 3\nafter 4\n";
    EXPECT_EQ(waiting == Waiting::kLines
                  ? "before 0\nbefore 1\nbefore 2\n" + after
                  : "before 0\n" + after,
              text);
  } else {
    // What was compressed for the removed file went with it, up to the
    // write that found it gone; a new file under the name starts a stream
    // of its own with the lines after.
    EXPECT_EQ("after 4\n", text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    LogFileWriterDescriptorTest,
    testing::Combine(testing::Values(Taker::kNothing,
                                     Taker::kFile,
                                     Taker::kPipe,
                                     Taker::kSocket),
                     testing::Values(Waiting::kNone, Waiting::kLines),
                     testing::Values(Path::kKept, Path::kRemoved)),
    CaseName);

}  // namespace
}  // namespace nuvela
