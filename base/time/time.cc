/*
 * Reads the clocks and converts Time, TimeDelta and TimeTicks to and from other units and calendar
 * fields. A Time is a count of microseconds in which kUnixEpochMicroseconds marks the start of
 * 1970, so conversions add or subtract that offset, with 0 kept as null and the int64 limits
 * handled as infinities. The Now functions go through kClocks to the SystemNow functions. Calendar
 * conversions use struct tm under TimeLock, and FromExploded accepts a result only when Explode
 * turns it back into the same date and time.
 */
#include "base/time/time.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "platform/core_foundation/cf_date.h"
#include "platform/sys/sysctl.h"

namespace base {

namespace {

using internal::kInt64Max;
using internal::kInt64Min;

constexpr int64_t kUnixEpochMilliseconds = Time::kUnixEpochMicroseconds / 1000;

// Every clock reading goes through this table. It is filled at load time and
// never changed, so reading it needs no synchronisation.
struct ClockTable {
  Time (*wall_clock)();
  Time (*wall_clock_from_system)();
  TimeTicks (*monotonic_clock)();
  TimeTicks (*thread_clock)();
};

// Fills the thread_clock entry, so ThreadTime::Now returns the null TimeTicks on every thread.
TimeTicks NullThreadClock() {
  return TimeTicks();
}

constexpr ClockTable kClocks = {&Time::SystemNow, &Time::SystemNow,
                                &TimeTicks::SystemNow, &NullThreadClock};

// gmtime_r and friends consult process-wide zone state that setenv("TZ") and
// tzset() may change under them, so every call is serialised.
Lock& TimeLock() {
  static Lock* const lock = new Lock();
  return *lock;
}

// Rounds towards negative infinity for a positive divisor, where C++ division rounds towards zero:
// -1 / 1000 is 0 with remainder -1, so the result is -1.
int64_t FloorDivide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// mktime() or timegm() of |fields|, which it normalises.
int64_t CalendarToSeconds(bool is_local, struct tm* fields) {
  return is_local ? mktime(fields) : timegm(fields);
}

// Whether |fields| name the instant -1 in the local zone or UTC. Called under
// the time lock.
bool IsOneSecondBeforeEpoch(bool is_local, const struct tm& fields) {
  // The caller's fields are compared as given, so fields that merely normalise to this instant do
  // not match. In UTC the match is 1969-12-31 23:59:59.
  const time_t minus_one = -1;
  struct tm converted = {};
  if (!(is_local ? localtime_r(&minus_one, &converted)
                 : gmtime_r(&minus_one, &converted))) {
    return false;
  }
  return converted.tm_year == fields.tm_year &&
         converted.tm_mon == fields.tm_mon &&
         converted.tm_mday == fields.tm_mday &&
         converted.tm_hour == fields.tm_hour &&
         converted.tm_min == fields.tm_min && converted.tm_sec == fields.tm_sec;
}

}  // namespace

// static
int64_t TimeDelta::SaturatingAdd(int64_t a, int64_t b) {
  // A b at an int64 limit is an infinity and decides the result by itself; opposite infinities
  // have no meaningful sum and stop the process.
  if (UNLIKELY(b == kInt64Max)) {
    CHECK(a != kInt64Min) << "adding +infinity to -infinity";
    return kInt64Max;
  }
  if (UNLIKELY(b == kInt64Min)) {
    CHECK(a != kInt64Max) << "adding -infinity to +infinity";
    return kInt64Min;
  }
  int64_t sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (UNLIKELY(__builtin_add_overflow(a, b, &sum)))
    return b > 0 ? kInt64Max : kInt64Min;
  return sum;
}

// static
int64_t TimeDelta::SaturatingSub(int64_t a, int64_t b) {
  if (UNLIKELY(b == kInt64Max)) {
    CHECK(a != kInt64Max) << "subtracting +infinity from +infinity";
    return kInt64Min;
  }
  if (UNLIKELY(b == kInt64Min)) {
    CHECK(a != kInt64Min) << "subtracting -infinity from -infinity";
    return kInt64Max;
  }
  int64_t difference;
  // A difference overflows only when the signs differ, so a negative b means the result passed the
  // maximum.
  if (UNLIKELY(__builtin_sub_overflow(a, b, &difference)))
    return b < 0 ? kInt64Max : kInt64Min;
  return difference;
}

int64_t TimeDelta::ToMillisecondsRoundedUp() const {
  if (is_max())
    return kInt64Max;
  // Division already rounds negative values up, so only a positive remainder adds one: 1001 us
  // gives 2, and -1500 us gives -1.
  int64_t milliseconds = delta_ / 1000;
  return delta_ % 1000 > 0 ? milliseconds + 1 : milliseconds;
}

double TimeDelta::ToSecondsDouble() const {
  if (is_max())
    return std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / 1000000.0;
}

// static
Time Time::Now() {
  return kClocks.wall_clock();
}

// static
Time Time::NowFromSystemTime() {
  return kClocks.wall_clock_from_system();
}

// static
Time Time::SystemNow() {
  return internal::TimeFromAbsoluteTime(CFAbsoluteTimeGetCurrent());
}

// static
Time Time::FromUnixSeconds(int64_t seconds) {
  // Zero becomes the null Time rather than the 1970 instant; ToUnixMilliseconds turns null back
  // into 0.
  if (seconds == 0)
    return Time();
  if (seconds == kInt64Max)
    return Max();
  int64_t microseconds = internal::SaturatingMultiply(seconds, 1000000);
  // The product is passed as b, so one that sits at an int64 limit stays there instead of being
  // shifted by the epoch offset.
  return Time(TimeDelta::SaturatingAdd(kUnixEpochMicroseconds, microseconds));
}

int64_t Time::ToUnixMilliseconds() const {
  if (is_null())
    return 0;
  if (is_max())
    return kInt64Max;
  // 128 bits keep the rebasing exact for instants near the int64 minimum.
  return static_cast<int64_t>(
      (static_cast<__int128>(us_) - kUnixEpochMicroseconds) / 1000);
}

struct timeval Time::ToTimeVal() const {
  struct timeval result = {};
  if (is_null())
    return result;
  if (is_max()) {
    result.tv_sec = std::numeric_limits<decltype(result.tv_sec)>::max();
    result.tv_usec = 999999;
    return result;
  }
  __int128 since_epoch = static_cast<__int128>(us_) - kUnixEpochMicroseconds;
  int64_t seconds = static_cast<int64_t>(since_epoch / 1000000);
  result.tv_sec = static_cast<decltype(result.tv_sec)>(seconds);
  result.tv_usec = static_cast<decltype(result.tv_usec)>(
      since_epoch - static_cast<__int128>(seconds) * 1000000);
  return result;
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  // Floor division keeps the millisecond field non-negative before 1970:
  // 1 µs before the epoch is 23:59:59.999 of the previous day.
  int64_t milliseconds = FloorDivide(us_, 1000) - kUnixEpochMilliseconds;
  // For 1 us before 1970, milliseconds is -1, seconds is -1 and the remainder is -1 + 1000 = 999.
  int64_t seconds = FloorDivide(milliseconds, 1000);
  int32_t millisecond = static_cast<int32_t>(milliseconds - seconds * 1000);

