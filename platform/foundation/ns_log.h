// Linux stand-in for Foundation's NSLog: writes one formatted message to the
// system log, which on Linux is standard error.
//
//   NSLog("%s", line.c_str());  // |line| appears on stderr byte for byte.
//
// How the stand-in differs from Apple's NSLog: the log is standard error, not
// the unified system log; it adds no prefix and no line feed, so the text
// that reaches the log is exactly the formatted text; C strings stand in for
// NSString objects ("%s" in place of "%@"). Thread-safe without a lock: each
// call is one write(2), so concurrent messages do not interleave. The
// stand-in has C++ linkage, unlike the real C function: a process that also
// links an Objective-C Foundation (GNUstep's NSLog takes an NSString) keeps
// both functions, and C++ callers reach this one.
#ifndef PLATFORM_FOUNDATION_NS_LOG_H_
#define PLATFORM_FOUNDATION_NS_LOG_H_

// Formats like printf and writes the result to the system log.
void NSLog(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

#endif  // PLATFORM_FOUNDATION_NS_LOG_H_
