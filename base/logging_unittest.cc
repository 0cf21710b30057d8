/*
 * Tests the logging library by logging real lines and comparing what reaches its three outputs: a
 * callback, stderr as the system log, and a log file. The LoggingTest fixture registers its
 * callback through Init, so a line travels from a macro or LogMessage into lines_, where the test
 * reads it once the message object is destroyed. Logging settings, the verbose module table, TZ
 * and the working directory belong to the whole process, so SetUp, TearDown or a test's own last
 * steps put them back. Code that must end its process or run under another process id runs in a
 * child, which reports through its exit status, stderr or files because its memory is lost to the
 * parent.
 */
#include "base/logging.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback.h"
#include "base/command_line.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace {

// One line as the callback received it: the whole text, with prefix and closing newline, and the
// numeric severity, which is negative for verbose lines.
struct LoggedLine {
  std::string text;
  int severity;
};

// The fixture binds the vector pointer as the first argument, and logging supplies the other two.
// Nothing here takes a lock, so a test that logs from several threads at once must not use this
// callback.
void RecordLine(std::vector<LoggedLine>* lines,
                const std::string& text,
                int severity) {
  lines->push_back({text, severity});
  // Logging must hand the caller back its own errno whatever the callback
  // does.
  errno = EBADMSG;
}