  time_t time_seconds = static_cast<time_t>(seconds);
  struct tm fields = {};
  bool converted;
  {
    AutoLock hold(TimeLock());
    converted = is_local ? localtime_r(&time_seconds, &fields) != nullptr
                         : gmtime_r(&time_seconds, &fields) != nullptr;
  }
  if (!converted) {
    *exploded = Exploded{};
    return;
  }
  // struct tm counts years from 1900 and months from 0, while Exploded holds the calendar year and
  // months from 1.
  exploded->year = fields.tm_year + 1900;
  exploded->month = fields.tm_mon + 1;
  exploded->day_of_week = fields.tm_wday;
  exploded->day_of_month = fields.tm_mday;
  exploded->hour = fields.tm_hour;
  exploded->minute = fields.tm_min;
  exploded->second = fields.tm_sec;
  exploded->millisecond = millisecond;
}

// static
bool Time::FromExploded(bool is_local, const Exploded& exploded, Time* time) {
  *time = Time();

  int month_index;
  int years_since_1900;
  // A month or year near the int minimum would overflow here; the call then fails with *time
  // already reset to null.
  if (__builtin_sub_overflow(exploded.month, 1, &month_index) ||
      __builtin_sub_overflow(exploded.year, 1900, &years_since_1900)) {
    return false;
  }
  struct tm fields = {};
  fields.tm_sec = exploded.second;
  fields.tm_min = exploded.minute;
  fields.tm_hour = exploded.hour;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_mon = month_index;
  fields.tm_year = years_since_1900;
  fields.tm_wday = exploded.day_of_week;
  fields.tm_yday = 0;
  // A negative flag lets mktime work out whether daylight saving applies to this local time.
  fields.tm_isdst = -1;
  fields.tm_gmtoff = 0;
  fields.tm_zone = nullptr;

  int64_t seconds;
  bool retried = false;
  int64_t seconds_without_dst = 0;
  int64_t seconds_with_dst = 0;
  {
    AutoLock hold(TimeLock());
    // The conversion rewrites its argument, so each attempt starts from a fresh copy of fields.
    struct tm scratch = fields;
    seconds = CalendarToSeconds(is_local, &scratch);
    // -1 is either an error or the instant one second before the epoch. The
    // retries with an explicit daylight-saving flag would shift the genuine
    // instant by the zone's daylight-saving offset, so it is recognised first.
    if (seconds == -1 && !IsOneSecondBeforeEpoch(is_local, fields)) {
      retried = true;
      scratch = fields;
      scratch.tm_isdst = 0;
      seconds_without_dst = CalendarToSeconds(is_local, &scratch);
      scratch = fields;
      scratch.tm_isdst = 1;
      seconds_with_dst = CalendarToSeconds(is_local, &scratch);
    }
  }

  int64_t milliseconds;
  bool add_millisecond = true;
  if (retried) {
    // When both retries give a time from 1970 on, the earlier is taken. When neither gives a
    // usable value, years before 1969 and after 1970 fall back to the 32-bit limits, while 1969
    // and 1970 keep the -1. A fallback must still pass the round trip below: year 3000 becomes an
    // instant in 2038 and is refused.
    if (seconds_without_dst >= 0) {
      seconds = seconds_with_dst < 0
                    ? seconds_without_dst
                    : std::min(seconds_without_dst, seconds_with_dst);
    } else if (seconds_with_dst != -1) {
      seconds = seconds_with_dst;
    } else if (exploded.year < 1969) {
      seconds = std::numeric_limits<int32_t>::min();
      add_millisecond = false;
    } else if (exploded.year > 1970) {
      seconds = std::numeric_limits<int32_t>::max();
      add_millisecond = false;
    }
  }
  if (add_millisecond) {
    if (__builtin_mul_overflow(seconds, int64_t{1000}, &milliseconds) ||
        __builtin_add_overflow(milliseconds, int64_t{exploded.millisecond},
                               &milliseconds)) {
      return false;
    }
  } else {
    // The limits of a 32-bit time_t, to their last millisecond.
    milliseconds = seconds * 1000 + (seconds > 0 ? 999 : 0);
  }
  int64_t microseconds;
  if (__builtin_mul_overflow(milliseconds, int64_t{1000}, &microseconds) ||
      __builtin_add_overflow(microseconds, kUnixEpochMicroseconds,
                             &microseconds)) {
    return false;
  }

  // The C library normalises out-of-range fields (February 30 becomes
  // March 2) and shifts skipped local times; only an exact round trip names
  // the instant that was asked for.
  Time candidate(microseconds);
  Exploded check;
  // Explode takes TimeLock itself; the block above has released it by now.
  candidate.Explode(is_local, &check);
  // day_of_week is not compared: the C library ignores it on input, so a wrong weekday does not
  // make the call fail.
  if (check.year != exploded.year || check.month != exploded.month ||
      check.day_of_month != exploded.day_of_month ||
      check.hour != exploded.hour || check.minute != exploded.minute ||
      check.second != exploded.second ||
      check.millisecond != exploded.millisecond) {
    return false;
  }
  *time = candidate;
  return true;
}

std::string Time::ToDateTimeString() const {
  Exploded fields;
  UtcExplode(&fields);
  char text[80];
  // One microsecond before 1970 prints as 1969-12-31 23:59:59.999 UTC.
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC",
           fields.year, fields.month, fields.day_of_month, fields.hour,
           fields.minute, fields.second, fields.millisecond);
  return text;
}

