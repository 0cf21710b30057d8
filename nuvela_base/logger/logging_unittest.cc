#include "nuvela_base/logger/logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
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
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task_runner.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/logger/log_line_pipe.h"
#include "nuvela_base/logger/log_stream.h"
#include "nuvela_base/logger/test/log_file_reader.h"

namespace nuvela {
namespace {

struct Captured {
  base::Lock lock;
  std::vector<std::pair<std::string, int>> lines;
};

Captured* Sink() {
  static Captured* const captured = new Captured();
  return captured;
}

void Capture(const std::string& text, int level) {
  base::AutoLock hold(Sink()->lock);
  Sink()->lines.emplace_back(text, level);
}

class LoggingTest : public testing::Test {
 protected:
  // Runs once per suite (the death tests are a suite of their own); logging
  // is set up once per process.
  static void SetUpTestSuite() {
    static bool done = false;
    if (done)
      return;
    done = true;
    SetLogPath(base::ProcessTempDir().value());
    InitLogging();
    InitLogging();  // idempotent
    SetLogCallback(base::BindRepeating(&Capture));
  }

  // Each test starts from fresh sites: a site that printed in an earlier
  // test, or an earlier run of this one, would drop the line looked for.
  void SetUp() override {
    Drain();
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    base::AutoLock hold(Sink()->lock);
    Sink()->lines.clear();
  }

  // Waits until the logging thread served everything posted before.
  static void Drain() {
    base::RefPtr<base::TaskRunner> runner = GetLoggingTaskRunner();
    ASSERT_TRUE(runner);
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    ASSERT_TRUE(runner->PostTask(
        FROM_HERE,
        base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&done))));
    done.Wait();
  }

  static std::vector<std::pair<std::string, int>> Lines() {
    Drain();
    base::AutoLock hold(Sink()->lock);
    return Sink()->lines;
  }

  // Lines whose text contains |needle|.
  static int Count(const std::string& needle) {
    int n = 0;
    for (const auto& line : Lines())
      n += line.first.find(needle) != std::string::npos;
    return n;
  }
};

