/*
 * Computes depthwise convolution with NEON, where output channel g depends only on input channel
 * g, its own weights and its bias. Data is either packed, with four channels interleaved at every
 * column, or unpacked. The loops take their extents from top and read windows without bounds
 * checks, so top must arrive sized and bottom must already include any border. The fixed 3x3 and
 * 5x5 kernels finish a row in narrower steps, while the general ones walk an offset table and end
 * with an activation. Addition order and fused or separate rounding shape the low bits of results,
 * so reordering sums changes output.
 */
#include "qvex/layer/arm/convolution_depthwise_kernels.h"

#include <math.h>

#include <type_traits>
#include <vector>

#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/convolution_depthwise_half_kernels.h"
#include "qvex/layer/arm/convolution_depthwise_tiles_arm64.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Hints a few hundred bytes ahead of the row loads; the distances only
// affect speed.
inline void prefetch(const void* p) { __builtin_prefetch(p); }

// An empty bias tensor stands for zero. Otherwise group g owns floats 4g to 4g + 3, one per lane;
// the bias is read as single precision even when the kernel and data are stored in 16 bits.
inline float32x4_t bias4(const Tensor& bias, int g) {
  return bias.empty() ? vdupq_n_f32(0.f)
                      : vld1q_f32(bias.ptr<const float>() + g * 4);
}

// The unpacked counterpart of bias4, with one float per channel and the same zero for an empty
// tensor.
inline float bias1(const Tensor& bias, int g) {
  return bias.empty() ? 0.f : bias.ptr<const float>()[g];
}

// Kept apart from vfmaq_f32, which rounds once: here the product and the sum are two operations,
// so exchanging the two forms can change the low bits of an output.
inline float32x4_t mla(float32x4_t s, float32x4_t a, float32x4_t b) {
  return vaddq_f32(s, vmulq_f32(a, b));
}

// s + k[0] r[0] + k[1] r[step] + k[2] r[2 step], fused, left to right.
template <class S = storage::Fp32>
inline float32x4_t row3(float32x4_t s, const float32x4_t* k,
                        const typename S::T* r, int step) {
  // With packed data step is 4, so each load is the next column of the same four channels. With
  // unpacked data step is 1 and the loads overlap: lanes hold columns 0 to 3, then 1 to 4, then 2
  // to 5, which yields four neighbouring outputs at once.
  s = vfmaq_f32(s, k[0], S::load4(r));
  s = vfmaq_f32(s, k[1], S::load4(r + step));
  return vfmaq_f32(s, k[2], S::load4(r + 2 * step));
}

// Lanes p[0], p[2], p[4], p[6]: reads those four only.
inline float32x4_t even4(const float* p) {
  // A deinterleaving load of eight floats would also touch p[7]. For the last outputs of a
  // stride-2 row that element can lie one past the end of the input row, so the lanes are filled
  // one by one.
  float32x4_t v = vdupq_n_f32(p[0]);
  v = vsetq_lane_f32(p[2], v, 1);
  v = vsetq_lane_f32(p[4], v, 2);
  return vsetq_lane_f32(p[6], v, 3);
}

// One output of a packed kernel on a single row: bias, then the window in
// row-major order, multiplied and added separately.
template <class S, int K>
inline float32x4_t window_separate(float32x4_t s, const float32x4_t* k,
                                   const typename S::T* r, int row) {
  // The row argument counts stored elements, not columns, so it already contains the factor four
  // that kx needs here.
  for (int ky = 0; ky < K; ky++)
    for (int kx = 0; kx < K; kx++)
      s = mla(s, k[ky * K + kx], S::load4(r + ky * row + kx * 4));
  return s;
}

// The same, fused.
template <class S, int K>
inline float32x4_t window_fused(float32x4_t s, const float32x4_t* k,
                                const typename S::T* r, int row) {
  for (int ky = 0; ky < K; ky++)
    for (int kx = 0; kx < K; kx++)
      s = vfmaq_f32(s, k[ky * K + kx], S::load4(r + ky * row + kx * 4));
  return s;
}

// The one-column step of the unpacked kernels: per kernel row the products
// added separately left to right; with three rows the bias takes the fourth
// lane and the lanes sum as (l0 + l1) + (l2 + l3), with five the row sums
// are added to the bias in order.
template <int K>
inline float column_sum(float bias, const float* k, const float* r, int row) {
  // Row sums are kept apart until the end because the order in which they meet the bias differs
  // between the two sizes.
  float rows[K];
  for (int ky = 0; ky < K; ky++) {
    float s = r[ky * row] * k[ky * K];
    for (int kx = 1; kx < K; kx++)
      s = s + r[ky * row + kx] * k[ky * K + kx];
    rows[ky] = s;
  }
  // The grouping is visible in the result. Row sums 1e8, -1e8 and 1 with bias 1 give 0 + 2 = 2
  // here, while adding them in order to the bias would give 1, since 1e8 + 1 rounds back to 1e8.
  if (K == 3)
    return (rows[0] + rows[1]) + (rows[2] + bias);
  float s = bias;
  for (int ky = 0; ky < K; ky++)
    s = s + rows[ky];
  return s;
}

}  // namespace

