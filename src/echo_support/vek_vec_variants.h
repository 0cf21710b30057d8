// The two builds of the element-wise kernels of vek_vec.h, for the tests and
// benchmarks that compare them: NEON intrinsics (the compiler's own on
// arm64, SIMDe's elsewhere; the public functions) and the portable loops
// they must equal bit for bit.
#ifndef SRC_ECHO_SUPPORT_VEK_VEC_VARIANTS_H_
#define SRC_ECHO_SUPPORT_VEK_VEC_VARIANTS_H_

#include "src/common/vek_fft.h"

struct VekVecKernels {
  const char* name;
  void (*multiply_accumulate)(VekFloatBuffer* dst, const VekFloatBuffer* a,
                              const VekFloatBuffer* b, int n);
  void (*complex_multiply_conjugate)(VekComplexBuffer* out,
                                     const VekComplexBuffer* a,
                                     const VekComplexBuffer* b, int n);
  void (*complex_smooth)(VekComplexBuffer* out, const VekComplexBuffer* a,
                         const VekComplexBuffer* b, int n, float w);
  void (*complex_mac_partitions)(const VekComplexBuffer* x,
                                 const VekComplexBuffer* h, int count, int n,
                                 VekComplexBuffer* out);
  float (*dot)(const float* a, const float* b, int n);
};

extern const VekVecKernels kVekVecPortable;
extern const VekVecKernels kVekVecNeon;
// Both rows; the first is the portable reference.
extern const VekVecKernels* const kVekVecVariants[2];

#endif  // SRC_ECHO_SUPPORT_VEK_VEC_VARIANTS_H_