TEST(LogLevelTest, NamesAndMinimumSeverities) {
  struct Case {
    int32_t level;
    const char* name;
    int32_t min;
  } cases[] = {
      {0, "kAll = 0", -1},           {1, "kInfo = 1", 0},
      {2, "kWarning = 2", 1},        {3, "kError = 3", 2},
      {4, "kFatal = 4", 3},          {5, "kNone = 5", 4},
      {7, "LogLevel::UN_DEF(7)", 0}, {-3, "LogLevel::UN_DEF(-3)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::ostringstream out;
    LogLevelName(out, c.level);
    EXPECT_EQ(c.name, out.str());
    EXPECT_EQ(c.min, MinSeverityForLevel(c.level));
  }
}

void Site(int value) {
  LogPrint(0, __FILE__, __LINE__, "site value %d", value);
}

TEST_F(LoggingTest, RepeatedValuesAreDropped) {
  Site(5);
  Site(5);
  EXPECT_EQ(1, Count("site value 5"));
  Site(6);
  Site(6);
  Site(5);
  EXPECT_EQ(1, Count("site value 6"));
  EXPECT_EQ(2, Count("site value 5"));
}

// Passes an int wider than the char that %hhd prints: both values print 0,
// yet the captured arguments differ.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
void HalfHalfSite(int line, int value) {
  LogPrint(0, "c.cc", line, "cap %hhd", value);
}
#pragma GCC diagnostic pop

TEST_F(LoggingTest, ArgumentCaptureFollowsTheFormat) {
  // Each case logs twice from one site; |lines| is how many reach the sink.
  struct Case {
    const char* name;
    std::function<void(int line, bool second)> log;
    int lines;
  } cases[] = {
      {"strings are not captured",
       [](int l, bool s) {
         LogPrint(0, "c.cc", l, "cap %d %s %f", 5, s ? "b" : "a", 2.5);
       },
       1},
      {"a double changes",
       [](int l, bool s) {
         LogPrint(0, "c.cc", l, "cap %d %s %f", 5, "a", s ? 2.6 : 2.5);
       },
       2},
      {"%% is no conversion",
       [](int l, bool) { LogPrint(0, "c.cc", l, "cap %%d %d", 7); }, 1},
      {"no numbers: never dropped",
       [](int l, bool) { LogPrint(0, "c.cc", l, "cap %%d"); }, 2},
      {"the width argument is passed over",
       [](int l, bool s) { LogPrint(0, "c.cc", l, "cap %*d", s ? 4 : 3, 9); },
       1},
      {"64-bit values",
       [](int l, bool s) {
         LogPrint(0, "c.cc", l, "cap %lld", (1LL << 40) + (s ? 1 : 0));
       },
       2},
      {"64-bit equal values",
       [](int l, bool) { LogPrint(0, "c.cc", l, "cap %lld", 1LL << 40); }, 1},
      {"hh reads the whole int",
       [](int l, bool s) { HalfHalfSite(l, s ? 512 : 256); }, 2},
      {"unsigned",
       [](int l, bool) { LogPrint(0, "c.cc", l, "cap %u %x", 3u, 4u); }, 1},
      {"plain captures nothing",
       [](int l, bool) { LogPrintPlain(0, "c.cc", l, "cap %d", 1); }, 2},
      {"limited with interval 0 captures",
       [](int l, bool) { LogPrintLimited(0, "c.cc", l, 0, "cap %d", 1); }, 1},
      {"tagged captures",
       [](int l, bool) {
         LogTag tag{"t", true};
         LogPrintTagged(0, "c.cc", l, &tag, "cap %d", 1);
       },
       1},
      {"tagged plain captures nothing",
       [](int l, bool) {
         LogTag tag{"t", true};
         LogPrintTaggedPlain(0, "c.cc", l, &tag, "cap %d", 1);
       },
       2},
  };
  int line = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++line;
    std::string place = "c.cc:" + std::to_string(line) + "]";
    c.log(line, false);
    c.log(line, true);
    EXPECT_EQ(c.lines, Count(place));
  }
}

TEST_F(LoggingTest, TagsAndPlace) {
  LogTag tag{"audio_log][audio-io", true};
  LogPrintTagged(0, "/src/a/mixer.cc", 77, &tag, "mixing %s", "now");
  {
    LogStream stream("plain.cc", 12, nullptr, 0);
    stream.AppendTag({"T", false}) << "streamed";
  }
  std::vector<std::pair<std::string, int>> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(
      std::string::npos,
      lines[0].first.find("mixer.cc:77][audio_log][audio-io]mixing now\n"))
      << lines[0].first;
  EXPECT_NE(std::string::npos, lines[1].first.find("[Tplain.cc:12]Tstreamed\n"))
      << lines[1].first;
}

// A callback that logs writes its line at once, inside the delivery of the
// line it was given; that line's text must stay whole meanwhile.
void LogThenCapture(const std::string& text, int level) {
  if (text.find("outer line") != std::string::npos)
    LogPrintPlain(0, "inner.cc", 2, "inner line %d", 2);
  Capture(text, level);
}

TEST_F(LoggingTest, ACallbackThatLogsKeepsItsLineWhole) {
  SetLogCallback(base::BindRepeating(&LogThenCapture));
  LogPrintPlain(0, "outer.cc", 1, "outer line %d", 1);
  std::vector<std::pair<std::string, int>> lines = Lines();
  SetLogCallback(base::BindRepeating(&Capture));
  ASSERT_EQ(2u, lines.size());
  // The inner line was captured first, inside the outer one's delivery.
  EXPECT_NE(std::string::npos, lines[0].first.find("[inner.cc:2]inner line 2\n"))
      << lines[0].first;
  EXPECT_NE(std::string::npos, lines[1].first.find("[outer.cc:1]outer line 1\n"))
      << lines[1].first;
  EXPECT_EQ('[', lines[1].first[0]);
}

