#include "nuvela_base/logger/logging.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/task_runner.h"
#include "nuvela_base/core/base_util.h"
#include "nuvela_base/log_operator/log_operator.h"
#include "nuvela_base/logger/log_file_writer.h"
#include "nuvela_base/logger/log_format.h"
#include "nuvela_base/logger/log_stream.h"

namespace nuvela {

namespace {

// A closure that runs in order with the lines on the logging thread.
class ClosureEntry : public LogLinePipe::Entry {
 public:
  explicit ClosureEntry(base::OnceClosure closure)
      : closure_(std::move(closure)) {}
  void Run() override { closure_.RunOnce(); }

 private:
  base::OnceClosure closure_;
};

void ReportDroppedLines(uint64_t dropped);

LogLinePipe::Settings PipeSettings() {
  LogLinePipe::Settings settings;
  settings.on_dropped = base::BindRepeating(&ReportDroppedLines);
  return settings;
}

struct LogSettings {
  // Guards the changes of the settings; a forked child makes it anew (see
  // ForgetLoggingThreadInChild), so every value below that a child reads is
  // one that a parent thread changing it at the fork leaves whole.
  base::Lock lock;
  bool initialized = false;
  // The path as set (home directory masked). Replaced under |lock| by a new
  // copy and the old one deleted after: a child forked meanwhile finds the
  // old one (not yet deleted) or the new one.
  std::atomic<const std::string*> path{new std::string()};
  std::atomic<int32_t> level{kInfo};
  base::LogCallback handler;
  base::Lock callback_lock;
  AppLogCallback callback;
  // Set while SetLogCallback replaces |callback|: a child forked meanwhile
  // finds it so and drops its copy, which may be half written.
  std::atomic<bool> callback_changing{false};
  // Null in a forked child until its first write (the parent's is left as
  // it is): see Writer().
  LogFileWriter* writer = new LogFileWriter();
  // In a forked child, the writer of the process it was forked from, whose
  // directory checks the child's writer takes over.
  const LogFileWriter* parent_writer = nullptr;
  // The log directory last asked for (SetLogPath, InitLogging), for a forked
  // child's writer; changed under |lock|, read only in a child.
  std::atomic<const base::FilePath*> directory{nullptr};
  // Threads inside the application's callback.
  std::atomic<int> in_callback{0};
  // Counts the forks into this process, so that a line served across one
  // (a callback that forked) is written only by the process it belongs to.
  uint32_t forks = 0;
  // Carries lines and directory changes to the logging thread in order.
  LogLinePipe pipe{PipeSettings()};
  // Published once by InitLogging; read without a lock by every line, since
  // SetLogLevel logs while holding |lock|.
  std::atomic<bool> runner_ready{false};
  base::RefPtr<base::SingleThreadTaskRunner> runner;
  // Set when the process exits from inside the application's callback: it
  // is not called again (it is still running, and may hold its own locks).
  std::atomic<bool> exiting_in_callback{false};
  // Set in a child forked after InitLogging: it has no logging thread.
  bool forked = false;
};

// The writer; in a forked child, one of its own, made on its first use so
// that the fork itself allocates nothing (and a child that only execs never
// pays for it). In a child every use runs inside a drain of the pipe, one
// at a time.
LogFileWriter* Writer(LogSettings* s) {
  if (UNLIKELY(!s->writer)) {
    LogFileWriter::Options options;
    options.flush_each_line = true;
    // The parent keeps the directory in bounds: its checks are not run
    // again on the child's first line, only when the parent's would be due.
    options.checks_of = s->parent_writer;
    s->writer = new LogFileWriter(options);
    if (const base::FilePath* dir =
            s->directory.load(std::memory_order_acquire)) {
      s->writer->SetDirectory(*dir);
    }
  }
  return s->writer;
}

// Requires the settings lock.
void PublishDirectoryLocked(LogSettings* s, const std::string& path) {
  // Nothing reads it in this process, so the old copy goes at once; a child
  // forked meanwhile finds either the old one (not yet deleted) or this.
  delete s->directory.exchange(new base::FilePath(path),
                               std::memory_order_acq_rel);
}

LogSettings* Settings() {
  static LogSettings* const settings = new LogSettings();
  return settings;
}

// Runs inside a drain, so the line is written at once, after the lines that
// were kept.
void ReportDroppedLines(uint64_t dropped) {
  LogPrintPlain(base::LOG_WARNING, __FILE__, __LINE__,
                "Log backlog full: %llu lines dropped",
                static_cast<unsigned long long>(dropped));
}

void PushToLoggingThread(base::OnceClosure closure) {
  Settings()->pipe.Push(std::make_unique<ClosureEntry>(std::move(closure)));
}

// The line whose application callback runs on this thread, or null; once
// the thread's own thread-locals are gone while in the callback (exit()
// inside it destroys them before the exit steps run), a copy of it that
// |g_kept_line| owns.
thread_local const std::string* g_in_callback = nullptr;
thread_local std::string* g_kept_line = nullptr;
// How deep in the application's callback this thread is.
thread_local int g_callback_depth = 0;

// Made on a thread's first callback, after the thread-locals that hold the
// line's text, so destroyed before them: it copies the line out first.
struct CallbackLineKeeper {
  ~CallbackLineKeeper() {
    if (g_in_callback) {
      g_kept_line = new std::string(*g_in_callback);
      g_in_callback = g_kept_line;
    }
  }
};

// Serves one line on the logging thread: the application callback, then the
// file.
void ServeLine(const std::string& text, int severity) {
  LogSettings* s = Settings();
  AppLogCallback callback;
  if (!s->exiting_in_callback.load(std::memory_order_acquire)) {
    base::AutoLock hold(s->callback_lock);
    callback = s->callback;
  }
  const uint32_t forks = s->forks;
  if (!callback.is_null()) {
    int level = (severity + 1 >= 0 && severity + 1 <= 5) ? severity + 1 : 1;
    thread_local CallbackLineKeeper keeper;
    (void)keeper;
    const std::string* outer = g_in_callback;
    g_in_callback = &text;
    ++g_callback_depth;
    s->in_callback.fetch_add(1, std::memory_order_seq_cst);
    callback.Run(text, level);
    s->in_callback.fetch_sub(1, std::memory_order_relaxed);
    --g_callback_depth;
    g_in_callback = outer;
  }
  // A callback that forked returns in the child too: the line is the
  // parent's, which writes it.
  if (forks == s->forks)
    Writer(s)->Write(text);
}

// A finished line of the base logging, from another thread.
class TextEntry : public LogLinePipe::Entry {
 public:
  TextEntry(const std::string& text, int severity)
      : text_(text), severity_(severity) {}
  void Run() override { ServeLine(text_, severity_); }
  size_t bytes() const { return sizeof(*this) + text_.capacity(); }

