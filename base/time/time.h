// Time types of the base library. Each holds one signed 64-bit count of
// microseconds:
//   TimeDelta  an interval;
//   Time       a wall-clock instant, counted from 1601-01-01 00:00:00 UTC
//              (0 is the null time);
//   TimeTicks  a reading of the monotonic clock, counted from boot (0 is the
//              null reading); use it to schedule and to measure, never to show
//              a date.
//
//   TimeTicks start = TimeTicks::Now();
//   DoWork();
//   TimeDelta took = TimeTicks::Now() - start;  // e.g. 1532 µs
//   Time::Exploded fields;
//   Time::UnixEpoch().UtcExplode(&fields);      // fields.year == 1970
//   std::string text = Time::UnixEpoch().ToDateTimeString();
//   // text == "1970-01-01 00:00:00.000 UTC"
//
// The int64 maximum of each type is infinite (Max()). Arithmetic saturates at
// the int64 maximum and minimum instead of wrapping; adding an infinite delta
// to a value infinite in the other direction is a programming error and stops
// the process.
//
// Every function may be called on any thread. The clocks take no lock and
// allocate nothing; the calendar conversions of the C library run under one
// process-wide lock.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <stdint.h>
#include <sys/time.h>

#include <iosfwd>
#include <limits>
#include <string>

#include "base/compiler_specific.h"

namespace base {

namespace internal {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// |value| × |factor|, clamped to the int64 range.
constexpr int64_t SaturatingMultiply(int64_t value, int64_t factor) {
  int64_t result = 0;
  if (!__builtin_mul_overflow(value, factor, &result))
    return result;
  return (value < 0) != (factor < 0) ? kInt64Min : kInt64Max;
}

}  // namespace internal

// An interval in microseconds.
class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  // Unit constructors; results beyond the int64 range saturate.
  static constexpr TimeDelta FromHours(int64_t hours) {
    return TimeDelta(internal::SaturatingMultiply(hours, 3600000000LL));
  }
  static constexpr TimeDelta FromMinutes(int64_t minutes) {
    return TimeDelta(internal::SaturatingMultiply(minutes, 60000000LL));
  }
  static constexpr TimeDelta FromSeconds(int64_t seconds) {
    return TimeDelta(internal::SaturatingMultiply(seconds, 1000000LL));
  }
  static constexpr TimeDelta FromMilliseconds(int64_t milliseconds) {
    return TimeDelta(internal::SaturatingMultiply(milliseconds, 1000LL));
  }
  static constexpr TimeDelta FromMicroseconds(int64_t microseconds) {
    return TimeDelta(microseconds);
  }
  // The raw microsecond count, unchanged.
  static constexpr TimeDelta FromInternalValue(int64_t microseconds) {
    return TimeDelta(microseconds);
  }

  // The infinite interval.
  static constexpr TimeDelta Max() { return TimeDelta(internal::kInt64Max); }
  // The most negative interval, which subtracting Max() yields.
  static constexpr TimeDelta Min() { return TimeDelta(internal::kInt64Min); }

  // |a| + |b| in microseconds, clamped to the int64 range. A |b| at the int64
  // maximum or minimum is infinite and gives that extreme; |a| then must not
  // be the opposite extreme.
  static int64_t SaturatingAdd(int64_t a, int64_t b);
  // |a| − |b| with the same rules: subtracting an infinite |b| gives the
  // opposite extreme.
  static int64_t SaturatingSub(int64_t a, int64_t b);