std::ostream& WriteTimeToStream(std::ostream& os, Time time) {
  return os << time.ToDateTimeString();
}

// static
TimeTicks TimeTicks::Now() {
  return kClocks.monotonic_clock();
}

// static
int64_t TimeTicks::NowMilliseconds() {
  return Now().ToInternalValue() / 1000;
}

// static
TimeTicks TimeTicks::SystemNow() {
  struct timespec ts;
  if (LIKELY(clock_gettime(CLOCK_MONOTONIC, &ts) == 0)) {
    // The nanosecond remainder is dropped: 5 s and 1999 ns give 5000001 us.
    return TimeTicks(TimeDelta::SaturatingAdd(
        0, static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000));
  }
  // Reached only when the clock call fails; wall clock time since boot takes its place.
  return internal::TimeTicksFromBootTime();
}

// static
TimeTicks ThreadTime::Now() {
  return kClocks.thread_clock();
}

int GetProcessorCount() {
  // Computed once and cached for the life of the process. sysconf returns -1 on failure, which
  // becomes a count of 1.
  static const int count = [] {
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    return configured < 1 ? 1 : static_cast<int>(configured);
  }();
  return count;
}

namespace internal {

Time TimeFromAbsoluteTime(double seconds_since_2001) {
  // Exactly 0.0, the first instant of 2001, is taken as no time. So is NaN, which would pass both
  // range tests below and reach an undefined integer cast.
  if (seconds_since_2001 == 0.0 || std::isnan(seconds_since_2001))
    return Time();
  if (seconds_since_2001 == std::numeric_limits<double>::infinity())
    return Time::Max();
  double microseconds =
      (seconds_since_2001 + kCFAbsoluteTimeIntervalSince1970) * 1000000.0;
  // 2^63 as a double; converting anything at or beyond it is undefined.
  constexpr double kLimit = 9223372036854775808.0;
  // Minus infinity and other values out of range become an int64 limit, which SaturatingAdd then
  // keeps. An input of -978307200 gives 0 here and so the 1970 instant.
  int64_t since_1970 = microseconds >= kLimit ? kInt64Max
                       : microseconds <= -kLimit
                           ? kInt64Min
                           : static_cast<int64_t>(microseconds);
  return Time::FromInternalValue(
      TimeDelta::SaturatingAdd(Time::kUnixEpochMicroseconds, since_1970));
}

TimeTicks TimeTicksFromBootTime() {
  int name[2] = {CTL_KERN, KERN_BOOTTIME};
  struct timeval boot = {};
  size_t size = sizeof(boot);
  sysctl(name, 2, &boot, &size, nullptr, 0);
  Time boot_time = Time::FromUnixSeconds(boot.tv_sec) +
                   TimeDelta::FromMicroseconds(boot.tv_usec);
  return TimeTicks::FromInternalValue(TimeDelta::SaturatingAdd(
      0, (Time::SystemNow() - boot_time).InMicroseconds()));
}

}  // namespace internal

}  // namespace base
