/*
 * Tests the time types from outside, in four groups: clock readings, saturating arithmetic, Unix
 * conversions and calendar fields. Clock tests cannot know the exact value, so they bracket a
 * reading between other readings taken just before and after it. The arithmetic and conversion
 * tests mostly walk tables of raw microsecond counts and name the row in a trace, so a failure
 * shows its input. Calendar tests set the TZ variable of the whole process through a scoped object
 * that puts the former value back, so they must not run beside other threads that use local time.
 */
#include "base/time/time.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/time/default_tick_clock.h"

namespace base {
namespace {

// The two extremes are the infinite values of the time types, so in the tables below they stand
// either for an infinite input or for a result that was clamped.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kEpoch = Time::kUnixEpochMicroseconds;

// 2024-02-29 12:34:56.789 UTC, a Thursday.
constexpr int64_t kLeapDay = kEpoch + 1709210096789000LL;

// Reads a kernel clock directly, as a yardstick that does not pass through the code under test.
// Nanoseconds are cut to whole microseconds. CLOCK_REALTIME counts from 1970, so kEpoch has to be
// subtracted from a Time before the two can be compared.
int64_t ClockMicroseconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Pins the process time zone (a POSIX TZ string, so no zone database is
// needed) for the duration of a test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    // The old value is copied into a string before setenv() runs, because setenv() may invalidate
    // the storage that getenv() points to.
    if (had_old_)
      old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; localtime_r() is not required to notice a changed
    // variable by itself.
    tzset();
  }
  // A copy would restore the old zone when it is destroyed, while the first object is still meant
  // to hold the new one.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (had_old_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells a TZ that was not set from one set to an empty string; old_ is empty in both cases, but
  // only the first must end in unsetenv().
  bool had_old_ = false;
  std::string old_;
};

// Turns the fields into text because Exploded has neither operator== nor stream output. All eight
// fields are included, so equal texts mean equal fields, and a mismatch prints readable values:
// kLeapDay in UTC gives "2024-2-29 (wd 4) 12:34:56.789".
std::string Describe(const Time::Exploded& e) {
  std::ostringstream out;
  out << e.year << "-" << e.month << "-" << e.day_of_month << " (wd "
      << e.day_of_week << ") " << e.hour << ":" << e.minute << ":" << e.second
      << "." << e.millisecond;
  return out.str();
}

// Arguments follow the member order of Exploded, so the day of week comes before the day of month:
// Fields(2024, 2, 4, 29, ...) is Thursday, 29 February. Inputs of FromExploded may pass 0 as the
// weekday, which is ignored there.
Time::Exploded Fields(int year,
                      int month,
                      int day_of_week,
                      int day_of_month,
                      int hour,
                      int minute,
                      int second,
                      int millisecond) {
  return {year, month,  day_of_week, day_of_month,
          hour, minute, second,      millisecond};
}

// --- Clocks ---------------------------------------------------------------

TEST(TimeTest, AbsoluteTimeConversion) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  // Readings count from 2001-01-01, which is 978307200 s after 1970. A reading of 1.5 is therefore
  // 978307201.5 s after the Unix epoch, and -978307200.25 lies a quarter second before it, at
  // kEpoch - 250000. NaN must give the null Time, and finite readings out of range must clamp like
  // the infinities.
  struct Case {
    double reading;
    int64_t expected;
  } cases[] = {
      {0.0, 0},  // The null Time, not 2001-01-01.
      {kInfinity, kMax},
      {std::nan(""), 0},
      {-978307200.0, kEpoch},  // The Unix epoch.
      {1.5, kEpoch + 978307201500000LL},
      {-978307200.25, kEpoch - 250000},
      {1e300, kMax},
      {-1e300, kMin},
      {-kInfinity, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(c.expected,
              internal::TimeFromAbsoluteTime(c.reading).ToInternalValue());
  }
}

// The four readings are taken in order, so each should be no earlier than the one before, give or
// take the rounding. This holds only while nobody sets the wall clock back during the test.
TEST(TimeTest, NowFollowsTheWallClock) {
  int64_t before = ClockMicroseconds(CLOCK_REALTIME);
  Time now = Time::Now();
  Time from_system = Time::NowFromSystemTime();
  int64_t after = ClockMicroseconds(CLOCK_REALTIME);
  // The double reading may lose a fraction of a microsecond either way.
  EXPECT_GE(now.ToInternalValue() - kEpoch, before - 1);
  EXPECT_LE(now.ToInternalValue() - kEpoch, after + 1);
  EXPECT_GE(from_system, now - TimeDelta::FromMicroseconds(1));
  EXPECT_LE(from_system.ToInternalValue() - kEpoch, after + 1);
}

TEST(TimeTicksTest, NowFollowsTheMonotonicClock) {
  int64_t before = ClockMicroseconds(CLOCK_MONOTONIC);
  TimeTicks previous = TimeTicks::Now();
  for (int i = 0; i < 10000; ++i) {
    TimeTicks now = TimeTicks::Now();
    // Equal neighbours are allowed, since two calls can fall in the same microsecond. ASSERT ends
    // the test at the first backward step instead of reporting up to 10000 of them.
    ASSERT_GE(now, previous);
    previous = now;
  }
  int64_t after = ClockMicroseconds(CLOCK_MONOTONIC);
  // No slack here, unlike for the wall clock: TimeTicks must share the origin of CLOCK_MONOTONIC
  // and cut to microseconds the same way.
  EXPECT_GE(previous.ToInternalValue(), before);
  EXPECT_LE(previous.ToInternalValue(), after);
}

TEST(TimeTicksTest, NowMillisecondsTruncatesNow) {
  int64_t before = TimeTicks::Now().ToInternalValue() / 1000;
  // Bounds are used instead of equality because a millisecond boundary may pass between the calls:
  // readings of 1999 µs and 2001 µs give 1 and 2.
  int64_t milliseconds = TimeTicks::NowMilliseconds();
  int64_t after = TimeTicks::Now().ToInternalValue() / 1000;
  EXPECT_GE(milliseconds, before);
  EXPECT_LE(milliseconds, after);
}

TEST(TimeTicksTest, BootTimeFallbackCountsFromBoot) {
  // The fallback is the time since boot, suspended time included.
  int64_t before = ClockMicroseconds(CLOCK_BOOTTIME);
  int64_t ticks = internal::TimeTicksFromBootTime().ToInternalValue();
  int64_t after = ClockMicroseconds(CLOCK_BOOTTIME);
  // Boot time and wall clock are read separately; allow for their skew.
  EXPECT_GE(ticks, before - 50000);
  EXPECT_LE(ticks, after + 50000);
}

TEST(ThreadTimeTest, NowIsNull) {
  EXPECT_TRUE(ThreadTime::Now().is_null());
}

TEST(DefaultTickClockTest, IsOneInstanceReadingTimeTicks) {
  const DefaultTickClock* clock = DefaultTickClock::GetInstance();
  EXPECT_EQ(clock, DefaultTickClock::GetInstance());
  TimeTicks before = TimeTicks::Now();
  TimeTicks now = clock->NowTicks();
  int64_t milliseconds = clock->NowMilliseconds();
  TimeTicks after = TimeTicks::Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // The lower bound is the clock's own earlier reading, cut to milliseconds, so both methods have
  // to count from the same origin.
  EXPECT_GE(milliseconds, now.ToInternalValue() / 1000);
  EXPECT_LE(milliseconds, after.ToInternalValue() / 1000);
}

TEST(TimeTest, ProcessorCount) {
  EXPECT_GE(GetProcessorCount(), 1);
  // Compares with the configured processors, not those online, so the expected number does not
  // change when cores are switched off.
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), GetProcessorCount());
}