  constexpr int64_t ToInternalValue() const { return delta_; }
  constexpr int64_t InMicroseconds() const { return delta_; }
  // Whole milliseconds and seconds, truncated toward zero.
  constexpr int64_t InMilliseconds() const { return delta_ / 1000; }
  constexpr int64_t InSeconds() const { return delta_ / 1000000; }
  // Milliseconds rounded up for positive remainders (1 µs gives 1 ms), toward
  // zero for negative values; Max() stays the int64 maximum.
  int64_t ToMillisecondsRoundedUp() const;
  // Seconds as a double; Max() gives positive infinity.
  double ToSecondsDouble() const;

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return delta_ == internal::kInt64Max; }

  TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(SaturatingAdd(delta_, other.delta_));
  }
  TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(SaturatingSub(delta_, other.delta_));
  }
  TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
  TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }
  // Negation maps Max() and Min() onto each other.
  constexpr TimeDelta operator-() const {
    return delta_ == internal::kInt64Min   ? Max()
           : delta_ == internal::kInt64Max ? Min()
                                           : TimeDelta(-delta_);
  }
  constexpr TimeDelta operator*(int64_t factor) const {
    return TimeDelta(internal::SaturatingMultiply(delta_, factor));
  }
  // Truncating division; |divisor| must not be 0.
  constexpr TimeDelta operator/(int64_t divisor) const {
    return TimeDelta(delta_ / divisor);
  }
  // How many times |other| fits, truncated toward zero.
  constexpr int64_t operator/(TimeDelta other) const {
    return delta_ / other.delta_;
  }

  constexpr bool operator==(TimeDelta other) const {
    return delta_ == other.delta_;
  }
  constexpr bool operator!=(TimeDelta other) const {
    return delta_ != other.delta_;
  }
  constexpr bool operator<(TimeDelta other) const {
    return delta_ < other.delta_;
  }
  constexpr bool operator<=(TimeDelta other) const {
    return delta_ <= other.delta_;
  }
  constexpr bool operator>(TimeDelta other) const {
    return delta_ > other.delta_;
  }
  constexpr bool operator>=(TimeDelta other) const {
    return delta_ >= other.delta_;
  }

 private:
  constexpr explicit TimeDelta(int64_t microseconds) : delta_(microseconds) {}

  int64_t delta_ = 0;
};

// A wall-clock instant: microseconds since 1601-01-01 00:00:00 UTC.
class Time {
 public:
  // Microseconds from 1601-01-01 to 1970-01-01.
  static constexpr int64_t kUnixEpochMicroseconds = 11644473600000000LL;

  // Calendar fields of an instant, in the local zone or in UTC.
  struct Exploded {
    int32_t year;          // Full year, such as 2024.
    int32_t month;         // 1 (January) to 12.
    int32_t day_of_week;   // 0 (Sunday) to 6; ignored by FromExploded.
    int32_t day_of_month;  // 1 to 31.
    int32_t hour;          // 0 to 23.
    int32_t minute;        // 0 to 59.
    int32_t second;        // 0 to 59 (60 for a leap second).
    int32_t millisecond;   // 0 to 999.
  };

  constexpr Time() = default;

  // The current wall-clock time. Now() and NowFromSystemTime() read the
  // process clock table; SystemNow() is the platform clock behind it.
  static Time Now();
  static Time NowFromSystemTime();
  static Time SystemNow();

  static constexpr Time UnixEpoch() { return Time(kUnixEpochMicroseconds); }
  // The infinite time.
  static constexpr Time Max() { return Time(internal::kInt64Max); }
  static constexpr Time FromInternalValue(int64_t microseconds) {
    return Time(microseconds);
  }
  // Seconds since 1970 as in a time_t. 0 gives the null Time (not the Unix
  // epoch) and the int64 maximum the infinite Time; results saturate.
  static Time FromUnixSeconds(int64_t seconds);
  // Converts calendar fields in the local zone (|is_local|) or UTC. Fields
  // that do not name an existing instant (February 30, a local time skipped
  // by a daylight-saving change) fail: the result is false and |*time| the
  // null Time.
  static bool FromExploded(bool is_local,
                           const Exploded& exploded,
                           Time* time) WARN_UNUSED_RESULT;

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == internal::kInt64Max; }

  // Milliseconds since 1970, truncated toward zero; the null Time gives 0 and
  // the infinite Time the int64 maximum.
  int64_t ToUnixMilliseconds() const;
  // Seconds and microseconds since 1970, both truncated toward zero; the null
  // Time gives {0, 0} and the infinite Time {int64 maximum, 999999}.
  struct timeval ToTimeVal() const;

  // Calendar fields in the local zone (|is_local|) or in UTC. An instant the
  // C library cannot represent gives all fields 0.
  void Explode(bool is_local, Exploded* exploded) const;
  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }
  void UtcExplode(Exploded* exploded) const { Explode(false, exploded); }

  // The UTC text form of log lines and crash records:
  // "2024-03-05 17:04:09.123 UTC".
  std::string ToDateTimeString() const;

  Time operator+(TimeDelta delta) const {
    return Time(TimeDelta::SaturatingAdd(us_, delta.ToInternalValue()));
  }
  Time operator-(TimeDelta delta) const {
    return Time(TimeDelta::SaturatingSub(us_, delta.ToInternalValue()));
  }
  Time& operator+=(TimeDelta delta) { return *this = *this + delta; }
  Time& operator-=(TimeDelta delta) { return *this = *this - delta; }
  TimeDelta operator-(Time other) const {
    return TimeDelta::FromMicroseconds(
        TimeDelta::SaturatingSub(us_, other.us_));
  }

  constexpr bool operator==(Time other) const { return us_ == other.us_; }
  constexpr bool operator!=(Time other) const { return us_ != other.us_; }
  constexpr bool operator<(Time other) const { return us_ < other.us_; }
  constexpr bool operator<=(Time other) const { return us_ <= other.us_; }
  constexpr bool operator>(Time other) const { return us_ > other.us_; }
  constexpr bool operator>=(Time other) const { return us_ >= other.us_; }

 private:
  constexpr explicit Time(int64_t microseconds) : us_(microseconds) {}

  int64_t us_ = 0;
};