namespace {

// Whether the four-column steps of a pair of rows run as the assembly loop
// of convolution_depthwise_tiles_arm64.h (single precision on arm64): gcc
// spends twice the multiply-adds' instructions around the intrinsic step,
// which keeps serving bfloat16 and x86.
#if defined(__aarch64__)
template <class S>
constexpr bool kAssemblyTiles = std::is_same<S, storage::Fp32>::value;
#else
template <class S>
constexpr bool kAssemblyTiles = false;
#endif

// The packed 3x3 kernels over storage S (single precision, or bfloat16
// widened on load and truncated on store); arithmetic in single precision.
template <class S>
void dw3x3s1p4(const Tensor& bottom, Tensor& top, const Tensor& kernel,
               const Tensor& bias) {
  using T = typename S::T;
  const int outw = top.w, outh = top.h;
  // Elements per input row, with rows taken as adjacent inside a channel. A 3x3 window at stride 1
  // needs bottom to be at least outw + 2 columns wide and outh + 2 rows high.
  const int row = bottom.w * 4;
  for (int g = 0; g < top.c; g++) {
    const float32x4_t b = bias4(bias, g);
    float32x4_t k[9];
    // Nine positions times four lanes make 36 weights per group, so group 2 starts at element 72.
    // They are loaded once into k and reused for the whole group.
    const T* kp = kernel.ptr<const T>() + g * 36;
    for (int i = 0; i < 9; i++)
      k[i] = S::load4(kp + i * 4);
    const T* in = bottom.channel_ptr<const T>(g);
    // Output rows are written while later windows still have input to read, so top needs storage
    // that does not overlap bottom.
    T* out = top.channel_ptr<T>(g);
    int y = 0;
    // Output rows y and y + 1 both look at input rows y + 1 and y + 2. Making them together needs
    // four input rows where two separate passes would load six.
    for (; y + 1 < outh; y += 2) {
      const T* r0 = in + static_cast<size_t>(y) * row;
      const T* r1 = r0 + row;
      const T* r2 = r1 + row;
      const T* r3 = r2 + row;
      T* o0 = out + static_cast<size_t>(y) * outw * 4;
      T* o1 = o0 + outw * 4;
      // Every step of a pair adds its products in the widest step's order.
      auto pair = [&](int x) {
        const int i = x * 4;
        // The first output starts from its middle row and takes its top row last, in step with a0
        // to a3 in the four-column loop below. Changing one without the other would make rounding
        // depend on which step produced a column.
        float32x4_t s0 = row3<S>(b, k + 3, r1 + i, 4);
        s0 = row3<S>(s0, k + 6, r2 + i, 4);
        s0 = row3<S>(s0, k + 0, r0 + i, 4);
        float32x4_t s1 = row3<S>(b, k + 0, r1 + i, 4);
        s1 = row3<S>(s1, k + 3, r2 + i, 4);
        s1 = row3<S>(s1, k + 6, r3 + i, 4);
        S::store4(o0 + i, s0);
        S::store4(o1 + i, s1);
      };
      int x = 0;
      // Being constexpr, this leaves only the chosen branch instantiated for a given S. Either
      // branch leaves x at the first column still to be made, which the loops after it rely on.
      if constexpr (kAssemblyTiles<S>) {
#if defined(__aarch64__)
        // Only whole groups of four go to the tiles: outw = 11 gives two tiles and x = 8, leaving
        // columns 8 to 10 to the steps below. With fewer than four columns x stays 0 and those
        // steps make the entire row.
        if (outw >= 4) {
          // The row stride is passed in bytes here, unlike the element counts used for pointer
          // arithmetic elsewhere in this function.
          depthwise_3x3s1_tiles_f32(r0, row * sizeof(T), o0, o1, outw / 4, k,
                                    b);
          x = outw & ~3;
        }
#endif
      } else {
        // Four output columns need input columns x to x + 5. The condition x + 3 < outw keeps x +
        // 5 within outw + 1, the last column of the narrowest permitted input.
        for (; x + 3 < outw; x += 4) {
          prefetch(r0 + x * 4 + 64);
          prefetch(r1 + x * 4 + 64);
          prefetch(r2 + x * 4 + 64);
          prefetch(r3 + x * 4 + 64);
          prefetch(r0 + x * 4 + 128);
          // Eight output vectors in registers, each input row loaded once:
          // the first row's sums see rows 1, 2, 0, the second's 1, 2, 3.
          const float32x4_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3],
                            k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7],
                            k8 = k[8];
          // The a sums belong to output row y and the c sums to row y + 1; the digit is the column
          // offset from x. All eight start from the bias.
          float32x4_t a0 = b, a1 = b, a2 = b, a3 = b;
          float32x4_t c0 = b, c1 = b, c2 = b, c3 = b;
          float32x4_t v0, v1, v2, v3, v4, v5;
          // Register vj holds input column x + j, and output column j uses vj, vj+1 and vj+2. The
          // same six registers are reloaded for every input row, so all uses of one row must come
          // before the next set of loads.
          v0 = S::load4(r1 + (x + 0) * 4);
          v1 = S::load4(r1 + (x + 1) * 4);
          v2 = S::load4(r1 + (x + 2) * 4);
          v3 = S::load4(r1 + (x + 3) * 4);
          v4 = S::load4(r1 + (x + 4) * 4);
          v5 = S::load4(r1 + (x + 5) * 4);
          // Input row 1 is the middle of the first output's window, hence weights k3 to k5.
          a0 = vfmaq_f32(a0, k3, v0);
          a0 = vfmaq_f32(a0, k4, v1);
          a0 = vfmaq_f32(a0, k5, v2);
          a1 = vfmaq_f32(a1, k3, v1);
          a1 = vfmaq_f32(a1, k4, v2);
          a1 = vfmaq_f32(a1, k5, v3);
          a2 = vfmaq_f32(a2, k3, v2);
          a2 = vfmaq_f32(a2, k4, v3);
          a2 = vfmaq_f32(a2, k5, v4);
          a3 = vfmaq_f32(a3, k3, v3);
          a3 = vfmaq_f32(a3, k4, v4);
          a3 = vfmaq_f32(a3, k5, v5);
          // The same input row is the top of the second output's window, so here it meets weights
          // k0 to k2.
          c0 = vfmaq_f32(c0, k0, v0);
          c0 = vfmaq_f32(c0, k1, v1);
          c0 = vfmaq_f32(c0, k2, v2);
          c1 = vfmaq_f32(c1, k0, v1);
          c1 = vfmaq_f32(c1, k1, v2);
          c1 = vfmaq_f32(c1, k2, v3);
          c2 = vfmaq_f32(c2, k0, v2);
          c2 = vfmaq_f32(c2, k1, v3);
          c2 = vfmaq_f32(c2, k2, v4);
          c3 = vfmaq_f32(c3, k0, v3);
          c3 = vfmaq_f32(c3, k1, v4);
          c3 = vfmaq_f32(c3, k2, v5);
          // Input row 2 also serves both outputs, as the bottom row of the first window (k6 to k8)
          // and the middle row of the second (k3 to k5).
          v0 = S::load4(r2 + (x + 0) * 4);
          v1 = S::load4(r2 + (x + 1) * 4);
          v2 = S::load4(r2 + (x + 2) * 4);
          v3 = S::load4(r2 + (x + 3) * 4);
          v4 = S::load4(r2 + (x + 4) * 4);
          v5 = S::load4(r2 + (x + 5) * 4);
          a0 = vfmaq_f32(a0, k6, v0);
          a0 = vfmaq_f32(a0, k7, v1);
          a0 = vfmaq_f32(a0, k8, v2);
          a1 = vfmaq_f32(a1, k6, v1);
          a1 = vfmaq_f32(a1, k7, v2);
          a1 = vfmaq_f32(a1, k8, v3);
          a2 = vfmaq_f32(a2, k6, v2);
          a2 = vfmaq_f32(a2, k7, v3);
          a2 = vfmaq_f32(a2, k8, v4);
          a3 = vfmaq_f32(a3, k6, v3);
          a3 = vfmaq_f32(a3, k7, v4);
          a3 = vfmaq_f32(a3, k8, v5);
          c0 = vfmaq_f32(c0, k3, v0);
          c0 = vfmaq_f32(c0, k4, v1);
          c0 = vfmaq_f32(c0, k5, v2);
          c1 = vfmaq_f32(c1, k3, v1);
          c1 = vfmaq_f32(c1, k4, v2);
          c1 = vfmaq_f32(c1, k5, v3);
          c2 = vfmaq_f32(c2, k3, v2);
          c2 = vfmaq_f32(c2, k4, v3);
          c2 = vfmaq_f32(c2, k5, v4);
          c3 = vfmaq_f32(c3, k3, v3);
          c3 = vfmaq_f32(c3, k4, v4);
          c3 = vfmaq_f32(c3, k5, v5);
          // Input row 0 lies above the second window, so only the a sums take it.
          v0 = S::load4(r0 + (x + 0) * 4);
          v1 = S::load4(r0 + (x + 1) * 4);
          v2 = S::load4(r0 + (x + 2) * 4);
          v3 = S::load4(r0 + (x + 3) * 4);
          v4 = S::load4(r0 + (x + 4) * 4);
          v5 = S::load4(r0 + (x + 5) * 4);
          a0 = vfmaq_f32(a0, k0, v0);
          a0 = vfmaq_f32(a0, k1, v1);
          a0 = vfmaq_f32(a0, k2, v2);
          a1 = vfmaq_f32(a1, k0, v1);
          a1 = vfmaq_f32(a1, k1, v2);
          a1 = vfmaq_f32(a1, k2, v3);
          a2 = vfmaq_f32(a2, k0, v2);
          a2 = vfmaq_f32(a2, k1, v3);
          a2 = vfmaq_f32(a2, k2, v4);
          a3 = vfmaq_f32(a3, k0, v3);
          a3 = vfmaq_f32(a3, k1, v4);
          a3 = vfmaq_f32(a3, k2, v5);
          // Input row 3 lies below the first window, so only the c sums take it, which completes
          // them.
          v0 = S::load4(r3 + (x + 0) * 4);
          v1 = S::load4(r3 + (x + 1) * 4);
          v2 = S::load4(r3 + (x + 2) * 4);
          v3 = S::load4(r3 + (x + 3) * 4);
          v4 = S::load4(r3 + (x + 4) * 4);
          v5 = S::load4(r3 + (x + 5) * 4);
          c0 = vfmaq_f32(c0, k6, v0);
          c0 = vfmaq_f32(c0, k7, v1);
          c0 = vfmaq_f32(c0, k8, v2);
          c1 = vfmaq_f32(c1, k6, v1);
          c1 = vfmaq_f32(c1, k7, v2);
          c1 = vfmaq_f32(c1, k8, v3);
          c2 = vfmaq_f32(c2, k6, v2);
          c2 = vfmaq_f32(c2, k7, v3);
          c2 = vfmaq_f32(c2, k8, v4);
          c3 = vfmaq_f32(c3, k6, v3);
          c3 = vfmaq_f32(c3, k7, v4);
          c3 = vfmaq_f32(c3, k8, v5);
          S::store4(o0 + (x + 0) * 4, a0);
          S::store4(o1 + (x + 0) * 4, c0);
          S::store4(o0 + (x + 1) * 4, a1);
          S::store4(o1 + (x + 1) * 4, c1);
          S::store4(o0 + (x + 2) * 4, a2);
          S::store4(o1 + (x + 2) * 4, c2);
          S::store4(o0 + (x + 3) * 4, a3);
          S::store4(o1 + (x + 3) * 4, c3);
        }
      }
      // Both tail loops go through the same lambda, so a column gets the same arithmetic whether
      // it is made in a group of two or alone. For outw = 7 on the intrinsic path the steps are 4,
      // 2 and 1.
      for (; x + 1 < outw; x += 2) {
        pair(x);
        pair(x + 1);
      }
      for (; x < outw; x++)
        pair(x);
    }
    // Runs at most once, for the last row of an odd height. Its fused sums take window rows in
    // order 0, 1, 2, whereas the first row of a pair uses 1, 2, 0, so the two are not
    // interchangeable bit for bit.
    for (; y < outh; y++) {
      const T* r0 = in + static_cast<size_t>(y) * row;
      T* o = out + static_cast<size_t>(y) * outw * 4;
      // Four- and two-column steps fused in row-major order, a one-column
      // step multiplied and added separately.
      const int fused = outw & ~1;
      int x = 0;
      // Clearing the lowest bit of outw leaves at most one column for the separate step: outw = 7
      // gives fused = 6, and column 6 goes to the loop below.
      for (; x < fused; x++) {
        prefetch(r0 + x * 4 + 64);
        S::store4(o + x * 4, window_fused<S, 3>(b, k, r0 + x * 4, row));
      }
      for (; x < outw; x++)
        S::store4(o + x * 4, window_separate<S, 3>(b, k, r0 + x * 4, row));
    }
  }
}