TEST_F(LoggingTest, StreamCapturesWhileRecording) {
  for (bool record : {true, false}) {
    SCOPED_TRACE(record);
    for (int i = 0; i < 2; ++i) {
      LogStream stream("s.cc", record ? 1 : 2, nullptr, 0);
      stream.SetRecordArguments(record);
      stream << "n=";
      stream.AppendInt(3).AppendBool(true);
    }
    EXPECT_EQ(record ? 1 : 2,
              Count("s.cc:" + std::to_string(record ? 1 : 2) + "]n=3true"));
  }
}

TEST_F(LoggingTest, CallbackLevelsAndTheMinimumLevel) {
  LogPrintPlain(0, "lv.cc", 1, "info");
  LogPrintPlain(1, "lv.cc", 2, "warning");
  LogPrintPlain(2, "lv.cc", 3, "error");
  SetLogLevel(kWarning);
  LogPrintPlain(0, "lv.cc", 4, "dropped");
  LogPrintPlain(1, "lv.cc", 5, "kept");
  SetLogLevel(kWarning);  // no change: no line
  SetLogLevel(7);
  EXPECT_EQ(0, base::GetMinLogLevel());
  SetLogLevel(kInfo);
  std::vector<std::pair<std::string, int>> lines = Lines();
  std::vector<std::pair<std::string, int>> expected = {
      {"info", 1},
      {"warning", 2},
      {"error", 3},
      {"kept", 2},
      {"SetLogLevel:LogLevel::UN_DEF(7)", 1},
      {"SetLogLevel:kInfo = 1", 1}};
  ASSERT_EQ(expected.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].first);
    EXPECT_NE(std::string::npos, lines[i].first.find(expected[i].first + "\n"));
    EXPECT_EQ(expected[i].second, lines[i].second);
  }
}

TEST_F(LoggingTest, SetLogPathLogsOnlyChanges) {
  std::string path = GetLogPath();
  SetLogPath(path);
  EXPECT_EQ(0, Count("Set log path. path: "));
  EXPECT_EQ(path, GetLogPath());
}

TEST_F(LoggingTest, LinesFromManyThreadsKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogPrint(0, "mt.cc", 100 + t, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads)
    th.join();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& line : Lines()) {
    int t = 0, i = 0;
    size_t at = line.first.find("]thread ");
    if (at == std::string::npos)
      continue;
    ASSERT_EQ(2, sscanf(line.first.c_str() + at, "]thread %d line %d", &t, &i));
    EXPECT_EQ(next[t], i);
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(kThreads * kLines, total);
}

// Every "<marker><producer> <index>" in |lines|, checked to come in each
// producer's order; returns how many there were.
int CountInProducerOrder(const std::vector<std::string>& lines,
                         const std::string& marker,
                         int producers) {
  std::vector<int> next(producers, 0);
  int total = 0;
  for (const std::string& line : lines) {
    size_t at = line.find(marker);
    if (at == std::string::npos)
      continue;
    int p = -1, i = -1;
    EXPECT_EQ(2, sscanf(line.c_str() + at + marker.size(), "%d %d", &p, &i))
        << line;
    if (p < 0 || p >= producers) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_EQ(next[p], i) << line;
    next[p] = i + 1;
    ++total;
  }
  return total;
}

// The lines of every log file in |dir|, in file order.
std::vector<std::string> FileLines(const base::FilePath& dir) {
  std::vector<std::string> lines;
  base::FileEnumerator files(dir, false, base::FileEnumerator::kFiles,
                             "Nuvela_*.clog");
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    std::string text;
    EXPECT_TRUE(test::InflateLogFile(path, &text)) << path.value();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Texts(
    const std::vector<std::pair<std::string, int>>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines)
    texts.push_back(line.first);
  return texts;
}

