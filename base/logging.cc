#include "base/logging.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <mutex>

#include "base/callback.h"
#include "base/command_line.h"
#include "base/posix/safe_strerror.h"
#include "base/strings/string_split.h"
#include "base/time/zone_offsets.h"
#include "platform/foundation/ns_log.h"

namespace base {

namespace {

constexpr int32_t kDefaultLoggingDestination = LOG_TO_SYSTEM_LOG | LOG_NONE;
constexpr char kDefaultLogFileName[] = "debug.log";

// Process-wide state. Everything is constant-initialised so that logging works
// from static initialisers and after other statics are gone.
std::atomic<int32_t> g_min_log_level{LOG_INFO};
std::atomic<int32_t> g_system_log_level{-1};
std::atomic<int32_t> g_logging_destination{kDefaultLoggingDestination};
std::atomic<const LogCallback*> g_log_callback{nullptr};
std::atomic<internal::VerboseModuleTable*> g_vlog_table{nullptr};

// The log file lock: the static one, or one created by the first
// InitBaseLogging with a nonzero lock mode. Chosen before any file write can
// happen and never changed afterwards.
std::mutex g_static_file_lock;
std::atomic<std::mutex*> g_file_lock{nullptr};

// Guarded by the file lock.
std::string* g_log_file_name = nullptr;
FILE* g_log_file = nullptr;

constexpr const char* kSeverityNames[] = {"I", "W", "E", "F"};

// getpid is a system call and every line prints the id; a forked child
// forgets the parent's.
std::atomic<pid_t> g_pid{0};

void ForgetPid() {
  g_pid.store(0, std::memory_order_relaxed);
}

pid_t CurrentPid() {
  static const int forget_at_fork = pthread_atfork(nullptr, nullptr, &ForgetPid);
  static_cast<void>(forget_at_fork);
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Whether this process is a child forked since the handlers below were
// registered at load: it then never calls the C library's time-zone code,
// whose lock another thread of the parent may have held at the fork.
std::atomic<bool> g_in_forked_child{false};

int64_t DivideRoundingDown(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

// The zone's offsets for a forked child to read by arithmetic alone: every
// change of offset over the next two years of the zone that TZ names, read
// by ZoneOffsets (never by the C library, whose time-zone lock the thread
// that forks may itself hold: a fork from a signal handler that
// interrupted its localtime_r). Kept current where lines are formatted and
// at each fork, both without a lock: a zone set anew (TZ) or less than a
// year left makes a refill, which writes the table no child can be reading
// and then publishes it.
struct ZoneTable {
  static constexpr int kMaxChanges = 31;
  // Room for the value of TZ it was made for; a longer value is told apart
  // by its length and its first bytes.
  static constexpr size_t kZoneRoom = 256;
  // Made at this time; covers until |horizon|, past which the last offset
  // holds.
  int64_t made_at = 0;
  int64_t horizon = 0;
  int count = 0;
  // Offset |offset[i]| from |from[i]| on; from[0] reaches back for ever.
  int64_t from[kMaxChanges + 1] = {};
  long offset[kMaxChanges + 1] = {};
  // The value of TZ, or unset.
  bool zone_set = false;
  size_t zone_length = 0;
  char zone[kZoneRoom] = {};
};

// Days the table looks ahead, and how many of them must still be left for
// it to serve on (a child follows every change for at least a year).
constexpr int64_t kZoneHorizonDays = 731;
constexpr int64_t kZoneRenewDays = 366;
// Zone changes are months apart: probing once a day finds each one.
constexpr int64_t kZoneProbeSeconds = 86400;

ZoneTable g_zone_tables[2];
// The published table's index; -1 before the first refill.
std::atomic<int> g_zone_table{-1};
// Held by the one refill under way; a thread that finds it held leaves the
// refill to its holder.
std::atomic<bool> g_zone_refilling{false};
// Read by the refill under way only.
ZoneOffsets g_zone_reader;
// The second of the last line that checked the table.
std::atomic<int64_t> g_zone_checked{INT64_MIN};

long OffsetInTable(const ZoneTable& table, int64_t seconds) {
  int i = table.count - 1;
  while (i > 0 && table.from[i] > seconds)
    --i;
  return table.offset[i];
}

bool TableIsFor(const ZoneTable& table, const char* zone) {
  if (!zone)
    return !table.zone_set;
  const size_t length = strlen(zone);
  return table.zone_set && table.zone_length == length &&
         memcmp(table.zone, zone,
                std::min(length, ZoneTable::kZoneRoom)) == 0;
}

void FillZoneTable(int64_t now, const char* zone, ZoneTable* table) {
  const ZoneOffsets& reader = g_zone_reader;
  table->zone_set = zone != nullptr;
  table->zone_length = zone ? strlen(zone) : 0;
  if (zone) {
    memcpy(table->zone, zone,
           std::min(table->zone_length, ZoneTable::kZoneRoom));
  }
  const long offset_now = reader.OffsetAt(now);
  table->made_at = now;
  table->count = 1;
  table->from[0] = INT64_MIN;
  table->offset[0] = offset_now;
  const int64_t end = now + kZoneHorizonDays * 86400;
  int64_t before = now;
  long offset = offset_now;
  for (int64_t probe = now + kZoneProbeSeconds; probe <= end;
       probe += kZoneProbeSeconds) {
    if (reader.OffsetAt(probe) == offset) {
      before = probe;
      continue;
    }
    // The first second of the new offset lies in (before, probe].
    int64_t low = before, high = probe;
    while (high - low > 1) {
      const int64_t middle = low + (high - low) / 2;
      if (reader.OffsetAt(middle) == offset)
        low = middle;
      else
        high = middle;
    }
    if (table->count == ZoneTable::kMaxChanges + 1) {
      table->horizon = high;
      return;
    }
    offset = reader.OffsetAt(high);
    table->from[table->count] = high;
    table->offset[table->count] = offset;
    ++table->count;
    before = high;
  }
  table->horizon = end;
}

// Makes the published table one of the zone TZ names now, with a year of
// it left at least. Takes no lock and calls nothing of the C library's
// time-zone code (getenv reads the environment as it stands): safe in a
// fork handler, run maybe from a signal handler that interrupted this
// thread anywhere, and in a forked child. While another refill is under
// way (another thread's, or one this thread interrupted) the table stays.
void KeepZoneTableCurrent(int64_t now) {
  const char* zone = getenv("TZ");
  const int current = g_zone_table.load(std::memory_order_acquire);
  if (current >= 0) {
    const ZoneTable& table = g_zone_tables[current];
    if (now >= table.made_at &&
        now + kZoneRenewDays * 86400 <= table.horizon &&
        TableIsFor(table, zone))
      return;
  }
  if (g_zone_refilling.exchange(true, std::memory_order_acquire))
    return;
  const int next = current == 0 ? 1 : 0;
  g_zone_reader.Load(zone);
  FillZoneTable(now, zone, &g_zone_tables[next]);
  g_zone_table.store(next, std::memory_order_release);
  g_zone_refilling.store(false, std::memory_order_release);
}

// Before every fork, on the forking thread: the child gets the table of
// the zone in force.
void KeepZoneForChild() {
  KeepZoneTableCurrent(static_cast<int64_t>(::time(nullptr)));
}

void RememberInForkedChild() {
  g_in_forked_child.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_zone_fork_handlers =
    pthread_atfork(&KeepZoneForChild, nullptr, &RememberInForkedChild);

// LocalTimeForLog.
void LocalTimeOfLine(time_t seconds, struct tm* out) {
  // Once per second of lines: the zone is followed without a look at the
  // environment per line.
  if (g_zone_checked.exchange(seconds, std::memory_order_relaxed) != seconds)
    KeepZoneTableCurrent(static_cast<int64_t>(::time(nullptr)));
  if (g_in_forked_child.load(std::memory_order_relaxed)) {
    const int current = g_zone_table.load(std::memory_order_acquire);
    internal::LocalTimeAtOffset(
        seconds, current >= 0 ? OffsetInTable(g_zone_tables[current], seconds) : 0,
        out);
    return;
  }
  localtime_r(&seconds, out);
}

// The zone offset as the prefix prints it ("+8.0", "+-5.0"), formatted once
// per offset and thread rather than per line.
const char* OffsetText(long gmtoff) {
  thread_local long cached_offset = LONG_MIN;
  thread_local char text[24];
  if (gmtoff != cached_offset) {
    snprintf(text, sizeof(text), "+%.1f", gmtoff / 3600.0);
    cached_offset = gmtoff;
  }
  return text;
}

std::mutex& FileLock() {
  std::mutex* lock = g_file_lock.load(std::memory_order_acquire);
  return lock ? *lock : g_static_file_lock;
}

void ChooseFileLockOnce(int32_t lock_mode) {
  if (g_file_lock.load(std::memory_order_acquire))
    return;
  std::mutex* lock = lock_mode ? new std::mutex : &g_static_file_lock;
  std::mutex* expected = nullptr;
  if (!g_file_lock.compare_exchange_strong(expected, lock,
                                           std::memory_order_acq_rel) &&
      lock != &g_static_file_lock) {
    delete lock;
  }
}

// Requires the file lock.
const char* LogFileNameLocked() {
  if (!g_log_file_name)
    g_log_file_name = new std::string(kDefaultLogFileName);
  if (g_log_file_name->empty())
    *g_log_file_name = kDefaultLogFileName;
  return g_log_file_name->c_str();
}

// Requires the file lock.
bool OpenLogFileLocked() {
  if (!g_log_file)
    g_log_file = fopen(LogFileNameLocked(), "a");
  return g_log_file != nullptr;
}

// Requires the file lock.
void CloseLogFileLocked() {
  if (g_log_file) {
    fclose(g_log_file);
    g_log_file = nullptr;
  }
}

// Parses digits with at most one leading '-' into |out|; false for anything
// else, including values outside int32.
bool ParseDecimal(const std::string& text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size())
    return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1)
      return false;
  }
  if (negative)
    value = -value;
  if (value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Splits "k1=v1,k2=v2" into pairs.
std::vector<std::pair<std::string, std::string>> SplitVmodule(
    const std::string& vmodule) {
  std::vector<std::pair<std::string, std::string>> pairs;
  SplitKeyValuePairs(vmodule, '=', ',', &pairs);
  return pairs;
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The text of the file name after its last separator.
const char* BaseName(const char* file) {
  if (!file)
    return "";
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (IsSeparator(*p))
      base = p + 1;
  }
  return base;
}

}  // namespace

namespace internal {

void LocalTimeAtOffset(int64_t seconds, long utc_offset, struct tm* out) {
  const int64_t local = seconds + utc_offset;
  const int64_t days = DivideRoundingDown(local, 86400);
  const int64_t second_of_day = local - days * 86400;
  // Days since 1 March of year 0, in eras of 400 years (146097 days): March
  // first puts the leap day at the end of the year.
  const int64_t shifted = days + 719468;
  const int64_t era = DivideRoundingDown(shifted, 146097);
  const int64_t day_of_era = shifted - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
       day_of_era / 146096) /
      365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDaysBeforeMonth[] = {0,   31,  59,  90,  120, 151,
                                             181, 212, 243, 273, 304, 334};
  *out = {};
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_mday = static_cast<int>(day);
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_sec = static_cast<int>(second_of_day % 60);
  // 1 January 1970 was a Thursday.
  out->tm_wday = static_cast<int>(days + 4 - 7 * DivideRoundingDown(days + 4, 7));
  out->tm_yday = kDaysBeforeMonth[month - 1] + static_cast<int>(day) - 1 +
                 (leap && month > 2 ? 1 : 0);
  out->tm_isdst = -1;
  out->tm_gmtoff = utc_offset;
}

bool MatchVlogPattern(std::string_view text, std::string_view pattern) {
  // Greedy wildcard matching that backtracks only to the last '*', which is
  // enough because a later '*' can absorb anything an earlier one could.
  size_t t = 0;
  size_t p = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?' || pc == text[t] ||
          (IsSeparator(pc) && IsSeparator(text[t]))) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos)
      return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

VerboseModuleTable::VerboseModuleTable(const std::string& v_switch,
                                       const std::string& vmodule_switch,
                                       std::atomic<int32_t>* min_log_level)
    : min_log_level_(min_log_level) {
  int32_t v = 0;
  if (ParseDecimal(v_switch, &v)) {
    // A negative "v" raises the minimum; it must never hide fatal lines.
    int64_t level = -static_cast<int64_t>(v);
    min_log_level_->store(
        static_cast<int32_t>(level > LOG_FATAL ? LOG_FATAL : level),
        std::memory_order_relaxed);
  }

  for (const auto& pair : SplitVmodule(vmodule_switch)) {
    VerboseModulePattern pattern;
    pattern.pattern = pair.first;
    int32_t level = 0;
    if (ParseDecimal(pair.second, &level))
      pattern.vlog_level = level;
    pattern.match_target =
        pattern.pattern.find_first_of("/\\") != std::string::npos ? 1 : 0;
    patterns_.push_back(std::move(pattern));
  }
}

VerboseModuleTable::~VerboseModuleTable() = default;

int VerboseModuleTable::GetVerboseLevel(std::string_view file) const {
  std::string_view module = file;
  size_t last_separator = module.find_last_of("/\\");
  if (last_separator != std::string_view::npos)
    module.remove_prefix(last_separator + 1);
  size_t extension = module.rfind('.');
  if (extension != std::string_view::npos)
    module = module.substr(0, extension);
  constexpr std::string_view kInlSuffix = "-inl";
  if (module.size() >= kInlSuffix.size() &&
      module.substr(module.size() - kInlSuffix.size()) == kInlSuffix) {
    module.remove_suffix(kInlSuffix.size());
  }

  for (const VerboseModulePattern& pattern : patterns_) {
    if (MatchVlogPattern(pattern.match_target ? file : module,
                         pattern.pattern)) {
      return pattern.vlog_level;
    }
  }
  return -min_log_level_->load(std::memory_order_relaxed);
}

VerboseModuleTable* SwapVerboseModuleTableForTesting(
    VerboseModuleTable* table) {
  return g_vlog_table.exchange(table, std::memory_order_acq_rel);
}

}  // namespace internal

bool InitBaseLogging(const BaseLoggingSettings& settings) {
  if (CommandLine* command_line = CommandLine::ForCurrentProcess()) {
    if (command_line->HasSwitch("v") || command_line->HasSwitch("vmodule")) {
      // The previous table is leaked on purpose: other threads may be reading
      // it without a lock.
      g_vlog_table.store(
          new internal::VerboseModuleTable(
              command_line->GetSwitchValueASCII("v"),
              command_line->GetSwitchValueASCII("vmodule"), &g_min_log_level),
          std::memory_order_release);
    }
  }

  // The lock is chosen before the destination can enable file writes, so
  // every writer uses the same lock.
  if (settings.logging_dest & LOG_TO_FILE)
    ChooseFileLockOnce(settings.lock_mode);

  g_logging_destination.store(settings.logging_dest, std::memory_order_relaxed);
  g_log_callback.store(settings.log_callback, std::memory_order_release);

  if (!(settings.logging_dest & LOG_TO_FILE))
    return true;

  std::lock_guard<std::mutex> lock(FileLock());
  CloseLogFileLocked();
  if (settings.log_file_path) {
    if (!g_log_file_name)
      g_log_file_name = new std::string;
    *g_log_file_name = settings.log_file_path;
  }
  const char* name = LogFileNameLocked();
  if (settings.old_file_mode == 0)
    unlink(name);
  return OpenLogFileLocked();
}

void SetMinLogLevel(int level) {
  g_min_log_level.store(level < LOG_FATAL ? level : LOG_FATAL,
                        std::memory_order_relaxed);
}

int GetMinLogLevel() {
  return g_min_log_level.load(std::memory_order_relaxed);
}

void SetSystemLogLevel(int level) {
  g_system_log_level.store(level < LOG_FATAL ? level : LOG_FATAL,
                           std::memory_order_relaxed);
}

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_log_level.load(std::memory_order_relaxed))
    return false;
  return g_logging_destination.load(std::memory_order_relaxed) != 0 ||
         severity >= LOG_ERROR;
}

