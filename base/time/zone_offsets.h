// ZoneOffsets: the local zone's offsets from UTC as the C library's
// localtime gives them, read by this code alone from the zone that TZ names
// (its data file, or a POSIX rule string), with no lock and no allocation:
// for code that must not enter the C library's time-zone code, whose lock
// the calling thread itself may hold (a fork handler that runs in a signal
// handler) or that nothing will ever release (a forked child).
//
//   base::ZoneOffsets zone;
//   zone.Load(getenv("TZ"));          // "Europe/London", ":UTC", a path,
//                                     // "EST5EDT,M3.2.0,M11.1.0", "", null
//   long east = zone.OffsetAt(t);     // seconds east of UTC at time t
//
// Follows the C library's choices: TZ unset reads /etc/localtime; empty is
// UTC; a leading ':' is dropped; a name not starting with '/' is looked up
// under $TZDIR or /usr/share/zoneinfo; what no file answers is read as a
// POSIX rule; what neither answers is UTC. A daylight name without a rule
// takes the rule M3.2.0,M11.1.0 (the C library moves the transitions of
// its posixrules file instead, and ends summer time hours off that rule).
// Beyond a file's last transition its footer rule holds. Leap seconds are
// not counted.
//
// Only a regular file is read (a pipe or a device in TZ is UTC, at once);
// a file that breaks its format anywhere (cut short, counts beyond it,
// transitions out of order, an offset of -2^31) is UTC, not part of a zone.
//
// Threading: one object per thread at a time; Load and OffsetAt make
// system calls (open, fstat, read, close) and touch nothing shared. An object is
// large (a whole zone's transitions): keep it static, not on a stack.
#ifndef BASE_TIME_ZONE_OFFSETS_H_
#define BASE_TIME_ZONE_OFFSETS_H_

#include <stddef.h>
#include <stdint.h>

namespace base {

class ZoneOffsets {
 public:
  // Room for a zone file's data: the largest in the time-zone database
  // holds some 250 transitions.
  static constexpr int kMaxTransitions = 2000;
  static constexpr int kMaxTypes = 256;
  // The largest zone file read (those of the database are a few KiB).
  static constexpr size_t kMaxFileSize = 1 << 16;

  // Reads the zone named |tz| (the value of TZ; null when unset). Never
  // fails: what cannot be read is UTC, as for the C library.
  void Load(const char* tz);
  // Seconds east of UTC in force at |seconds| since the epoch.
  long OffsetAt(int64_t seconds) const;

  // A POSIX rule ("std offset [dst [offset] [,start[/time],end[/time]]]").
  struct Rule {
    struct Change {
      // 'J': day |day| of 1..365, 29 February never counted; 'N': day
      // |day| of 0..365; 'M': day of week |day| (0 is Sunday) of week
      // |week| (5 is the last) of month |month|.
      char kind = 'M';
      int month = 0;
      int week = 0;
      int day = 0;
      // Seconds after local midnight, in the offset in force before it.
      long time = 7200;
    };
    long standard = 0;  // seconds east of UTC
    long daylight = 0;
    bool has_daylight = false;
    Change start;
    Change end;
  };
  // Parses |text| into |rule|; false if it is not a rule.
  static bool ParseRule(const char* text, Rule* rule);
  static long RuleOffsetAt(const Rule& rule, int64_t seconds);

  // Reads |size| bytes of a zone file as Load reads the file TZ names:
  // what cannot be read is UTC. The way in for the fuzzer, without files.
  void LoadFileContents(const unsigned char* data, size_t size);

 private:
  bool LoadFile(const char* path);
  bool ParseFile(const unsigned char* data, size_t size);

  // Transitions of the file, ascending, each with the offset from then on.
  int count_ = 0;
  int64_t at_[kMaxTransitions];
  long offset_[kMaxTransitions];
  // In force before the first transition (or always, without any).
  long first_ = 0;
  // Beyond the last transition, when the file has a footer rule.
  bool has_footer_ = false;
  Rule footer_;
  // Without a file: the rule, or UTC.
  bool from_file_ = false;
  Rule rule_;
  // Room for the work of Load (kept off the stack, which may be a signal
  // handler's).
  unsigned char file_[kMaxFileSize];
  char path_[4096];
  long type_offset_[kMaxTypes];
  bool type_daylight_[kMaxTypes];
};

}  // namespace base

#endif  // BASE_TIME_ZONE_OFFSETS_H_