 private:
  const std::string text_;
  const int severity_;
};

bool IsLongModifier(const char* m, size_t n) {
  std::string_view mod(m, n);
  return mod == "l" || mod == "ll" || mod == "j" || mod == "z" || mod == "t";
}

// Captures the numeric arguments of |format|, in order.
void RecordArguments(const char* format,
                     va_list args,
                     std::vector<internal::FinishedLine::Value>* out) {
  const char* p = format;
  while (*p) {
    if (*p++ != '%')
      continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p == ' ' || *p == '#' || *p == '+' || *p == '-' || *p == '0')
      ++p;
    if (*p == '*') {
      (void)va_arg(args, int);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9')
        ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        (void)va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9')
          ++p;
      }
    }
    const char* mod = p;
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l'))
      p += 2;
    else if (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't' ||
             *p == 'L')
      ++p;
    bool wide = IsLongModifier(mod, p - mod);
    switch (*p) {
      case '\0':
        return;
      case 'd':
      case 'i': {
        int64_t v = wide ? va_arg(args, long long) : va_arg(args, int);
        out->push_back({static_cast<uint64_t>(v), 0, false});
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v = wide ? va_arg(args, unsigned long long)
                          : va_arg(args, unsigned int);
        out->push_back({v, 0, false});
        break;
      }
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        double v = (p - mod == 1 && *mod == 'L')
                       ? static_cast<double>(va_arg(args, long double))
                       : va_arg(args, double);
        out->push_back({0, v, true});
        break;
      }
      case 'c':
        (void)va_arg(args, int);
        break;
      case 'p':
      case 's':
      case 'n':
        (void)va_arg(args, void*);
        break;
      default:
        break;
    }
    ++p;
  }
}

}  // namespace

