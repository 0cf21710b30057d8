// Conversions between UTF-8 std::string and the platform's CoreFoundation
// strings, for code that hands text to or takes text from platform APIs.
//
//   CFStringRef title = base::Utf8ToCFString(name.data(), name.size());
//   if (title) {
//     ...
//     CFRelease(title);
//   }
//   std::string back = base::CFStringToUtf8(title_from_platform);
//
// Stateless and thread-safe.

#ifndef BASE_STRINGS_SYS_STRING_CONVERSIONS_H_
#define BASE_STRINGS_SYS_STRING_CONVERSIONS_H_

#include <stddef.h>

#include <string>

#include "platform/core_foundation/cf_string.h"

namespace base {

// A string the caller owns (and releases) holding |length| bytes of UTF-8 at
// |bytes|: the platform's constant empty string for no bytes, NULL for bytes
// that are not valid UTF-8.
CFStringRef Utf8ToCFString(const char* bytes, size_t length);

// The UTF-8 text of |str|; empty for NULL, an empty string or a failed
// conversion. Conversion ends at the first character the platform cannot
// encode (a lone surrogate): the result holds the text before it.
std::string CFStringToUtf8(CFStringRef str);

}  // namespace base

#endif  // BASE_STRINGS_SYS_STRING_CONVERSIONS_H_
