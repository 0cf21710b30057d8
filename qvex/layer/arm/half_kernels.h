// The half-arithmetic kernels: the one table through which portable layer
// code reaches code built with half-precision vector arithmetic. Such code
// exists only in arm64 builds (half_kernels_fp16.cc, compiled for
// armv8.2-a+fp16); elsewhere the table is absent and the layers never take
// a half-arithmetic path, because they set support_fp16_storage only when
// cpu_support_arm_fp16() says the processor has it.
//
//   const qvex::HalfArithmeticKernels* k = qvex::half_arithmetic_kernels();
//   if (k && qvex::cpu_support_arm_fp16()) k->sigmoid(data, n);
//
// Data are IEEE binary16 bit patterns; kernels take pointers and counts and
// never fail. Calling one on a processor without half arithmetic is an
// illegal instruction.
#ifndef QVEX_LAYER_ARM_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_HALF_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

namespace qvex {

struct HalfArithmeticKernels {
  // The approximations of vec_math_half.h over |n| values (n a multiple of
  // 8), for tests and benchmarks.
  void (*exp)(const uint16_t* in, uint16_t* out, size_t n);
  void (*log)(const uint16_t* in, uint16_t* out, size_t n);
  void (*tanh)(const uint16_t* in, uint16_t* out, size_t n);

  // In place over a run of |n| values: blocks of 32, 16, 8 and 4 lanes,
  // then one value at a time as each layer describes.
  // max(x, 0) for slope 0, else x <= 0 times the half-rounded slope.
  void (*relu)(uint16_t* data, size_t n, float slope);
  // 1 / (1 + exp(-x)); remainder through expf, rounded.
  void (*sigmoid)(uint16_t* data, size_t n);
};

// Null in builds without half-precision arithmetic.
const HalfArithmeticKernels* half_arithmetic_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_HALF_KERNELS_H_
