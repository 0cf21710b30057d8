// Half-arithmetic kernels of the transposed convolutions, built only for
// arm64 with armv8.2-a+fp16 (deconvolution_half_kernels.h).
#include <arm_neon.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "qvex/layer/arm/activation_half.h"
#include "qvex/layer/arm/deconvolution_gather.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/arm/vec_math_half.h"

namespace qvex {
namespace {

// The copy reinterprets the 16 bits instead of converting an integer: 0x3C00 becomes 1.0, where a
// plain cast would give 15360. Widening to single precision is exact.
inline float ToFloat(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return static_cast<float>(v);
}
// Rounds to the nearest half, ties to even, under the default rounding mode: 2049 lies midway
// between 2048 and 2050 and becomes 2048. Finite values from 65520 upwards become infinity.
inline uint16_t FromFloat(float f) {
  const __fp16 v = static_cast<__fp16>(f);
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}
inline float16x8_t Dup8(uint16_t h) {
  return vreinterpretq_f16_u16(vdupq_n_u16(h));
}

// Loads and stores of OP half lanes (8 or 4) through 8-lane registers.
template <int OP>
inline float16x8_t LoadLanes(const uint16_t* p) {
  // Pack 4 reads exactly four values, since eight would run into the next element or past the end.
  // They are repeated in the upper lanes, which then carry a duplicate result that StoreLanes
  // drops.
  if (OP == 8)
    return vreinterpretq_f16_u16(vld1q_u16(p));
  const float16x4_t v = vreinterpret_f16_u16(vld1_u16(p));
  return vcombine_f16(v, v);
}
template <int OP>
inline void StoreLanes(uint16_t* p, float16x8_t v) {
  if (OP == 8)
    vst1q_u16(p, vreinterpretq_u16_f16(v));
  else
    vst1_u16(p, vreinterpret_u16_f16(vget_low_f16(v)));
}

// Computes each output element on its own. It first lists the kernel taps that hit an input, then
// replays that list for each input channel block, so the geometry is worked out once per element.
// Packed outputs build up in acc, pack-1 outputs in sum; the other accumulator stays unused.
template <int EP, int OP>
void Gather(const Tensor& bottom, Tensor& top, const Tensor& weights,
            const Tensor& bias_fp16, const Tensor& bias,
            const TransposedKernelShape& s, int act, const HalfActivationParams& hp) {
  const int w = bottom.w, h = bottom.h, channels = bottom.c;
  const int outw = top.w, outh = top.h;
  const int maxk = s.kernel_w * s.kernel_h;
  // Half values per kernel position: EP rows of OP lanes, one row per input lane. With EP 8 and OP
  // 4 that is 32, and input lane 3 starts at offset 12.
  const int cell = EP * OP;
  const uint16_t* bh = bias_fp16.empty() ? nullptr
                                         : bias_fp16.ptr<const uint16_t>();
  const float* bf = bias.empty() ? nullptr : bias.ptr<const float>();
  // The taps that reach one output element, in kernel-row, kernel-column
  // order: the input offset and the kernel position.
  std::vector<size_t> source(maxk);
  std::vector<int> tap(maxk);
  for (int b = 0; b < top.c; b++) {
    const uint16_t* wb = weights.channel_ptr<const uint16_t>(b);
    uint16_t* out = top.channel_ptr<uint16_t>(b);
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        int taps = 0;
        for (int y = 0; y < s.kernel_h; y++) {
          // A row that reaches no input drops all its columns at once. With kernel 3, stride 2,
          // dilation 1 and enough input rows, output row 3 keeps only y = 1, which reads input row
          // 1; y = 0 and y = 2 fall on odd positions.
          const int sy = transposed_source(i, y, s.dilation_h, s.kernel_h,
                                           s.stride_h, h);
          if (sy < 0)
            continue;
          for (int x = 0; x < s.kernel_w; x++) {
            const int sx = transposed_source(j, x, s.dilation_w, s.kernel_w,
                                             s.stride_w, w);
            if (sx < 0)
              continue;
            // The offset counts half values from the start of a channel, not from the start of the
            // tensor, so one list serves all values of q.
            source[taps] = (static_cast<size_t>(sy) * w + sx) * EP;
            tap[taps++] = y * s.kernel_w + x;
          }
        }
        float16x8_t acc = bh && OP > 1 ? LoadLanes<OP == 1 ? 4 : OP>(bh + b * OP)
                                       : vdupq_n_f16(0.f);
        float sum = OP == 1 && bf ? bf[b] : 0.f;
        for (int q = 0; q < channels; q++) {
          const uint16_t* ip = bottom.channel_ptr<const uint16_t>(q);
          const uint16_t* wq = wb + static_cast<size_t>(q) * maxk * cell;
          for (int t = 0; t < taps; t++) {
            const uint16_t* v = ip + source[t];
            const uint16_t* k = wq + tap[t] * cell;
            if (OP > 1) {
              // One input lane is spread over all lanes and multiplied by its row of OP weights.
              // Each fused step rounds once, so changing the order of lanes, taps or channels can
              // change the result bits.
              for (int l = 0; l < EP; l++)
                acc = vfmaq_f16(acc, LoadLanes<OP>(k + l * OP), Dup8(v[l]));
            } else if (EP == 8) {
              // Here a cell is one weight per input lane. Products 1 to 8 fold in half precision
              // to 6, 8, 10 and 12, then add in single precision as 14 + 22 = 36. Another grouping
              // could round differently.
              const float16x8_t p =
                  vmulq_f16(vreinterpretq_f16_u16(vld1q_u16(v)),
                            vreinterpretq_f16_u16(vld1q_u16(k)));
              const float32x4_t s4 =
                  vcvt_f32_f16(vadd_f16(vget_low_f16(p), vget_high_f16(p)));
              sum += (vgetq_lane_f32(s4, 0) + vgetq_lane_f32(s4, 1)) +
                     (vgetq_lane_f32(s4, 2) + vgetq_lane_f32(s4, 3));
            } else if (EP == 4) {
              const float32x4_t p4 = vcvt_f32_f16(
                  vmul_f16(vreinterpret_f16_u16(vld1_u16(v)),
                           vreinterpret_f16_u16(vld1_u16(k))));
              sum += (vgetq_lane_f32(p4, 0) + vgetq_lane_f32(p4, 1)) +
                     (vgetq_lane_f32(p4, 2) + vgetq_lane_f32(p4, 3));
            } else {
              // Two 11-bit significands multiply to at most 22 bits, so the product is exact in
              // single precision and the rounding happens in the addition.
              sum += ToFloat(v[0]) * ToFloat(k[0]);
            }
          }
        }
        const size_t at = static_cast<size_t>(i) * outw + j;
        if (OP > 1)
          StoreLanes<OP>(out + at * OP,
                         apply_fused_activation_fp16_vec(act, hp, acc));
        else
          out[at] = apply_fused_activation_fp16(act, hp, FromFloat(sum));
      }
    }
  }
}