// Producers that log while the logging thread cannot keep up hold a bounded
// backlog, never wait, and lose whole lines only, which one line counts once
// the backlog drained.
TEST_F(LoggingTest, BacklogIsBoundedAndDroppedLinesAreCounted) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer =
      static_cast<int>(LogLinePipe::kMaxBacklogLines) / kProducers + 2000;
  base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  base::WaitableEvent held(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  ASSERT_TRUE(GetLoggingTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WaitableEvent* held,
                        base::WaitableEvent* release) {
                       held->Signal();
                       release->Wait();
                     },
                     &held, &release)));
  held.Wait();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer; ++i)
        NUVELA_LOG(0, "bounded %d %d", p, i);
    });
  }
  // Joining while the logging thread is held shows that no producer waits.
  for (auto& t : producers)
    t.join();
  release.Signal();

  std::vector<std::pair<std::string, int>> lines = Lines();
  std::vector<std::string> texts = Texts(lines);
  // A dropped line may leave a gap; what was kept stays in order.
  std::vector<int> last(kProducers, -1);
  int kept = 0;
  for (const std::string& line : texts) {
    size_t at = line.find("]bounded ");
    if (at == std::string::npos)
      continue;
    int p = -1, i = -1;
    ASSERT_EQ(2, sscanf(line.c_str() + at, "]bounded %d %d", &p, &i)) << line;
    ASSERT_TRUE(p >= 0 && p < kProducers) << line;
    EXPECT_GT(i, last[p]) << line;
    last[p] = i;
    ++kept;
  }
  EXPECT_LE(kept, static_cast<int>(LogLinePipe::kMaxBacklogLines));
  int reports = 0;
  int64_t dropped = 0;
  bool report_last = false;
  for (const std::string& line : texts) {
    size_t at = line.find("Log backlog full: ");
    report_last = false;
    if (line.find("]bounded ") != std::string::npos || at == std::string::npos)
      continue;
    long long n = 0;
    ASSERT_EQ(1, sscanf(line.c_str() + at, "Log backlog full: %lld lines", &n))
        << line;
    dropped += n;
    ++reports;
    report_last = true;
  }
  EXPECT_EQ(1, reports);
  EXPECT_TRUE(report_last) << "the count comes after the lines kept";
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kProducers * kPerProducer, kept + dropped);
}

// Lines of the printf entry points, of LogStream and of the base logging
// take the same road: the callback and the file see each producer's lines
// in its order, and none is lost.
TEST_F(LoggingTest, CallbackAndFileSeeEveryLineInProducerOrder) {
  const std::string saved = GetLogPath();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  SetLogPath(dir.GetPath().value());
  constexpr int kProducers = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kLines; ++i) {
        switch (i % 3) {
          case 0:
            LogPrintPlain(0, "mix.cc", 1, "mixp%d %d", p, i);
            break;
          case 1: {
            LogStream stream("mix.cc", 2, nullptr, 0);
            stream.SetRecordArguments(false);
            stream << "mixp" << p << " " << i;
            break;
          }
          default:
            LOG(INFO) << "mixp" << p << " " << i;
        }
      }
    });
  }
  for (auto& t : producers)
    t.join();
  // Moving away closes the file, so everything is on disk.
  SetLogPath(saved);
  EXPECT_EQ(kProducers * kLines,
            CountInProducerOrder(Texts(Lines()), "]mixp", kProducers));
  EXPECT_EQ(kProducers * kLines,
            CountInProducerOrder(FileLines(dir.GetPath()), "]mixp", kProducers));
}

