// The NEON kernels of vek_vec.h (SIMDe's intrinsics off arm64) and the
// scalar searches.
#include "src/echo_support/vek_vec.h"

#include <assert.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/echo_support/vek_vec_variants.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_X86_MMX_NO_NATIVE
#include <simde/arm/neon.h>
#endif

namespace {

// Fused multiply-adds: the instruction on arm64; SIMDe fuses only where the
// host has FMA instructions, so elsewhere lane by lane through fmaf, which
// rounds as the instruction does.
#if defined(__aarch64__)
inline float32x4_t Fma(float32x4_t acc, float32x4_t b, float32x4_t c) {
  return vfmaq_f32(acc, b, c);
}
inline float32x4_t Fms(float32x4_t acc, float32x4_t b, float32x4_t c) {
  // Computes acc - b * c with one rounding.
  return vfmsq_f32(acc, b, c);
}
inline float32x2_t Fma2(float32x2_t acc, float32x2_t b, float32x2_t c) {
  return vfma_f32(acc, b, c);
}
#else
inline float32x4_t Fma(float32x4_t acc, float32x4_t b, float32x4_t c) {
  float r[4], x[4], y[4];
  vst1q_f32(r, acc);
  vst1q_f32(x, b);
  vst1q_f32(y, c);
  for (int k = 0; k < 4; ++k)
    r[k] = fmaf(x[k], y[k], r[k]);
  return vld1q_f32(r);
}
inline float32x4_t Fms(float32x4_t acc, float32x4_t b, float32x4_t c) {
  // Negating b is exact, so the result rounds just as a fused subtraction would.
  return Fma(acc, vnegq_f32(b), c);
}
inline float32x2_t Fma2(float32x2_t acc, float32x2_t b, float32x2_t c) {
  float r[2], x[2], y[2];
  vst1_f32(r, acc);
  vst1_f32(x, b);
  vst1_f32(y, c);
  for (int k = 0; k < 2; ++k)
    r[k] = fmaf(x[k], y[k], r[k]);
  return vld1_f32(r);
}
#endif

bool Aligned(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) % kVekVecAlignment) == 0;
}

// Whether [a, a + n) and [b, b + n) share a float.
bool Overlap(const float* a, const float* b, int n) {
  // Ranges that only touch do not count: with b = a + 4, n = 4 gives false and n = 8 gives true.
  return a < b + n && b < a + n;
}

// Adds a[i] * b[i] to dst[i]. Aligned buffers go in steps of 16, then 4, then singly, so n = 23
// splits into 16 + 4 + 3; if any buffer is unaligned, the last loop does everything. All three
// loops use fused operations, so the path taken does not change the rounding.
void MultiplyAccumulate(VekFloatBuffer* dst, const VekFloatBuffer* a,
                        const VekFloatBuffer* b, int n) {
  float* d = dst->data;
  const float* x = a->data;
  const float* y = b->data;
  int i = 0;
  if (Aligned(d) && Aligned(x) && Aligned(y)) {
    for (; i + 16 <= n; i += 16) {
      float32x4_t d0 = vld1q_f32(d + i), d1 = vld1q_f32(d + i + 4);
      float32x4_t d2 = vld1q_f32(d + i + 8), d3 = vld1q_f32(d + i + 12);
      d0 = Fma(d0, vld1q_f32(x + i), vld1q_f32(y + i));
      d1 = Fma(d1, vld1q_f32(x + i + 4), vld1q_f32(y + i + 4));
      d2 = Fma(d2, vld1q_f32(x + i + 8), vld1q_f32(y + i + 8));
      d3 = Fma(d3, vld1q_f32(x + i + 12), vld1q_f32(y + i + 12));
      vst1q_f32(d + i, d0);
      vst1q_f32(d + i + 4, d1);
      vst1q_f32(d + i + 8, d2);
      vst1q_f32(d + i + 12, d3);
    }
    for (; i + 4 <= n; i += 4)
      vst1q_f32(d + i, Fma(vld1q_f32(d + i), vld1q_f32(x + i), vld1q_f32(y + i)));
  }
  for (; i < n; ++i)
    d[i] = fmaf(x[i], y[i], d[i]);
}

// Four bins of a times the conjugate of b: (1 + 2i) and (3 + 4i) give 3 + 8 = 11 and 6 - 4 = 2.
// All inputs are loaded before the first store, so out may be the same buffer as a or b.
inline void ConjugateStep(float* out_re, float* out_im, const float* ar,
                          const float* ai, const float* br, const float* bi) {
  const float32x4_t xr = vld1q_f32(ar), xi = vld1q_f32(ai);
  const float32x4_t yr = vld1q_f32(br), yi = vld1q_f32(bi);
  vst1q_f32(out_re, Fma(vmulq_f32(xr, yr), xi, yi));
  vst1q_f32(out_im, Fms(vmulq_f32(xi, yr), xr, yi));
}

