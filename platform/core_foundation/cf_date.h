// Wall-clock reading of Core Foundation: seconds since 2001-01-01 00:00:00
// UTC as a double.
//
//   CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();  // e.g. 7.6e8
//   double unix_seconds = now + kCFAbsoluteTimeIntervalSince1970;
//
// May be called on any thread; no lock. The reading follows the system's
// wall clock, so it can jump when the clock is set.
//
// How the stand-in differs from CoreFoundation: it reads CLOCK_REALTIME to
// the nanosecond and keeps nothing; Apple's reading comes from the same kind
// of settable clock (gettimeofday), with the same jumps.
#ifndef PLATFORM_CORE_FOUNDATION_CF_DATE_H_
#define PLATFORM_CORE_FOUNDATION_CF_DATE_H_

// Seconds, as a double.
typedef double CFTimeInterval;
// Seconds since 2001-01-01 00:00:00 UTC.
typedef CFTimeInterval CFAbsoluteTime;

#ifdef __cplusplus
extern "C" {
#endif

// Seconds from 1970-01-01 to 2001-01-01 (978307200).
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1970;
// Seconds from 1904-01-01 to 2001-01-01 (3061152000).
extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1904;

// The current wall-clock time, with microsecond resolution or better.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_CORE_FOUNDATION_CF_DATE_H_