// The wall clock the line prefix reads. Not time(): it follows the coarse
// clock, which can lag the precise one by a tick and so end a second early.
time_t WallSeconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// The date in the file name and the time in each line prefix are calendar
// time: they match the wall clock (its localtime) around the line.
TEST_F(LoggingTest, FileNameAndLineTimeFollowTheWallClock) {
  const std::string saved = GetLogPath();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  SetLogPath(dir.GetPath().value());
  const time_t before = WallSeconds();
  LogPrintPlain(0, "clock.cc", 1, "wall clock line");
  SetLogPath(saved);  // closes the file
  Drain();
  const time_t after = WallSeconds();

  base::FileEnumerator files(dir.GetPath(), false,
                             base::FileEnumerator::kFiles, "Nuvela_*.clog");
  const base::FilePath path = files.Next();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(files.Next().empty());
  // A midnight between |before| and |after| allows either date.
  std::vector<std::string> names;
  for (time_t t : {before, after}) {
    struct tm local;
    localtime_r(&t, &local);
    char name[64];
    snprintf(name, sizeof(name), "Nuvela_C_%04d%02d%02d-%d.clog",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             static_cast<int>(getpid()));
    names.push_back(name);
  }
  EXPECT_TRUE(path.BaseName().value() == names[0] ||
              path.BaseName().value() == names[1])
      << path.BaseName().value() << " vs " << names[0];

  std::string line;
  for (const std::string& l : FileLines(dir.GetPath())) {
    if (l.find("wall clock line") != std::string::npos)
      line = l;
  }
  ASSERT_FALSE(line.empty());
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  ASSERT_EQ(6, sscanf(line.c_str(), "[I][%d-%d/%d:%d:%d.%d", &month, &day,
                      &hour, &minute, &second, &ms))
      << line;
  // The line's local time, on the year of |before|, back to time_t.
  struct tm stamped;
  localtime_r(&before, &stamped);
  stamped.tm_mon = month - 1;
  stamped.tm_mday = day;
  stamped.tm_hour = hour;
  stamped.tm_min = minute;
  stamped.tm_sec = second;
  stamped.tm_isdst = -1;
  const time_t at = mktime(&stamped);
  EXPECT_GE(at, before) << line;
  EXPECT_LE(at, after) << line;
}

// A line logged right after SetLogPath lands in the new directory and one
// logged right before it in the old, while another thread keeps the
// logging thread busy.
TEST_F(LoggingTest, LinesFollowTheLogPathInOrder) {
  const std::string saved = GetLogPath();
  base::ScopedTempDir dirs[2];
  for (auto& d : dirs)
    ASSERT_TRUE(d.CreateUniqueTempDir());
  std::atomic<bool> done{false};
  std::thread busy([&done] {
    for (int i = 0; !done.load(); ++i)
      LogPrintPlain(0, "busy.cc", 1, "busy %d", i);
  });
  constexpr int kRounds = 40;
  for (int k = 0; k < kRounds; ++k) {
    LogPrintPlain(0, "path.cc", 1, "round %d before", k);
    SetLogPath(dirs[k % 2].GetPath().value());
    LogPrintPlain(0, "path.cc", 2, "round %d after", k);
  }
  done.store(true);
  busy.join();
  SetLogPath(saved);
  Drain();
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    std::vector<std::string> lines = FileLines(dirs[d].GetPath());
    for (int k = 0; k < kRounds; ++k) {
      SCOPED_TRACE(k);
      auto has = [&lines](const std::string& needle) {
        for (const std::string& line : lines) {
          if (line.find(needle) != std::string::npos)
            return true;
        }
        return false;
      };
      bool here = k % 2 == d;
      EXPECT_EQ(here, has("round " + std::to_string(k) + " after"));
      // The next round's first line still goes where this round's went.
      if (k + 1 < kRounds) {
        EXPECT_EQ(here, has("round " + std::to_string(k + 1) + " before"));
      }
    }
  }
}