int GetVerboseLevel(const char* file, size_t length) {
  const internal::VerboseModuleTable* table =
      g_vlog_table.load(std::memory_order_acquire);
  const int min_level = g_min_log_level.load(std::memory_order_relaxed);
  if (!table)
    return min_level > 0 ? -1 : -min_level;
  std::string_view path;
  if (file && length > 0)
    path = std::string_view(file, length - 1);
  return table->GetVerboseLevel(path);
}

int GetLastSystemErrorCode() {
  return errno;
}

std::string ErrnoToString(int error_code) {
  std::string text = SafeStrerror(error_code);
  char code[24];
  snprintf(code, sizeof(code), " (%d)", error_code);
  text += code;
  return text;
}

std::ostream& OstreamWriteCString(std::ostream& stream, const char* text) {
  if (text)
    stream << text;
  return stream;
}

LogMessage::LogMessage(const char* file,
                       int line,
                       const char* function,
                       LogSeverity severity)
    : severity_(severity),
      file_(file),
      line_(line),
      function_(function ? function : ""),
      file_basename_(BaseName(file)),
      saved_errno_(errno),
      time_(),
      thread_id_(nullptr) {
  errno = 0;
  gettimeofday(&time_, nullptr);
  Init();
}

LogMessage::LogMessage(const char* file,
                       int line,
                       const char* function,
                       LogSeverity severity,
                       const PlatformThreadId* thread_id,
                       const timeval& time)
    : severity_(severity),
      file_(file),
      line_(line),
      function_(function ? function : ""),
      file_basename_(BaseName(file)),
      saved_errno_(errno),
      time_(time),
      thread_id_(thread_id) {
  errno = 0;
  Init();
}

