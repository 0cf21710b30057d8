// The NEON intrinsics of the optimised layers: the compiler's own on arm64;
// elsewhere SIMDe's implementation of the same names (fp32, integer and
// half-precision conversion intrinsics), so the same kernels build and are
// tested on x86. Half-precision arithmetic, bf16 and i8mm intrinsics exist
// on arm64 only.
#ifndef QVEX_LAYER_ARM_NEON_H_
#define QVEX_LAYER_ARM_NEON_H_

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
// 64-bit vectors in MMX registers would share the x87 stack without the
// _mm_empty() SIMDe never issues, leaving NaN in later long-double maths.
#define SIMDE_X86_MMX_NO_NATIVE
#include <simde/arm/neon.h>
// SIMDe has no vector division; lane by lane it rounds as the instruction
// does.
inline float32x4_t vdivq_f32(float32x4_t a, float32x4_t b) {
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int k = 0; k < 4; k++)
    x[k] /= y[k];
  return vld1q_f32(x);
}
#endif

#endif  // QVEX_LAYER_ARM_NEON_H_