void ComplexMultiplyConjugate(VekComplexBuffer* out, const VekComplexBuffer* a,
                              const VekComplexBuffer* b, int n) {
  int k = 0;
  // A complex buffer has separate arrays for its two parts, so all six have to be aligned for the
  // vector loops.
  if (Aligned(out->re) && Aligned(out->im) && Aligned(a->re) &&
      Aligned(a->im) && Aligned(b->re) && Aligned(b->im)) {
    for (; k + 16 <= n; k += 16)
      for (int j = k; j < k + 16; j += 4)
        ConjugateStep(out->re + j, out->im + j, a->re + j, a->im + j,
                      b->re + j, b->im + j);
    for (; k + 4 <= n; k += 4)
      ConjugateStep(out->re + k, out->im + k, a->re + k, a->im + k, b->re + k,
                    b->im + k);
  }
  for (; k < n; ++k) {
    // Copied first because out may be a or b; writing out->re[k] would otherwise change an input
    // of the imaginary part.
    const float ar = a->re[k], ai = a->im[k], br = b->re[k], bi = b->im[k];
    // Rounds the first product and fuses the second, in the same order as ConjugateStep, so the
    // tail agrees with the vector lanes.
    out->re[k] = fmaf(ai, bi, ar * br);
    out->im[k] = fmaf(-ar, bi, ai * br);
  }
}

// The product with b is rounded and the one with a is fused; the scalar tail of ComplexSmooth
// keeps this order.
inline void SmoothStep(float* out, const float* a, const float* b,
                       float32x4_t w, float32x4_t v) {
  vst1q_f32(out, Fma(vmulq_f32(v, vld1q_f32(b)), w, vld1q_f32(a)));
}

// Gives w * a + (1 - w) * b for each part: w = 0.75, a = 8 and b = 4 give 7. Each element depends
// only on its own index, so out may be a or b, as for a running average.
void ComplexSmooth(VekComplexBuffer* out, const VekComplexBuffer* a,
                   const VekComplexBuffer* b, int n, float w) {
  const float v = 1.0f - w;
  const float32x4_t wv = vdupq_n_f32(w), vv = vdupq_n_f32(v);
  int k = 0;
  if (Aligned(out->re) && Aligned(out->im) && Aligned(a->re) &&
      Aligned(a->im) && Aligned(b->re) && Aligned(b->im)) {
    for (; k + 16 <= n; k += 16)
      for (int j = k; j < k + 16; j += 4) {
        SmoothStep(out->re + j, a->re + j, b->re + j, wv, vv);
        SmoothStep(out->im + j, a->im + j, b->im + j, wv, vv);
      }
    for (; k + 4 <= n; k += 4) {
      SmoothStep(out->re + k, a->re + k, b->re + k, wv, vv);
      SmoothStep(out->im + k, a->im + k, b->im + k, wv, vv);
    }
  }
  for (; k < n; ++k) {
    out->re[k] = fmaf(w, a->re[k], v * b->re[k]);
    out->im[k] = fmaf(w, a->im[k], v * b->im[k]);
  }
}

// Sums the complex products x[p] * h[p], without conjugation, over all partitions. The whole of
// out is cleared, not just n bins, so bins from n to its length end as 0, and a count of 0 leaves
// only zeros. n must not exceed the length of any buffer.
void ComplexMacPartitions(const VekComplexBuffer* x, const VekComplexBuffer* h,
                          int count, int n, VekComplexBuffer* out) {
  if (out->length > 0) {
    memset(out->re, 0, sizeof(float) * out->length);
    memset(out->im, 0, sizeof(float) * out->length);
  }
  // A vector step reads four bins before it writes any, so with overlapping buffers it could give
  // other results than the bin-by-bin loop. One overlap in any partition therefore sends all
  // partitions through the scalar loop.
  bool separate = true;
  for (int p = 0; p < count && separate; ++p) {
    const float* inputs[4] = {x[p].re, x[p].im, h[p].re, h[p].im};
    for (const float* input : inputs)
      if (Overlap(out->re, input, n) || Overlap(out->im, input, n))
        separate = false;
  }
  float* re = out->re;
  float* im = out->im;
  for (int p = 0; p < count; ++p) {
    const float* xr = x[p].re;
    const float* xi = x[p].im;
    const float* hr = h[p].re;
    const float* hi = h[p].im;
    int k = 0;
    if (separate) {
      // Alignment is not tested here, since vld1q_f32 accepts any float address.
      for (; k + 4 <= n; k += 4) {
        const float32x4_t a = vld1q_f32(xr + k), b = vld1q_f32(xi + k);
        const float32x4_t c = vld1q_f32(hr + k), d = vld1q_f32(hi + k);
        vst1q_f32(re + k, Fms(Fma(vld1q_f32(re + k), a, c), b, d));
        vst1q_f32(im + k, Fma(Fma(vld1q_f32(im + k), a, d), b, c));
      }
    }
    for (; k < n; ++k) {
      // The nesting matters: xr * hr goes in first and xi * hi second, each rounded once, exactly
      // as in the vector step above.
      re[k] = fmaf(-xi[k], hi[k], fmaf(xr[k], hr[k], re[k]));
      im[k] = fmaf(xi[k], hr[k], fmaf(xr[k], hi[k], im[k]));
    }
  }
}