namespace {

// The fixed fields of a line's prefix, up to the file name: "[I][12-12/09:52:
// 36.784+8.0][17535,17536][" into |out| (room for kPrefixRoom); returns the
// length.
constexpr size_t kPrefixRoom = 160;
size_t FormatFixedPrefix(LogSeverity severity,
                         const timeval& time,
                         PlatformThreadId thread_id,
                         char* out) {
  char severity_text[24];
  if (severity < 0) {
    snprintf(severity_text, sizeof(severity_text), "V%lld",
             -static_cast<long long>(severity));
  } else {
    const char* name =
        severity <= LOG_FATAL ? kSeverityNames[severity] : "UNKNOWN";
    const size_t length = strlen(name);
    memcpy(severity_text, name, length + 1);
  }

  struct tm local_time = {};
  const time_t seconds = time.tv_sec;
  LocalTimeOfLine(seconds, &local_time);

  // Written by hand: printf's machinery costs the logging thread more than
  // the line's own formatting. Each field as "%d", or "%0<width>d" (the
  // sign counts towards the width).
  char* p = out;
  auto text = [&p](const char* s) {
    const size_t length = strlen(s);
    memcpy(p, s, length);
    p += length;
  };
  auto number = [&p](long long value, int width) {
    if (value < 0) {
      *p++ = '-';
      --width;
    }
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                  : static_cast<unsigned long long>(value);
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    for (int i = count; i < width; ++i)
      *p++ = '0';
    while (count > 0)
      *p++ = digits[--count];
  };
  *p++ = '[';
  text(severity_text);
  text("][");
  number(local_time.tm_mon + 1, 2);
  *p++ = '-';
  number(local_time.tm_mday, 2);
  *p++ = '/';
  number(local_time.tm_hour, 2);
  *p++ = ':';
  number(local_time.tm_min, 2);
  *p++ = ':';
  number(local_time.tm_sec, 2);
  *p++ = '.';
  number(static_cast<int>(time.tv_usec / 1000), 3);
  text(OffsetText(local_time.tm_gmtoff));
  text("][");
  number(static_cast<int>(CurrentPid()), 0);
  *p++ = ',';
  number(static_cast<unsigned>(thread_id), 0);
  text("][");
  return static_cast<size_t>(p - out);
}

}  // namespace