// Rounds the activation parameters once per call, then picks the kernel from the packings of both
// tensors. Each must be 8, 4 or 1; another pair matches no line and leaves the output unwritten.
void GatherFp16(const Tensor& bottom, Tensor& top, const Tensor& weights,
                const Tensor& bias_fp16, const Tensor& bias,
                const TransposedKernelShape& s, int act,
                const Tensor& params) {
  const HalfActivationParams hp = round_activation_params(
      act, params.empty() ? nullptr : params.ptr<const float>());
  const int ep = bottom.elempack, op = top.elempack;
#define QVEX_GATHER(E, O)                                              \
  if (ep == E && op == O)                                              \
    return Gather<E, O>(bottom, top, weights, bias_fp16, bias, s, act, hp);
  QVEX_GATHER(8, 8)
  QVEX_GATHER(4, 8)
  QVEX_GATHER(1, 8)
  QVEX_GATHER(8, 4)
  QVEX_GATHER(4, 4)
  QVEX_GATHER(1, 4)
  QVEX_GATHER(8, 1)
  QVEX_GATHER(4, 1)
  QVEX_GATHER(1, 1)
#undef QVEX_GATHER
}

// Adds each input, times the kernel, into a 4 x 4 output block whose corner is at twice the input
// position. Blocks overlap, so the whole plane must hold the bias before the first input is added.
// Both tensors are pack 1, and the output must be at least 2w + 2 by 2h + 2: an input 5 wide needs
// 12 columns.
void Scatter4x4Stride2(const Tensor& bottom, Tensor& top,
                       const Tensor& weights, const Tensor& bias_fp16) {
  const int w = bottom.w, h = bottom.h, outw = top.w;
  const size_t plane = static_cast<size_t>(top.w) * top.h;
  const uint16_t* bh =
      bias_fp16.empty() ? nullptr : bias_fp16.ptr<const uint16_t>();
  for (int p = 0; p < top.c; p++) {
    __fp16* out = top.channel_ptr<__fp16>(p);
    __fp16 b0 = 0;
    if (bh)
      memcpy(&b0, bh + p, 2);
    for (size_t n = 0; n < plane; n++)
      out[n] = b0;
    for (int q = 0; q < bottom.c; q++) {
      const __fp16* k =
          weights.ptr<const __fp16>() + (static_cast<size_t>(p) * bottom.c + q) * 16;
      const __fp16* ip = bottom.channel_ptr<const __fp16>(q);
      for (int i = 0; i < h; i++) {
        const __fp16* row = ip + static_cast<size_t>(i) * w;
        __fp16* o0 = out + static_cast<size_t>(i) * 2 * outw;
        int j = 0;
        for (; j + 3 < w; j += 4) {
          for (int ky = 0; ky < 4; ky++) {
            __fp16* o = o0 + static_cast<size_t>(ky) * outw + j * 2;
            for (int kx = 0; kx < 4; kx++) {
              const __fp16 wv = k[ky * 4 + kx];
              // Neighbouring blocks share output columns: o[2] takes input column j + 1 at kx = 0
              // and later column j at kx = 2. As each step rounds to half, swapping the kx and l
              // loops would change the order of additions and possibly the bits.
              for (int l = 0; l < 4; l++)
                o[2 * l + kx] = vfmah_f16(o[2 * l + kx], row[j + l], wv);
            }
          }
        }
        // Takes the columns left after the steps of four: with w = 6, columns 4 and 5. The sum is
        // rounded in single precision and again on store, so a last bit can differ from the fused
        // steps above.
        for (; j < w; j++) {
          const float v = static_cast<float>(row[j]);
          for (int ky = 0; ky < 4; ky++) {
            __fp16* o = o0 + static_cast<size_t>(ky) * outw + j * 2;
            for (int kx = 0; kx < 4; kx++)
              o[kx] = static_cast<__fp16>(static_cast<float>(o[kx]) +
                                          v * static_cast<float>(k[ky * 4 + kx]));
          }
        }
      }
    }
  }
}

