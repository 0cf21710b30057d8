// Scalar conversions between single precision and the two 16-bit formats.
//
//   qvex::float32_to_float16(1.0f)      // 0x3C00
//   qvex::float32_to_float16(65520.0f)  // 0x7BFF: the mantissa is truncated
//   qvex::float16_to_float32(0x0001)    // 2^-24, exact
//   qvex::float32_to_bfloat16(1.0f)     // 0x3F80, the upper half
//
// float32_to_float16 rounds toward zero and produces no subnormal halves
// (magnitudes below 2^-14 become signed zero); stored models and the layers'
// scalar tails rely on exactly that.
#ifndef QVEX_HALF_H_
#define QVEX_HALF_H_

#include <stdint.h>

namespace qvex {

uint16_t float32_to_float16(float value);
// Exact for every pattern.
float float16_to_float32(uint16_t value);
// The upper 16 bits (truncation).
uint16_t float32_to_bfloat16(float value);
// Round to nearest, ties to even; NaN stays a quiet NaN.
uint16_t float32_to_bfloat16_rounded(float value);
float bfloat16_to_float32(uint16_t value);

}  // namespace qvex

#endif  // QVEX_HALF_H_