// Lines are reused once the logging thread is done with them; nothing of a
// line's previous use may show in the next.
TEST_F(LoggingTest, AReusedLineStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void()> log;
    const char* expected;  // from the place field on; null: checked apart
    int rounds;            // captured values drop repeats: one round
  } cases[] = {
      {"tagged with captured values",
       [] {
         LogTag tag{"reuse-tag", true};
         LogPrintTagged(0, "reuse.cc", 1, &tag, "value %d %f", 4, 1.5);
       },
       "reuse.cc:1][reuse-tag]value 4 1.500000\n", 1},
      {"plain after tagged: no tag, not filtered",
       [] { LogPrintPlain(0, "reuse.cc", 2, "plain"); },
       "reuse.cc:2]plain\n", 3},
      {"a long text", [] { LogPrintPlain(0, "reuse.cc", 3, "%05000d", 7); },
       nullptr, 3},
      {"an empty text after a long one",
       [] { LogPrintPlain(0, "reuse.cc", 4, "%s", ""); }, "reuse.cc:4]\n", 3},
      {"a stream line with a function name",
       [] {
         LogStream stream("reuse.cc", 5, "Fn", 0);
         stream << "streamed";
       },
       "reuse.cc:5]streamed\n", 3},
      {"the plain site again: no filter left over from the tagged line",
       [] { LogPrintPlain(0, "reuse.cc", 2, "plain"); },
       "reuse.cc:2]plain\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::AutoLock hold(Sink()->lock);
      Sink()->lines.clear();
    }
    // Several rounds, so the line taken is one the logging thread released.
    for (int round = 0; round < c.rounds; ++round) {
      c.log();
      std::vector<std::pair<std::string, int>> lines = Lines();
      ASSERT_EQ(static_cast<size_t>(round + 1), lines.size());
      const std::string& text = lines.back().first;
      if (c.expected) {
        size_t at = text.find("reuse.cc:");
        ASSERT_NE(std::string::npos, at) << text;
        EXPECT_EQ(c.expected, text.substr(at)) << text;
      } else {
        EXPECT_NE(std::string::npos, text.find(std::string(4999, '0') + "7\n"));
      }
    }
  }
}

// Set in a child forked by a test. Such a child holds what the parent's
// other threads owned (their stacks, their thread-locals), which it can
// never free: the leak check at its exit would report those threads, not
// the code under test, so the hook below turns it off there.
bool g_forked_child = false;

}  // namespace
}  // namespace nuvela

extern "C" int __lsan_is_turned_off() {
  return nuvela::g_forked_child ? 1 : 0;
}

namespace nuvela {
namespace {

// The lines of the log files in |dir| whose name ends in "-<pid>.clog".
std::vector<std::string> LinesOfProcess(const base::FilePath& dir, pid_t pid) {
  std::vector<std::string> lines;
  const std::string suffix = "-" + std::to_string(pid) + ".clog";
  base::FileEnumerator files(dir, false, base::FileEnumerator::kFiles,
                             "Nuvela_*.clog");
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    const std::string name = path.BaseName().value();
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string text;
    EXPECT_TRUE(test::InflateLogFile(path, &text)) << path.value();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  return lines;
}

int CountContaining(const std::vector<std::string>& lines,
                    const std::string& needle) {
  int n = 0;
  for (const std::string& line : lines)
    n += line.find(needle) != std::string::npos;
  return n;
}

// A child forked after logging started has no logging thread (fork copies
// only the forking thread): its lines are written on its own threads into
// a file of its own process id, and its exit() does not wait for the
// parent's thread. The parent's lines waiting at the fork are the parent's
// alone, and its file gets no byte from the children.
TEST_F(LoggingTest, AForkedChildWritesItsOwnLinesAndLeavesWithoutWaiting) {
  const std::string saved = GetLogPath();
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  SetLogPath(dir.GetPath().value());
  LogPrintPlain(0, "fork.cc", 1, "parent before the fork");
  Drain();
  // The parent's logging thread is held for the whole life of the
  // children: a child that waits for it waits for a thread it does not have.
  base::WaitableEvent busy(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  base::WaitableEvent release(base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED);
  ASSERT_TRUE(GetLoggingTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WaitableEvent* busy, base::WaitableEvent* release) {
                       busy->Signal();
                       release->Wait();
                     },
                     &busy, &release)));
  busy.Wait();
  LogPrintPlain(0, "fork.cc", 2, "parent line waiting at the fork");
  constexpr int kChildren = 3;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      g_forked_child = true;
      LogPrintPlain(0, "fork.cc", 3, "child %d line", i);
      exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  release.Signal();
  SetLogPath(saved);  // closes the file
  Drain();

  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(testing::Message() << "child " << i);
    const std::vector<std::string> lines =
        LinesOfProcess(dir.GetPath(), children[i]);
    EXPECT_EQ(1, CountContaining(lines, "child " + std::to_string(i) + " line"));
    EXPECT_EQ(0, CountContaining(lines, "parent line"));
    EXPECT_EQ(1u, lines.size());
  }
  const std::vector<std::string> parent =
      LinesOfProcess(dir.GetPath(), getpid());
  EXPECT_EQ(1, CountContaining(parent, "parent before the fork"));
  EXPECT_EQ(1, CountContaining(parent, "parent line waiting at the fork"));
  EXPECT_EQ(0, CountContaining(parent, "child "));
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FatalLineStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LogPrint(3, "f.cc", 1, "fatal %d", 42), "fatal 42");
}

