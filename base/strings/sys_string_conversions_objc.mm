#import "base/strings/sys_string_conversions_objc.h"

#import <Foundation/Foundation.h>

namespace base {

NSString* Utf8ToNSString(const char* bytes, size_t length) {
  if (length == 0)
    return @"";
  // -initWithBytes:length: takes the bytes as they are (a U+0000 is a
  // character like any other) and gives nil for invalid UTF-8.
  NSString* made = [[NSString alloc] initWithBytes:bytes
                                            length:length
                                          encoding:NSUTF8StringEncoding];
  return [made autorelease];
}

std::string NSStringToUtf8(NSString* str) {
  if (str == nil || [str length] == 0)
    return std::string();
  // Not -UTF8String, which ends at the first U+0000.
  NSData* data = [str dataUsingEncoding:NSUTF8StringEncoding
                   allowLossyConversion:NO];
  if (data == nil)
    return std::string();
  return std::string(static_cast<const char*>([data bytes]), [data length]);
}

}  // namespace base
