// Linux stand-in for the part of CoreFoundation's string interface that the
// base library calls: immutable, reference-counted strings of UTF-16 units
// created from UTF-8 bytes (or from units) and read back as UTF-8.
//
//   CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, bytes, n,
//                                           kCFStringEncodingUTF8, false);
//   if (s) {
//     CFIndex units = CFStringGetLength(s);
//     CFRelease(s);
//   }
//
// Ownership follows CoreFoundation's rule: functions with Create in their
// name return a reference the caller releases; CFSTR strings are constants
// that retain and release leave alive. Strings are immutable, so they may be
// shared between threads; retain and release are atomic.
//
// How the stand-in differs from CoreFoundation. Only UTF-8 is supported as
// an external encoding, and only the default allocator; strings are never
// bridged to NSString or shared between equal constants. Passing NULL where
// a string is required, or a range outside the string, stops the process as
// on the real platform. A string is freed when its last reference goes.

#ifndef PLATFORM_CORE_FOUNDATION_CF_STRING_H_
#define PLATFORM_CORE_FOUNDATION_CF_STRING_H_

#include <stdint.h>

typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef uint32_t UInt32;
typedef uint16_t UniChar;

typedef long CFIndex;
typedef const void* CFTypeRef;

struct CFAllocatorImpl;
typedef const struct CFAllocatorImpl* CFAllocatorRef;
// The only allocator: plain heap allocation.
extern const CFAllocatorRef kCFAllocatorDefault;

struct CFStringImpl;
typedef const struct CFStringImpl* CFStringRef;

typedef UInt32 CFStringEncoding;
enum : CFStringEncoding {
  kCFStringEncodingUTF8 = 0x08000100,
};

struct CFRange {
  CFIndex location;
  CFIndex length;
};

inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  return CFRange{location, length};
}

// A constant string for a literal, made once per distinct text and never
// freed. The literal must be valid UTF-8.
#define CFSTR(cstr) CFStringMakeConstantString("" cstr "")
CFStringRef CFStringMakeConstantString(const char* cstr);

// Adds a reference to |cf| and returns it.
CFTypeRef CFRetain(CFTypeRef cf);
// Drops a reference to |cf|, freeing it with the last one.
void CFRelease(CFTypeRef cf);
// The number of references held (constants report 1 forever).
CFIndex CFGetRetainCount(CFTypeRef cf);

// A new string from |num_bytes| bytes in |encoding|, or NULL when the bytes
// are not valid in that encoding (or the encoding is not supported).
// External representations (byte-order marks) are not supported: NULL.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc,
                                    const UInt8* bytes,
                                    CFIndex num_bytes,
                                    CFStringEncoding encoding,
                                    Boolean is_external_representation);

// A new string holding |num_chars| UTF-16 units as they are (lone
// surrogates included).
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc,
                                         const UniChar* chars,
                                         CFIndex num_chars);

// The length in UTF-16 units.
CFIndex CFStringGetLength(CFStringRef str);

// Converts the units in |range| to |encoding| and returns how many units were
// converted. A unit that cannot be encoded (a lone surrogate) is written as
// |loss_byte|, or ends the conversion when |loss_byte| is 0. With a |buffer|,
// at most |max_buf_len| bytes are written, whole characters only; without
// one, nothing is written and the length is unlimited. |used_buf_len|, when
// given, receives the byte count. Unsupported encodings convert nothing.
CFIndex CFStringGetBytes(CFStringRef str,
                         CFRange range,
                         CFStringEncoding encoding,
                         UInt8 loss_byte,
                         Boolean is_external_representation,
                         UInt8* buffer,
                         CFIndex max_buf_len,
                         CFIndex* used_buf_len);

#endif  // PLATFORM_CORE_FOUNDATION_CF_STRING_H_