// Returns an empty string for a file that is missing or cannot be opened, just as for an empty
// one. Use FileExists where the difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A stat failure of whatever kind counts as absent, including a missing parent directory.
bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Replaces earlier content. The stream's destructor flushes and closes the file, so the content is
// there for a reader as soon as this returns.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A fresh temporary directory, removed with its files.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char templ[] = "/tmp/logging_unittest_XXXXXX";
    path_ = mkdtemp(templ);
  }
  // A copy would name the same directory, and the first of the two destructors would remove it
  // under the other.
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function, which does
    // not compile in a destructor.
    EXPECT_EQ(0, system(command.c_str()));
  }

  std::string Append(const std::string& name) const {
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pins the time zone so that prefixes are predictable, installs a recording
// callback with no output, and restores the process-wide settings afterwards.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ and an empty one mean different things to the C library, so had_tz_ records
    // whether there was a value to restore.
    if (const char* tz = getenv("TZ")) {
      had_tz_ = true;
      saved_tz_ = tz;
    }
    SetTimeZone("CST-8");
    SetMinLogLevel(LOG_INFO);
    SetSystemLogLevel(-1);
    delete internal::SwapVerboseModuleTableForTesting(nullptr);
    // Must come before Init, which passes the address of callback_ to the library. The callback in
    // turn points at lines_, so both have to live as long as these settings are in force.
    callback_ = BindRepeating(&RecordLine, &lines_);
    ASSERT_TRUE(Init(LOG_NONE));
  }

  void TearDown() override {
    // Replaces the settings that refer to callback_ and lines_ before the fixture is destroyed.
    // This goes first because InitBaseLogging can itself change the minimum level and the module
    // table when the command line has verbose switches; the resets below then have the last word.
    BaseLoggingSettings defaults;
    InitBaseLogging(defaults);
    SetMinLogLevel(LOG_INFO);
    SetSystemLogLevel(-1);
    // Swapping in null takes the installed table out and passes its ownership to the caller, which
    // is why the result is deleted.
    delete internal::SwapVerboseModuleTableForTesting(nullptr);
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Takes a POSIX zone string, whose sign runs opposite to the usual one: "CST-8" is eight hours
  // ahead of UTC and "EST5" five hours behind. tzset is needed because localtime_r is not required
  // to notice a changed TZ by itself.
  static void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // Installs callback_ again on each call, so a test can switch destinations and go on recording.
  // A null path leaves the file name from an earlier call in force, and old_file_mode 0 discards
  // existing file content while 1 appends to it.
  bool Init(int32_t destination,
            const char* path = nullptr,
            int32_t old_file_mode = 1) {
    BaseLoggingSettings settings;
    settings.logging_dest = destination;
    settings.log_file_path = path;
    settings.old_file_mode = old_file_mode;
    settings.log_callback = &callback_;
    return InitBaseLogging(settings);
  }

  // The text of the only recorded line after its four prefix fields.
  std::string OnlyMessage() {
    EXPECT_EQ(1u, lines_.size());
    // EXPECT does not stop the function, so the empty case has to leave before lines_[0] is read.
    if (lines_.empty())
      return std::string();
    const std::string& text = lines_[0].text;
    // Each turn moves end just past the next ']', so after four turns it is at the first character
    // of the message. For "[E][time][pid,tid][x.cc:3]denied\n" the result is "denied\n", newline
    // included. Later brackets in the message do no harm, as the search stops at the fourth.
    size_t end = 0;
    for (int field = 0; field < 4; ++field)
      end = text.find(']', end) + 1;
    return text.substr(end);
  }

  std::vector<LoggedLine> lines_;
  LogCallback callback_;

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

using LoggingDeathTest = LoggingTest;

// 2023-12-09 19:46:49.123456 UTC.
constexpr timeval kFixedTime = {1702151209, 123456};

TEST_F(LoggingTest, SeverityNamesInPrefix) {
  // Severities above LOG_FATAL, which is 3, have no name. Negative ones are verbose levels printed
  // with the sign dropped; INT32_MIN is the edge case, since 2147483648 does not fit in an int32_t
  // and negating it in that type would overflow.
  const struct {
    LogSeverity severity;
    const char* name;
  } kCases[] = {
      {LOG_INFO, "[I]"}, {LOG_WARNING, "[W]"},         {LOG_ERROR, "[E]"},
      {4, "[UNKNOWN]"},  {1000, "[UNKNOWN]"},          {-1, "[V1]"},
      {-2, "[V2]"},      {INT32_MIN, "[V2147483648]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.severity);
    lines_.clear();
    const PlatformThreadId thread_id = 259;
    { LogMessage(__FILE__, 1, __func__, c.severity, &thread_id, kFixedTime); }
    ASSERT_EQ(1u, lines_.size());
    EXPECT_EQ(std::string(c.name), lines_[0].text.substr(0, strlen(c.name)));
    EXPECT_EQ(c.severity, lines_[0].severity);
  }
}

TEST_F(LoggingTest, WholeLineWithGivenThreadAndTime) {
  const PlatformThreadId thread_id = 259;
  {
    // The function name passed here does not show up in the expected line; the "SetLogLevel" seen
    // there comes from the streamed text.
    LogMessage message("src/demo/unit.ext", 202, "SetLogLevel", LOG_INFO,
                       &thread_id, kFixedTime);
    message.stream() << "SetLogLevel:kInfo = " << 1;
  }
  ASSERT_EQ(1u, lines_.size());
  // 19:46:49 UTC plus eight hours is 03:46:49 on the next day, hence 12-10, and 123456
  // microseconds are cut to 123 milliseconds. The directory part of the file is dropped.
  EXPECT_EQ("[I][12-10/03:46:49.123+8.0][" + std::to_string(getpid()) +
                ",259][unit.ext:202]SetLogLevel:kInfo = 1\n",
            lines_[0].text);
}

// A writer that formats its message itself (AppendLogPrefix, then
// DeliverLogLine) sends exactly the line a LogMessage sends.
TEST_F(LoggingTest, PrefixAndDeliveryMatchLogMessage) {
  // Mixes awkward inputs: backslash paths, empty and null file names, a negative and the largest
  // line number, an unnamed severity and the lowest verbose one. The two lines are compared with
  // each other, so a new case needs no expected text.
  const struct {
    const char* file;
    int line;
    LogSeverity severity;
    PlatformThreadId thread_id;
    timeval time;
  } kCases[] = {
      {"src/demo/unit.ext", 202, LOG_INFO, 259, kFixedTime},
      {"plain.cc", 0, LOG_WARNING, 1, {1704164645, 7999}},
      {"a\\b\\win.cc", -7, LOG_ERROR, 4294967295u, {0, 999999}},
      {"", 2147483647, -3, 17536, kFixedTime},
      {nullptr, 12, 1000, 0, kFixedTime},
      {"dir/", 5, INT32_MIN, 42, {2000000000, 500}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    {
      LogMessage message(c.file, c.line, "Function", c.severity, &c.thread_id,
                         c.time);
      message.stream() << "message " << 42;
    }
    std::string text;
    AppendLogPrefix(c.file, c.line, c.severity, c.thread_id, c.time, &text);
    // A writer using AppendLogPrefix has to end the line itself, whereas LogMessage adds the
    // newline on its own.
    text += "message 42\n";
    DeliverLogLine(text, c.severity);
    ASSERT_EQ(2u, lines_.size());
    EXPECT_EQ(lines_[0].text, lines_[1].text);
    EXPECT_EQ(lines_[0].severity, lines_[1].severity);
  }
}

// The prefix against printf of its documented format, for times and ids
// at the edges of each field (milliseconds out of range included).
TEST_F(LoggingTest, PrefixFieldsAsPrintfWritesThem) {
  // The microseconds are divided by 1000 and not clamped, so -5000 becomes -5 and prints as "-05"
  // under %03d, and 12345678 becomes 12345 and takes five digits. The largest thread id shows that
  // the field is unsigned.
  const struct {
    timeval time;
    PlatformThreadId thread_id;
    const char* tz;
  } kCases[] = {
      {kFixedTime, 259, "CST-8"},
      {{0, 0}, 0, "UTC0"},
      {{1704164645, 7999}, 4294967295u, "EST5"},
      {{1704164645, -5000}, 1, "IST-5:30"},
      {{1704164645, 12345678}, 77, "UTC0"},
      {{2147483647, 999999}, 17536, "CST-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time.tv_usec);
    SetTimeZone(c.tz);
    struct tm local = {};
    const time_t seconds = c.time.tv_sec;
    // Fills tm_gmtoff as well, which the expected text needs for the offset. For EST5 it is
    // -18000, and dividing by 3600.0 gives "-5.0" after the literal '+'.
    localtime_r(&seconds, &local);
    char expected[256];
    snprintf(expected, sizeof(expected),
             "[W][%02d-%02d/%02d:%02d:%02d.%03d+%.1f][%d,%u][f.cc:9]",
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(c.time.tv_usec / 1000),
             local.tm_gmtoff / 3600.0, static_cast<int>(getpid()),
             static_cast<unsigned>(c.thread_id));
    std::string text;
    AppendLogPrefix("dir/f.cc", 9, LOG_WARNING, c.thread_id, c.time, &text);
    EXPECT_EQ(expected, text);
  }
}

TEST_F(LoggingTest, TimeFieldFollowsTimeZone) {
  const struct {
    const char* tz;
    timeval time;
    const char* expected;
  } kCases[] = {
      {"CST-8", kFixedTime, "[12-10/03:46:49.123+8.0]"},
      {"UTC0", kFixedTime, "[12-09/19:46:49.123+0.0]"},
      // West of UTC the offset keeps the '+' before its own sign.
      {"EST5", kFixedTime, "[12-09/14:46:49.123+-5.0]"},
      {"IST-5:30", kFixedTime, "[12-10/01:16:49.123+5.5]"},
      // 2024-01-02 03:04:05.007999 UTC: every field zero-padded, the
      // milliseconds truncated.
      {"UTC0", {1704164645, 7999}, "[01-02/03:04:05.007+0.0]"},
      {"UTC0", {1704164645, 999999}, "[01-02/03:04:05.999+0.0]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    SetTimeZone(c.tz);
    lines_.clear();
    { LogMessage(__FILE__, 1, __func__, LOG_INFO, nullptr, c.time); }
    ASSERT_EQ(1u, lines_.size());
    // Position 3 skips "[I]", so the comparison begins at the bracket of the time field.
    EXPECT_EQ(c.expected, lines_[0].text.substr(3, strlen(c.expected)));
  }
}

TEST_F(LoggingTest, ThreadIdPrintsUnsigned) {
  // As a signed 32-bit number this id would print as -1 instead of 4294967295.
  const PlatformThreadId thread_id = 0xFFFFFFFFu;
  { LogMessage("f.cc", 7, "", LOG_INFO, &thread_id, kFixedTime); }
  ASSERT_EQ(1u, lines_.size());
  EXPECT_NE(
      std::string::npos,
      lines_[0].text.find("," + std::to_string(0xFFFFFFFFu) + "][f.cc:7]"));
}

// The prefix's process id is remembered between lines; a forked child must
// still print its own.
TEST_F(LoggingTest, ForkedChildPrintsItsOwnProcessId) {
  { LogMessage("f.cc", 1, "", LOG_INFO, nullptr, kFixedTime); }
  // The line logged before the fork matters: it makes the parent remember its own process id,
  // which the child then inherits and has to replace.
  ASSERT_EQ(1u, lines_.size());
  ASSERT_NE(std::string::npos,
            lines_[0].text.find("][" + std::to_string(getpid()) + ","));
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    lines_.clear();
    { LogMessage("f.cc", 2, "", LOG_INFO, nullptr, kFixedTime); }
    // A gtest failure recorded in the child would stay in the child's copy of memory, so the
    // outcome is reduced to a bool and returned as the exit status.
    const bool own = lines_.size() == 1 &&
                     lines_[0].text.find("][" + std::to_string(getpid()) +
                                         ",") != std::string::npos;
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // whose pending output would otherwise be written twice.
    _exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A forked child formats local time without the C library (another thread
// may have held its time-zone lock at the fork), from the zone's offsets
// the parent took at the fork: its prefix shows the parent's local time for
// the same instant, in a zone whose offset the parent had to look up.
TEST_F(LoggingTest, ForkedChildPrintsTheParentsLocalTime) {
  // In POSIX notation this zone is five and a half hours behind UTC, so the prefix shows -5.5
  // after the literal '+'.
  SetTimeZone("XYZ+5:30");
  { LogMessage("f.cc", 1, "", LOG_INFO, nullptr, kFixedTime); }
  ASSERT_EQ(1u, lines_.size());
  // Up to the process id.
  const std::string parent = lines_[0].text.substr(0, lines_[0].text.find("]["));
  const std::string expected_offset = "+-5.5]";
  ASSERT_NE(std::string::npos,
            lines_[0].text.find(expected_offset)) << lines_[0].text;
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    lines_.clear();
    { LogMessage("f.cc", 2, "", LOG_INFO, nullptr, kFixedTime); }
    const bool same = lines_.size() == 1 &&
                      lines_[0].text.compare(0, parent.size(), parent) == 0 &&
                      lines_[0].text.find(expected_offset) != std::string::npos;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << parent;
}

// The arithmetic a forked child uses agrees with the C library's gmtime_r
// shifted by the offset, across centuries, leap days and the epoch.
TEST(LocalTimeAtOffsetTest, AgreesWithTheCLibrary) {
  // Chosen at calendar edges: the seconds around the epoch and the first day's end, the leap days
  // of 2000 and 2024, 1 March in 1900 and 2100 (years divisible by four that are not leap years),
  // and the first second of year 1 and the last of year 9999.
  std::vector<int64_t> instants = {
      0,           -1,          86399,        86400,       951782400,
      951868799,   951868800,   -2203891200,  4107542399,  4107542400,
      1709164800,  1709251199,  253402300799, -62135596800};
  // Every 3 days and 7 hours or so over ±2^35 s, hitting every
  // time of day and weekday in turn.
  for (int64_t t = -(int64_t{1} << 35); t < (int64_t{1} << 35);
       t += 283537 * 997)
    instants.push_back(t);
  // In hours these are 0, +8, -5, +5:30, -9:30 and +14. The half-hour offsets catch arithmetic
  // that assumes whole hours, and the signs make the local date fall before or after the UTC date.
  for (long offset : {0L, 28800L, -18000L, 19800L, -34200L, 50400L}) {
    for (int64_t t : instants) {
      SCOPED_TRACE(testing::Message() << t << " at " << offset);
      // Reading the shifted instant as UTC yields the wall-clock fields of that offset, which is
      // what the function under test has to produce from t and offset.
      const time_t shifted = static_cast<time_t>(t + offset);
      struct tm expected = {};
      ASSERT_TRUE(gmtime_r(&shifted, &expected));
      struct tm got = {};
      internal::LocalTimeAtOffset(t, offset, &got);
      EXPECT_EQ(expected.tm_year, got.tm_year);
      EXPECT_EQ(expected.tm_mon, got.tm_mon);
      EXPECT_EQ(expected.tm_mday, got.tm_mday);
      EXPECT_EQ(expected.tm_hour, got.tm_hour);
      EXPECT_EQ(expected.tm_min, got.tm_min);
      EXPECT_EQ(expected.tm_sec, got.tm_sec);
      EXPECT_EQ(expected.tm_wday, got.tm_wday);
      EXPECT_EQ(expected.tm_yday, got.tm_yday);
      // Compared with the offset itself, since gmtime_r describes UTC and so reports an offset of
      // 0.
      EXPECT_EQ(offset, got.tm_gmtoff);
    }
  }
}

TEST_F(LoggingTest, MacroLineHasCurrentPrefix) {
  // Holds the number of the LOG statement, which therefore has to stay directly below.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "hello";
  ASSERT_EQ(1u, lines_.size());
  // The date and time may be any digits, while "+8.0" is fixed by the zone from SetUp. regex_match
  // has to cover the whole text, so extra characters before the prefix or after the newline fail
  // too.
  const std::regex expected(
      R"(\[W\]\[\d\d-\d\d/\d\d:\d\d:\d\d\.\d\d\d\+8\.0\]\[)" +
      std::to_string(getpid()) + "," +
      std::to_string(PlatformThread::CurrentId()) +
      R"(\]\[logging_unittest\.cc:)" + std::to_string(line) + R"(\]hello\n)");
  EXPECT_TRUE(std::regex_match(lines_[0].text, expected)) << lines_[0].text;
  EXPECT_EQ(LOG_WARNING, lines_[0].severity);
}

TEST_F(LoggingTest, LineCarriesTheLoggingThread) {
  PlatformThreadId other_id = 0;
  std::thread thread([&] {
    other_id = PlatformThread::CurrentId();
    LOG(INFO) << "from thread";
  });
  // Both other_id and lines_ are written by the other thread without a lock, so they may be read
  // only after the join.
  thread.join();
  EXPECT_NE(PlatformThread::CurrentId(), other_id);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_NE(std::string::npos,
            lines_[0].text.find("," + std::to_string(other_id) + "]["));
}

TEST_F(LoggingTest, StreamKeepsFixedNotationWithOneDecimal) {
  // Covers rounding to one decimal (0.3), a whole double that keeps its ".0", an int without
  // decimals, and a value that default formatting would print as 1e+20.
  LOG(INFO) << 2.5 << ' ' << 1.0 / 3 << ' ' << 10.0 << ' ' << 7 << ' ' << 1e20;
  EXPECT_EQ("2.5 0.3 10.0 7 100000000000000000000.0\n", OnlyMessage());
}

TEST_F(LoggingTest, MessageStartIsPrefixLength) {
  size_t start = 0;
  {
    LogMessage message("dir/x.cc", 12, "F", LOG_ERROR);
    start = message.message_start();
    message.stream() << "body";
  }
  ASSERT_EQ(1u, lines_.size());
  // "[x.cc:12]" has nine characters, so start - 9 is where the last prefix field begins. Checking
  // the size first keeps the unsigned subtraction from wrapping around.
  ASSERT_GT(start, 9u);
  EXPECT_EQ("[x.cc:12]body\n", lines_[0].text.substr(start - 9));
}

TEST_F(LoggingTest, FileBaseName) {
  // Both slash kinds separate directories, whatever the platform, and a path that ends in a
  // separator has an empty base name.
  const struct {
    const char* file;
    const char* place;
  } kCases[] = {
      {"a/b\\c.ext", "[c.ext:5]"}, {"plain.cc", "[plain.cc:5]"},
      {"/abs/dir/x.h", "[x.h:5]"}, {"dir\\win.cc", "[win.cc:5]"},
      {"trailing/", "[:5]"},       {"", "[:5]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    lines_.clear();
    { LogMessage(c.file, 5, "", LOG_INFO); }
    ASSERT_EQ(1u, lines_.size());
    const std::string& text = lines_[0].text;
    const std::string place(c.place);
    // These lines carry the current time, so only the end is compared: the place field plus one
    // character for the newline.
    EXPECT_EQ(place + "\n", text.substr(text.size() - place.size() - 1));
  }
}

TEST_F(LoggingTest, ShouldCreateLogMessage) {
  // Destination 0 and LOG_NONE differ: with LOG_NONE an INFO line is still created, for the
  // callback, while with 0 nothing below LOG_ERROR is, even if the minimum level would let it
  // through. LOG_FATAL passes in both of its cases, including the one with the minimum at 3.
  const struct {
    int min_level;
    int32_t destination;
    LogSeverity severity;
    bool expected;
  } kCases[] = {
      {3, LOG_NONE, LOG_ERROR, false},
      {3, LOG_NONE, LOG_FATAL, true},
      {0, LOG_NONE, -1, false},
      {-1, LOG_NONE, -1, true},
      {-1, LOG_NONE, -2, false},
      {0, LOG_NONE, LOG_INFO, true},
      {1, LOG_TO_SYSTEM_LOG, LOG_INFO, false},
      {0, 0, LOG_INFO, false},
      {0, 0, LOG_WARNING, false},
      {0, 0, LOG_ERROR, true},
      {0, 0, LOG_FATAL, true},
      {-3, 0, -3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.min_level << " " << c.destination << " " << c.severity);
    ASSERT_TRUE(Init(c.destination));
    SetMinLogLevel(c.min_level);
    EXPECT_EQ(c.expected, ShouldCreateLogMessage(c.severity));
  }
}

TEST_F(LoggingTest, LevelsAreCappedAtFatal) {
  // Only the upper end is limited. With a minimum above LOG_FATAL a fatal line would fall below
  // it, so 4 and 1000 both become LOG_FATAL, while -5 is kept as a verbose level.
  SetMinLogLevel(4);
  EXPECT_EQ(LOG_FATAL, GetMinLogLevel());
  SetMinLogLevel(1000);
  EXPECT_EQ(LOG_FATAL, GetMinLogLevel());
  SetMinLogLevel(-5);
  EXPECT_EQ(-5, GetMinLogLevel());
}

// Counts calls of Evaluate and outlives a single test, so each test that uses it sets it to 0
// first.
int g_evaluations = 0;
int Evaluate() {
  return ++g_evaluations;
}

TEST_F(LoggingTest, LinesNotCreatedEvaluateNothing) {
  g_evaluations = 0;
  // INFO and verbose lines are now below the minimum, LOG_IF(ERROR, false) fails its own
  // condition, and the checks hold. In each statement the streamed operand must be skipped, not
  // evaluated and thrown away.
  SetMinLogLevel(LOG_WARNING);
  LOG(INFO) << Evaluate();
  LOG_IF(ERROR, false) << Evaluate();
  LOG_IF(INFO, true) << Evaluate();
  PLOG(INFO) << Evaluate();
  VLOG(1) << Evaluate();
  CHECK(true) << Evaluate();
  CHECK_EQ(1, 1) << Evaluate();
  CHECK_LT(1, 2) << Evaluate();
  DCHECK(true) << Evaluate();
  DCHECK_NE(1, 2) << Evaluate();
  EXPECT_EQ(0, g_evaluations);
  EXPECT_TRUE(lines_.empty());

  LOG(WARNING) << Evaluate();
  LOG_IF(ERROR, true) << Evaluate();
  EXPECT_EQ(2, g_evaluations);
  EXPECT_EQ(2u, lines_.size());
}

TEST_F(LoggingTest, DcheckOperandsRunOnlyWhenOn) {
  g_evaluations = 0;
  // Evaluate returns the new count, 1 and then 2, so both conditions hold. Here the call is in the
  // condition itself and not in the streamed text, so it must run when DCHECKs are on and vanish
  // when they are off.
  DCHECK(Evaluate() > 0);
  DCHECK_GT(Evaluate(), 0);
  EXPECT_EQ(DCHECK_IS_ON() ? 2 : 0, g_evaluations);
}

TEST_F(LoggingTest, CheckOpWithinIfElse) {
  int branch = 0;
  // The macro must not capture the caller's 'else'.
  if (branch == 1)
    CHECK_EQ(1, 2);
  else
    branch = 2;
  // branch is 0, so the failing CHECK_EQ is not reached. Had the 'else' attached itself to an 'if'
  // inside the macro, the assignment would have been skipped and branch would still be 0.
  EXPECT_EQ(2, branch);
}

TEST_F(LoggingTest, SystemLogGetsTheExactLine) {
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  testing::internal::CaptureStderr();
  LOG(INFO) << "to the system log";
  // Ends the capture before the assertions run, so that their failure messages reach the real
  // stderr.
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(lines_[0].text, written);
}

TEST_F(LoggingTest, SystemLogLevelFiltersOnlyTheSystemLog) {
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  SetSystemLogLevel(LOG_ERROR);
  testing::internal::CaptureStderr();
  LOG(WARNING) << "callback only";
  LOG(ERROR) << "both";
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_EQ(2u, lines_.size());
  // Both lines reached the callback, but stderr holds just the second: the WARNING is below the
  // system log level, which leaves the other outputs alone.
  EXPECT_EQ(lines_[1].text, written);
}

TEST_F(LoggingTest, DestinationSelectsOutputs) {
  ScopedTempDir dir;
  const std::string path = dir.Append("out.log");
  const struct {
    int32_t destination;
    bool to_system_log;
    bool to_file;
  } kCases[] = {
      {LOG_NONE, false, false},
      {LOG_TO_FILE, false, true},
      {LOG_TO_SYSTEM_LOG, true, false},
      {LOG_TO_FILE | LOG_TO_SYSTEM_LOG, true, true},
      {LOG_TO_SYSTEM_LOG | LOG_NONE, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    lines_.clear();
    // Start each case with the file present and empty.
    Init(LOG_TO_FILE, path.c_str(), 0);
    // Passes no path, so the file opened just above stays the target, and the default
    // old_file_mode of 1 appends to it.
    ASSERT_TRUE(Init(c.destination));
    testing::internal::CaptureStderr();
    LOG(ERROR) << "routed";
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, lines_.size());
    EXPECT_EQ(c.to_system_log ? lines_[0].text : "", written);
    EXPECT_EQ(c.to_file ? lines_[0].text : "", ReadFile(path));
  }
}

TEST_F(LoggingTest, LogFileKeepsOrDeletesOldContent) {
  ScopedTempDir dir;
  const std::string path = dir.Append("app.log");
  for (int old_file_mode : {0, 1}) {
    SCOPED_TRACE(old_file_mode);
    lines_.clear();
    // Written anew in each round, so the second mode does not start from what the first one left.
    WriteFile(path, "old line\n");
    ASSERT_TRUE(Init(LOG_TO_FILE, path.c_str(), old_file_mode));
    LOG(INFO) << "first";
    LOG(WARNING) << "second";
    ASSERT_EQ(2u, lines_.size());
    const std::string logged = lines_[0].text + lines_[1].text;
    EXPECT_EQ(old_file_mode == 0 ? logged : "old line\n" + logged,
              ReadFile(path));
  }
}

TEST_F(LoggingTest, NullPathKeepsTheFileName) {
  ScopedTempDir dir;
  const std::string path = dir.Append("kept.log");
  ASSERT_TRUE(Init(LOG_TO_FILE, path.c_str(), 0));
  // Were the name lost here, the line below would go elsewhere and the file at path would stay
  // empty.
  ASSERT_TRUE(Init(LOG_TO_FILE, nullptr, 1));
  LOG(INFO) << "still here";
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(lines_[0].text, ReadFile(path));
}

TEST_F(LoggingTest, EmptyPathWritesDebugLog) {
  ScopedTempDir dir;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  // The result is kept and checked after the working directory is restored; a failing ASSERT at
  // this point would leave later tests inside a directory that is about to be removed.
  const bool opened = Init(LOG_TO_FILE, "", 0);
  LOG(INFO) << "default name";
  // Let later tests open their own files, not this directory's.
  Init(LOG_NONE);
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_TRUE(opened);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(lines_[0].text, ReadFile(dir.Append("debug.log")));
}

TEST_F(LoggingTest, UnopenableFileIsRetriedAtTheNextLine) {
  ScopedTempDir dir;
  const std::string subdir = dir.Append("later");
  const std::string path = subdir + "/retry.log";
  // The parent directory does not exist, so opening fails and Init reports it. The destination
  // still applies: the next line goes to the callback and the file is tried again.
  EXPECT_FALSE(Init(LOG_TO_FILE, path.c_str(), 0));
  LOG(INFO) << "lost";
  ASSERT_EQ(1u, lines_.size());
  EXPECT_FALSE(FileExists(path));

  ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));
  LOG(INFO) << "kept";
  ASSERT_EQ(2u, lines_.size());
  // The file holds the second line alone, so a line that could not be written is dropped and not
  // stored for later.
  EXPECT_EQ(lines_[1].text, ReadFile(path));
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  ScopedTempDir dir;
  const std::string path = dir.Append("threads.log");
  // No callback here: the recording vector is not thread-safe.
  BaseLoggingSettings settings;
  settings.logging_dest = LOG_TO_FILE;
  settings.log_file_path = path.c_str();
  settings.old_file_mode = 0;
  ASSERT_TRUE(InitBaseLogging(settings));

  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while earlier threads are still running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i)
        LOG(INFO) << "thread " << t << " line " << i << " "
                  << std::string(100, static_cast<char>('a' + t));
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  std::istringstream in(ReadFile(path));
  // Group 3 takes one letter and \3{99} requires the same letter 99 more times, so a line with
  // another thread's text mixed in does not match. The single \d and the range a-h fit eight
  // threads; change them along with kThreads.
  const std::regex kLine(
      R"(\[I\]\[[^\]]+\]\[\d+,\d+\]\[logging_unittest\.cc:\d+\])"
      R"(thread (\d) line (\d+) ([a-h])\3{99})");
  int counts[kThreads] = {};
  int total = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    const int t = std::stoi(match[1]);
    // The number and the filler letter must come from the same thread: thread 2 writes 'c'.
    EXPECT_EQ('a' + t, match[3].str()[0]);
    // Each thread's lines arrive in its own order.
    EXPECT_EQ(counts[t], std::stoi(match[2]));
    // counts[t] is the line number expected next from thread t, so a lost, repeated or reordered
    // line shows up as a mismatch.
    ++counts[t];
    ++total;
  }
  EXPECT_EQ(kThreads * kLinesPerThread, total);
}

TEST_F(LoggingTest, DestinationZeroCreatesOnlyErrors) {
  ASSERT_TRUE(Init(0));
  testing::internal::CaptureStderr();
  LOG(INFO) << "info";
  LOG(WARNING) << "warning";
  LOG(ERROR) << "error";
  // Even the ERROR line, which is created and reaches the callback, is absent here, because
  // destination 0 names no output.
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(LOG_ERROR, lines_[0].severity);
}

TEST_F(LoggingTest, ErrnoIsPreserved) {
  // RecordLine sets errno to EBADMSG during delivery, so this value survives only if logging saves
  // and restores it around the callback.
  errno = EAGAIN;
  LOG(INFO) << "line";
  EXPECT_EQ(EAGAIN, errno);
  ASSERT_EQ(1u, lines_.size());

  // Also when the line is not created.
  errno = EINTR;
  VLOG(5) << "dropped";
  EXPECT_EQ(EINTR, errno);
}

TEST_F(LoggingTest, PlogAppendsErrnoText) {
  errno = ENOENT;
  PLOG(ERROR) << "open a.txt";
  EXPECT_EQ(ENOENT, errno);
  // PLOG appends ": ", the error text and the number in parentheses, after whatever was streamed.
  EXPECT_EQ("open a.txt: No such file or directory (2)\n", OnlyMessage());
  EXPECT_EQ(LOG_ERROR, lines_[0].severity);
}

TEST_F(LoggingTest, ErrnoLogMessageUsesGivenCode) {
  // errno is 0 here, so the text for EACCES can only come from the code passed to the constructor.
  errno = 0;
  { ErrnoLogMessage("x.cc", 3, "", LOG_WARNING, EACCES).stream() << "denied"; }
  EXPECT_EQ("denied: " + ErrnoToString(EACCES) + "\n", OnlyMessage());
}

TEST_F(LoggingTest, ErrnoToString) {
  EXPECT_EQ("No such file or directory (2)", ErrnoToString(ENOENT));
  // Includes codes that name no error, for which the text must still be what strerror gives.
  for (int code : {EACCES, EINTR, 0, -1, 123456}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(std::string(strerror(code)) + " (" + std::to_string(code) + ")",
              ErrnoToString(code));
  }
}

TEST_F(LoggingTest, GetLastSystemErrorCode) {
  errno = EPIPE;
  EXPECT_EQ(EPIPE, GetLastSystemErrorCode());
}

TEST_F(LoggingTest, OstreamWriteCString) {
  std::ostringstream stream;
  stream << "start";
  // Streaming a null const char* with << is undefined, so the helper writes nothing for null and
  // leaves the stream usable. It returns the same stream, which allows chaining.
  EXPECT_EQ(&stream, &OstreamWriteCString(stream, nullptr));
  EXPECT_EQ("start", stream.str());
  EXPECT_TRUE(stream.good());
  OstreamWriteCString(stream, "-more");
  EXPECT_EQ("start-more", stream.str());
}

// A scoped enum has no << of its own; check messages show its underlying number, 7.
enum class Color { kRed = 7 };
// Has no << either, and compares unequal even to itself, so an equality check on it fails and has
// to describe operands that cannot be printed.
struct Opaque {
  bool operator==(const Opaque&) const { return false; }
};

TEST_F(LoggingTest, CheckOpMessages) {
  // A result converts to true when the comparison holds; only a failed one has a message to read.
  EXPECT_TRUE(CheckEQImpl(1, 1, "a == b"));
  EXPECT_TRUE(CheckLEImpl(2, 2, "a <= b"));
  EXPECT_TRUE(CheckNEImpl(std::string("x"), "y", "a != b"));

  const struct {
    CheckOpResult result;
    const char* expected;
  } kCases[] = {
      {CheckEQImpl(1, 2, "a == b"), "a == b (1 vs. 2)"},
      {CheckNEImpl(3, 3, "a != b"), "a != b (3 vs. 3)"},
      {CheckLTImpl(2, 1, "a < b"), "a < b (2 vs. 1)"},
      {CheckLEImpl(2, 1, "a <= b"), "a <= b (2 vs. 1)"},
      {CheckGTImpl(1, 1, "a > b"), "a > b (1 vs. 1)"},
      {CheckGEImpl(0.5, 1.5, "a >= b"), "a >= b (0.5 vs. 1.5)"},
      {CheckEQImpl(std::string("ab"), "cd", "s == t"), "s == t (ab vs. cd)"},
      {CheckNEImpl(Color::kRed, Color::kRed, "c != d"), "c != d (7 vs. 7)"},
      {CheckEQImpl(Opaque(), Opaque(), "o == p"),
       "o == p (<unprintable> vs. <unprintable>)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.expected, c.result.message());
  }
}

TEST_F(LoggingTest, MatchVlogPattern) {
  // A pattern has to cover the whole text. '*' stands for any run of characters, including none,
  // '?' for exactly one, and the two slash kinds match each other. In "abcbc" against "a*bc" the
  // star cannot stop at the first "bc", since that would leave two characters over. The last case
  // has many ways to divide the text among its stars, and none of them succeeds.
  const struct {
    const char* text;
    const char* pattern;
    bool expected;
  } kCases[] = {
      {"foo", "foo", true},
      {"foo", "fo", false},
      {"fo", "foo", false},
      {"foo", "f*", true},
      {"foo", "*", true},
      {"", "*", true},
      {"", "", true},
      {"x", "", false},
      {"foo", "f?o", true},
      {"fo", "f?o", false},
      {"abc", "*c", true},
      {"abcd", "a*c", false},
      {"abcbc", "a*bc", true},
      {"ab", "a*b*", true},
      {"a/b", "a\\b", true},
      {"a\\b", "a/b", true},
      {"a\\b", "a\\b", true},
      {"a/b", "a?b", true},
      {"a_b", "a/b", false},
      {"bar/baz.ext", "bar/*", true},
      {"x/bar/baz.ext", "bar/*", false},
      {"x/bar/baz.ext", "*/bar/*", true},
      {"aaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " ~ " << c.pattern);
    EXPECT_EQ(c.expected, internal::MatchVlogPattern(c.text, c.pattern));
  }
}

TEST_F(LoggingTest, VerboseModuleTable) {
  // A pattern without a slash is compared with the module name, meaning the base name without its
  // last extension and "-inl"; one with a slash is compared with the path. A file that matches no
  // pattern gets the level from v. That level, negated, also becomes the minimum, so "2" gives -2,
  // while vmodule leaves the minimum alone. Text that does not parse or fit, such as "2x" or
  // "99999999999", counts as 0.
  const struct {
    const char* v;
    const char* vmodule;
    const char* file;
    int expected_level;
    int expected_min;
  } kCases[] = {
      {"", "foo=2,bar/*=3", "x/foo.ext", 2, 0},
      {"", "foo=2,bar/*=3", "bar/baz.ext", 3, 0},
      {"", "foo=2,bar/*=3", "x/foo-inl.ext", 2, 0},
      {"", "foo=2,bar/*=3", "x/other.ext", 0, 0},
      {"", "foo=2,bar\\*=3", "bar/baz.ext", 3, 0},
      // The module name drops only the last extension.
      {"", "a.b=4", "dir\\a.b.cc", 4, 0},
      {"", "Makefile=1", "x/Makefile", 1, 0},
      // First match wins.
      {"", "foo=1,f*=2", "foo.cc", 1, 0},
      {"", "f*=2,foo=1", "foo.cc", 2, 0},
      // A level that is not a decimal integer counts as 0.
      {"", "foo=x", "foo.cc", 0, 0},
      {"", "foo=-3", "foo.cc", -3, 0},
      {"2", "", "any.cc", 2, -2},
      {"2", "foo=1", "foo.cc", 1, -2},
      {"0", "", "any.cc", 0, 0},
      {"-2", "", "any.cc", -2, 2},
      // Never above fatal, so LOG(FATAL) always stops the process.
      {"-9", "", "any.cc", -3, 3},
      {"abc", "", "any.cc", 0, 0},
      {"2x", "", "any.cc", 0, 0},
      {"--2", "", "any.cc", 0, 0},
      {"99999999999", "", "any.cc", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "v=" << c.v << " vmodule=" << c.vmodule << " " << c.file);
    // Declared before the table, which receives its address, so that it is destroyed after it.
    std::atomic<int32_t> min_level{0};
    internal::VerboseModuleTable table(c.v, c.vmodule, &min_level);
    EXPECT_EQ(c.expected_min, min_level.load());
    EXPECT_EQ(c.expected_level, table.GetVerboseLevel(c.file));
  }
}

TEST_F(LoggingTest, GetVerboseLevelWithoutTable) {
  // With no table the level comes from the minimum: zero or below is negated, so -4 gives 4, while
  // the positive minimums 1 and 3 both give -1, which turns off even VLOG(0).
  const struct {
    int min_level;
    int expected;
  } kCases[] = {{0, 0}, {-1, 1}, {-4, 4}, {1, -1}, {3, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.min_level);
    SetMinLogLevel(c.min_level);
    EXPECT_EQ(c.expected, GetVerboseLevel(__FILE__, sizeof(__FILE__)));
  }
}

TEST_F(LoggingTest, GetVerboseLevelUsesLengthWithoutNul) {
  std::atomic<int32_t> min_level{0};
  // The new table now belongs to the library until TearDown swaps it out and deletes it; the
  // delete here frees the one it replaces.
  delete internal::SwapVerboseModuleTableForTesting(
      new internal::VerboseModuleTable("", "dir/*.cc=5,dir/*.c=6", &min_level));
  const char kPath[] = "dir/file.cccc";
  // The size counts the terminating NUL, as sizeof on a literal does, so 12 means the first eleven
  // characters, "dir/file.cc". The next call passes 11 and looks at "dir/file.c". The full path
  // would match neither pattern.
  EXPECT_EQ(5, GetVerboseLevel(kPath, sizeof("dir/file.cc")));
  EXPECT_EQ(6, GetVerboseLevel(kPath, sizeof("dir/file.c")));
}

TEST_F(LoggingTest, VlogFollowsTheVerboseLevel) {
  g_evaluations = 0;
  // A minimum of -2 admits verbose levels 1 and 2. Each line carries its level negated as the
  // severity, so VLOG(2) is delivered with -2 and printed as [V2].
  SetMinLogLevel(-2);
  VLOG(1) << "one";
  VLOG(2) << "two";
  VLOG(3) << Evaluate();
  EXPECT_EQ(0, g_evaluations);
  ASSERT_EQ(2u, lines_.size());
  EXPECT_EQ(-1, lines_[0].severity);
  EXPECT_EQ("[V2]", lines_[1].text.substr(0, 4));
  EXPECT_EQ(-2, lines_[1].severity);

  // A module pattern enables this file without lowering the minimum.
  lines_.clear();
  SetMinLogLevel(LOG_INFO);
  std::atomic<int32_t> min_level{0};
  // The pattern names this source file without its extension and has to change if the file is
  // renamed.
  delete internal::SwapVerboseModuleTableForTesting(
      new internal::VerboseModuleTable("", "logging_unittest=3", &min_level));
  VLOG(3) << "by module";
  VLOG(4) << Evaluate();
  EXPECT_EQ(0, g_evaluations);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(-3, lines_[0].severity);
}

// Installs the verbose switches on the process command line, initialises
// logging from it and prints the levels that result.
void InitFromVerboseSwitchesAndExit() {
  const char* argv[] = {"prog", "--v=1",
                        "--vmodule=logging_unittest=3,other/*=2"};
  // If Init returns false, the switches are added to the process's current command line instead,
  // so the levels come out the same either way.
  if (!CommandLine::Init(3, argv)) {
    CommandLine* command_line = CommandLine::ForCurrentProcess();
    command_line->AppendSwitch("v", "1");
    command_line->AppendSwitch("vmodule", "logging_unittest=3,other/*=2");
  }
  BaseLoggingSettings settings;
  InitBaseLogging(settings);
  // Prints -1 for the minimum from --v=1, then 3 for this file and 2 for other/x.cc from their
  // patterns, and 1 for y.cc, which matches none. It goes to stderr because that is the stream a
  // death test compares with its pattern.
  fprintf(stderr, "levels %d %d %d %d\n", GetMinLogLevel(),
          GetVerboseLevel(__FILE__, sizeof(__FILE__)),
          GetVerboseLevel("other/x.cc", sizeof("other/x.cc")),
          GetVerboseLevel("y.cc", sizeof("y.cc")));
  exit(0);
}

TEST_F(LoggingTest, InitBaseLoggingReadsVerboseSwitches) {
  // The process command line is created once and kept, so change it only in
  // a child process.
  EXPECT_EXIT(InitFromVerboseSwitchesAndExit(), testing::ExitedWithCode(0),
              "levels -1 3 2 1\n");
}

TEST_F(LoggingDeathTest, FatalStopsWithLineOnSystemLog) {
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  // On POSIX systems gtest matches death tests with extended regular expressions, which do not
  // define \d, hence the [0-9] classes here.
  EXPECT_DEATH(LOG(FATAL) << "fatal text " << 1.5,
               R"(\[F\]\[[0-9/:.+-]+\]\[[0-9]+,[0-9]+\])"
               R"(\[logging_unittest\.cc:[0-9]+\]fatal text 1\.5)");
}

// Leaves evidence on disk, because a vector filled in the dying child would be lost to the parent.
// The severity in the file name tells which line the callback received.
void WriteMarker(std::string* dir, const std::string& text, int severity) {
  WriteFile(*dir + "/callback_" + std::to_string(severity), text);
}

TEST_F(LoggingDeathTest, FatalReachesFileButNeverTheCallback) {
  ScopedTempDir dir;
  std::string dir_path = dir.path();
  // Holds a pointer to dir_path, so dir_path has to outlive every call of the callback.
  LogCallback marker = BindRepeating(&WriteMarker, &dir_path);
  const std::string path = dir.Append("fatal.log");
  BaseLoggingSettings settings;
  settings.logging_dest = LOG_TO_FILE | LOG_TO_SYSTEM_LOG;
  settings.log_file_path = path.c_str();
  settings.old_file_mode = 0;
  settings.log_callback = &marker;
  ASSERT_TRUE(InitBaseLogging(settings));

  EXPECT_DEATH(
      {
        LOG(ERROR) << "before";
        LOG(FATAL) << "last words";
      },
      "last words");
  // Puts the fixture's own callback back before marker and dir_path go out of scope.
  Init(LOG_NONE);

  // 2 is LOG_ERROR and 3 is LOG_FATAL. The ERROR marker proves that the callback worked in the
  // child, so the missing FATAL marker shows it was skipped on purpose.
  EXPECT_TRUE(FileExists(dir.Append("callback_2")));
  EXPECT_FALSE(FileExists(dir.Append("callback_3")));
  const std::string logged = ReadFile(path);
  EXPECT_NE(std::string::npos, logged.find("]before\n"));
  EXPECT_NE(std::string::npos, logged.find("]last words\n"));
}

TEST_F(LoggingDeathTest, ChecksStopWithTheirText) {
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  // With 2 and 1 each comparison below is false. CHECK reports the source text of its condition,
  // and the two-operand forms add both values. The ". " after the condition is there even when
  // nothing is streamed.
  int a = 2;
  int b = 1;
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "math",
               R"(\[F\].*\]Check failed: 1 \+ 1 == 3\. math)");
  EXPECT_DEATH(CHECK(a < b), R"(Check failed: a < b\. )");
  EXPECT_DEATH(CHECK_EQ(a, b) << "eq",
               R"(Check failed: a == b \(2 vs\. 1\)\. eq)");
  EXPECT_DEATH(CHECK_NE(a, 2), R"(Check failed: a != 2 \(2 vs\. 2\)\. )");
  EXPECT_DEATH(CHECK_LT(a, b), R"(Check failed: a < b \(2 vs\. 1\)\. )");
  EXPECT_DEATH(CHECK_LE(a, b), R"(Check failed: a <= b \(2 vs\. 1\)\. )");
  EXPECT_DEATH(CHECK_GT(b, a), R"(Check failed: b > a \(1 vs\. 2\)\. )");
  EXPECT_DEATH(CHECK_GE(b, a), R"(Check failed: b >= a \(1 vs\. 2\)\. )");
  // PCHECK ends its line with the text for errno, so this sets the error that the pattern expects.
  errno = ENOENT;
  EXPECT_DEATH(PCHECK(a == b) << "p",
               R"(Check failed: a == b\. p: No such file or directory \(2\))");
}

TEST_F(LoggingDeathTest, DchecksStopWhenOn) {
  if (!DCHECK_IS_ON())
    GTEST_SKIP() << "DCHECKs are compiled out with NDEBUG";
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  int a = 2;
  EXPECT_DEATH(DCHECK(a == 3) << "d", R"(Check failed: a == 3\. d)");
  EXPECT_DEATH(DCHECK_EQ(a, 3), R"(Check failed: a == 3 \(2 vs\. 3\)\. )");
  // NOTREACHED reports itself as a failed check of false, with its own text where a streamed
  // message would be.
  EXPECT_DEATH(NOTREACHED(), R"(Check failed: false\. NOTREACHED\(\) hit\. )");
}

TEST_F(LoggingDeathTest, ChecksStopEvenWithoutOutput) {
  // The line cannot be seen, but the process must still stop.
  ASSERT_TRUE(Init(0));
  // The strictest setting of both filters at once. The empty patterns match any stderr, so these
  // cases test nothing but that the process ends.
  SetMinLogLevel(LOG_FATAL);
  EXPECT_DEATH(CHECK(false), "");
  EXPECT_DEATH(LOG(FATAL) << "quiet", "");
}

TEST_F(LoggingDeathTest, SystemLogLevelAboveFatalStillShowsFatal) {
  ASSERT_TRUE(Init(LOG_TO_SYSTEM_LOG));
  // One above LOG_FATAL; a plain comparison with this level would hide the fatal line.
  SetSystemLogLevel(4);
  EXPECT_DEATH(LOG(FATAL) << "seen", "seen");
}

}  // namespace
}  // namespace base
