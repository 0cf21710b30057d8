/*
 * Converts between UTF-8 bytes and CFString using CoreFoundation's own converter. The way in is a
 * single create call whose result the caller releases; the way out measures the text first and
 * then fills a std::string of that size.
 */
#include "base/strings/sys_string_conversions.h"

namespace base {

CFStringRef Utf8ToCFString(const char* bytes, size_t length) {
  if (length == 0)
    return CFSTR("");
  // The final false means that the bytes are not an external representation, so a leading byte
  // order mark gets no special treatment.
  return CFStringCreateWithBytes(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes),
      static_cast<CFIndex>(length), kCFStringEncodingUTF8, false);
}

std::string CFStringToUtf8(CFStringRef str) {
  if (!str)
    return std::string();
  const CFIndex length = CFStringGetLength(str);
  if (length == 0)
    return std::string();

  const CFRange whole = CFRangeMake(0, length);
  CFIndex byte_count = 0;
  // A null buffer only measures. The return value counts UTF-16 units and byte_count counts bytes:
  // U+20AC gives 1 and 3. Loss byte 0 stops the conversion at an unencodable character.
  CFIndex converted = CFStringGetBytes(str, whole, kCFStringEncodingUTF8, 0,
                                       false, nullptr, 0, &byte_count);
  if (converted == 0 || byte_count == 0)
    return std::string();

  // Converting again into a buffer of exactly the measured size; the string
  // keeps its own terminator after the bytes.
  std::string result(static_cast<size_t>(byte_count), '\0');
  CFIndex written = 0;
  converted = CFStringGetBytes(str, whole, kCFStringEncodingUTF8, 0, false,
                               reinterpret_cast<UInt8*>(&result[0]), byte_count,
                               &written);
  if (converted == 0)
    return std::string();
  result.resize(static_cast<size_t>(written));
  return result;
}

}  // namespace base
