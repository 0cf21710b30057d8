/*
 * Converts between the formats by moving sign, exponent and mantissa fields with integer
 * arithmetic, so the floating-point rounding mode plays no part. The exponent bias is 127 in
 * single precision and bfloat16 but 15 in half precision, which is where the 112 comes from.
 */
#include "qvex/half.h"

#include <string.h>

namespace qvex {
namespace {

// memcpy reads the pattern without breaking the aliasing rules, as a pointer cast would.
uint32_t Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

float FromBits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

}  // namespace

uint16_t float32_to_float16(float value) {
  const uint32_t u = Bits(value);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000);
  const uint32_t exponent = (u >> 23) & 0xFF;
  const uint32_t mantissa = u & 0x7FFFFF;
  if (exponent == 0xFF)
    return sign | (mantissa ? 0x7E00 : 0x7C00);
  // 143 - 112 = 31 is the half exponent reserved for infinity and NaN, so 65536 = 2^16 and larger
  // become infinity.
  if (exponent >= 143)
    return sign | 0x7C00;
  if (exponent <= 112)
    return sign;
  return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
}

float float16_to_float32(uint16_t value) {
  const uint32_t sign = static_cast<uint32_t>(value & 0x8000) << 16;
  uint32_t exponent = (value >> 10) & 0x1F;
  uint32_t mantissa = value & 0x3FF;
  if (exponent == 0x1F)
    return FromBits(sign | 0x7F800000 | (mantissa << 13));
  if (exponent == 0) {
    if (mantissa == 0)
      return FromBits(sign);
    // Normalise the subnormal: shift until the implicit bit appears.
    exponent = 113;
    // For 0x0001 ten shifts reach 0x400, leaving exponent 113 - 10 = 103, which is 2^-24.
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      exponent--;
    }
    mantissa &= 0x3FF;
    return FromBits(sign | (exponent << 23) | (mantissa << 13));
  }
  return FromBits(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t float32_to_bfloat16(float value) {
  return static_cast<uint16_t>(Bits(value) >> 16);
}

uint16_t float32_to_bfloat16_rounded(float value) {
  const uint32_t u = Bits(value);
  // NaN skips the rounding because a carry could run through the exponent: 0x7FFFFFFF would turn
  // into 0x8000, negative zero.
  if ((u & 0x7F800000) == 0x7F800000 && (u & 0x7FFFFF))
    return static_cast<uint16_t>((u >> 16) | 0x40);
  // Adds 0x7FFF when the upper half is even and 0x8000 when it is odd, so only an odd one moves up
  // on a tie: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
  const uint32_t rounding = 0x7FFF + ((u >> 16) & 1);
  return static_cast<uint16_t>((u + rounding) >> 16);
}

float bfloat16_to_float32(uint16_t value) {
  return FromBits(static_cast<uint32_t>(value) << 16);
}

}  // namespace qvex