// The process exits while the logging thread is busy: the line waiting for
// it is written all the same.
TEST_F(LoggingDeathTest, LineWaitingAtExitIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* const busy = new base::WaitableEvent(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
        static auto* const release = new base::WaitableEvent(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
        if (!GetLoggingTaskRunner()->PostTask(FROM_HERE, base::BindOnce([] {
                                                busy->Signal();
                                                release->Wait();
                                              }))) {
          exit(2);
        }
        busy->Wait();
        LogPrint(0, "f.cc", 1, "last words %d", 7);
        // Registered after logging's own exit step, so it runs first: the
        // logging thread is held until the exit has begun.
        atexit([] { release->Signal(); });
        exit(0);
      },
      testing::ExitedWithCode(0), "last words 7");
}

// exit() from inside the application's callback, with more lines queued
// behind the one it was given: that line and every one behind it are
// written to the file all the same, and the callback is not called again.
TEST_F(LoggingDeathTest, ExitFromTheCallbackWritesTheLinesBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Shared with the re-run of this program that the death test starts.
  const base::FilePath dir = base::ProcessTempDir().Append("exit_in_callback");
  constexpr int kBehind = 50;
  if (!getenv("NUVELA_EXIT_IN_CALLBACK_CHILD")) {
    ASSERT_TRUE(base::DeleteRecursively(dir) || !base::PathExists(dir));
    setenv("NUVELA_EXIT_IN_CALLBACK_CHILD", "1", 1);
  }
  EXPECT_EXIT(
      {
        SetLogPath(dir.value());
        static auto* const busy = new base::WaitableEvent(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
        static auto* const release = new base::WaitableEvent(
            base::WaitableEvent::ResetPolicy::MANUAL,
            base::WaitableEvent::InitialState::NOT_SIGNALED);
        if (!GetLoggingTaskRunner()->PostTask(FROM_HERE, base::BindOnce([] {
                                                busy->Signal();
                                                release->Wait();
                                              }))) {
          exit(2);
        }
        busy->Wait();
        // Not reentrant, as an application's callback may well be.
        SetLogCallback(base::BindRepeating([](const std::string& text, int) {
          static std::mutex* const mutex = new std::mutex;
          std::lock_guard<std::mutex> hold(*mutex);
          fprintf(stderr, "callback: %s", text.c_str());
          if (text.find("leave now") != std::string::npos)
            exit(0);
        }));
        LogPrintPlain(0, "exit.cc", 1, "leave now");
        for (int i = 0; i < kBehind; ++i)
          LogPrintPlain(0, "exit.cc", 2, "behind %d", i);
        // The whole queue is one batch of the logging thread.
        release->Signal();
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "callback: .*leave now");
  unsetenv("NUVELA_EXIT_IN_CALLBACK_CHILD");

  std::vector<std::string> lines;
  base::FileEnumerator files(dir, false, base::FileEnumerator::kFiles,
                             "Nuvela_*.clog");
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    std::string text;
    EXPECT_TRUE(test::InflateLogFile(path, &text)) << path.value();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  std::vector<std::string> expected = {"exit.cc:1]leave now"};
  for (int i = 0; i < kBehind; ++i)
    expected.push_back("exit.cc:2]behind " + std::to_string(i));
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    const size_t at = line.find("exit.cc:");
    if (at != std::string::npos)
      found.push_back(line.substr(at));
  }
  EXPECT_EQ(expected, found);
  base::DeleteRecursively(dir);
}

}  // namespace
}  // namespace nuvela