// The stride-2 form makes one output row at a time. Windows of adjacent outputs share a single
// input row or column, and each is evaluated from its own loads.
template <class S>
void dw3x3s2p4(const Tensor& bottom, Tensor& top, const Tensor& kernel,
               const Tensor& bias) {
  using T = typename S::T;
  const int outw = top.w, outh = top.h;
  const int row = bottom.w * 4;
  for (int g = 0; g < top.c; g++) {
    const float32x4_t b = bias4(bias, g);
    float32x4_t k[9];
    const T* kp = kernel.ptr<const T>() + g * 36;
    for (int i = 0; i < 9; i++)
      k[i] = S::load4(kp + i * 4);
    const T* in = bottom.channel_ptr<const T>(g);
    T* out = top.channel_ptr<T>(g);
    for (int y = 0; y < outh; y++) {
      // Output row y covers input rows 2y to 2y + 2, so row 3 reads rows 6, 7 and 8. The input
      // must therefore have at least 2 * outh + 1 rows and 2 * outw + 1 columns.
      const T* r0 = in + static_cast<size_t>(2 * y) * row;
      T* o = out + static_cast<size_t>(y) * outw * 4;
      int x = 0;
      // Four- and two-column steps fused in row-major order, the last
      // column multiplied and added separately.
      for (; x + 3 < outw; x += 4) {
        prefetch(r0 + x * 8 + 64);
        prefetch(r0 + row + x * 8 + 64);
        prefetch(r0 + 2 * row + x * 8 + 64);
        // An output column advances the input by two columns of four values, hence the factor 8
        // beside the factor 4 for the output.
        for (int j = 0; j < 4; j++)
          S::store4(o + (x + j) * 4,
                    window_fused<S, 3>(b, k, r0 + (x + j) * 8, row));
      }
      for (; x + 1 < outw; x += 2)
        for (int j = 0; j < 2; j++)
          S::store4(o + (x + j) * 4,
                    window_fused<S, 3>(b, k, r0 + (x + j) * 8, row));
      // Reached by one column when outw is odd. Its separate rounding means that it can differ in
      // the low bits from a fused column with identical input.
      for (; x < outw; x++)
        S::store4(o + x * 4, window_separate<S, 3>(b, k, r0 + x * 8, row));
    }
  }
}

}  // namespace

