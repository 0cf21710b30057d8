#include "base/time/zone_offsets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

constexpr char kDefaultZoneFile[] = "/etc/localtime";
constexpr char kDefaultZoneDirectory[] = "/usr/share/zoneinfo";
// A zone file's header: magic, version, reserved, six counts.
constexpr size_t kHeaderSize = 44;
constexpr size_t kMaxFileSize = ZoneOffsets::kMaxFileSize;

int64_t DivideRoundingDown(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to |year|-|month|-|day| (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = DivideRoundingDown(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year =
      (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The Gregorian year that |seconds| since the epoch falls in, in UTC.
int64_t YearOf(int64_t seconds) {
  const int64_t days = DivideRoundingDown(seconds, 86400) + 719468;
  const int64_t era = DivideRoundingDown(days, 146097);
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                               day_of_era / 36524 - day_of_era / 146096) /
                              365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  return year_of_era + era * 400 + (month_index >= 10 ? 1 : 0);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads decimal digits at |*p| into |*value|; false without any.
bool ReadNumber(const char** p, long* value) {
  if (!IsDigit(**p))
    return false;
  long v = 0;
  while (IsDigit(**p)) {
    if (v < 100000000)
      v = v * 10 + (**p - '0');
    ++*p;
  }
  *value = v;
  return true;
}

// "hh[:mm[:ss]]"; false without hours.
bool ReadClock(const char** p, long* hours, long* minutes, long* seconds) {
  *minutes = *seconds = 0;
  if (!ReadNumber(p, hours))
    return false;
  if (**p == ':' && IsDigit((*p)[1])) {
    ++*p;
    ReadNumber(p, minutes);
    if (**p == ':' && IsDigit((*p)[1])) {
      ++*p;
      ReadNumber(p, seconds);
    }
  }
  return true;
}

// A zone abbreviation: three or more letters, or "<...>" of three or more
// letters, digits and signs.
bool SkipName(const char** p) {
  const char* s = *p;
  size_t length = 0;
  if (*s == '<') {
    ++s;
    while (IsAlpha(s[length]) || IsDigit(s[length]) || s[length] == '+' ||
           s[length] == '-')
      ++length;
    if (length < 3 || s[length] != '>')
      return false;
    *p = s + length + 1;
    return true;
  }
  while (IsAlpha(s[length]))
    ++length;
  if (length < 3)
    return false;
  *p = s + length;
  return true;
}

// An offset as POSIX writes it (west of UTC), into seconds east. Hours
// above 24 and minutes or seconds above 59 are cut to those, as by the C
// library.
bool ReadOffset(const char** p, long* east) {
  const char* s = *p;
  long sign = -1;
  if (*s == '+' || *s == '-')
    sign = *s++ == '-' ? 1 : -1;
  long h, m, sec;
  if (!ReadClock(&s, &h, &m, &sec))
    return false;
  *east = sign * ((h < 24 ? h : 24) * 3600 + (m < 59 ? m : 59) * 60 +
                  (sec < 59 ? sec : 59));
  *p = s;
  return true;
}

bool ReadChange(const char** p,
                bool is_start,
                ZoneOffsets::Rule::Change* change) {
  const char* s = *p;
  if (*s == ',')
    ++s;
  long value = 0;
  if (*s == 'J' || IsDigit(*s)) {
    change->kind = *s == 'J' ? 'J' : 'N';
    if (*s == 'J')
      ++s;
    if (!ReadNumber(&s, &value) || value > 365 ||
        (change->kind == 'J' && value == 0))
      return false;
    change->day = static_cast<int>(value);
  } else if (*s == 'M') {
    ++s;
    long month, week, day;
    if (!ReadNumber(&s, &month) || *s++ != '.' || !ReadNumber(&s, &week) ||
        *s++ != '.' || !ReadNumber(&s, &day) || month < 1 || month > 12 ||
        week < 1 || week > 5 || day > 6)
      return false;
    change->kind = 'M';
    change->month = static_cast<int>(month);
    change->week = static_cast<int>(week);
    change->day = static_cast<int>(day);
  } else if (*s == '\0') {
    // No rule given: the United States' rule.
    change->kind = 'M';
    change->month = is_start ? 3 : 11;
    change->week = is_start ? 2 : 1;
    change->day = 0;
  } else {
    return false;
  }
  if (*s != '\0' && *s != '/' && *s != ',')
    return false;
  change->time = 7200;
  if (*s == '/') {
    ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
      ++s;
    long h = 2, m = 0, sec = 0;
    ReadClock(&s, &h, &m, &sec);
    change->time = (negative ? -1 : 1) * (h * 3600 + m * 60 + sec);
  }
  *p = s;
  return true;
}

// The moment of |change| in |year|, UTC, with |offset| (east) in force
// before it.
int64_t ChangeInYear(const ZoneOffsets::Rule::Change& change,
                     int64_t year,
                     long offset) {
  int64_t day = DaysFromCivil(year, 1, 1);
  switch (change.kind) {
    case 'J':
      day += change.day - 1 + (change.day >= 60 && IsLeap(year) ? 1 : 0);
      break;
    case 'N':
      day += change.day;
      break;
    default: {
      static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30,
                                           31, 31, 30, 31, 30, 31};
      const int64_t first = DaysFromCivil(year, change.month, 1);
      const int length = kMonthDays[change.month - 1] +
                         (change.month == 2 && IsLeap(year) ? 1 : 0);
      // 1 January 1970 was a Thursday.
      const int weekday =
          static_cast<int>(first + 4 - 7 * DivideRoundingDown(first + 4, 7));
      int d = change.day - weekday;
      if (d < 0)
        d += 7;
      for (int week = 1; week < change.week && d + 7 < length; ++week)
        d += 7;
      day = first + d;
      break;
    }
  }
  return day * 86400 + change.time - offset;
}

uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

int64_t Big64(const unsigned char* p) {
  return static_cast<int64_t>((uint64_t{Big32(p)} << 32) | Big32(p + 4));
}

struct Counts {
  uint32_t utc_flags, standard_flags, leaps, transitions, types, chars;
  size_t DataSize(size_t width) const {
    return transitions * width + transitions + types * 6 + chars +
           leaps * (width + 4) + standard_flags + utc_flags;
  }
};

bool ReadCounts(const unsigned char* p, size_t size, Counts* c) {
  if (size < kHeaderSize || memcmp(p, "TZif", 4) != 0)
    return false;
  c->utc_flags = Big32(p + 20);
  c->standard_flags = Big32(p + 24);
  c->leaps = Big32(p + 28);
  c->transitions = Big32(p + 32);
  c->types = Big32(p + 36);
  c->chars = Big32(p + 40);
  return c->transitions < kMaxFileSize && c->types < kMaxFileSize &&
         c->chars < kMaxFileSize && c->leaps < kMaxFileSize &&
         c->utc_flags < kMaxFileSize && c->standard_flags < kMaxFileSize;
}

}  // namespace

bool ZoneOffsets::ParseRule(const char* text, Rule* rule) {
  *rule = Rule();
  const char* p = text;
  if (!SkipName(&p) || !ReadOffset(&p, &rule->standard))
    return false;
  rule->daylight = rule->standard;
  if (*p == '\0')
    return true;
  if (!SkipName(&p))
    return true;
  if (!ReadOffset(&p, &rule->daylight))
    rule->daylight = rule->standard + 3600;
  if (!ReadChange(&p, true, &rule->start) ||
      !ReadChange(&p, false, &rule->end)) {
    rule->daylight = rule->standard;
    return true;
  }
  rule->has_daylight = true;
  return true;
}

long ZoneOffsets::RuleOffsetAt(const Rule& rule, int64_t seconds) {
  if (!rule.has_daylight)
    return rule.standard;
  // The Gregorian calendar repeats every 400 years (146097 days, whole
  // weeks): reckoned in the cycle from 1970, no change time can overflow,
  // even at the ends of time.
  constexpr int64_t k400Years = int64_t{146097} * 86400;
  seconds %= k400Years;
  if (seconds < 0)
    seconds += k400Years;
  const int64_t year = YearOf(seconds);
  const int64_t start = ChangeInYear(rule.start, year, rule.standard);
  const int64_t end = ChangeInYear(rule.end, year, rule.daylight);
  // Daylight time across the new year where it ends before it starts.
  const bool daylight = start > end ? (seconds < end || seconds >= start)
                                    : (seconds >= start && seconds < end);
  return daylight ? rule.daylight : rule.standard;
}

void ZoneOffsets::Load(const char* tz) {
  count_ = 0;
  first_ = 0;
  has_footer_ = false;
  from_file_ = false;
  rule_ = Rule();
  if (tz && *tz == '\0')
    return;
  if (tz && *tz == ':')
    ++tz;
  if (!tz) {
    from_file_ = LoadFile(kDefaultZoneFile);
    return;
  }
  if (*tz == '/') {
    from_file_ = LoadFile(tz);
  } else if (*tz) {
    const char* dir = getenv("TZDIR");
    if (!dir || !*dir)
      dir = kDefaultZoneDirectory;
    const size_t dir_length = strlen(dir);
    const size_t name_length = strlen(tz);
    if (dir_length + 1 + name_length < sizeof(path_)) {
      memcpy(path_, dir, dir_length);
      path_[dir_length] = '/';
      memcpy(path_ + dir_length + 1, tz, name_length + 1);
      from_file_ = LoadFile(path_);
    }
  }
  if (!from_file_ && !ParseRule(tz, &rule_))
    rule_ = Rule();
}

bool ZoneOffsets::LoadFile(const char* path) {
  // A pipe or a device in TZ must not hold the caller in open or read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  size_t size = 0;
  while (size < kMaxFileSize) {
    const ssize_t n = read(fd, file_ + size, kMaxFileSize - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  return ParseFile(file_, size);
}

void ZoneOffsets::LoadFileContents(const unsigned char* data, size_t size) {
  Load("");
  from_file_ = ParseFile(data, size);
}

bool ZoneOffsets::ParseFile(const unsigned char* p, size_t size) {
  if (size >= kMaxFileSize)
    return false;
  Counts c;
  if (!ReadCounts(p, size, &c))
    return false;
  size_t width = 4;
  size_t data = kHeaderSize;
  if (p[4] >= '2') {
    // The 64-bit data, after the 32-bit block and a header of its own.
    const size_t second = kHeaderSize + c.DataSize(4);
    if (second > size || !ReadCounts(p + second, size - second, &c))
      return false;
    width = 8;
    data = second + kHeaderSize;
  }
  if (data + c.DataSize(width) > size || c.types == 0 ||
      c.types > static_cast<uint32_t>(kMaxTypes) ||
      c.transitions > static_cast<uint32_t>(kMaxTransitions))
    return false;
  const unsigned char* times = p + data;
  const unsigned char* indices = times + c.transitions * width;
  const unsigned char* types = indices + c.transitions;
  long* const type_offset = type_offset_;
  bool* const type_daylight = type_daylight_;
  for (uint32_t i = 0; i < c.types; ++i) {
    // -2^31 is not an offset (RFC 8536): its negation overflows.
    if (Big32(types + 6 * i) == 0x80000000u)
      return false;
    type_offset[i] = static_cast<int32_t>(Big32(types + 6 * i));
    type_daylight[i] = types[6 * i + 4] != 0;
  }
  for (uint32_t i = 0; i < c.transitions; ++i) {
    if (indices[i] >= c.types)
      return false;
    at_[i] = width == 8 ? Big64(times + 8 * i)
                        : static_cast<int32_t>(Big32(times + 4 * i));
    // Out of order, no search finds the transition in force.
    if (i > 0 && at_[i] <= at_[i - 1])
      return false;
    offset_[i] = type_offset[indices[i]];
  }
  bool has_footer = false;
  if (width == 8) {
    // "\n" rule "\n" after the data. A file of version 2 or later without
    // it is cut short, as the C library reads it.
    const char* footer =
        reinterpret_cast<const char*>(p + data + c.DataSize(width));
    const char* end = reinterpret_cast<const char*>(p + size);
    if (footer >= end || *footer != '\n')
      return false;
    char rule[256];
    size_t length = 0;
    for (const char* q = footer + 1; q < end && *q != '\n'; ++q) {
      if (length + 1 < sizeof(rule))
        rule[length++] = *q;
    }
    rule[length] = '\0';
    has_footer = length > 0 && ParseRule(rule, &footer_);
  }
  // Nothing is kept until the whole file has been read.
  count_ = static_cast<int>(c.transitions);
  has_footer_ = has_footer;
  // Before the first transition: the first standard-time type.
  uint32_t first = 0;
  while (first < c.types && type_daylight[first])
    ++first;
  first_ = type_offset[first < c.types ? first : 0];
  return true;
}

long ZoneOffsets::OffsetAt(int64_t seconds) const {
  if (!from_file_)
    return RuleOffsetAt(rule_, seconds);
  if (count_ == 0 || seconds < at_[0])
    return first_;
  if (seconds >= at_[count_ - 1])
    return has_footer_ ? RuleOffsetAt(footer_, seconds) : offset_[count_ - 1];
  // The last transition at or before |seconds|.
  int low = 0, high = count_ - 1;
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    if (at_[middle] <= seconds)
      low = middle;
    else
      high = middle;
  }
  return offset_[low];
}

}  // namespace base
