// Base logging: log lines with a uniform prefix, checks, and the process-wide
// log settings.
//
//   LOG(INFO) << "opened " << path;   // [I][12-10/03:46:49.123+8.0]
//                                      //   [4051,259][unit.cc:202]opened a.txt
//   VLOG(2) << "detail";              // only with --v=2 or a --vmodule match
//   PLOG(ERROR) << "open failed";     // appends ": No such file or directory
//   (2)" CHECK(ptr) << "no buffer";        // fatal: "Check failed: ptr. no
//   buffer" CHECK_EQ(a, b);                   // "Check failed: a == b (1 vs.
//   2). " DCHECK(x);                        // like CHECK, only when NDEBUG is
//   unset
//
// Every line starts with [severity][MM-DD/hh:mm:ss.mmm+offset][pid,tid]
// [file:line] and ends with a line feed. A finished line goes to the system
// log (standard error on Linux) and, when enabled, to a plain log file, then
// to the process-wide log callback. A fatal line stops the process after the
// system log and the file; it never reaches the callback.
//
// Threading: lines may be built on any thread; a LogMessage belongs to the
// thread that builds it. The settings are process-wide values meant to be set
// at start-up and are read without a lock. errno is the same after a log line
// as before it.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/callback_forward.h"
#include "base/compiler_specific.h"
#include "base/threading/platform_thread.h"

namespace base {

// Severity of a line; a negative value -n is verbose level n.
using LogSeverity = int32_t;
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_FATAL = 3;

// Destination flags of InitBaseLogging.
enum LoggingDestination : int32_t {
  // Write the plain log file ("debug.log" unless a path is given).
  LOG_TO_FILE = 1,
  // Write the system log (standard error on Linux).
  LOG_TO_SYSTEM_LOG = 2,
  // No output; lines are still built and handed to the callback.
  LOG_NONE = 4,
};

// Receives every finished non-fatal line: the whole text (prefix, message,
// line feed) and its severity. Called on the thread that finished the line,
// after the system log and the file; the text lives only during the call.
using LogCallback = RepeatingCallback<void(const std::string&, int)>;

// Settings of InitBaseLogging.
struct BaseLoggingSettings {
  // LoggingDestination bits.
  int32_t logging_dest = LOG_TO_SYSTEM_LOG | LOG_NONE;
  // Log file path; null keeps the current name ("debug.log" by default).
  const char* log_file_path = nullptr;
  // 0 guards the log file with a static lock, nonzero with a lock created by
  // the first InitBaseLogging that opens a file; that first choice is kept.
  int32_t lock_mode = 0;
  // 0 deletes an existing log file before opening it, 1 appends to it.
  int32_t old_file_mode = 1;
  // The process-wide callback (not owned; must stay alive while lines are
  // logged), or null for none.
  const LogCallback* log_callback = nullptr;
};

// Installs destinations, callback, the log file and the verbose levels of the
// "v" and "vmodule" switches of the process command line. Returns false only
// when a log file was asked for and could not be opened. Call at start-up.
bool InitBaseLogging(const BaseLoggingSettings& settings);

// Lines below |level| are not created. Values above LOG_FATAL store LOG_FATAL.
void SetMinLogLevel(int level);
// The current minimum severity.
int GetMinLogLevel();

// Lines below |level| do not reach the system log. Values above LOG_FATAL
// store LOG_FATAL. Initially -1.
void SetSystemLogLevel(int level);

// Whether a line of |severity| is built at all; every log site asks first.
bool ShouldCreateLogMessage(LogSeverity severity);

// The verbose level in force for the source file |file|, whose length
// |length| counts the terminating NUL. A site logs verbose level n only when
// this gives at least n.
int GetVerboseLevel(const char* file, size_t length);

// The current errno.
int GetLastSystemErrorCode();

// The platform's text for |error_code| followed by " (code)", e.g.
// "No such file or directory (2)".
std::string ErrnoToString(int error_code);

// Writes |text| to |stream|; a null pointer writes nothing.
std::ostream& OstreamWriteCString(std::ostream& stream, const char* text);

// Appends to |out| the prefix a LogMessage of these arguments starts its
// line with, "[I][12-12/09:52:36.784+8.0][17535,17536][file.cc:42]" (the
// local time of |time|, this process, |thread_id|, the base name of |file|),
// for writers that format the message without a stream.
void AppendLogPrefix(const char* file,
                     int line,
                     LogSeverity severity,
                     PlatformThreadId thread_id,
                     const timeval& time,
                     std::string* out);

// The local time of |seconds| as log lines show it (the prefix, and the
// dates of log file names): the C library's. In a forked child the same,
// without the C library (at the fork another thread may have been inside
// its time-zone code, whose lock nothing in the child would ever release):
// from the offsets over the next two years of the zone that TZ names at
// the fork, read without the C library (base::ZoneOffsets) where lines are
// formatted and at each fork, and again in the child once a second of
// lines when its TZ changes or less than a year of them is left.
void LocalTimeForLog(time_t seconds, struct tm* out);

// Sends a finished line (prefix and final line feed included) where a
// LogMessage sends its own: the system log, the log file, then the log
// callback; stops the process for LOG_FATAL before the callback.
void DeliverLogLine(const std::string& text, LogSeverity severity);

// One log line under construction. Stream the message into stream(); the
// destructor finishes the line. The stream is left in fixed notation with one
// decimal, so doubles print as 1.5.
class LogMessage {
 public:
  // A line stamped with the current time and thread. |function| may be null.
  LogMessage(const char* file,
             int line,
             const char* function,
             LogSeverity severity);
  // A line stamped with a producer's thread id and time, for lines written
  // later on another thread. |thread_id| must outlive the message; null
  // prints the current thread.
  LogMessage(const char* file,
             int line,
             const char* function,
             LogSeverity severity,
             const PlatformThreadId* thread_id,
             const timeval& time);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line to its destinations; stops the process for LOG_FATAL.
  ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  // The source path, line and function given at construction.
  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* function() const { return function_; }
  // Length of the prefix at the start of the stream's text.
  size_t message_start() const { return message_start_; }

