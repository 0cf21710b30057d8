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
// Fused multiply-adds round once, as on arm64, so that x86 and arm64
// kernels agree. SIMDe fuses vfmaq_f32 where FMA is enabled (the layer
// library, qvex/CMakeLists.txt); elsewhere (tests) an out-of-line FMA does.
// Its by-lane and scalar forms are a multiply then an add in SIMDe; here
// they go through vfmaq_f32.
#if !defined(__FMA__)
#include <immintrin.h>
__attribute__((target("fma"))) static inline float32x4_t qvex_fused_vfmaq_f32(
    float32x4_t a, float32x4_t b, float32x4_t c) {
  float x[4], y[4], z[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  vst1q_f32(z, c);
  _mm_storeu_ps(x, _mm_fmadd_ps(_mm_loadu_ps(y), _mm_loadu_ps(z), _mm_loadu_ps(x)));
  return vld1q_f32(x);
}
#undef vfmaq_f32
#define vfmaq_f32(a, b, c) qvex_fused_vfmaq_f32((a), (b), (c))
#endif
#undef vfmaq_n_f32
#define vfmaq_n_f32(a, b, c) vfmaq_f32((a), (b), vdupq_n_f32(c))
#undef vfmaq_lane_f32
#define vfmaq_lane_f32(a, b, v, lane) vfmaq_f32((a), (b), vdupq_lane_f32((v), (lane)))
#undef vfmaq_laneq_f32
#define vfmaq_laneq_f32(a, b, v, lane) \
  vfmaq_f32((a), (b), vdupq_laneq_f32((v), (lane)))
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
