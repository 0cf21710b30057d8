// Conversions between UTF-8 (std::string) and UTF-16 (String16).
//
//   base::String16 name16 = base::Utf8ToUtf16(name);
//   std::string back;
//   if (!base::Utf16ToUtf8(name16.data(), name16.size(), &back)) {
//     // |back| holds the text with U+FFFD in place of bad units.
//   }
//
// Conversions never stop early: each malformed UTF-8 sequence (maximal
// subpart) and each lone surrogate becomes one U+FFFD, and only the bool
// result tells. Pure-ASCII input is widened or narrowed directly. Stateless
// and thread-safe.

#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <stddef.h>

#include <string>

#include "base/strings/string16.h"
#include "base/strings/string_view.h"

namespace base {

// Replaces |output| with |src_len| bytes of UTF-8 at |src| in UTF-16; true
// when every sequence was well-formed.
bool Utf8ToUtf16(const char* src, size_t src_len, String16* output);
// Replaces |output| with |src_len| UTF-16 units at |src| in UTF-8; true when
// no lone surrogate was met.
bool Utf16ToUtf8(const char16* src, size_t src_len, std::string* output);

// The converted text, malformed input replaced.
String16 Utf8ToUtf16(StringView utf8);
std::string Utf16ToUtf8(StringView16 utf16);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