 private:
  void Init();

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int line_;
  const char* function_;
  const char* file_basename_;
  int saved_errno_;
  timeval time_;
  const PlatformThreadId* thread_id_;
};

// A log line that ends with ": " and the text of an errno value.
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file,
                  int line,
                  const char* function,
                  LogSeverity severity,
                  int error_code);
  ErrnoLogMessage(const ErrnoLogMessage&) = delete;
  ErrnoLogMessage& operator=(const ErrnoLogMessage&) = delete;
  ~ErrnoLogMessage();

  std::ostream& stream() { return log_message_.stream(); }

 private:
  int error_code_;
  LogMessage log_message_;
};

// Turns "stream << ..." into void so that it fits the other arm of ?:.
// '&' binds looser than '<<' and tighter than '?:'.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// The outcome of a CHECK_op comparison: converts to true when it passed;
// otherwise it owns message(), e.g. "a == b (1 vs. 2)". The text is built
// only on failure, so passing checks allocate nothing.
class CheckOpResult {
 public:
  CheckOpResult() = default;
  explicit CheckOpResult(std::string* message) : message_(message) {}
  CheckOpResult(CheckOpResult&& other) : message_(other.message_) {
    other.message_ = nullptr;
  }
  CheckOpResult(const CheckOpResult&) = delete;
  CheckOpResult& operator=(const CheckOpResult&) = delete;
  ~CheckOpResult() { delete message_; }

  explicit operator bool() const { return !message_; }
  const std::string& message() const { return *message_; }

 private:
  std::string* message_ = nullptr;
};

namespace internal {

// |seconds| broken down in the zone |utc_offset| seconds east of UTC, by
// arithmetic alone (proleptic Gregorian calendar): what a forked child's
// lines show.
void LocalTimeAtOffset(int64_t seconds, long utc_offset, struct tm* out);

// Whether |text| as a whole matches |pattern|: '*' matches any run of
// characters (also none), '?' any one character, '/' and '\\' each match
// either separator, every other character itself.
bool MatchVlogPattern(std::string_view text, std::string_view pattern);

// Verbose levels per source module, from the "v" and "vmodule" switch values.
class VerboseModuleTable {
 public:
  // Sets |*min_log_level| to -v when |v_switch| is a decimal integer (capped
  // at LOG_FATAL); |vmodule_switch| is "pattern=level,...".
  VerboseModuleTable(const std::string& v_switch,
                     const std::string& vmodule_switch,
                     std::atomic<int32_t>* min_log_level);
  VerboseModuleTable(const VerboseModuleTable&) = delete;
  VerboseModuleTable& operator=(const VerboseModuleTable&) = delete;
  ~VerboseModuleTable();

  // The level of the first pattern matching |file|, else -minimum severity.
  int GetVerboseLevel(std::string_view file) const;

 private:
  struct VerboseModulePattern {
    std::string pattern;
    int32_t vlog_level = 0;
    // 0 matches the module name, 1 the whole file path.
    int32_t match_target = 0;
  };

