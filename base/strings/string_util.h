// Byte-string helpers: trimming, ASCII case handling and comparison, prefix
// and suffix tests, ASCII detection and character replacement.
//
//   std::string arg;
//   base::TrimWhitespaceAscii("  --verbose \n", base::TRIM_ALL, &arg);
//   if (base::StartsWith(arg, "--", base::CompareCase::SENSITIVE)) { ... }
//
// Case handling is ASCII only: 'A'-'Z' and 'a'-'z' are folded, every other
// byte (UTF-8 included) is compared as is. Stateless and thread-safe.

#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <stddef.h>

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_view.h"

namespace base {

// Tab, vertical tab, form feed, space, line feed and carriage return: the set
// every whitespace trim of the base library uses.
extern const char kAsciiWhitespace[];

// Which ends of a string to trim; also which ends were trimmed.
enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1 << 0,
  TRIM_TRAILING = 1 << 1,
  TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// How prefix and suffix tests compare. Any other value makes them fail.
enum class CompareCase {
  SENSITIVE = 0,
  INSENSITIVE_ASCII = 1,
};

// Stores |input| without the bytes of |trim_chars| at the ends named by
// |positions| in |output|, and returns the ends that actually moved. When
// nothing remains, |output| is cleared and the result is |positions| (or
// TRIM_NONE for an empty input). |input| may view |output| itself.
TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         std::string* output);

// The part of |input| left after trimming |trim_chars| at |positions|.
StringView TrimStringView(StringView input,
                          StringView trim_chars,
                          TrimPositions positions);

// TrimString with kAsciiWhitespace.
TrimPositions TrimWhitespaceAscii(StringView input,
                                  TrimPositions positions,
                                  std::string* output);

// A copy of |str| with 'A'-'Z' lowered.
std::string ToLowerAscii(StringView str);

// True when |a| and |b| are equal ignoring ASCII case.
bool EqualsCaseInsensitiveAscii(StringView a, StringView b);

// True when |str| lowered in ASCII equals |lowercase_ascii|, which must
// already be lower case (it is not lowered).
bool LowerCaseEqualsAscii(StringView str, StringView lowercase_ascii);

// True when |str| begins with |prefix|, compared as |compare_case| says.
bool StartsWith(StringView str, StringView prefix, CompareCase compare_case);
bool StartsWith16(StringView16 str,
                  StringView16 prefix,
                  CompareCase compare_case);
// True when |str| ends with |suffix|, compared as |compare_case| says.
bool EndsWith16(StringView16 str,
                StringView16 suffix,
                CompareCase compare_case);

// True when none of the |length| bytes has bit 7 set (scans a word at a time).
bool IsStringAscii(const char* bytes, size_t length);
// True when every one of the |count| units is below 0x80.
bool IsString16Ascii(const char16* units, size_t count);

// Copies |input| to |output| with every byte that is in |replace_chars|
// replaced by the whole of |replace_with| (which may be empty). Returns true
// when anything was replaced. |output| may be |input|.
bool ReplaceChars(const std::string& input,
                  StringView replace_chars,
                  const std::string& replace_with,
                  std::string* output);

// Sizes |str| to |length_with_null| - 1 bytes with room for the terminator and
// returns its buffer, for C functions that fill a string in place.
char* ResizeStringForWriting(std::string* str, size_t length_with_null);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
