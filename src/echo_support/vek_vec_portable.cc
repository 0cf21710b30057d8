// The portable element-wise kernels: the definitions of vek_vec.h one
// element at a time, with the same fused steps as the vector code.
#include <math.h>
#include <string.h>

#include "src/echo_support/vek_vec_variants.h"

namespace vek_vec_portable {

// Straightforward loops over split real and imaginary arrays, reached through the function table
// at the end, whose entries must stay in the member order of VekVecKernels. Which product is
// rounded first and which is fused decides the last bit of each result, so an algebraically equal
// rewrite can break bit equality with the other row.
void MultiplyAccumulate(VekFloatBuffer* dst, const VekFloatBuffer* a,
                        const VekFloatBuffer* b, int n) {
  float* d = dst->data;
  for (int i = 0; i < n; ++i)
    d[i] = fmaf(a->data[i], b->data[i], d[i]);
}

void ComplexMultiplyConjugate(VekComplexBuffer* out, const VekComplexBuffer* a,
                              const VekComplexBuffer* b, int n) {
  for (int k = 0; k < n; ++k) {
    // All four parts are read before either output is written, so |out| may be the very arrays of
    // |a| or |b|.
    const float ar = a->re[k], ai = a->im[k], br = b->re[k], bi = b->im[k];
    out->re[k] = fmaf(ai, bi, ar * br);
    out->im[k] = fmaf(-ar, bi, ai * br);
  }
}

void ComplexSmooth(VekComplexBuffer* out, const VekComplexBuffer* a,
                   const VekComplexBuffer* b, int n, float w) {
  const float v = 1.0f - w;
  for (int k = 0; k < n; ++k) {
    out->re[k] = fmaf(w, a->re[k], v * b->re[k]);
    out->im[k] = fmaf(w, a->im[k], v * b->im[k]);
  }
}

void ComplexMacPartitions(const VekComplexBuffer* x, const VekComplexBuffer* h,
                          int count, int n, VekComplexBuffer* out) {
  // Clearing covers the output's length, not |n|, so bins past |n| end as zero. It comes before
  // any input is read, so an input sharing the output's arrays is read as zeros at first.
  if (out->length > 0) {
    memset(out->re, 0, sizeof(float) * out->length);
    memset(out->im, 0, sizeof(float) * out->length);
  }
  for (int p = 0; p < count; ++p) {
    for (int k = 0; k < n; ++k) {
      const float xr = x[p].re[k], xi = x[p].im[k];
      const float hr = h[p].re[k], hi = h[p].im[k];
      out->re[k] = fmaf(-xi, hi, fmaf(xr, hr, out->re[k]));
      out->im[k] = fmaf(xi, hr, fmaf(xr, hi, out->im[k]));
    }
  }
}

float Dot(const float* a, const float* b, int n) {
  float even = 0.0f, odd = 0.0f;
  // With n = 5 the pairs (0, 1) and (2, 3) are summed and element 4 is dropped; below 2 neither
  // pointer is read.
  for (int i = 0; i + 1 < n; i += 2) {
    even = fmaf(a[i], b[i], even);
    odd = fmaf(a[i + 1], b[i + 1], odd);
  }
  return even + odd;
}

}  // namespace vek_vec_portable

const VekVecKernels kVekVecPortable = {
    "portable",
    vek_vec_portable::MultiplyAccumulate,
    vek_vec_portable::ComplexMultiplyConjugate,
    vek_vec_portable::ComplexSmooth,
    vek_vec_portable::ComplexMacPartitions,
    vek_vec_portable::Dot,
};