namespace internal {

LogLinePipe* GetLoggingPipe() {
  LogSettings* s = Settings();
  return s->runner_ready.load(std::memory_order_acquire) ? &s->pipe : nullptr;
}

}  // namespace internal

void LogPrintV(int32_t severity,
               const char* file,
               int32_t line,
               bool record,
               int32_t interval_ms,
               const LogTag* tag,
               const char* format,
               va_list args) {
  if (!base::ShouldCreateLogMessage(severity))
    return;
  std::unique_ptr<internal::FinishedLine> l =
      internal::NewFinishedLine(severity);
  l->file = file ? file : "";
  l->line = line;
  l->severity = severity;
  if (tag)
    AppendTagText(*tag, &l->tag_text);
  l->throttle_ms = interval_ms > 0 ? interval_ms : 0;
  if (format) {
    internal::FormatLogText(format, args, &l->text);
    if (interval_ms <= 0 && record) {
      va_list walk;
      va_copy(walk, args);
      RecordArguments(format, walk, &l->values);
      va_end(walk);
    }
  }
  internal::EndLine(std::move(l));
}

#define NUVELA_FORWARD(record, interval, tag)                                 \
  va_list args;                                                               \
  va_start(args, format);                                                     \
  LogPrintV(severity, file, line, (record), (interval), (tag), format, args); \
  va_end(args)

void LogPrint(int32_t severity,
              const char* file,
              int32_t line,
              const char* format,
              ...) {
  NUVELA_FORWARD(true, 0, nullptr);
}

void LogPrintLimited(int32_t severity,
                     const char* file,
                     int32_t line,
                     int32_t interval_ms,
                     const char* format,
                     ...) {
  NUVELA_FORWARD(true, interval_ms, nullptr);
}

void LogPrintTagged(int32_t severity,
                    const char* file,
                    int32_t line,
                    const LogTag* tag,
                    const char* format,
                    ...) {
  NUVELA_FORWARD(true, 0, tag);
}

void LogPrintPlain(int32_t severity,
                   const char* file,
                   int32_t line,
                   const char* format,
                   ...) {
  NUVELA_FORWARD(false, 0, nullptr);
}

void LogPrintPlainLimited(int32_t severity,
                          const char* file,
                          int32_t line,
                          int32_t interval_ms,
                          const char* format,
                          ...) {
  NUVELA_FORWARD(false, interval_ms, nullptr);
}

void LogPrintTaggedPlain(int32_t severity,
                         const char* file,
                         int32_t line,
                         const LogTag* tag,
                         const char* format,
                         ...) {
  NUVELA_FORWARD(false, 0, tag);
}

void LogPrintTaggedLimited(int32_t severity,
                           const char* file,
                           int32_t line,
                           const LogTag* tag,
                           int32_t interval_ms,
                           const char* format,
                           ...) {
  NUVELA_FORWARD(false, interval_ms, tag);
}

#undef NUVELA_FORWARD

int32_t MinSeverityForLevel(int32_t level) {
  return (level >= kAll && level <= kNone) ? level - 1 : 0;
}

std::ostream& LogLevelName(std::ostream& stream, int32_t level) {
  switch (level) {
    case kAll:
      return stream << "kAll = 0";
    case kInfo:
      return stream << "kInfo = 1";
    case kWarning:
      return stream << "kWarning = 2";
    case kError:
      return stream << "kError = 3";
    case kFatal:
      return stream << "kFatal = 4";
    case kNone:
      return stream << "kNone = 5";
    default:
      return stream << "LogLevel::UN_DEF(" << level << ")";
  }
}

void SetLogLevel(int32_t level) {
  LogSettings* s = Settings();
  {
    base::AutoLock hold(s->lock);
    // An info line like any other: a level that filters info lines out
    // filters out the news of its own setting too.
    if (level != s->level.load(std::memory_order_relaxed) &&
        MinSeverityForLevel(level) <= base::LOG_INFO) {
      base::LogMessage message(__FILE__, __LINE__, "SetLogLevel",
                               base::LOG_INFO);
      message.stream() << "SetLogLevel:";
      LogLevelName(message.stream(), level);
    }
    s->level.store(level, std::memory_order_relaxed);
  }
  int32_t min = MinSeverityForLevel(level);
  base::SetMinLogLevel(min);
  base::SetSystemLogLevel(min);
}