// --- Saturating arithmetic ------------------------------------------------

TEST(TimeDeltaTest, SaturatingAdd) {
  // The rows separate clamping from infinity. The sum -5 + kMax fits in an int64 as kMax - 5, yet
  // kMax is expected because b is infinite; kMax + -1 does give kMax - 1. The operands are thus
  // not interchangeable.
  struct Case {
    int64_t a, b, sum;
  } cases[] = {
      {1, 2, 3},
      {-5, 3, -2},
      {kMax - 1, 5, kMax},
      {kMin + 1, -5, kMin},
      {-5, kMax, kMax},  // An infinite b wins.
      {5, kMin, kMin},
      {kMax, kMax, kMax},
      {kMin, kMin, kMin},
      {kMax, -1, kMax - 1},  // An infinite a is a plain value.
      {kMin, 1, kMin + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    EXPECT_EQ(c.sum, TimeDelta::SaturatingAdd(c.a, c.b));
  }
}

TEST(TimeDeltaTest, SaturatingSub) {
  // Subtracting an infinite b gives the opposite extreme even where the plain difference fits: 5 -
  // kMax would be kMin + 6, but kMin is expected. Opposite extremes are allowed here, as in kMax -
  // kMin.
  struct Case {
    int64_t a, b, difference;
  } cases[] = {
      {1, 2, -1},         {kMin + 1, 5, kMin}, {kMax - 1, -5, kMax},
      {5, kMax, kMin},    {-5, kMin, kMax},    {kMax, kMin, kMax},
      {kMin, kMax, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " - " << c.b);
    EXPECT_EQ(c.difference, TimeDelta::SaturatingSub(c.a, c.b));
  }
}

// For subtraction it is two equal extremes that stop the process, since subtracting one infinity
// adds the other. Max() - Max() is therefore not zero, and callers must rule it out first. Each
// statement runs in a child process, whose error output must contain the given text.
TEST(TimeDeltaDeathTest, OppositeInfinitiesStopTheProcess) {
  EXPECT_DEATH(TimeDelta::SaturatingAdd(kMin, kMax), "Check failed");
  EXPECT_DEATH(TimeDelta::SaturatingAdd(kMax, kMin), "Check failed");
  EXPECT_DEATH(TimeDelta::SaturatingSub(kMax, kMax), "Check failed");
  EXPECT_DEATH(TimeDelta::SaturatingSub(kMin, kMin), "Check failed");
}

TEST(TimeDeltaTest, UnitConstructorsAndNegationSaturate) {
  // Negation needs both special cases: -kMin does not fit in an int64, and a plain -kMax would be
  // kMin + 1, a finite value. "Max - 1s" and "Min + 1s" show that an infinite left operand is
  // treated as an ordinary number and does not stay infinite.
  struct Case {
    const char* name;
    TimeDelta delta;
    int64_t microseconds;
  } cases[] = {
      {"hours", TimeDelta::FromHours(2), 7200000000LL},
      {"minutes", TimeDelta::FromMinutes(-3), -180000000LL},
      {"seconds", TimeDelta::FromSeconds(5), 5000000},
      {"milliseconds", TimeDelta::FromMilliseconds(7), 7000},
      {"huge seconds", TimeDelta::FromSeconds(kMax / 1000), kMax},
      {"huge negative hours", TimeDelta::FromHours(-kMax / 1000), kMin},
      {"huge milliseconds", TimeDelta::FromMilliseconds(kMax), kMax},
      {"product", TimeDelta::FromSeconds(1) * -3, -3000000},
      {"huge product", TimeDelta::FromSeconds(1) * kMax, kMax},
      {"-Max", -TimeDelta::Max(), kMin},
      {"-Min", -TimeDelta::Min(), kMax},
      {"-1", -TimeDelta::FromMicroseconds(1), -1},
      {"Max - 1s", TimeDelta::Max() - TimeDelta::FromSeconds(1),
       kMax - 1000000},
      {"1s - Max", TimeDelta::FromSeconds(1) - TimeDelta::Max(), kMin},
      {"Min + 1s", TimeDelta::Min() + TimeDelta::FromSeconds(1),
       kMin + 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.microseconds, c.delta.InMicroseconds());
  }
}

TEST(TimeDeltaTest, ToMillisecondsRoundedUp) {
  // Only a positive remainder adds one: 1001 µs is 1 ms and 1 µs over, so 2, while -1001 stays at
  // the truncated -1. The row kMax - 1 rules out adding 999 before dividing, which would overflow.
  struct Case {
    int64_t microseconds, milliseconds;
  } cases[] = {
      {0, 0},
      {1, 1},
      {999, 1},
      {1000, 1},
      {1001, 2},
      {-1, 0},
      {-999, 0},
      {-1000, -1},
      {-1001, -1},
      {kMax, kMax},
      {kMax - 1, kMax / 1000 + 1},
      {kMin, kMin / 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(
        c.milliseconds,
        TimeDelta::FromMicroseconds(c.microseconds).ToMillisecondsRoundedUp());
  }
}

TEST(TimeDeltaTest, ToSecondsDouble) {
  EXPECT_EQ(std::numeric_limits<double>::infinity(),
            TimeDelta::Max().ToSecondsDouble());
  EXPECT_DOUBLE_EQ(1.5, TimeDelta::FromMicroseconds(1500000).ToSecondsDouble());
  // A fraction below one second has to survive with its sign; InSeconds() would give 0 for the
  // same interval.
  EXPECT_DOUBLE_EQ(-0.25,
                   TimeDelta::FromMicroseconds(-250000).ToSecondsDouble());
  EXPECT_DOUBLE_EQ(0.0, TimeDelta().ToSecondsDouble());
}

TEST(TimeTicksTest, ArithmeticSaturates) {
  // Only 10 µs below the infinite reading, so that any ordinary delay overflows and has to clamp
  // instead of wrapping to a reading in the past.
  TimeTicks near_max = TimeTicks::FromInternalValue(kMax - 10);
  EXPECT_EQ(TimeTicks::Max(), near_max + TimeDelta::FromHours(1));
  TimeTicks accumulated = near_max;
  accumulated += TimeDelta::FromSeconds(1);
  EXPECT_TRUE(accumulated.is_max());
  EXPECT_TRUE((TimeTicks() + TimeDelta::Max()).is_max());
  EXPECT_EQ(kMin, (TimeTicks::FromInternalValue(kMin + 10) -
                   TimeDelta::FromSeconds(1))
                      .ToInternalValue());
  // The difference is infinite only because kMax + 5 overflows and clamps. Subtracting a reading
  // of +5 would give the finite kMax - 5.
  EXPECT_EQ(TimeDelta::Max(),
            TimeTicks::Max() - TimeTicks::FromInternalValue(-5));
  EXPECT_EQ(TimeDelta::FromMicroseconds(-7),
            TimeTicks::FromInternalValue(3) - TimeTicks::FromInternalValue(10));
  EXPECT_EQ(Time::Max(), Time::UnixEpoch() + TimeDelta::Max());
  EXPECT_EQ(Time::FromInternalValue(kEpoch - 1000),
            Time::UnixEpoch() - TimeDelta::FromMilliseconds(1));
}

// --- Conversions ----------------------------------------------------------

TEST(TimeTest, FromUnixSeconds) {
  // Scaling to microseconds and adding the epoch can each overflow. 9223372036854 s is
  // 9223372036854000000 µs, 775807 below the maximum, so the product fits and the sum clamps; one
  // second more already clamps the product.
  struct Case {
    int64_t seconds, expected;
  } cases[] = {
      {0, 0},  // The null Time, not the Unix epoch.
      {kMax, kMax},
      {1, kEpoch + 1000000},
      {-1, kEpoch - 1000000},
      {1709210096, kEpoch + 1709210096000000LL},
      {9223372036854, kMax},   // Overflows when the epoch is added.
      {9223372036855, kMax},   // Clamped before.
      {-9223372036855, kMin},  // Clamped to -infinity, which stays.
      {kMin, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.expected, Time::FromUnixSeconds(c.seconds).ToInternalValue());
  }
}

TEST(TimeTest, ToUnixMilliseconds) {
  // For kMin, subtracting the epoch in microseconds would overflow. Divided first, it is
  // -9223372036854775 ms, and taking off 11644473600000 ms gives the expected value. Time 0 gives
  // 0 because it is null, not the milliseconds from 1970 back to 1601.
  struct Case {
    int64_t time, milliseconds;
  } cases[] = {
      {0, 0},
      {kMax, kMax},
      {kEpoch, 0},
      {kEpoch - 1, 0},  // Truncated toward zero.
      {kEpoch - 999, 0},
      {kEpoch - 1000, -1},
      {kEpoch - 1999, -1},
      {kEpoch + 1999, 1},
      {kLeapDay, 1709210096789LL},
      {1, -kEpoch / 1000 + 1},
      {kMin, -9235016510454775LL},  // No overflow while rebasing.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(c.milliseconds,
              Time::FromInternalValue(c.time).ToUnixMilliseconds());
  }
}

TEST(TimeTest, ToTimeVal) {
  // Before 1970 both parts carry the minus sign: 1.5 s before the epoch is {-1, -500000}, not the
  // normalised {-2, 500000}. With kEpoch - 1 the seconds are 0, and only the microseconds show
  // that the instant is earlier.
  struct Case {
    int64_t time, seconds, microseconds;
  } cases[] = {
      {0, 0, 0},
      {kMax, kMax, 999999},
      {kEpoch, 0, 0},
      {kEpoch + 1500000, 1, 500000},
      {kEpoch - 1500000, -1, -500000},
      {kEpoch - 1, 0, -1},
      {kLeapDay, 1709210096, 789000},
      {kMin, -9235016510454LL, -775808},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    struct timeval tv = Time::FromInternalValue(c.time).ToTimeVal();
    EXPECT_EQ(c.seconds, tv.tv_sec);
    EXPECT_EQ(c.microseconds, tv.tv_usec);
  }
}

// --- Calendar fields ------------------------------------------------------

class TimeZoneTest : public testing::TestWithParam<const char*> {
 protected:
  // A new fixture is built for each test and each zone, so the zone is set before the test body
  // runs and restored after it.
  ScopedTimeZone zone_{GetParam()};
};

// UTC fields do not depend on the zone the device is in.
TEST_P(TimeZoneTest, UtcExplode) {
  // Fields round down to the millisecond, also before 1970, where ToUnixMilliseconds() truncates
  // toward zero. So kEpoch - 1 shows .999 of the previous second, and kEpoch - 1001 shows .998.
  // Time 0 is exploded as the instant in 1601 although it counts as null.
  struct Case {
    int64_t time;
    Time::Exploded fields;
  } cases[] = {
      {kEpoch - 1, Fields(1969, 12, 3, 31, 23, 59, 59, 999)},
      {kEpoch - 1000, Fields(1969, 12, 3, 31, 23, 59, 59, 999)},
      {kEpoch - 1001, Fields(1969, 12, 3, 31, 23, 59, 59, 998)},
      {kEpoch, Fields(1970, 1, 4, 1, 0, 0, 0, 0)},
      {kEpoch + 999, Fields(1970, 1, 4, 1, 0, 0, 0, 0)},
      {kLeapDay, Fields(2024, 2, 4, 29, 12, 34, 56, 789)},
      {0, Fields(1601, 1, 1, 1, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Time::Exploded exploded;
    Time::FromInternalValue(c.time).UtcExplode(&exploded);
    EXPECT_EQ(Describe(c.fields), Describe(exploded));
  }
}

TEST_P(TimeZoneTest, ToDateTimeStringIsUtc) {
  struct Case {
    int64_t time;
    const char* text;
  } cases[] = {
      {kEpoch, "1970-01-01 00:00:00.000 UTC"},
      {kEpoch - 1, "1969-12-31 23:59:59.999 UTC"},
      {kLeapDay, "2024-02-29 12:34:56.789 UTC"},
      {0, "1601-01-01 00:00:00.000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time time = Time::FromInternalValue(c.time);
    EXPECT_EQ(c.text, time.ToDateTimeString());
    std::ostringstream stream;
    stream << time;
    EXPECT_EQ(c.text, stream.str());
  }
}

TEST_P(TimeZoneTest, FromExplodedUtc) {
  // Success must be read from the result, not from is_null(): 1601-01-01 converts correctly to 0.
  // timegm() would quietly turn 30 February 2021 into 2 March, so such fields have to be detected.
  // The smallest int32 values would overflow when 1900 or 1 is subtracted for struct tm. Year
  // 300000 is about 9.4e12 s after 1970, while int64 microseconds hold about 9.2e12 s.
  struct Case {
    Time::Exploded fields;
    bool ok;
    int64_t time;
  } cases[] = {
      {Fields(1970, 1, 4, 1, 0, 0, 0, 0), true, kEpoch},
      // timegm() gives -1 for this genuine instant.
      {Fields(1969, 12, 3, 31, 23, 59, 59, 0), true, kEpoch - 1000000},
      {Fields(1969, 12, 3, 31, 23, 59, 59, 999), true, kEpoch - 1000},
      {Fields(2024, 2, 4, 29, 12, 34, 56, 789), true, kLeapDay},
      // The day of week is not checked.
      {Fields(2024, 2, 0, 29, 12, 34, 56, 789), true, kLeapDay},
      {Fields(1601, 1, 1, 1, 0, 0, 0, 0), true, 0},
      {Fields(2021, 2, 0, 30, 0, 0, 0, 0), false, 0},
      {Fields(2023, 2, 0, 29, 0, 0, 0, 0), false, 0},
      {Fields(2021, 13, 0, 1, 0, 0, 0, 0), false, 0},
      {Fields(2021, 0, 0, 1, 0, 0, 0, 0), false, 0},
      {Fields(2021, 1, 0, 1, 24, 0, 0, 0), false, 0},
      {Fields(2021, 1, 0, 1, 0, 60, 0, 0), false, 0},
      {Fields(2021, 1, 0, 1, 0, 0, 0, 1000), false, 0},
      {Fields(2021, 1, 0, 1, 0, 0, 0, -1), false, 0},
      {Fields(std::numeric_limits<int32_t>::min(), 1, 0, 1, 0, 0, 0, 0), false,
       0},
      {Fields(2021, std::numeric_limits<int32_t>::min(), 0, 1, 0, 0, 0, 0),
       false, 0},
      {Fields(std::numeric_limits<int32_t>::max(), 1, 0, 1, 0, 0, 0, 0), false,
       0},
      {Fields(300000, 1, 0, 1, 0, 0, 0, 0), false, 0},  // Beyond int64 µs.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.fields));
    // Starts from a value that is neither null nor expected by a row, so a failing call that
    // leaves the output untouched is noticed.
    Time time = Time::FromInternalValue(12345);
    EXPECT_EQ(c.ok, Time::FromExploded(false, c.fields, &time));
    EXPECT_EQ(c.time, time.ToInternalValue());
  }
}

TEST_P(TimeZoneTest, ExplodeRoundTrips) {
  // All instants are whole milliseconds, because Exploded drops anything finer and the way back
  // could not restore it. None falls in the hour that a zone repeats in autumn, where local fields
  // would name two instants.
  const int64_t kTimes[] = {
      kEpoch - 1000,
      kEpoch,
      kEpoch + 86400000000LL * 365 * 30 + 123000,
      kLeapDay - 789000 + 1000,
      kEpoch + 1625140800000000LL,  // 2021-07-01 12:00 UTC, summer time.
      kEpoch - 2000000000000000LL,  // 1906.
      kEpoch + 4102444800000000LL,  // 2100.
  };
  for (bool is_local : {false, true}) {
    for (int64_t t : kTimes) {
      SCOPED_TRACE(testing::Message() << t << (is_local ? " local" : " UTC"));
      Time::Exploded exploded;
      Time::FromInternalValue(t).Explode(is_local, &exploded);
      Time back;
      ASSERT_TRUE(Time::FromExploded(is_local, exploded, &back));
      EXPECT_EQ(t, back.ToInternalValue());
    }
  }
}

// The sign in a POSIX zone string counts hours west of UTC, so "CST-8" is eight hours ahead and
// "EST5EDT" five behind. M3.2.0 and M11.1.0 put summer time between the second Sunday of March and
// the first Sunday of November.
INSTANTIATE_TEST_SUITE_P(Zones,
                         TimeZoneTest,
                         testing::Values("UTC0",
                                         "CST-8",
                                         "EST5EDT,M3.2.0,M11.1.0"));

// Local fields in a zone east of UTC without daylight saving.
TEST(TimeLocalTest, EastOfUtc) {
  ScopedTimeZone zone("CST-8");
  // Eight hours ahead, the leap day's 12:34 is 20:34. The last row adds twelve hours, which moves
  // the local date over the end of February to Friday, 1 March.
  struct Case {
    int64_t time;
    Time::Exploded fields;
  } cases[] = {
      {kEpoch, Fields(1970, 1, 4, 1, 8, 0, 0, 0)},
      {kEpoch - 1000, Fields(1970, 1, 4, 1, 7, 59, 59, 999)},
      {kLeapDay, Fields(2024, 2, 4, 29, 20, 34, 56, 789)},
      {kLeapDay + 12 * 3600000000LL, Fields(2024, 3, 5, 1, 8, 34, 56, 789)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Time::Exploded exploded;
    Time::FromInternalValue(c.time).LocalExplode(&exploded);
    EXPECT_EQ(Describe(c.fields), Describe(exploded));
    Time back;
    // Converts the expected fields, not the exploded ones, so the two directions are tested
    // independently and cannot hide a shared error.
    ASSERT_TRUE(Time::FromExploded(true, c.fields, &back));
    EXPECT_EQ(c.time, back.ToInternalValue());
  }
}

// Local fields in a zone west of UTC with daylight saving.
TEST(TimeLocalTest, WestOfUtcWithDaylightSaving) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  // The offset is five hours in winter and four in July. Exploded has no daylight-saving field, so
  // FromExploded() has to find out from the date which offset applies.
  struct Case {
    int64_t time;
    Time::Exploded fields;
  } cases[] = {
      {kEpoch, Fields(1969, 12, 3, 31, 19, 0, 0, 0)},
      {kLeapDay, Fields(2024, 2, 4, 29, 7, 34, 56, 789)},
      // 2021-07-01 12:00 UTC is 08:00 summer time.
      {kEpoch + 1625140800000000LL, Fields(2021, 7, 4, 1, 8, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Time::Exploded exploded;
    Time::FromInternalValue(c.time).LocalExplode(&exploded);
    EXPECT_EQ(Describe(c.fields), Describe(exploded));
    Time back;
    ASSERT_TRUE(Time::FromExploded(true, c.fields, &back));
    EXPECT_EQ(c.time, back.ToInternalValue());
  }
}

TEST(TimeLocalTest, SkippedLocalTimeFails) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  // Clocks jump from 02:00 to 03:00 on 2021-03-14.
  Time time = Time::Now();
  EXPECT_FALSE(
      Time::FromExploded(true, Fields(2021, 3, 0, 14, 2, 30, 0, 0), &time));
  EXPECT_TRUE(time.is_null());
  ASSERT_TRUE(
      Time::FromExploded(true, Fields(2021, 3, 0, 14, 3, 30, 0, 0), &time));
  // 03:30 is already summer time, four hours behind, hence 07:30 UTC. The valid time right after
  // the gap shows that only the skipped hour is refused.
  EXPECT_EQ(kEpoch + 1615707000000000LL, time.ToInternalValue());
}

TEST(TimeLocalTest, RepeatedLocalTimeGivesOneOfItsInstants) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  // 01:30 happens twice on 2021-11-07: at 05:30 and at 06:30 UTC.
  Time time;
  ASSERT_TRUE(
      Time::FromExploded(true, Fields(2021, 11, 0, 7, 1, 30, 0, 0), &time));
  // Either instant is accepted, 3600 s apart, because the fields cannot say which of the two is
  // meant. Local fields from this hour may therefore come back one hour off, and code that needs
  // the exact instant should keep UTC.
  EXPECT_THAT(
      time.ToInternalValue(),
      testing::AnyOf(kEpoch + 1636263000000000LL, kEpoch + 1636266600000000LL));
}

}  // namespace
}  // namespace base