// The fixed-size kernels take no activation arguments and store the plain sums; an activation,
// where one is wanted, has to be applied separately.
void depthwise_3x3_stride1_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  dw3x3s1p4<storage::Fp32>(bottom, top, kernel, bias);
}

void depthwise_3x3_stride2_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  dw3x3s2p4<storage::Fp32>(bottom, top, kernel, bias);
}

// Input, output and weights must all be stored as bfloat16, but the bias is still read as
// single-precision floats.
void depthwise_3x3_stride1_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias) {
  dw3x3s1p4<storage::Bf16>(bottom, top, kernel, bias);
}

void depthwise_3x3_stride2_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias) {
  dw3x3s2p4<storage::Bf16>(bottom, top, kernel, bias);
}

namespace {

// Stride affects only where a window starts, so one body serves both strides. The input must be at
// least (outw - 1) * Stride + 5 columns wide, and likewise for its height.
template <int Stride>
void depthwise_5x5_pack4(const Tensor& bottom, Tensor& top,
                         const Tensor& kernel, const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w * 4;
  for (int g = 0; g < top.c; g++) {
    const float32x4_t b = bias4(bias, g);
    float32x4_t k[25];
    // Each group has 25 positions times four lanes, that is 100 weights.
    const float* kp = kernel.ptr<const float>() + g * 100;
    for (int i = 0; i < 25; i++)
      k[i] = vld1q_f32(kp + i * 4);
    const float* in = bottom.channel_ptr<const float>(g);
    float* out = top.channel_ptr<float>(g);
    // Every step of both kernels multiplies and adds separately, bias then
    // positions in row-major order, so the steps differ only in how many
    // outputs they hold.
    for (int y = 0; y < outh; y++) {
      const float* r0 = in + static_cast<size_t>(Stride * y) * row;
      float* o = out + static_cast<size_t>(y) * outw * 4;
      for (int x = 0; x < outw; x++)
        vst1q_f32(o + x * 4, (window_separate<storage::Fp32, 5>(
                                 b, k, r0 + x * Stride * 4, row)));
    }
  }
}

}  // namespace

void depthwise_5x5_stride1_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  depthwise_5x5_pack4<1>(bottom, top, kernel, bias);
}

void depthwise_5x5_stride2_pack4(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  depthwise_5x5_pack4<2>(bottom, top, kernel, bias);
}