// Keeps one sum for even and one for odd indexes and adds them at the end. Elements are taken in
// pairs, so n = 5 uses indexes 0 to 3. Another lane count would change the rounding of the result.
float Dot(const float* a, const float* b, int n) {
  float32x2_t sum = vdup_n_f32(0.0f);
  for (int i = 0; i + 1 < n; i += 2)
    sum = Fma2(sum, vld1_f32(a + i), vld1_f32(b + i));
  return vget_lane_f32(sum, 0) + vget_lane_f32(sum, 1);
}

}  // namespace

// Filled by position, so the entries must stay in the order in which VekVecKernels declares its
// members.
const VekVecKernels kVekVecNeon = {
    "neon",        MultiplyAccumulate,   ComplexMultiplyConjugate,
    ComplexSmooth, ComplexMacPartitions, Dot,
};

// Index 0 is the portable set and index 1 the NEON one.
const VekVecKernels* const kVekVecVariants[2] = {&kVekVecPortable,
                                                 &kVekVecNeon};

void VekVec_MultiplyAccumulate(VekFloatBuffer* dst, const VekFloatBuffer* a,
                               const VekFloatBuffer* b, int n) {
  // The public functions check only for null pointers, and only in builds with assertions; lengths
  // are left to the caller.
  assert(dst && a && b);
  MultiplyAccumulate(dst, a, b, n);
}

void VekVec_ComplexMultiplyConjugate(VekComplexBuffer* out,
                                     const VekComplexBuffer* a,
                                     const VekComplexBuffer* b, int n) {
  assert(out && a && b);
  ComplexMultiplyConjugate(out, a, b, n);
}

void VekVec_ComplexSmooth(VekComplexBuffer* out, const VekComplexBuffer* a,
                          const VekComplexBuffer* b, int n, float w) {
  assert(out && a && b);
  ComplexSmooth(out, a, b, n, w);
}

void VekVec_ComplexMacPartitions(const VekComplexBuffer* x,
                                 const VekComplexBuffer* h, int count, int n,
                                 VekComplexBuffer* out) {
  // With no partitions x and h are never read and may be null; the call then only clears out.
  assert(out && (count <= 0 || (x && h)));
  ComplexMacPartitions(x, h, count, n, out);
}

float VekVec_Dot(const float* a, const float* b, int n) {
  // Comes before the assertion, so null pointers are accepted when there is no full pair to
  // multiply.
  if (n < 2)
    return 0.0f;
  assert(a && b);
  return Dot(a, b, n);
}

// The strict comparison keeps the first of equal maxima: 3, 7, 7 gives index 1. An empty range
// returns first without reading the data.
int VekVec_ArgMax(const VekFloatBuffer* buffer, int first, int end) {
  assert(buffer);
  int best = first;
  for (int i = first + 1; i < end; ++i)
    if (buffer->data[i] > buffer->data[best])
      best = i;
  return best;
}

// Finds both in one pass, with the first index winning a tie: 5, 2, 9, 2 gives 1 and 2. An empty
// range sets both to first.
void VekVec_ArgMinMax(int* min_index, int* max_index,
                      const VekFloatBuffer* buffer, int first, int end) {
  assert(min_index && max_index && buffer);
  int low = first, high = first;
  for (int i = first + 1; i < end; ++i) {
    const float v = buffer->data[i];
    if (v < buffer->data[low])
      low = i;
    if (v > buffer->data[high])
      high = i;
  }
  *min_index = low;
  *max_index = high;
}

// Sized for the largest n that VekVec_KthSmallest accepts, so one buffer serves all lengths. Null
// when the allocation fails, which that function answers with 0. The caller frees it.
float* VekVec_SelectWork_Create() {
  return static_cast<float*>(calloc(kVekVecSelectMax, sizeof(float)));
}

void VekVec_SelectWork_Free(float* work) {
  free(work);
}

// Selects by repeated partitioning around work[k] and follows only the side that holds k, without
// sorting the rest. For 5, 1, 4, 2, 3 and k = 2 the pivot 4 leaves 3, 1, 2 on the left, then the
// pivot 2 leaves 3 at index 2, the result.
float VekVec_KthSmallest(float* work, const float* values, int n, int k) {
  if (!work || !values || n < 1 || n > kVekVecSelectMax || k < 0 || k >= n)
    return 0.0f;
  // Partitioning reorders the elements, so it works on a copy and leaves values as they were.
  memcpy(work, values, sizeof(float) * n);
  int l = 0, m = n - 1;
  while (l < m) {
    const float x = work[k];
    int i = l, j = m;
    do {
      // Both scans stop at elements equal to the pivot, so the pivot itself keeps them inside the
      // range on the first pass.
      while (work[i] < x)
        ++i;
      while (x < work[j])
        --j;
      if (i <= j) {
        const float t = work[i];
        work[i] = work[j];
        work[j] = t;
        ++i;
        --j;
      }
    } while (i <= j);
    // Everything up to j is at most the pivot and everything from i on at least the pivot. When k
    // lies between j and i, both limits move, l passes m, and the loop ends with the pivot in its
    // final place.
    if (j < k)
      l = i;
    if (k < i)
      m = j;
  }
  return work[k];
}
