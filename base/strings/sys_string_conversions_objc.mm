#import "base/strings/sys_string_conversions_objc.h"

#import <Foundation/Foundation.h>

#include "base/strings/string16.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

// Both go through UTF-16 units rather than Foundation's UTF-8 coding, and
// into a string through little-endian UTF-16 bytes: Foundation's UTF-8
// coding and its string-from-characters calls take a leading U+FEFF for a
// byte-order mark and drop it (GNUstep), an encoding of stated byte order
// does not. A U+0000 is a character like any other too.

NSString* Utf8ToNSString(const char* bytes, size_t length) {
  if (length == 0)
    return @"";
  String16 units;
  if (!Utf8ToUtf16(bytes, length, &units))
    return nil;
  std::string little_endian(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    little_endian[2 * i] = static_cast<char>(units[i] & 0xFF);
    little_endian[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  NSString* made =
      [[NSString alloc] initWithBytes:little_endian.data()
                               length:little_endian.size()
                             encoding:NSUTF16LittleEndianStringEncoding];
  return [made autorelease];
}

std::string NSStringToUtf8(NSString* str) {
  if (str == nil)
    return std::string();
  const NSUInteger length = [str length];
  if (length == 0)
    return std::string();
  String16 units(length, u'\0');
  [str getCharacters:reinterpret_cast<unichar*>(&units[0])
               range:NSMakeRange(0, length)];
  std::string text;
  if (!Utf16ToUtf8(units.data(), units.size(), &text))
    return std::string();
  return text;
}

}  // namespace base