void AppendLogPrefix(const char* file,
                     int line,
                     LogSeverity severity,
                     PlatformThreadId thread_id,
                     const timeval& time,
                     std::string* out) {
  char prefix[kPrefixRoom];
  out->append(prefix, FormatFixedPrefix(severity, time, thread_id, prefix));
  out->append(BaseName(file));
  char number[16];
  const int n = snprintf(number, sizeof(number), ":%d]", line);
  out->append(number, static_cast<size_t>(n));
}

void LocalTimeForLog(time_t seconds, struct tm* out) {
  LocalTimeOfLine(seconds, out);
}

void DeliverLogLine(const std::string& text, LogSeverity severity) {
  const int32_t destination =
      g_logging_destination.load(std::memory_order_relaxed);

  if ((destination & LOG_TO_SYSTEM_LOG) &&
      severity >= g_system_log_level.load(std::memory_order_relaxed)) {
    NSLog("%s", text.c_str());
  }

  if (destination & LOG_TO_FILE) {
    std::lock_guard<std::mutex> lock(FileLock());
    if (OpenLogFileLocked()) {
      fwrite(text.data(), 1, text.size(), g_log_file);
      fflush(g_log_file);
    }
  }

  if (severity == LOG_FATAL)
    __builtin_trap();

  const LogCallback* callback = g_log_callback.load(std::memory_order_acquire);
  if (callback && !callback->is_null())
    callback->Run(text, severity);
}

void LogMessage::Init() {
  const PlatformThreadId thread_id =
      thread_id_ ? *thread_id_ : PlatformThread::CurrentId();
  char prefix[kPrefixRoom];
  stream_.write(prefix,
                static_cast<std::streamsize>(
                    FormatFixedPrefix(severity_, time_, thread_id, prefix)));
  stream_ << file_basename_ << ':' << line_ << ']';
  // Leaves the stream in fixed notation with one decimal for the message.
  stream_ << std::fixed << std::setprecision(1);
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  stream_.flush();
  DeliverLogLine(stream_.str(), severity_);
  errno = saved_errno_;
}

ErrnoLogMessage::ErrnoLogMessage(const char* file,
                                 int line,
                                 const char* function,
                                 LogSeverity severity,
                                 int error_code)
    : error_code_(error_code), log_message_(file, line, function, severity) {}

ErrnoLogMessage::~ErrnoLogMessage() {
  stream() << ": " << ErrnoToString(error_code_);
}

}  // namespace base
