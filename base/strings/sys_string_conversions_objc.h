// Conversions between UTF-8 std::string and Foundation's NSString, for the
// Objective-C++ code that hands text to or takes text from platform APIs.
// Both keep every byte: an embedded U+0000 and a leading U+FEFF included.
//
//   NSString* name = base::Utf8ToNSString(text.data(), text.size());
//   // nil when |text| is not valid UTF-8
//   std::string back = base::NSStringToUtf8(name);  // == text
//
// Stateless and thread-safe. Only Objective-C++ sources can call them.
#ifndef BASE_STRINGS_SYS_STRING_CONVERSIONS_OBJC_H_
#define BASE_STRINGS_SYS_STRING_CONVERSIONS_OBJC_H_

#include <stddef.h>

#include <string>

@class NSString;

namespace base {

// An autoreleased string of the |length| bytes of UTF-8 at |bytes|: the
// empty string object for no bytes, nil for bytes that are not valid UTF-8.
NSString* Utf8ToNSString(const char* bytes, size_t length);

// The UTF-8 text of |str|; empty for nil, an empty string or a string that
// cannot be encoded (a lone surrogate).
std::string NSStringToUtf8(NSString* str);

}  // namespace base

#endif  // BASE_STRINGS_SYS_STRING_CONVERSIONS_OBJC_H_