// Each row of columns holds the products of one kernel position for all w x h inputs, already
// computed. This routine only adds them into place, so the output must have the full size before
// any crop.
void AccumulateColumns(const Tensor& columns, Tensor& top,
                       const Tensor& bias_fp16, int w, int h,
                       const TransposedKernelShape& s) {
  const int op = top.elempack;
  const int maxk = s.kernel_w * s.kernel_h;
  const size_t plane = static_cast<size_t>(top.w) * top.h;
  const __fp16* bh =
      bias_fp16.empty() ? nullptr : bias_fp16.ptr<const __fp16>();
  for (int b = 0; b < top.c; b++) {
    __fp16* out = top.channel_ptr<__fp16>(b);
    for (size_t n = 0; n < plane; n++)
      for (int l = 0; l < op; l++)
        out[n * op + l] = bh ? bh[b * op + l] : static_cast<__fp16>(0.f);
    for (int ky = 0; ky < s.kernel_h; ky++) {
      for (int kx = 0; kx < s.kernel_w; kx++) {
        const int r = b * maxk + ky * s.kernel_w + kx;
        const __fp16* src = columns.ptr<const __fp16>() +
                            static_cast<size_t>(r) * columns.w * op;
        for (int y = 0; y < h; y++) {
          // Input column 0 of row y lands here for this kernel position; further inputs follow
          // stride_w elements apart. With stride 2 and dilation 1, y = 3 and ky = 1 give output
          // row 7. Within one position no two inputs share an output element.
          __fp16* dst =
              out + (static_cast<size_t>(y * s.stride_h + ky * s.dilation_h) *
                         top.w +
                     kx * s.dilation_w) *
                        op;
          const __fp16* sr = src + static_cast<size_t>(y) * w * op;
          for (int x = 0; x < w; x++) {
            __fp16* d = dst + static_cast<size_t>(x) * s.stride_w * op;
            for (int l = 0; l < op; l++)
              d[l] = vaddh_f16(d[l], sr[x * op + l]);
          }
        }
      }
    }
  }
}

