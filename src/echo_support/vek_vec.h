// The array kernels that the echo filters, the delay estimator and the
// post-filter run on every bin of every block: multiply-accumulate, complex
// products and smoothing of split spectra, the accumulation of a
// partitioned-block convolution, a dot product, arg-max searches and a k-th
// smallest selection (a median without sorting).
//
//   VekVec_MultiplyAccumulate(&dst, &a, &b, 513);     // dst[i] += a[i] b[i]
//   float* work = VekVec_SelectWork_Create();
//   const float v[3] = {3, 1, 2};
//   VekVec_KthSmallest(work, v, 3, 1);                // 2
//   VekVec_SelectWork_Free(work);
//
// The caller passes the element (or bin) count; the descriptors' lengths
// play no part except where a comment says so. Every product-sum is an
// exact fused multiply-add per element, so results do not depend on
// alignment or on the vector width: the NEON code (SIMDe's on x86) equals
// the portable code in vek_vec_variants.h bit for bit. The vector paths
// take arrays aligned to kVekVecAlignment bytes; others run element by
// element. Kernels assert their contracts and never allocate, except the
// work buffer's own create. Pure functions; any thread.
#ifndef SRC_ECHO_SUPPORT_VEK_VEC_H_
#define SRC_ECHO_SUPPORT_VEK_VEC_H_

#include "src/common/vek_fft.h"

// Alignment in bytes that lets the element-wise kernels use vectors.
constexpr int kVekVecAlignment = 32;
// Largest input of the selection (one 20 ms frame at 96 kHz).
constexpr int kVekVecSelectMax = 1920;

// dst[i] += a[i] b[i] for i < n.
void VekVec_MultiplyAccumulate(VekFloatBuffer* dst, const VekFloatBuffer* a,
                               const VekFloatBuffer* b, int n);
// out[k] = a[k] conj(b[k]) for k < n: re = a.re b.re + a.im b.im,
// im = a.im b.re - a.re b.im (the second product of each fused).
void VekVec_ComplexMultiplyConjugate(VekComplexBuffer* out,
                                     const VekComplexBuffer* a,
                                     const VekComplexBuffer* b, int n);
// out[k] = w a[k] + (1 - w) b[k] for k < n, real and imaginary parts (the
// first product fused).
void VekVec_ComplexSmooth(VekComplexBuffer* out, const VekComplexBuffer* a,
                          const VekComplexBuffer* b, int n, float w);
// Clears |out| over its whole length, then adds x[p][k] h[p][k] (plain
// complex product, one fused step per term) for every partition p < count
// and bin k < n, partitions in order.
void VekVec_ComplexMacPartitions(const VekComplexBuffer* x,
                                 const VekComplexBuffer* h, int count, int n,
                                 VekComplexBuffer* out);
// Sum of a[i] b[i] over the first 2 floor(n / 2) elements, even and odd
// elements in two fused sums added at the end; 0 for n < 2.
float VekVec_Dot(const float* a, const float* b, int n);
// Index in [first, end) of a largest value; ties keep the earliest, |first|
// when the range is empty.
int VekVec_ArgMax(const VekFloatBuffer* buffer, int first, int end);
// Indices in [first, end) of a smallest and of a largest value, as above.
void VekVec_ArgMinMax(int* min_index, int* max_index,
                      const VekFloatBuffer* buffer, int first, int end);
// A zeroed work buffer of 1920 floats, or null.
float* VekVec_SelectWork_Create();
void VekVec_SelectWork_Free(float* work);
// The k-th smallest (from 0) of |values|' n elements, found in |work| by
// Hoare's selection; 0 when n is outside 1..1920 or k outside 0..n-1.
float VekVec_KthSmallest(float* work, const float* values, int n, int k);

#endif  // SRC_ECHO_SUPPORT_VEK_VEC_H_