// With one channel per plane the four lanes hold four neighbouring output columns instead of four
// channels. Each weight is therefore copied to all lanes, while the scalar tail reads the same
// weights directly through kp.
void depthwise_3x3_stride1_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w;
  for (int g = 0; g < top.c; g++) {
    const float bs = bias1(bias, g);
    const float32x4_t b = vdupq_n_f32(bs);
    const float* kp = kernel.ptr<const float>() + g * 9;
    float32x4_t k[9];
    for (int i = 0; i < 9; i++)
      k[i] = vdupq_n_f32(kp[i]);
    const float* in = bottom.channel_ptr<const float>(g);
    float* out = top.channel_ptr<float>(g);
    int y = 0;
    // As in the packed kernel, two output rows share their middle input rows, and an odd last row
    // is left to the loop after this one.
    for (; y + 1 < outh; y += 2) {
      const float* r0 = in + static_cast<size_t>(y) * row;
      const float* r1 = r0 + row;
      const float* r2 = r1 + row;
      const float* r3 = r2 + row;
      float* o0 = out + static_cast<size_t>(y) * outw;
      float* o1 = o0 + outw;
      // Four neighbouring outputs of both rows.
      auto quad = [&](int x) {
        float32x4_t s0 = row3(b, k + 0, r0 + x, 1);
        s0 = row3(s0, k + 3, r1 + x, 1);
        s0 = row3(s0, k + 6, r2 + x, 1);
        // The second output adds its bottom window row first and then its top and middle rows,
        // unlike the first output, which goes from top to bottom. The sequence determines how the
        // sums round.
        float32x4_t s1 = row3(b, k + 6, r3 + x, 1);
        s1 = row3(s1, k + 0, r1 + x, 1);
        s1 = row3(s1, k + 3, r2 + x, 1);
        vst1q_f32(o0 + x, s0);
        vst1q_f32(o1 + x, s1);
      };
      int x = 0;
      // Steps of 8, 4 and 1 share out a row: outw = 14 takes one 8, one 4 and two single columns.
      // The wide step is two calls of quad, so it gives the same results as two steps of four.
      for (; x + 7 < outw; x += 8) {
        prefetch(r0 + x + 64);
        prefetch(r1 + x + 64);
        prefetch(r2 + x + 64);
        prefetch(r3 + x + 64);
        quad(x);
        quad(x + 4);
      }
      for (; x + 3 < outw; x += 4)
        quad(x);
      // The remaining columns, three at most, use column_sum, whose separate rounding and
      // different grouping can give other low bits than quad would.
      for (; x < outw; x++) {
        o0[x] = column_sum<3>(bs, kp, r0 + x, row);
        // The second output's window starts one input row lower, so it is summed from r1 with the
        // same weights.
        o1[x] = column_sum<3>(bs, kp, r1 + x, row);
      }
    }
    // The single leftover row follows the order of the first row of a pair, so its vector columns
    // are computed in the same way as there.
    for (; y < outh; y++) {
      const float* r0 = in + static_cast<size_t>(y) * row;
      const float* r1 = r0 + row;
      const float* r2 = r1 + row;
      float* o = out + static_cast<size_t>(y) * outw;
      int x = 0;
      for (; x + 3 < outw; x += 4) {
        prefetch(r0 + x + 64);
        float32x4_t s = row3(b, k + 0, r0 + x, 1);
        s = row3(s, k + 3, r1 + x, 1);
        vst1q_f32(o + x, row3(s, k + 6, r2 + x, 1));
      }
      for (; x < outw; x++)
        o[x] = column_sum<3>(bs, kp, r0 + x, row);
    }
  }
}

// Sums are gathered by kernel column: three partial sums, each running down the three window rows,
// are joined at the end. The vector step and the scalar tail keep the same grouping.
void depthwise_3x3_stride2_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w;
  for (int g = 0; g < top.c; g++) {
    const float bs = bias1(bias, g);
    const float32x4_t b = vdupq_n_f32(bs);
    const float* kp = kernel.ptr<const float>() + g * 9;
    float32x4_t k[9];
    for (int i = 0; i < 9; i++)
      k[i] = vdupq_n_f32(kp[i]);
    const float* in = bottom.channel_ptr<const float>(g);
    float* out = top.channel_ptr<float>(g);
    for (int y = 0; y < outh; y++) {
      const float* r[3];
      r[0] = in + static_cast<size_t>(2 * y) * row;
      r[1] = r[0] + row;
      r[2] = r[1] + row;
      float* o = out + static_cast<size_t>(y) * outw;
      int x = 0;
      for (; x + 3 < outw; x += 4) {
        prefetch(r[0] + 2 * x + 64);
        prefetch(r[1] + 2 * x + 64);
        prefetch(r[2] + 2 * x + 64);
        float32x4_t c[3];
        // Partial sum kx combines weights kx, 3 + kx and 6 + kx. Lane j belongs to output x + j
        // and reads input column 2 * (x + j) + kx, which is why even4 takes every second element.
        for (int kx = 0; kx < 3; kx++) {
          // Only the last column's sum starts from the bias; the other two start from a bare
          // product. Adding the bias to more than one of them would count it repeatedly.
          float32x4_t s =
              kx == 2 ? vfmaq_f32(b, k[2], even4(r[0] + 2 * x + 2))
                      : vmulq_f32(even4(r[0] + 2 * x + kx), k[kx]);
          s = vfmaq_f32(s, k[3 + kx], even4(r[1] + 2 * x + kx));
          c[kx] = vfmaq_f32(s, k[6 + kx], even4(r[2] + 2 * x + kx));
        }
        vst1q_f32(o + x, vaddq_f32(vaddq_f32(c[0], c[1]), c[2]));
      }
      // The last columns with the same grouping, one at a time.
      for (; x < outw; x++) {
        float c[3];
        for (int kx = 0; kx < 3; kx++) {
          const float* p = r[0] + 2 * x + kx;
          // fmaf rounds once, as vfmaq_f32 does, and the bias again enters through column 2. This
          // keeps the tail on the same arithmetic as the vector step.
          float s = kx == 2 ? fmaf(kp[2], p[0], bs) : p[0] * kp[kx];
          s = fmaf(kp[3 + kx], p[row], s);
          c[kx] = fmaf(kp[6 + kx], p[2 * row], s);
        }
        o[x] = (c[0] + c[1]) + c[2];
      }
    }
  }
}