// Output block c depends on input block c alone, and lane l of the weights meets lane l of the
// input, so no lane is broadcast as in Gather. With a single input block per output there is
// nothing to replay, and taps are resolved inside the loops.
template <int P>
void DepthwiseGather(const Tensor& bottom, Tensor& top, const Tensor& weights,
                     const Tensor& bias_fp16, const Tensor& bias,
                     const TransposedKernelShape& s, int act,
                     const HalfActivationParams& hp) {
  const int w = bottom.w, h = bottom.h;
  const int maxk = s.kernel_w * s.kernel_h;
  const uint16_t* bh =
      bias_fp16.empty() ? nullptr : bias_fp16.ptr<const uint16_t>();
  const float* bf = bias.empty() ? nullptr : bias.ptr<const float>();
  for (int c = 0; c < bottom.c; c++) {
    const uint16_t* ip = bottom.channel_ptr<const uint16_t>(c);
    // The weights are addressed as one contiguous run: with a 3 x 3 kernel and P = 4, block 1
    // starts at value 36.
    const uint16_t* wc = weights.ptr<const uint16_t>() +
                         static_cast<size_t>(c) * maxk * P;
    uint16_t* out = top.channel_ptr<uint16_t>(c);
    for (int i = 0; i < top.h; i++) {
      for (int j = 0; j < top.w; j++) {
        float16x8_t acc = bh && P > 1 ? LoadLanes<P == 1 ? 4 : P>(bh + c * P)
                                      : vdupq_n_f16(0.f);
        float sum = P == 1 && bf ? bf[c] : 0.f;
        for (int y = 0; y < s.kernel_h; y++) {
          const int sy = transposed_source(i, y, s.dilation_h, s.kernel_h,
                                           s.stride_h, h);
          if (sy < 0)
            continue;
          for (int x = 0; x < s.kernel_w; x++) {
            const int sx = transposed_source(j, x, s.dilation_w, s.kernel_w,
                                             s.stride_w, w);
            if (sx < 0)
              continue;
            const uint16_t* v = ip + (static_cast<size_t>(sy) * w + sx) * P;
            const uint16_t* k = wc + (y * s.kernel_w + x) * P;
            if (P > 1)
              acc = vfmaq_f16(acc, LoadLanes<P == 1 ? 4 : P>(v),
                              LoadLanes<P == 1 ? 4 : P>(k));
            else
              sum += ToFloat(v[0]) * ToFloat(k[0]);
          }
        }
        const size_t at = static_cast<size_t>(i) * top.w + j;
        if (P > 1)
          StoreLanes<P == 1 ? 4 : P>(
              out + at * P, apply_fused_activation_fp16_vec(act, hp, acc));
        else
          out[at] = apply_fused_activation_fp16(act, hp, FromFloat(sum));
      }
    }
  }
}

// The input's packing alone selects the kernel, with anything but 8 and 4 treated as 1, so the
// output must be allocated with the same packing and channel count.
void DepthwiseGatherFp16(const Tensor& bottom, Tensor& top,
                         const Tensor& weights, const Tensor& bias_fp16,
                         const Tensor& bias, const TransposedKernelShape& s,
                         int act, const Tensor& params) {
  const HalfActivationParams hp = round_activation_params(
      act, params.empty() ? nullptr : params.ptr<const float>());
  if (bottom.elempack == 8)
    DepthwiseGather<8>(bottom, top, weights, bias_fp16, bias, s, act, hp);
  else if (bottom.elempack == 4)
    DepthwiseGather<4>(bottom, top, weights, bias_fp16, bias, s, act, hp);
  else
    DepthwiseGather<1>(bottom, top, weights, bias_fp16, bias, s, act, hp);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives the
// table external linkage so that other source files can refer to it.
extern const DeconvolutionHalfKernels kDeconvolutionHalfKernels;
// The entries are matched to the struct's members by position. The first and last have the same
// signature, so swapping them would still compile and call the wrong kernel.
const DeconvolutionHalfKernels kDeconvolutionHalfKernels = {
    GatherFp16, Scatter4x4Stride2, AccumulateColumns, DepthwiseGatherFp16};

}  // namespace qvex
