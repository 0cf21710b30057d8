// String16: text as a sequence of UTF-16 code units.
//
// Byte strings in the base library are std::string holding UTF-8 (or raw
// bytes); String16 is the 16-bit counterpart used where text comes from or
// goes to UTF-16 interfaces. utf_string_conversions.h converts between them.
//
//   base::String16 title = base::Utf8ToUtf16("Caf\xC3\xA9");  // 4 units.

#ifndef BASE_STRINGS_STRING16_H_
#define BASE_STRINGS_STRING16_H_

#include <string>

namespace base {

// One UTF-16 code unit.
using char16 = char16_t;

// A string of UTF-16 code units; surrogate pairs take two units.
using String16 = std::u16string;

}  // namespace base

#endif  // BASE_STRINGS_STRING16_H_