// Vector steps fuse the products in a fixed order that starts from the bias, while leftover
// columns use column_sum, which rounds separately. A stride-1 window needs outw + 4 input columns
// and outh + 4 input rows.
void depthwise_5x5_stride1_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w;
  // Order in which the five columns of a kernel row are added: both ends first, then the middle.
  // Every vector step goes through krow and so shares it.
  static const int kPositions[5] = {0, 4, 1, 2, 3};
  for (int g = 0; g < top.c; g++) {
    const float bs = bias1(bias, g);
    const float32x4_t b = vdupq_n_f32(bs);
    const float* kp = kernel.ptr<const float>() + g * 25;
    float32x4_t k[25];
    for (int i = 0; i < 25; i++)
      k[i] = vdupq_n_f32(kp[i]);
    const float* in = bottom.channel_ptr<const float>(g);
    float* out = top.channel_ptr<float>(g);
    // Kernel row ky of window row |r|, positions 0, 4, 1, 2, 3, fused.
    auto krow = [&](float32x4_t s, int ky, const float* r) {
      for (int i = 0; i < 5; i++) {
        const int kx = kPositions[i];
        s = vfmaq_f32(s, k[ky * 5 + kx], vld1q_f32(r + kx));
      }
      return s;
    };
    int y = 0;
    for (; y + 1 < outh; y += 2) {
      const float* r0 = in + static_cast<size_t>(y) * row;
      float* o0 = out + static_cast<size_t>(y) * outw;
      float* o1 = o0 + outw;
      auto quad = [&](int x) {
        float32x4_t s0 = b;
        // This order visits input rows 1, 2, 3, 4 and then 0. The second output below starts one
        // row lower and visits input rows 1 to 5, so the two agree on the first four rows.
        for (int ky : {1, 2, 3, 4, 0})
          s0 = krow(s0, ky, r0 + ky * row + x);
        float32x4_t s1 = b;
        for (int ky = 0; ky < 5; ky++)
          s1 = krow(s1, ky, r0 + (ky + 1) * row + x);
        vst1q_f32(o0 + x, s0);
        vst1q_f32(o1 + x, s1);
      };
      int x = 0;
      for (; x + 7 < outw; x += 8) {
        // A pair of 5x5 windows one row apart spans six input rows.
        for (int i = 0; i < 6; i++)
          prefetch(r0 + i * row + x + 64);
        quad(x);
        quad(x + 4);
      }
      for (; x + 3 < outw; x += 4)
        quad(x);
      // At most three columns are left here; outw = 15 is split into 8, 4 and three single
      // columns.
      for (; x < outw; x++) {
        o0[x] = column_sum<5>(bs, kp, r0 + x, row);
        o1[x] = column_sum<5>(bs, kp, r0 + row + x, row);
      }
    }
    for (; y < outh; y++) {
      const float* r0 = in + static_cast<size_t>(y) * row;
      float* o = out + static_cast<size_t>(y) * outw;
      int x = 0;
      // The leftover row has only the four-column step, with kernel rows ordered as for the first
      // output of a pair.
      for (; x + 3 < outw; x += 4) {
        float32x4_t s = b;
        for (int ky : {1, 2, 3, 4, 0})
          s = krow(s, ky, r0 + ky * row + x);
        vst1q_f32(o + x, s);
      }
      for (; x < outw; x++)
        o[x] = column_sum<5>(bs, kp, r0 + x, row);
    }
  }
}

// Splits the 25 window positions by parity into two independent sums and adds them last. Unlike
// the stride-1 kernel, the scalar tail repeats the vector step's grouping.
void depthwise_5x5_stride2_pack1(const Tensor& bottom, Tensor& top,
                                 const Tensor& kernel, const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w;
  for (int g = 0; g < top.c; g++) {
    const float bs = bias1(bias, g);
    const float32x4_t b = vdupq_n_f32(bs);
    const float* kp = kernel.ptr<const float>() + g * 25;
    float32x4_t k[25];
    for (int i = 0; i < 25; i++)
      k[i] = vdupq_n_f32(kp[i]);
    const float* in = bottom.channel_ptr<const float>(g);
    float* out = top.channel_ptr<float>(g);
    // Turns a row-major kernel position into an input address: position 13 is row 2, column 3,
    // hence r0 + 2 * row + 3. Callers add 2 * x for the output column.
    auto at = [&](const float* r0, int pos) {
      return r0 + (pos / 5) * row + pos % 5;
    };
    for (int y = 0; y < outh; y++) {
      const float* r0 = in + static_cast<size_t>(2 * y) * row;
      float* o = out + static_cast<size_t>(y) * outw;
      // Four outputs from column |x|: odd positions onto the bias, even
      // ones onto the product of position 0.
      auto quad = [&](int x) {
        float32x4_t odd = b;
        for (int pos = 1; pos < 25; pos += 2)
          odd = vfmaq_f32(odd, k[pos], even4(at(r0, pos) + 2 * x));
        // The even sum takes thirteen positions, 0 to 24, and starts without the bias, because the
        // twelve odd positions already carry it.
        float32x4_t even = vmulq_f32(even4(at(r0, 0) + 2 * x), k[0]);
        for (int pos = 2; pos < 25; pos += 2)
          even = vfmaq_f32(even, k[pos], even4(at(r0, pos) + 2 * x));
        vst1q_f32(o + x, vaddq_f32(odd, even));
      };
      int x = 0;
      // There is no step of four after this one, so up to seven columns go to the scalar loop:
      // outw = 15 makes 8 by vector and 7 singly.
      for (; x + 7 < outw; x += 8) {
        for (int i = 0; i < 5; i++)
          prefetch(r0 + i * row + 2 * x + 64);
        quad(x);
        quad(x + 4);
      }
      // Uses fmaf on the same two parity groups, so the single columns follow the order and the
      // one-rounding rule of quad.
      for (; x < outw; x++) {
        float odd = bs;
        for (int pos = 1; pos < 25; pos += 2)
          odd = fmaf(kp[pos], at(r0, pos)[2 * x], odd);
        float even = at(r0, 0)[2 * x] * kp[0];
        for (int pos = 2; pos < 25; pos += 2)
          even = fmaf(kp[pos], at(r0, pos)[2 * x], even);
        o[x] = odd + even;
      }
    }
  }
}