// Writes Time::ToDateTimeString() of |time|; operator<< does the same.
std::ostream& WriteTimeToStream(std::ostream& os, Time time);
inline std::ostream& operator<<(std::ostream& os, Time time) {
  return WriteTimeToStream(os, time);
}

// A reading of the monotonic clock: microseconds since an arbitrary origin
// (the device's boot). It never goes backwards.
class TimeTicks {
 public:
  constexpr TimeTicks() = default;

  // The current reading, through the process clock table. SystemNow() is the
  // platform clock behind it.
  static TimeTicks Now();
  static TimeTicks SystemNow();
  // Now() in whole milliseconds, truncated.
  static int64_t NowMilliseconds();

  // The infinite reading ("never").
  static constexpr TimeTicks Max() { return TimeTicks(internal::kInt64Max); }
  static constexpr TimeTicks FromInternalValue(int64_t microseconds) {
    return TimeTicks(microseconds);
  }

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == internal::kInt64Max; }

  TimeTicks operator+(TimeDelta delta) const {
    return TimeTicks(TimeDelta::SaturatingAdd(us_, delta.ToInternalValue()));
  }
  TimeTicks operator-(TimeDelta delta) const {
    return TimeTicks(TimeDelta::SaturatingSub(us_, delta.ToInternalValue()));
  }
  TimeTicks& operator+=(TimeDelta delta) { return *this = *this + delta; }
  TimeTicks& operator-=(TimeDelta delta) { return *this = *this - delta; }
  TimeDelta operator-(TimeTicks other) const {
    return TimeDelta::FromMicroseconds(
        TimeDelta::SaturatingSub(us_, other.us_));
  }

  constexpr bool operator==(TimeTicks other) const { return us_ == other.us_; }
  constexpr bool operator!=(TimeTicks other) const { return us_ != other.us_; }
  constexpr bool operator<(TimeTicks other) const { return us_ < other.us_; }
  constexpr bool operator<=(TimeTicks other) const { return us_ <= other.us_; }
  constexpr bool operator>(TimeTicks other) const { return us_ > other.us_; }
  constexpr bool operator>=(TimeTicks other) const { return us_ >= other.us_; }

 private:
  constexpr explicit TimeTicks(int64_t microseconds) : us_(microseconds) {}

  int64_t us_ = 0;
};

// The thread's CPU-time clock. Thread CPU time is not measured on this
// platform: Now() always returns the null reading.
class ThreadTime {
 public:
  static TimeTicks Now();
};

// The number of configured processors, at least 1. Read once and cached.
int GetProcessorCount();

namespace internal {

// The Time of a wall-clock reading in seconds since 2001-01-01 UTC: 0.0 gives
// the null Time, +infinity the infinite Time; results saturate.
Time TimeFromAbsoluteTime(double seconds_since_2001);

// The monotonic reading derived from the wall clock and the boot time, used
// when the monotonic clock cannot be read.
TimeTicks TimeTicksFromBootTime();

}  // namespace internal

}  // namespace base

#endif  // BASE_TIME_TIME_H_
