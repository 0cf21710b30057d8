// Half-arithmetic depthwise kernels, built only for arm64 with
// armv8.2-a+fp16 (convolution_depthwise_half_kernels.h).
#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <type_traits>
#include <vector>

#include "qvex/layer/arm/activation_half.h"
#include "qvex/layer/arm/convolution_depthwise_half_kernels.h"
#include "qvex/layer/arm/convolution_depthwise_tiles_arm64.h"

namespace qvex {
namespace {

using activation_half::to_float;
using activation_half::to_half;

// Convolves channels independently, each group with its own weights, on binary16 values that are
// held as uint16_t patterns and reinterpreted as vectors for the arithmetic. The fixed 3x3 and 5x5
// kernels write raw sums; the general ones walk a table of pixel offsets and finish with the
// activation. Half additions round, so the order and grouping of the products is part of the
// result, and the packed 3x3 code spells it out as row lists. Nothing is padded here: the input
// must already cover the last window. The constant table at the end hands the functions out.
inline float16x8_t load8(const uint16_t* p) {
  return vreinterpretq_f16_u16(vld1q_u16(p));
}
inline float16x4_t load4(const uint16_t* p) {
  return vreinterpret_f16_u16(vld1_u16(p));
}
inline void store(uint16_t* p, float16x8_t v) {
  vst1q_u16(p, vreinterpretq_u16_f16(v));
}
inline void store(uint16_t* p, float16x4_t v) {
  vst1_u16(p, vreinterpret_u16_f16(v));
}
// The running sum comes first, and s + a * b is rounded once. Feeding the same products in another
// order can therefore change the last bit of a result.
inline float16x8_t fma(float16x8_t s, float16x8_t a, float16x8_t b) {
  return vfmaq_f16(s, a, b);
}
inline float16x4_t fma(float16x4_t s, float16x4_t a, float16x4_t b) {
  return vfma_f16(s, a, b);
}

// The half bias holds eight values per packed group, so group 2 reads values 16 to 23. An empty
// tensor gives zeros, which lets the callers start from the bias unconditionally.
inline float16x8_t bias8(const Tensor& bias, int g) {
  return bias.empty() ? vdupq_n_f16(0.f)
                      : load8(bias.ptr<const uint16_t>() + g * 8);
}

// Distances from the first element of a window to its taps, row-major and counted in pixels, so
// packed callers must multiply by their lane count. With a 3x3 kernel, both dilations 2 and W 10,
// the tap at ky 1, kx 2 is entry 5 and lies 1 * 2 * 10 + 2 * 2 = 24 pixels on. W has to be the
// width of the input, not of the output.
std::vector<int> offsets_of(int kernel_w, int kernel_h, int dilation_w,
                            int dilation_h, int W) {
  std::vector<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      offsets[ky * kernel_w + kx] = ky * dilation_h * W + kx * dilation_w;
  return offsets;
}

// Kernel rows |rows| of a packed K x K window whose first element is |c|,
// fused onto |s|, positions left to right.
template <int K>
inline float16x8_t rows8(float16x8_t s, const float16x8_t* k,
                         const uint16_t* c, size_t row,
                         std::initializer_list<int> rows) {
  // The list sets the order of the fused steps: for K 3 and {1, 2, 0} the weights go in as
  // k[3..5], k[6..8], k[0..2]. |row| counts 16-bit values, not bytes or pixels.
  for (int ky : rows)
    for (int kx = 0; kx < K; kx++)
      s = fma(s, k[ky * K + kx], load8(c + ky * row + kx * 8));
  return s;
}

// The same rows started from their first product instead of a sum.
template <int K>
inline float16x8_t rows8_from_product(const float16x8_t* k, const uint16_t* c,
                                      size_t row,
                                      std::initializer_list<int> rows) {
  // The list must not be empty, since its first entry is read here. That row's product at kx 0
  // starts the sum, and the loop below then skips it so that it is not counted twice.
  const int first = *rows.begin();
  float16x8_t s = vmulq_f16(k[first * K], load8(c + first * row));
  for (int ky : rows)
    for (int kx = ky == first ? 1 : 0; kx < K; kx++)
      s = fma(s, k[ky * K + kx], load8(c + ky * row + kx * 8));
  return s;
}

// One packed 3x3 output on a single row: two partial sums (the bias with
// kernel rows 0 and 1, and row 2) or three (the bias with row 0, row 1,
// row 2), added at the end.
inline float16x8_t single_row_two(float16x8_t b, const float16x8_t* k,
                                  const uint16_t* c, size_t row) {
  // Rounding happens inside both sums and again in the final addition, so this can differ in the
  // last bit from rows8 over {0, 1, 2}, which is one chain.
  return vaddq_f16(rows8<3>(b, k, c, row, {0, 1}),
                   rows8_from_product<3>(k, c, row, {2}));
}
inline float16x8_t single_row_three(float16x8_t b, const float16x8_t* k,
                                    const uint16_t* c, size_t row) {
  return vaddq_f16(vaddq_f16(rows8<3>(b, k, c, row, {0}),
                             rows8_from_product<3>(k, c, row, {1})),
                   rows8_from_product<3>(k, c, row, {2}));
}

// A group's weights are K * K vectors of eight lanes in row-major order, so for K 3 group 2 starts
// at value 2 * 72 = 144. The caller's array must have room for K * K vectors.
template <int K>
void load_kernel(const Tensor& kernel, int g, float16x8_t* k) {
  const uint16_t* kp = kernel.ptr<const uint16_t>() + g * K * K * 8;
  for (int i = 0; i < K * K; i++)
    k[i] = load8(kp + i * 8);
}

// Works through output rows in pairs, then a leftover row, and through columns in ever smaller
// steps. With outw 7 and outh 3, rows 0 and 1 get columns 0 to 3 from the tile function, 4 and 5
// from |pair| and 6 from two partial sums; row 2 is made alone. The input needs at least outw + 2
// columns and outh + 2 rows.
void dw3x3s1p8(const Tensor& bottom, Tensor& top, const Tensor& kernel,
               const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  // Input rows of a channel are taken to follow each other without a gap, eight values per pixel.
  const size_t row = static_cast<size_t>(bottom.w) * 8;
  for (int g = 0; g < top.c; g++) {
    const float16x8_t b = bias8(bias, g);
    float16x8_t k[9];
    load_kernel<3>(kernel, g, k);
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    int y = 0;
    for (; y + 1 < outh; y += 2) {
      const uint16_t* r0 = in + y * row;
      uint16_t* o0 = out + static_cast<size_t>(y) * outw * 8;
      uint16_t* o1 = o0 + outw * 8;
      // The second output row's window begins one input row lower, so its kernel rows 0, 1, 2 fall
      // on input rows 1, 2, 3. Both sums thus begin with the two input rows they share, 1 and 2.
      auto pair = [&](int x) {
        const uint16_t* c = r0 + x * 8;
        store(o0 + x * 8, rows8<3>(b, k, c, row, {1, 2, 0}));
        store(o1 + x * 8, rows8<3>(b, k, c + row, row, {0, 1, 2}));
      };
      int x = 0;
      if (outw >= 4) {
        // Eight output vectors per step, each input row loaded once: the
        // first row's sums see rows 1, 2, 0, the second's 1, 2, 3.
        depthwise_3x3s1_tiles_f16(r0, row * sizeof(uint16_t), o0, o1, outw / 4,
                                  k, b);
        // Clears the low two bits: for outw 10 the tiles made 10 / 4 = 2 steps, columns 0 to 7,
        // and the loops go on at 8.
        x = outw & ~3;
      }
      // At most three columns are left at this point, so this loop and the next run at most once
      // each.
      for (; x + 1 < outw; x += 2) {
        pair(x);
        pair(x + 1);
      }
      for (; x < outw; x++) {
        // Two partial sums: the bias with the first two kernel rows of the
        // order, the third row from its first product.
        const uint16_t* c = r0 + x * 8;
        store(o0 + x * 8, vaddq_f16(rows8<3>(b, k, c, row, {1, 2}),
                                    rows8_from_product<3>(k, c, row, {0})));
        store(o1 + x * 8,
              vaddq_f16(rows8<3>(b, k, c + row, row, {0, 1}),
                        rows8_from_product<3>(k, c + row, row, {2})));
      }
    }
    // Reached with one row left when outh is odd.
    for (; y < outh; y++) {
      const uint16_t* r0 = in + y * row;
      uint16_t* o = out + static_cast<size_t>(y) * outw * 8;
      int x = 0;
      // How a column is summed depends on its place in the row: with outw 7, columns 0 to 3 use
      // one chain, 4 and 5 two partial sums, 6 three. Changing the step widths would change last
      // bits near the right edge.
      for (; x + 3 < outw; x += 4)
        for (int j = 0; j < 4; j++)
          store(o + (x + j) * 8,
                rows8<3>(b, k, r0 + (x + j) * 8, row, {0, 1, 2}));
      for (; x + 1 < outw; x += 2)
        for (int j = 0; j < 2; j++)
          store(o + (x + j) * 8, single_row_two(b, k, r0 + (x + j) * 8, row));
      for (; x < outw; x++)
        store(o + x * 8, single_row_three(b, k, r0 + x * 8, row));
    }
  }
}

// Output (x, y) reads input columns 2x to 2x + 2 and rows 2y to 2y + 2, so the input needs at
// least 2 * outw + 1 columns and 2 * outh + 1 rows. An offset of x * 16 is two pixels of eight
// values.
void dw3x3s2p8(const Tensor& bottom, Tensor& top, const Tensor& kernel,
               const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const size_t row = static_cast<size_t>(bottom.w) * 8;
  for (int g = 0; g < top.c; g++) {
    const float16x8_t b = bias8(bias, g);
    float16x8_t k[9];
    load_kernel<3>(kernel, g, k);
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    for (int y = 0; y < outh; y++) {
      const uint16_t* r0 = in + 2 * y * row;
      uint16_t* o = out + static_cast<size_t>(y) * outw * 8;
      int x = 0;
      for (; x + 3 < outw; x += 4) {
        // Hints that leave the result alone: 256 values are 512 bytes, or 32 packed columns ahead
        // in each of the three rows. Near the end of a row the address may lie beyond it, which a
        // prefetch tolerates without a fault.
        __builtin_prefetch(r0 + x * 16 + 256);
        __builtin_prefetch(r0 + row + x * 16 + 256);
        __builtin_prefetch(r0 + 2 * row + x * 16 + 256);
        for (int j = 0; j < 4; j++)
          store(o + (x + j) * 8,
                rows8<3>(b, k, r0 + (x + j) * 16, row, {0, 1, 2}));
      }
      for (; x + 1 < outw; x += 2)
        for (int j = 0; j < 2; j++)
          store(o + (x + j) * 8,
                single_row_two(b, k, r0 + (x + j) * 16, row));
      for (; x < outw; x++)
        store(o + x * 8, single_row_three(b, k, r0 + x * 16, row));
    }
  }
}

// Each output is a single chain of 25 fused steps from the bias. The input must be at least (outw
// - 1) * Stride + 5 columns wide, which is 11 for outw 4 at stride 2, and the same holds for rows.
template <int Stride>
void dw5x5p8(const Tensor& bottom, Tensor& top, const Tensor& kernel,
             const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const size_t row = static_cast<size_t>(bottom.w) * 8;
  for (int g = 0; g < top.c; g++) {
    const float16x8_t b = bias8(bias, g);
    float16x8_t k[25];
    load_kernel<5>(kernel, g, k);
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    for (int y = 0; y < outh; y++) {
      const uint16_t* r0 = in + Stride * y * row;
      uint16_t* o = out + static_cast<size_t>(y) * outw * 8;
      for (int x = 0; x < outw; x++) {
        // Four packed columns are 64 bytes, so the hint is given once per that much input. The
        // stride is a template constant, and the stride 2 version does no prefetching.
        if (Stride == 1 && x % 4 == 0)
          for (int i = 0; i < 5; i++)
            __builtin_prefetch(r0 + i * row + x * 8 + 256);
        store(o + x * 8,
              rows8<5>(b, k, r0 + x * Stride * 8, row, {0, 1, 2, 3, 4}));
      }
    }
  }
}

// The unpacked 3x3 kernels: |lanes| neighbouring outputs of one channel in
// the lanes of a half vector, row-major from the bias.
template <int Stride>
void dw3x3p1(const Tensor& bottom, Tensor& top, const Tensor& kernel,
             const Tensor& bias) {
  const int outw = top.w, outh = top.h;
  const int row = bottom.w;
  for (int g = 0; g < top.c; g++) {
    // Kept as a bit pattern because it is used twice: spread over the lanes for the vector steps
    // and widened to float for the single columns.
    const uint16_t bh =
        bias.empty() ? to_half(0.f) : bias.ptr<const uint16_t>()[g];
    const uint16_t* kp = kernel.ptr<const uint16_t>() + g * 9;
    float16x8_t k[9];
    // One weight fills all lanes, since the lanes here are neighbouring outputs of the same
    // channel; in the packed kernels each lane has a weight of its own.
    for (int i = 0; i < 9; i++)
      k[i] = vreinterpretq_f16_u16(vdupq_n_u16(kp[i]));
    const float16x8_t b = vreinterpretq_f16_u16(vdupq_n_u16(bh));
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    // Lanes from |p| at the stride, read one value at a time so that no
    // load passes the row.
    auto gather = [](const uint16_t* p, int n) {
      // Lanes from n upwards stay zero, and the caller drops them. At stride 2 with n 8 the last
      // read is p[14]; a plain load of sixteen values would also touch p[15].
      uint16_t v[8] = {0};
      for (int l = 0; l < n; l++)
        v[l] = p[l * Stride];
      return vreinterpretq_f16_u16(vld1q_u16(v));
    };
    auto lanes = [&](const uint16_t* r, int n) {
      float16x8_t s = b;
      for (int ky = 0; ky < 3; ky++)
        for (int kx = 0; kx < 3; kx++) {
          const uint16_t* p = r + ky * row + kx;
          // With four outputs at stride 1, four values are loaded and repeated in the upper half,
          // so nothing beyond them is read. The caller keeps the low half.
          const float16x8_t v =
              Stride == 1 ? (n == 8 ? load8(p)
                                    : vcombine_f16(load4(p), load4(p)))
                          : gather(p, n);
          s = fma(s, k[ky * 3 + kx], v);
        }
      return s;
    };
    for (int y = 0; y < outh; y++) {
      const uint16_t* r = in + static_cast<size_t>(y) * Stride * row;
      uint16_t* o = out + static_cast<size_t>(y) * outw;
      int x = 0;
      for (; x + 7 < outw; x += 8)
        store(o + x, lanes(r + x * Stride, 8));
      // A plain if is enough, as at most seven columns remain after the eights. For outw 15 the
      // split is 0 to 7, 8 to 11, then 12 to 14 one by one.
      if (x + 3 < outw) {
        store(o + x, vget_low_f16(lanes(r + x * Stride, 4)));
        x += 4;
      }
      for (; x < outw; x++) {
        // Lane c the half column sum of kernel column c, lane 3 the bias;
        // the lanes total in single precision, rounded once.
        const uint16_t* p = r + x * Stride;
        float lane[4];
        for (int c = 0; c < 3; c++) {
          // The sum runs down a kernel column, not along a row: lane 1 is p[1] * kp[1], then p[row
          // + 1] * kp[4] and p[2 * row + 1] * kp[7] fused on.
          float16_t s = vmulh_f16(*reinterpret_cast<const float16_t*>(p + c),
                                  *reinterpret_cast<const float16_t*>(kp + c));
          for (int i = 1; i < 3; i++)
            s = vfmah_f16(s, *reinterpret_cast<const float16_t*>(p + i * row + c),
                          *reinterpret_cast<const float16_t*>(kp + 3 * i + c));
          lane[c] = static_cast<float>(s);
        }
        lane[3] = to_float(bh);
        o[x] = to_half((lane[0] + lane[1]) + (lane[2] + lane[3]));
      }
    }
  }
}

// Handles arbitrary sizes, dilations and strides for 8 or 4 lanes. The input must span (top.w - 1)
// * stride_w + (kernel_w - 1) * dilation_w + 1 columns: with top.w 5, stride 2, kernel 3 and
// dilation 2 that is 8 + 4 + 1 = 13.
template <int P>
void general_packed(const Tensor& bottom, Tensor& top, const Tensor& kernel,
                    const Tensor& bias, int kernel_w, int kernel_h,
                    int dilation_w, int dilation_h, int stride_w,
                    int stride_h, int activation_type,
                    const Tensor& activation_params) {
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  const HalfActivationParams hp = round_activation_params(
      activation_type, activation_params.empty()
                           ? nullptr
                           : activation_params.ptr<const float>());
  using V = typename std::conditional<P == 8, float16x8_t, float16x4_t>::type;
  // The branch for the other P is discarded at compile time; it would return a vector type that
  // does not convert to V.
  auto load = [](const uint16_t* p) -> V {
    if constexpr (P == 8)
      return load8(p);
    else
      return load4(p);
  };
  for (int g = 0; g < top.c; g++) {
    // Eight zeros serve both lane counts, so a missing bias goes through the same load as a real
    // one.
    static const uint16_t kZeros[8] = {0};
    const V b = load(bias.empty() ? kZeros : bias.ptr<const uint16_t>() + g * P);
    const uint16_t* kp =
        kernel.ptr<const uint16_t>() + static_cast<size_t>(g) * maxk * P;
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    for (int y = 0; y < top.h; y++) {
      for (int x = 0; x < top.w; x++) {
        // Pixel positions are scaled by P at the end, as the offsets are below: y 1, x 2, strides
        // 2, W 10 and P 4 give (20 + 4) * 4 = 96.
        const uint16_t* origin = in + (static_cast<size_t>(y) * stride_h * W +
                                       static_cast<size_t>(x) * stride_w) * P;
        V s = b;
        for (int k = 0; k < maxk; k++)
          s = fma(s, load(kp + k * P),
                  load(origin + static_cast<size_t>(offsets[k]) * P));
        store(out + (static_cast<size_t>(y) * top.w + x) * P,
              apply_fused_activation_fp16_vec(activation_type, hp, s));
      }
    }
  }
}

void general_pack1(const Tensor& bottom, Tensor& top, const Tensor& kernel,
                   const Tensor& bias, int kernel_w, int kernel_h,
                   int dilation_w, int dilation_h, int stride_w, int stride_h,
                   int activation_type, const Tensor& activation_params) {
  const int maxk = kernel_w * kernel_h;
  const int W = bottom.w;
  const std::vector<int> offsets =
      offsets_of(kernel_w, kernel_h, dilation_w, dilation_h, W);
  const HalfActivationParams hp = round_activation_params(
      activation_type, activation_params.empty()
                           ? nullptr
                           : activation_params.ptr<const float>());
  for (int g = 0; g < top.c; g++) {
    // Read as float, whereas general_packed reads uint16_t from its bias. Passing the half tensor
    // here would take two neighbouring values for one float.
    const float b = bias.empty() ? 0.f : bias.ptr<const float>()[g];
    const uint16_t* kp = kernel.ptr<const uint16_t>() + static_cast<size_t>(g) * maxk;
    const uint16_t* in = bottom.channel_ptr<const uint16_t>(g);
    uint16_t* out = top.channel_ptr<uint16_t>(g);
    for (int y = 0; y < top.h; y++) {
      for (int x = 0; x < top.w; x++) {
        const uint16_t* origin = in + static_cast<size_t>(y) * stride_h * W +
                                 static_cast<size_t>(x) * stride_w;
        float s = b;
        for (int k = 0; k < maxk; k++)
          s = s + to_float(origin[offsets[k]]) * to_float(kp[k]);
        // The sum is narrowed to half before the activation, so the activation sees the rounded
        // value and works with parameters rounded to half as well.
        out[static_cast<size_t>(y) * top.w + x] = apply_fused_activation_fp16(
            activation_type, hp, to_half(s));
      }
    }
  }
}

void activation_vec(int activation_type, const float* params,
                    const uint16_t* in, uint16_t* out, size_t n) {
  const HalfActivationParams hp =
      round_activation_params(activation_type, params);
  // A tail shorter than eight is left unwritten: n 20 fills out[0..15]. The test adds to i because
  // n - 8 would wrap around for small n.
  for (size_t i = 0; i + 8 <= n; i += 8)
    store(out + i,
          apply_fused_activation_fp16_vec(activation_type, hp, load8(in + i)));
}

void activation_scalar(int activation_type, const float* params,
                       const uint16_t* in, uint16_t* out, size_t n) {
  const HalfActivationParams hp =
      round_activation_params(activation_type, params);
  for (size_t i = 0; i < n; i++)
    out[i] = apply_fused_activation_fp16(activation_type, hp, in[i]);
}

}  // namespace

// A const object at namespace scope has internal linkage unless declared extern first; without
// this line no other source file could link to the table.
extern const DepthwiseHalfKernels kDepthwiseHalfKernels;
// Entries are matched by position. The first six share one function type, the next three another
// and the last two a third, so swapping two within such a run still compiles and silently selects
// the wrong kernel.
const DepthwiseHalfKernels kDepthwiseHalfKernels = {
    dw3x3s1p8,         dw3x3s2p8,         dw5x5p8<1>,
    dw5x5p8<2>,        dw3x3p1<1>,        dw3x3p1<2>,
    general_packed<8>, general_packed<4>, general_pack1,
    activation_vec,    activation_scalar,
};

}  // namespace qvex