namespace {

// Offsets are counted in columns, not stored elements, so packed callers multiply them by four.
// With a 3x3 kernel, dilation 2 and W = 10, position (ky 1, kx 2) is entry 5 and holds 1 * 2 * 10
// + 2 * 2 = 24.
std::vector<int> offsets_of(int kernel_w, int kernel_h, int dilation_w,
                            int dilation_h, int W) {
  std::vector<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      offsets[ky * kernel_w + kx] = ky * dilation_h * W + kx * dilation_w;
  return offsets;
}

// The general packed-by-4 kernel over storage S, its products added
// separately or (|Fused|) with one rounding.
template <class S, bool Fused>
void general_pack4(const Tensor& bottom, Tensor& top, const Tensor& kernel,
                   const Tensor& bias, int kernel_w, int kernel_h,
                   int dilation_w, int dilation_h, int stride_w, int stride_h,
                   int activation_type, const Tensor& activation_params) {
  using T = typename S::T;
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  // The offsets depend only on the kernel shape, dilation and input width, so one table serves all
  // groups and all output positions.
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  // Activation parameters are read as single precision whatever S is, like the bias.
  const float* params = activation_params.empty()
                            ? nullptr
                            : activation_params.ptr<const float>();
  const int outw = top.w, outh = top.h;
  for (int g = 0; g < top.c; g++) {
    const float32x4_t b = bias4(bias, g);
    // The cast comes before the multiplications, so the offset is formed in size_t and not in int.
    const T* kp = kernel.ptr<const T>() + static_cast<size_t>(g) * maxk * 4;
    const T* in = bottom.channel_ptr<const T>(g);
    T* out = top.channel_ptr<T>(g);
    for (int y = 0; y < outh; y++) {
      for (int x = 0; x < outw; x++) {
        // First element of the window, before any kernel offset. With stride 2 both ways and W =
        // 10, output (y 1, x 3) starts at (20 + 6) * 4 = 104.
        const T* origin = in + (static_cast<size_t>(y) * stride_h * W +
                                static_cast<size_t>(x) * stride_w) * 4;
        float32x4_t s = b;
        for (int k = 0; k < maxk; k++) {
          const float32x4_t v =
              S::load4(origin + static_cast<size_t>(offsets[k]) * 4);
          // Weights are loaded again for every output, whereas the fixed-size kernels keep them in
          // a local array. Fused is a template constant, so one instantiation always rounds in the
          // same manner.
          s = Fused ? vfmaq_f32(s, S::load4(kp + k * 4), v)
                    : mla(s, v, S::load4(kp + k * 4));
        }
        // The activation works on the single-precision sum, and only its result is converted to
        // the storage type.
        S::store4(out + (static_cast<size_t>(y) * outw + x) * 4,
                  activate_vec4(activation_type, params, s));
      }
    }
  }
}

// The general unpacked kernel over storage S: products and sums rounded
// separately, the scalar activation, one store conversion.
template <class S>
void general_pack1(const Tensor& bottom, Tensor& top, const Tensor& kernel,
                   const Tensor& bias, int kernel_w, int kernel_h,
                   int dilation_w, int dilation_h, int stride_w, int stride_h,
                   int activation_type, const Tensor& activation_params) {
  using T = typename S::T;
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  const float* params = activation_params.empty()
                            ? nullptr
                            : activation_params.ptr<const float>();
  const int outw = top.w, outh = top.h;
  for (int g = 0; g < top.c; g++) {
    const float b = bias1(bias, g);
    // One weight per position here, so neither the group start nor the weight index has the packed
    // kernel's factor of four.
    const T* kp = kernel.ptr<const T>() + static_cast<size_t>(g) * maxk;
    const T* in = bottom.channel_ptr<const T>(g);
    T* out = top.channel_ptr<T>(g);
    for (int y = 0; y < outh; y++) {
      for (int x = 0; x < outw; x++) {
        const T* origin = in + static_cast<size_t>(y) * stride_h * W +
                          static_cast<size_t>(x) * stride_w;
        float s = b;
        for (int k = 0; k < maxk; k++)
          s = s + S::load1(origin + offsets[k]) * S::load1(kp + k);
        S::store1(out + static_cast<size_t>(y) * outw + x,
                  apply_fused_activation(activation_type, params, s));
      }
    }
  }
}

// The bfloat16 5x5 kernels: fused from the bias; stride 1 makes rows in
// pairs, the first of a pair adding kernel rows 1, 2, 3, 4, 0 and the
// second 0 to 4; a single row adds them in row-major order.
template <int Stride>
void dw5x5p4_bf16(const Tensor& bottom, Tensor& top, const Tensor& kernel,
                  const Tensor& bias) {
  using S = storage::Bf16;
  using T = S::T;
  const int outw = top.w, outh = top.h;
  const int row = bottom.w * 4;
  // Row orders handed to the window lambda. They change only the sequence of additions, since the
  // row index selects both the weights and the input row.
  static const int kFirstOfPair[5] = {1, 2, 3, 4, 0};
  static const int kRowMajor[5] = {0, 1, 2, 3, 4};
  for (int g = 0; g < top.c; g++) {
    const float32x4_t b = bias4(bias, g);
    float32x4_t k[25];
    const T* kp = kernel.ptr<const T>() + g * 100;
    for (int i = 0; i < 25; i++)
      k[i] = S::load4(kp + i * 4);
    const T* in = bottom.channel_ptr<const T>(g);
    T* out = top.channel_ptr<T>(g);
    // Here r is the top left of the window and rows lists the five kernel rows in the order they
    // are added. Within a row the columns go from left to right.
    auto window = [&](const T* r, const int* rows) {
      float32x4_t s = b;
      for (int i = 0; i < 5; i++) {
        const int ky = rows[i];
        for (int kx = 0; kx < 5; kx++)
          s = vfmaq_f32(s, k[ky * 5 + kx], S::load4(r + ky * row + kx * 4));
      }
      return s;
    };
    int y = 0;
    // Only stride 1 makes pairs. At stride 2 y stays 0 and the single-row loop below makes every
    // row.
    if (Stride == 1) {
      for (; y + 1 < outh; y += 2) {
        const T* r0 = in + static_cast<size_t>(y) * row;
        T* o0 = out + static_cast<size_t>(y) * outw * 4;
        T* o1 = o0 + outw * 4;
        for (int x = 0; x < outw; x++) {
          // One set of hints per four columns is enough, as those columns advance the input by
          // only 16 values.
          if (x % 4 == 0)
            for (int i = 0; i < 6; i++)
              prefetch(r0 + i * row + x * 4 + 64);
          S::store4(o0 + x * 4, window(r0 + x * 4, kFirstOfPair));
          S::store4(o1 + x * 4, window(r0 + row + x * 4, kRowMajor));
        }
      }
    }
    // For stride 1 this handles just an odd last row: outh = 5 makes rows 0 to 3 as two pairs and
    // row 4 here, in row-major order, although rows 0 and 2 used the other order.
    for (; y < outh; y++) {
      const T* r0 = in + static_cast<size_t>(y) * Stride * row;
      T* o = out + static_cast<size_t>(y) * outw * 4;
      for (int x = 0; x < outw; x++)
        S::store4(o + x * 4, window(r0 + x * Stride * 4, kRowMajor));
    }
  }
}

}  // namespace