  std::vector<VerboseModulePattern> patterns_;
  std::atomic<int32_t>* min_log_level_;
};

// Installs |table| as the process-wide verbose table (null removes it) and
// returns the previous one, which the caller then owns.
VerboseModuleTable* SwapVerboseModuleTableForTesting(VerboseModuleTable* table);

template <typename T, typename = void>
struct IsStreamable : std::false_type {};
template <typename T>
struct IsStreamable<T,
                    std::void_t<decltype(std::declval<std::ostream&>()
                                         << std::declval<const T&>())>>
    : std::true_type {};

// Prints a CHECK_op operand: streamable values as streamed, scoped enums as
// their number, anything else as a placeholder.
template <typename T>
void WriteCheckOpValue(std::ostream& stream, const T& value) {
  if constexpr (IsStreamable<T>::value) {
    stream << value;
  } else if constexpr (std::is_enum<T>::value) {
    stream << static_cast<std::underlying_type_t<T>>(value);
  } else {
    stream << "<unprintable>";
  }
}

template <typename T1, typename T2>
NOINLINE std::string* MakeCheckOpString(const T1& v1,
                                        const T2& v2,
                                        const char* names) {
  std::ostringstream stream;
  stream << names << " (";
  WriteCheckOpValue(stream, v1);
  stream << " vs. ";
  WriteCheckOpValue(stream, v2);
  stream << ")";
  return new std::string(stream.str());
}

}  // namespace internal

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                           \
  template <typename T1, typename T2>                                 \
  inline CheckOpResult Check##name##Impl(const T1& v1, const T2& v2,  \
                                         const char* names) {         \
    if (LIKELY(v1 op v2))                                             \
      return CheckOpResult();                                         \
    return CheckOpResult(internal::MakeCheckOpString(v1, v2, names)); \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
#undef BASE_DEFINE_CHECK_OP_IMPL

}  // namespace base

// Evaluates |stream| (and so builds the message) only when |condition| holds.
#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG_STREAM(severity)                                               \
  ::base::LogMessage(__FILE__, __LINE__, __func__, ::base::LOG_##severity) \
      .stream()
#define VLOG_STREAM(verbose_level) \
  ::base::LogMessage(__FILE__, __LINE__, __func__, -(verbose_level)).stream()
#define PLOG_STREAM(severity)                               \
  ::base::ErrnoLogMessage(__FILE__, __LINE__, __func__,     \
                          ::base::LOG_##severity,           \
                          ::base::GetLastSystemErrorCode()) \
      .stream()

#define LOG_IS_ON(severity) \
  (::base::ShouldCreateLogMessage(::base::LOG_##severity))
#define VLOG_IS_ON(verbose_level) \
  (::base::GetVerboseLevel(__FILE__, sizeof(__FILE__)) >= (verbose_level))

// LOG(INFO|WARNING|ERROR|FATAL) << ...
#define LOG(severity) LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))
// VLOG(n) << ...: verbose level n >= 1, enabled by "v" or "vmodule".
#define VLOG(verbose_level) \
  LAZY_STREAM(VLOG_STREAM(verbose_level), VLOG_IS_ON(verbose_level))
// PLOG(severity) << ...: like LOG, then ": " and the text of errno.
#define PLOG(severity) LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity))

// CHECK(condition) << ...: a fatal line when |condition| is false, in every
// build.
#define CHECK(condition)                                 \
  LAZY_STREAM(LOG_STREAM(FATAL), UNLIKELY(!(condition))) \
      << "Check failed: " #condition ". "
// PCHECK(condition) << ...: CHECK with the text of errno appended.
#define PCHECK(condition)                                 \
  LAZY_STREAM(PLOG_STREAM(FATAL), UNLIKELY(!(condition))) \
      << "Check failed: " #condition ". "

// The switch keeps a following 'else' of the caller bound to its own 'if'.
#define CHECK_OP(name, op, val1, val2)                                    \
  switch (0)                                                              \
  case 0:                                                                 \
  default:                                                                \
    if (::base::CheckOpResult true_if_passed = ::base::Check##name##Impl( \
            (val1), (val2), #val1 " " #op " " #val2))                     \
      ;                                                                   \
    else                                                                  \
      LOG_STREAM(FATAL) << "Check failed: " << true_if_passed.message() << ". "

#define CHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)

#if defined(NDEBUG)
#define DCHECK_IS_ON() 0
#else
#define DCHECK_IS_ON() 1
#endif

// DCHECK variants: active when NDEBUG is not defined; otherwise the operands
// are compiled but not evaluated.
#define DCHECK(condition)                                        \
  LAZY_STREAM(LOG_STREAM(FATAL), DCHECK_IS_ON() && !(condition)) \
      << "Check failed: " #condition ". "

#if DCHECK_IS_ON()
#define DCHECK_OP(name, op, val1, val2) CHECK_OP(name, op, val1, val2)
#else
#define DCHECK_OP(name, op, val1, val2) \
  switch (0)                            \
  case 0:                               \
  default:                              \
    if (true)                           \
      ;                                 \
    else                                \
      CHECK_OP(name, op, val1, val2)
#endif

#define DCHECK_EQ(val1, val2) DCHECK_OP(EQ, ==, val1, val2)
#define DCHECK_NE(val1, val2) DCHECK_OP(NE, !=, val1, val2)
#define DCHECK_LT(val1, val2) DCHECK_OP(LT, <, val1, val2)
#define DCHECK_LE(val1, val2) DCHECK_OP(LE, <=, val1, val2)
#define DCHECK_GT(val1, val2) DCHECK_OP(GT, >, val1, val2)
#define DCHECK_GE(val1, val2) DCHECK_OP(GE, >=, val1, val2)

// Marks code that must never run (a DCHECK).
#define NOTREACHED() DCHECK(false) << "NOTREACHED() hit. "

#endif  // BASE_LOGGING_H_