int32_t GetLogLevel() {
  LogSettings* s = Settings();
  base::AutoLock hold(s->lock);
  return s->level.load(std::memory_order_relaxed);
}

void SetLogPath(const std::string& path) {
  LogSettings* s = Settings();
  base::AutoLock hold(s->lock);
  std::string masked = MaskHomeDirectory(path);
  const std::string* stored = s->path.load(std::memory_order_relaxed);
  if (masked != *stored) {
    LogPrint(0, __FILE__, __LINE__, "Set log path. path: %s", path.c_str());
    s->path.store(new std::string(std::move(masked)),
                  std::memory_order_release);
    delete stored;
  }
  if (s->initialized) {
    PublishDirectoryLocked(s, path);
    // Through the pipe, so lines logged before this call stay in the old
    // directory and lines logged after it reach the new one.
    PushToLoggingThread(base::BindOnce(
        [](LogSettings* settings, const base::FilePath& dir) {
          Writer(settings)->SetDirectory(dir);
        },
        s, base::FilePath(path)));
  }
}

std::string GetLogPath() {
  LogSettings* s = Settings();
  std::string stored;
  {
    base::AutoLock hold(s->lock);
    stored = *s->path.load(std::memory_order_relaxed);
  }
  if (!stored.empty())
    return UnmaskHomeDirectory(stored);
  base::FilePath dir;
  base::PathRegistry::Get(base::kLogDirectory, &dir);
  return dir.value();
}

void SetLogCallback(AppLogCallback callback) {
  LogSettings* s = Settings();
  base::AutoLock hold(s->callback_lock);
  s->callback_changing.store(true, std::memory_order_seq_cst);
  s->callback = std::move(callback);
  s->callback_changing.store(false, std::memory_order_seq_cst);
}

base::RefPtr<base::TaskRunner> GetLoggingTaskRunner() {
  LogSettings* s = Settings();
  if (!s->runner_ready.load(std::memory_order_acquire))
    return nullptr;
  return s->runner;
}

namespace {

void ApplyLogPath() {
  std::string path = GetLogPath();
  Writer(Settings())->SetDirectory(base::FilePath(path));
  LogPrint(0, __FILE__, __LINE__, "Initialize success. path:%s", path.c_str());
}

// Bounds the exit's wait, so a logging thread held by the application's
// callback cannot hold up the exit for good.
constexpr std::chrono::seconds kExitFlushWait(2);

// Lines still waiting for the logging thread when the process exits would
// end with it: a program that logs its last error and returns from main
// expects to find it written.
void WriteWaitingLinesAtExit() {
  LogSettings* s = Settings();
  if (s->forked) {
    // The parent's logging thread did not come along: nothing would answer.
    // The writer, if any, is the child's own.
    s->pipe.Drain();
    if (s->writer)
      s->writer->Flush();
    return;
  }
  // What the writer buffers is written by nobody else at exit; lines that
  // come after this point (other threads, later exit steps) go out at once.
  s->writer->FlushEachLineFromNow();
  if (s->pipe.OnLoggingThread()) {
    // The exit came from the logging thread, maybe from inside a line's
    // callback in the middle of a batch. This thread's thread-locals, which
    // the line path uses, are gone by now: a helper writes that line and
    // everything behind it, where the batch stands, while this thread (which
    // holds the drain) waits. The callback is not called again.
    const std::string* line = g_in_callback;
    g_in_callback = nullptr;
    if (line)
      s->exiting_in_callback.store(true, std::memory_order_release);
    const bool in_drain = s->pipe.InDrain();
    try {
      std::thread helper([s, line, in_drain] {
        if (line)
          Writer(s)->Write(*line);
        if (in_drain)
          s->pipe.DrainForBlockedDrainer();
        else
          s->pipe.Drain();
        Writer(s)->Flush();
      });
      helper.join();
    } catch (const std::system_error&) {
      // No thread to be had: the lines are lost, as a kill would lose them.
    }
    delete g_kept_line;
    g_kept_line = nullptr;
    return;
  }
  struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto served = std::make_shared<Served>();
  // The pipe drains before every task of the logging thread, this one too.
  const bool posted = s->runner->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LogSettings* s, std::shared_ptr<Served> served) {
                       Writer(s)->Flush();
                       std::lock_guard<std::mutex> hold(served->mutex);
                       served->done = true;
                       served->changed.notify_all();
                     },
                     s, served));
  if (!posted) {
    // The thread stopped: only this one can run them.
    s->pipe.Drain();
    Writer(s)->Flush();
    return;
  }
  std::unique_lock<std::mutex> hold(served->mutex);
  served->changed.wait_for(hold, kExitFlushWait,
                           [&served] { return served->done; });
}

