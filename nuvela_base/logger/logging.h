// The logging interface of the SDK: printf-style entry points, the public
// log level, the log directory, the application's log callback and the
// one-time set-up that routes lines to the logging thread.
//
//   nuvela::InitLogging();                      // once, at start-up
//   NUVELA_LOG(0, "opened %s in %d ms", path, ms);
//   nuvela::LogPrintLimited(1, __FILE__, __LINE__, 1000, "late %d", n);
//   nuvela::SetLogCallback(base::BindRepeating(&OnLine));  // (text, level)
//
// A line passes when its severity (0 info, 1 warning, 2 error, 3 fatal) is
// at least the minimum that SetLogLevel sets (LogLevel 0 all ... 5 none;
// fatal lines always). Numeric arguments of LogPrint, LogPrintTagged and
// LogPrintLimited with interval 0 are captured: a call site whose captured
// values all equal its previous line's is dropped. A positive interval
// prints a site at most once per interval (milliseconds). The Plain
// variants capture nothing.
//
// After InitLogging every non-fatal line is filtered, handed to the
// application callback and appended to the compressed log file, in posting
// order, on the thread "NuvelaBase_LoggingThread". Before it, lines go only
// to the system log. Fatal lines are written at once on the calling thread
// and stop the process.
//
// A caller never waits for the logging thread: when it is far behind
// (LogLinePipe::kMaxBacklogLines lines or kMaxBacklogBytes bytes waiting),
// further lines are dropped, and one warning line ("Log backlog full: N
// lines dropped") follows once it caught up. Once warm, a line allocates
// nothing on the calling thread.
//
// Threading: every function may be called on any thread. The callback runs
// on the logging thread, outside every lock of this file; it must not
// block for long. The text lives only during the call.
//
// Fork: a child has no logging thread (fork copies only the forking
// thread). Whatever the parent's threads were doing at the fork (holding a
// lock of the logging path or of the settings, in the middle of a line or
// of the callback), the child may log, set its level, path and callback,
// fork, exec or exit at once, and so may its own children at any depth,
// before or after their first line: it takes no lock and reads no state
// that another thread of the parent may have held or been changing. Its
// fork handler, in constant time, drops the parent's waiting lines unrun
// and unfreed (the parent writes them), forgets the parent's line filter
// state and writer (the child starts its own, filtering afresh and
// writing each line out at once, since an exec or _exit drops what is
// buffered; its directory checks are due when the parent's would be). What
// the parent's writer had buffered is never written in the child, and a
// file is written only while its descriptor still leads to it (a daemon
// may close it and open its own files under that number); every
// descriptor of the logger is closed on exec. From then on each line is
// filtered and written on the thread
// that logs it, into the child's own file in the directory last set before
// the fork; the prefix's local time comes from the offsets of the zone in
// force at the fork, read without the C library (see base::LocalTimeForLog),
// by arithmetic (another thread may have held the C library's time-zone lock
// at the fork). The parent's application callback is called in the child
// unless another thread was inside it at the fork (whatever it locks may
// stay locked there for good); a callback the child sets is called. The
// child's exit writes its own waiting lines and waits for nothing.
#ifndef NUVELA_BASE_LOGGER_LOGGING_H_
#define NUVELA_BASE_LOGGER_LOGGING_H_

#include <stdarg.h>
#include <stdint.h>

#include <ostream>
#include <string>

#include "base/callback.h"
#include "base/compiler_specific.h"
#include "base/memory/ref_counted.h"

namespace base {
class TaskRunner;
}  // namespace base

namespace nuvela {

// The public minimum-level setting.
enum LogLevel : int32_t {
  kAll = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kFatal = 4,
  kNone = 5,
};

// A tag put between the prefix and the message: "[text]" with brackets,
// the text itself without; a null or empty text adds nothing.
struct LogTag {
  const char* text = nullptr;
  bool brackets = false;
};

// Receives each finished line (prefix and final line feed included) and its
// level: 0 verbose, 1 info, 2 warning, 3 error.
using AppLogCallback = base::RepeatingCallback<void(const std::string&, int)>;

// |file| is the caller's source path (only its base name is printed).
void LogPrint(int32_t severity,
              const char* file,
              int32_t line,
              const char* format,
              ...) PRINTF_FORMAT(4, 5);
void LogPrintLimited(int32_t severity,
                     const char* file,
                     int32_t line,
                     int32_t interval_ms,
                     const char* format,
                     ...) PRINTF_FORMAT(5, 6);
void LogPrintTagged(int32_t severity,
                    const char* file,
                    int32_t line,
                    const LogTag* tag,
                    const char* format,
                    ...) PRINTF_FORMAT(5, 6);
void LogPrintPlain(int32_t severity,
                   const char* file,
                   int32_t line,
                   const char* format,
                   ...) PRINTF_FORMAT(4, 5);
void LogPrintPlainLimited(int32_t severity,
                          const char* file,
                          int32_t line,
                          int32_t interval_ms,
                          const char* format,
                          ...) PRINTF_FORMAT(5, 6);
void LogPrintTaggedPlain(int32_t severity,
                         const char* file,
                         int32_t line,
                         const LogTag* tag,
                         const char* format,
                         ...) PRINTF_FORMAT(5, 6);
void LogPrintTaggedLimited(int32_t severity,
                           const char* file,
                           int32_t line,
                           const LogTag* tag,
                           int32_t interval_ms,
                           const char* format,
                           ...) PRINTF_FORMAT(6, 7);

// The core of the entry points. |record| captures numeric arguments (only
// when |interval_ms| is 0 or less); |tag| may be null.
void LogPrintV(int32_t severity,
               const char* file,
               int32_t line,
               bool record,
               int32_t interval_ms,
               const LogTag* tag,
               const char* format,
               va_list args) PRINTF_FORMAT(7, 0);

// Sets the minimum level; a change to a level that lets info lines through
// is logged ("SetLogLevel:kAll = 0").
void SetLogLevel(int32_t level);
// The current LogLevel.
int32_t GetLogLevel();
// The minimum severity a level lets through: level - 1 for 0..5, else 0.
int32_t MinSeverityForLevel(int32_t level);
// The directory of the log files; applied at once when logging runs.
void SetLogPath(const std::string& path);
// The directory set, else the default log directory.
std::string GetLogPath();
// Replaces the application callback; a null callback removes it.
void SetLogCallback(AppLogCallback callback);
// Starts the logging thread and routes lines to it. Later calls do nothing.
void InitLogging();
// The logging thread's runner; null before InitLogging.
base::RefPtr<base::TaskRunner> GetLoggingTaskRunner();
// Serves one finished non-fatal line: the callback, then the file. Moves
// itself to the logging thread.
void OnLogLine(const std::string& text, int severity);
// Writes the printed name of |level| ("kInfo = 1", "LogLevel::UN_DEF(7)").
std::ostream& LogLevelName(std::ostream& stream, int32_t level);

}  // namespace nuvela

#define NUVELA_LOG(severity, ...) \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, __VA_ARGS__)

#endif  // NUVELA_BASE_LOGGER_LOGGING_H_
