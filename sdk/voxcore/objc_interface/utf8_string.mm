#import "sdk/voxcore/objc_interface/utf8_string.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

constexpr unichar kReplacement = 0xFFFD;

// The code point of the valid sequence at |p| (|left| bytes available) and
// its length, or length 0.
uint32_t DecodeOne(const uint8_t* p, size_t left, size_t* length) {
  *length = 0;
  const uint8_t lead = p[0];
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  size_t need;
  uint32_t code;
  uint32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    need = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (left < need)
    return 0;
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  *length = need;
  return code;
}

// Eight bytes per step: recognition results run to hundreds of bytes.
bool IsAscii(const uint8_t* bytes, size_t length) {
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    memcpy(&word, bytes + at, sizeof(word));
    if (word & 0x8080808080808080ull)
      return false;
  }
  for (; at < length; ++at) {
    if (bytes[at] >= 0x80)
      return false;
  }
  return true;
}

}  // namespace

NSString* VoxCoreStringFromUTF8(const char* text, size_t length) {
  if (!text || length == 0)
    return [NSString string];
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  // Plain ASCII, the common case, needs no decoding.
  if (IsAscii(bytes, length)) {
    return [[[NSString alloc] initWithBytes:text
                                     length:length
                                   encoding:NSASCIIStringEncoding]
        autorelease];
  }
  std::vector<unichar> units;
  units.reserve(length);
  size_t at = 0;
  while (at < length) {
    size_t used;
    const uint32_t code = DecodeOne(bytes + at, length - at, &used);
    if (used == 0) {
      units.push_back(kReplacement);
      ++at;
      continue;
    }
    at += used;
    if (code >= 0x10000) {
      units.push_back(static_cast<unichar>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<unichar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<unichar>(code));
    }
  }
  return [NSString stringWithCharacters:units.data() length:units.size()];
}

NSString* VoxCoreStringFromUTF8(const std::string& text) {
  return VoxCoreStringFromUTF8(text.data(), text.size());
}

std::string VoxCoreUTF8(NSString* string) {
  if (!string)
    return std::string();
  const char* text = [string UTF8String];
  return text ? std::string(text) : std::string();
}