// Accepts any kernel size, dilation and stride, and applies the activation itself. Products and
// sums are rounded separately in this variant.
void depthwise_general_pack4(const Tensor& bottom, Tensor& top,
                             const Tensor& kernel, const Tensor& bias,
                             int kernel_w, int kernel_h, int dilation_w,
                             int dilation_h, int stride_w, int stride_h,
                             int activation_type,
                             const Tensor& activation_params) {
  general_pack4<storage::Fp32, false>(bottom, top, kernel, bias, kernel_w,
                                      kernel_h, dilation_w, dilation_h,
                                      stride_w, stride_h, activation_type,
                                      activation_params);
}

void depthwise_5x5_stride1_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias) {
  dw5x5p4_bf16<1>(bottom, top, kernel, bias);
}

void depthwise_5x5_stride2_pack4_bf16(const Tensor& bottom, Tensor& top,
                                      const Tensor& kernel,
                                      const Tensor& bias) {
  dw5x5p4_bf16<2>(bottom, top, kernel, bias);
}

// Also adds products separately, unlike the fused fixed-size bfloat16 5x5 kernels, so the two are
// not bit-for-bit substitutes for each other.
void depthwise_general_pack4_bf16(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, const Tensor& bias,
                                  int kernel_w, int kernel_h, int dilation_w,
                                  int dilation_h, int stride_w, int stride_h,
                                  int activation_type,
                                  const Tensor& activation_params) {
  general_pack4<storage::Bf16, false>(bottom, top, kernel, bias, kernel_w,
                                      kernel_h, dilation_w, dilation_h,
                                      stride_w, stride_h, activation_type,
                                      activation_params);
}

void depthwise_general_pack1_bf16(const Tensor& bottom, Tensor& top,
                                  const Tensor& kernel, const Tensor& bias,
                                  int kernel_w, int kernel_h, int dilation_w,
                                  int dilation_h, int stride_w, int stride_h,
                                  int activation_type,
                                  const Tensor& activation_params) {
  general_pack1<storage::Bf16>(bottom, top, kernel, bias, kernel_w, kernel_h,
                               dilation_w, dilation_h, stride_w, stride_h,
                               activation_type, activation_params);
}

// The only general packed variant that asks for fused products. Half precision is just the storage
// format here; the sums are formed in single precision.
void depthwise_general_pack4_fp16_storage(
    const Tensor& bottom, Tensor& top, const Tensor& kernel,
    const Tensor& bias, int kernel_w, int kernel_h, int dilation_w,
    int dilation_h, int stride_w, int stride_h, int activation_type,
    const Tensor& activation_params) {
  general_pack4<storage::Fp16, true>(bottom, top, kernel, bias, kernel_w,
                                     kernel_h, dilation_w, dilation_h,
                                     stride_w, stride_h, activation_type,
                                     activation_params);
}

// Unlike its packed counterpart above, this one multiplies and adds separately, so the two layouts
// may round the same sum differently.
void depthwise_general_pack1_fp16_storage(
    const Tensor& bottom, Tensor& top, const Tensor& kernel,
    const Tensor& bias, int kernel_w, int kernel_h, int dilation_w,
    int dilation_h, int stride_w, int stride_h, int activation_type,
    const Tensor& activation_params) {
  general_pack1<storage::Fp16>(bottom, top, kernel, bias, kernel_w, kernel_h,
                               dilation_w, dilation_h, stride_w, stride_h,
                               activation_type, activation_params);
}

#if defined(__aarch64__)
// A const object at namespace scope would have internal linkage by default; extern gives it
// external linkage and makes this a declaration without an initializer.
extern const DepthwiseHalfKernels kDepthwiseHalfKernels;
// Returns the address of a single constant table with static lifetime, so callers may keep the
// pointer and must not free it.
const DepthwiseHalfKernels* depthwise_half_kernels() {
  return &kDepthwiseHalfKernels;
}
#else
// On other targets there is no table, and null says so; callers have to test the result before
// using it.
const DepthwiseHalfKernels* depthwise_half_kernels() {
  return nullptr;
}
#endif

}  // namespace qvex