// In constant time and without allocating, whatever the parent's backlog:
// the parent's lines and writer are left as they are, and the child serves
// its own lines on the threads that log, through a writer of its own.
// Nothing around the fork takes a lock (the forking thread may hold any of
// them, in a signal handler that interrupted it): the callback's lock and
// the settings lock are made anew here, and the values they guard are each
// left whole or dropped.
void ForgetLoggingThreadInChild() {
  LogSettings* s = Settings();
  new (&s->callback_lock) base::Lock();
  // Another thread may have held it, changing the level or the path: the
  // values it guards are each left whole (see LogSettings), and the child
  // sets its own.
  new (&s->lock) base::Lock();
  s->forked = true;
  ++s->forks;
  // Another thread was inside the application's callback: the callback is
  // the parent's and is not called here. It is dropped as it is (whatever
  // it holds stays with the parent's image); a callback the child sets is
  // its own.
  if (s->in_callback.load(std::memory_order_relaxed) > g_callback_depth ||
      s->callback_changing.load(std::memory_order_relaxed)) {
    new (&s->callback) AppLogCallback();
    s->callback_changing.store(false, std::memory_order_relaxed);
  }
  s->in_callback.store(g_callback_depth, std::memory_order_relaxed);
  g_in_callback = nullptr;
  s->pipe.ForgetThreadAfterFork();
  // Null in a child that forks before it wrote a line. The parent's writer
  // is left as it is, its buffered lines unwritten (the parent writes them).
  if (s->writer) {
    s->parent_writer = s->writer;
    s->writer = nullptr;
  }
}

}  // namespace

void InitLogging() {
  LogSettings* s = Settings();
  {
    base::AutoLock hold(s->lock);
    if (s->initialized)
      return;
    s->initialized = true;
    base::SetSystemLogLevel(
        MinSeverityForLevel(s->level.load(std::memory_order_relaxed)));
    base::FilePath dir;
    const std::string& path = *s->path.load(std::memory_order_relaxed);
    if (!path.empty())
      dir = base::FilePath(UnmaskHomeDirectory(path));
    else
      base::PathRegistry::Get(base::kLogDirectory, &dir);
    PublishDirectoryLocked(s, dir.value());
  }
  s->writer->StartThread();
  s->runner = s->writer->GetTaskRunner();
  s->pipe.Start(s->runner);
  // Queued before any line can be, so the first line finds the directory.
  PushToLoggingThread(base::BindOnce(&ApplyLogPath));
  s->runner_ready.store(true, std::memory_order_release);
  atexit(&WriteWaitingLinesAtExit);
  pthread_atfork(nullptr, nullptr, &ForgetLoggingThreadInChild);
  s->handler = base::BindRepeating(&OnLogLine);
  GetLogOperatorManager()->SetTaskRunner(s->runner);
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_TO_SYSTEM_LOG | base::LOG_NONE;
  settings.log_file_path = nullptr;
  settings.lock_mode = 0;
  settings.old_file_mode = 1;
  settings.log_callback = &s->handler;
  base::InitBaseLogging(settings);
}

void OnLogLine(const std::string& text, int severity) {
  LogLinePipe* pipe = internal::GetLoggingPipe();
  if (pipe && !pipe->OnLoggingThread()) {
    auto entry = std::make_unique<TextEntry>(text, severity);
    const size_t bytes = entry->bytes();
    pipe->PushLine(std::move(entry), bytes);
    return;
  }
  ServeLine(text, severity);
}

}  // namespace nuvela
