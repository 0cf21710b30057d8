/*
 * Draws sixteen random bytes, stamps the UUID version and variant bits into them and prints them
 * as text.
 */
#include "platform/foundation/ns_uuid.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>

std::string NSUUIDString() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n <= 0)
      return std::string();
    got += static_cast<size_t>(n);
  }
  // Only the high four bits change: 0xAB becomes 0x4B. Below, byte 8 keeps six bits: 0xFF becomes
  // 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(
      text, sizeof(text),
      "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
      b[12], b[13], b[14], b[15]);
  return text;
}
