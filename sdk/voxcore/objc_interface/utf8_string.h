// NSString from UTF-8 text that may be malformed: each byte that does not
// start a valid, shortest-form sequence becomes U+FFFD, so a result is never
// nil (NSString's own conversion gives nil for the whole text).
//
//   VoxCoreStringFromUTF8("a\xffz", 3);   // @"a\uFFFDz"
//   VoxCoreStringFromUTF8(nullptr, 0);    // @""
#ifndef SDK_VOXCORE_OBJC_INTERFACE_UTF8_STRING_H_
#define SDK_VOXCORE_OBJC_INTERFACE_UTF8_STRING_H_

#import <Foundation/Foundation.h>

#include <stddef.h>

#include <string>

NSString* VoxCoreStringFromUTF8(const char* text, size_t length);
NSString* VoxCoreStringFromUTF8(const std::string& text);
// UTF-8 of |string|; nil gives "".
std::string VoxCoreUTF8(NSString* string);

#endif  // SDK_VOXCORE_OBJC_INTERFACE_UTF8_STRING_H_
