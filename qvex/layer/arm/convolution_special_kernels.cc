/*
 * Computes float convolutions with NEON for a fixed set of square kernels and strides, with sizes
 * as template arguments so that each pair gets its own loops. Every path first fills the output
 * with the bias or zero and then adds one input channel at a time, so the output memory itself
 * holds the running sum and must not overlap the input. One family writes four output channels
 * interleaved per pixel, the other writes separate planes. No path pads, so the input must already
 * cover (out - 1) * stride + kernel pixels in each direction.
 */
#include "qvex/layer/arm/convolution_special_kernels.h"

#include <math.h>
#include <stddef.h>

#include <utility>

#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// The lane index must be a compile-time constant for the intrinsic, hence a template argument
// rather than a parameter.
template <int L>
inline float32x4_t FmaLane(float32x4_t acc, float32x4_t a, float32x4_t b) {
  return vfmaq_laneq_f32(acc, a, b, L);
}

// Convolution into blocks of four output channels, from input with EP floats per pixel (1 or 4).
// Each kernel position owns EP * 4 weights: four output weights for input lane 0, then four for
// lane 1, and so on.
template <int EP, int K, int S>
struct PackBlock4 {
  // acc += w[i] * x[i] for the input lanes i in order.
  template <int... I>
  static float32x4_t lanes(float32x4_t acc, const float32x4_t* w,
                           float32x4_t x, std::integer_sequence<int, I...>) {
    ((acc = FmaLane<I>(acc, w[I], x)), ...);
    // The comma fold runs left to right, which fixes the order of the additions; another order
    // could round differently.
    return acc;
  }
  // acc[p] += w * x[p / 4][p % 4] for the pixels of an elempack-1 step.
  template <int... P>
  static void pixels(float32x4_t* acc, float32x4_t w, const float32x4_t* x,
                     std::integer_sequence<int, P...>) {
    ((acc[P] = FmaLane<P % 4>(acc[P], w, x[P / 4])), ...);
  }

  // Adds one input channel's full K x K window to STEP neighbouring output pixels. The sums stay
  // in acc throughout, so the output is loaded and stored once per call.
  template <int STEP>
  static void step(const float* in, size_t row, const float* w, float* out) {
    float32x4_t acc[STEP];
#pragma GCC unroll 8
    for (int p = 0; p < STEP; p++)
      acc[p] = vld1q_f32(out + p * 4);
#pragma GCC unroll 7
    for (int ky = 0; ky < K; ky++) {
#pragma GCC unroll 7
      for (int kx = 0; kx < K; kx++) {
        const float* r = in + ky * row + kx * EP;
        // With K = 3 and EP = 4, position ky = 1, kx = 2 is number 5 and starts at float 80.
        const float* wk = w + (ky * K + kx) * EP * 4;
        if constexpr (EP == 1) {
          // At least four floats, because a whole vector is loaded even for STEP 1 or 2; the
          // unused lanes are never selected. A STEP above 4 must be a multiple of 4, or the last
          // load would run past the array.
          float xs[STEP < 4 ? 4 : STEP] = {0};
#pragma GCC unroll 8
          for (int p = 0; p < STEP; p++)
            xs[p] = r[p * S];
          float32x4_t x[(STEP + 3) / 4];
#pragma GCC unroll 2
          for (int v = 0; v < (STEP + 3) / 4; v++)
            x[v] = vld1q_f32(xs + v * 4);
          pixels(acc, vld1q_f32(wk), x, std::make_integer_sequence<int, STEP>());
        } else {
          float32x4_t wv[4];
#pragma GCC unroll 4
          for (int i = 0; i < 4; i++)
            wv[i] = vld1q_f32(wk + i * 4);
#pragma GCC unroll 8
          for (int p = 0; p < STEP; p++)
            acc[p] = lanes(acc[p], wv, vld1q_f32(r + p * S * 4),
                           std::make_integer_sequence<int, 4>());
        }
      }
    }
#pragma GCC unroll 8
    for (int p = 0; p < STEP; p++)
      vst1q_f32(out + p * 4, acc[p]);
  }

  // STEPS lists the block widths to try, widest first. It must end in 1, otherwise pixels at the
  // right edge would keep only part of their sum.
  template <int... STEPS>
  static void run(const Tensor& bottom, Tensor& top, const Tensor& weights,
                  const float* bias) {
    // Rows are taken to follow each other without gaps inside a channel.
    const size_t row = static_cast<size_t>(bottom.w) * EP;
    const int outw = top.w, outh = top.h;
    for (int g = 0; g < top.c; g++) {
      float* out = top.channel_ptr<float>(g);
      const float32x4_t beta = bias ? vld1q_f32(bias + g * 4) : vdupq_n_f32(0.f);
      // The bias has to be in place before the input loop, since step only adds to what it finds.
      for (size_t n = 0; n < static_cast<size_t>(outw) * outh; n++)
        vst1q_f32(out + n * 4, beta);
      const float* wg = weights.channel_ptr<const float>(g);
      for (int q = 0; q < bottom.c; q++) {
        const float* in = bottom.channel_ptr<const float>(q);
        // Weights of one output block are stored input channel after input channel; for K = 3 and
        // EP = 4 each takes 144 floats.
        const float* wq = wg + static_cast<size_t>(q) * K * K * EP * 4;
        for (int y = 0; y < outh; y++) {
          const float* in_row = in + static_cast<size_t>(y) * S * row;
          float* o = out + static_cast<size_t>(y) * outw * 4;
          // Shared by all widths, so each loop resumes where the last stopped. With steps 8, 4, 2,
          // 1 and outw = 15, blocks start at 0, 8, 12 and 14.
          int x = 0;
          ((void)(
               [&] {
                 for (; x + STEPS <= outw; x += STEPS)
                   step<STEPS>(in_row + static_cast<size_t>(x) * S * EP, row,
                               wq, o + static_cast<size_t>(x) * 4);
               }(),
               0),
           ...);
        }
      }
    }
  }
};

// Convolution from single-float pixels into separate output planes. Both methods add to planes
// that already hold the bias.
template <int K, int S>
struct Plain1 {
  // Input pixels x, x + S, x + 2S, x + 3S from |r|.
  static float32x4_t gather(const float* r) {
    if constexpr (S == 1) {
      return vld1q_f32(r);
    } else {
      // Picks the four values singly so that nothing beyond r[3 * S] is read; a de-interleaving
      // load would touch later floats, which may lie past the end of the input.
      const float v[4] = {r[0], r[S], r[2 * S], r[3 * S]};
      return vld1q_f32(v);
    }
  }

  // One output plane; weight of input p, position k at
  // w[p * stride_p + k * stride_k].
  static void channel(const Tensor& bottom, float* out, int outw, int outh,
                      const float* w, int stride_p, int stride_k) {
    const size_t W = bottom.w;
    for (int p = 0; p < bottom.c; p++) {
      const float* in = bottom.channel_ptr<const float>(p);
      // Gathers the weights of this input side by side, so the pixel loops need not know the
      // caller's strides.
      float wk[K * K];
      for (int k = 0; k < K * K; k++)
        wk[k] = w[static_cast<size_t>(p) * stride_p + k * stride_k];
      for (int y = 0; y < outh; y++) {
        const float* rows = in + static_cast<size_t>(y) * S * W;
        float* o = out + static_cast<size_t>(y) * outw;
        int x = 0;
        for (; x + 3 < outw; x += 4) {
          float32x4_t sum = vld1q_f32(o + x);
#pragma GCC unroll 7
          for (int ky = 0; ky < K; ky++)
#pragma GCC unroll 7
            for (int kx = 0; kx < K; kx++)
              sum = vfmaq_f32(sum, gather(rows + ky * W + x * S + kx),
                              vdupq_n_f32(wk[ky * K + kx]));
          vst1q_f32(o + x, sum);
        }
        // Handles the last outw % 4 pixels. fmaf rounds once, like the vector form, and the
        // positions are visited in the same order, so a pixel's result does not depend on which
        // loop computes it.
        for (; x < outw; x++) {
          float sum = o[x];
          for (int ky = 0; ky < K; ky++)
            for (int kx = 0; kx < K; kx++)
              sum = fmaf(wk[ky * K + kx], rows[ky * W + x * S + kx], sum);
          o[x] = sum;
        }
      }
    }
  }

  // Eight output planes |out| over interleaved weights: output c, input p,
  // position k at w[(p * K * K + k) * 8 + c].
  static void channels8(const Tensor& bottom, float* const* out, int outw,
                        int outh, const float* w) {
    const size_t W = bottom.w;
    for (int p = 0; p < bottom.c; p++) {
      const float* in = bottom.channel_ptr<const float>(p);
      const float* wp = w + static_cast<size_t>(p) * K * K * 8;
      for (int y = 0; y < outh; y++) {
        const float* rows = in + static_cast<size_t>(y) * S * W;
        const size_t at = static_cast<size_t>(y) * outw;
        int x = 0;
        for (; x + 3 < outw; x += 4) {
          float32x4_t acc[8];
#pragma GCC unroll 8
          for (int c = 0; c < 8; c++)
            acc[c] = vld1q_f32(out[c] + at + x);
#pragma GCC unroll 7
          for (int ky = 0; ky < K; ky++)
#pragma GCC unroll 7
            for (int kx = 0; kx < K; kx++) {
              // Four neighbouring pixels of one input. Each output plane scales the whole vector
              // by its own weight, so the lane choice here picks the output, not the pixel.
              const float32x4_t v = gather(rows + ky * W + x * S + kx);
              const float* wk = wp + (ky * K + kx) * 8;
              const float32x4_t lo = vld1q_f32(wk), hi = vld1q_f32(wk + 4);
              acc[0] = FmaLane<0>(acc[0], v, lo);
              acc[1] = FmaLane<1>(acc[1], v, lo);
              acc[2] = FmaLane<2>(acc[2], v, lo);
              acc[3] = FmaLane<3>(acc[3], v, lo);
              acc[4] = FmaLane<0>(acc[4], v, hi);
              acc[5] = FmaLane<1>(acc[5], v, hi);
              acc[6] = FmaLane<2>(acc[6], v, hi);
              acc[7] = FmaLane<3>(acc[7], v, hi);
            }
#pragma GCC unroll 8
          for (int c = 0; c < 8; c++)
            vst1q_f32(out[c] + at + x, acc[c]);
        }
        for (; x < outw; x++)
          for (int c = 0; c < 8; c++) {
            float sum = out[c][at + x];
            for (int ky = 0; ky < K; ky++)
              for (int kx = 0; kx < K; kx++)
                sum = fmaf(wp[(ky * K + kx) * 8 + c],
                           rows[ky * W + x * S + kx], sum);
            out[c][at + x] = sum;
          }
      }
    }
  }
};

// Starts plane q at its bias, or at zero when bias is null; this also clears old contents before
// accumulation.
void FillBias(Tensor& top, int q, const float* bias) {
  float* out = top.channel_ptr<float>(q);
  const float b = bias ? bias[q] : 0.f;
  for (size_t n = 0; n < static_cast<size_t>(top.w) * top.h; n++)
    out[n] = b;
}

template <int K, int S>
void Shared(const Tensor& bottom, Tensor& top, const float* w,
            const float* bias) {
  // Weights run by output, input, then position. With 3 inputs and K = 5 each output takes 75
  // floats, so output 2 starts at 150.
  const size_t per_output = static_cast<size_t>(bottom.c) * K * K;
  for (int q = 0; q < top.c; q++) {
    FillBias(top, q, bias);
    Plain1<K, S>::channel(bottom, top.channel_ptr<float>(q), top.w, top.h,
                          w + q * per_output, K * K, 1);
  }
}

}  // namespace

// Takes outputs in groups of eight, with one weight channel per group, then the rest singly. It
// does not check elempack, so the caller must pass single-float pixels on both sides.
void conv3x3s2_interleaved_fp32(const Tensor& bottom, Tensor& top,
                                const Tensor& weights, const float* bias) {
  const int groups = top.c / 8;
  for (int g = 0; g < groups; g++) {
    float* planes[8];
    for (int c = 0; c < 8; c++) {
      FillBias(top, g * 8 + c, bias);
      planes[c] = top.channel_ptr<float>(g * 8 + c);
    }
    Plain1<3, 2>::channels8(bottom, planes, top.w, top.h,
                            weights.channel_ptr<const float>(g));
  }
  // Each leftover output has its own weight channel after the group ones. With 19 outputs there
  // are 2 groups, and outputs 16, 17 and 18 use weight channels 2, 3 and 4.
  for (int q = groups * 8; q < top.c; q++) {
    FillBias(top, q, bias);
    Plain1<3, 2>::channel(bottom, top.channel_ptr<float>(q), top.w, top.h,
                          weights.channel_ptr<const float>(groups + q % 8), 9,
                          1);
  }
}

// Returns false before writing anything when no kernel fits, so the caller can still choose
// another method; true means the output is complete.
bool conv_shared_special_fp32(const Tensor& bottom, Tensor& top,
                              const float* weights, const float* bias,
                              int kernel_w, int kernel_h, int stride_w,
                              int stride_h) {
  if (bottom.elempack != 1 || top.elempack != 1 || kernel_w != kernel_h ||
      stride_w != stride_h)
    return false;
  const int k = kernel_w, s = stride_w;
  if (k == 4 && s == 4)
    Shared<4, 4>(bottom, top, weights, bias);
  else if (k == 5 && s == 1)
    Shared<5, 1>(bottom, top, weights, bias);
  else if (k == 5 && s == 2)
    Shared<5, 2>(bottom, top, weights, bias);
  else if (k == 7 && s == 1)
    Shared<7, 1>(bottom, top, weights, bias);
  else if (k == 7 && s == 2)
    Shared<7, 2>(bottom, top, weights, bias);
  else
    return false;
  return true;
}

// Same contract as conv_shared_special_fp32, for output with four channels per pixel. The weights
// must be packed for the input's elempack, as the two layouts differ in size.
bool conv_pack_block_special_fp32(const Tensor& bottom, Tensor& top,
                                  const Tensor& weights, const float* bias,
                                  int kernel_w, int kernel_h, int stride_w,
                                  int stride_h) {
  if (top.elempack != 4 || kernel_w != kernel_h || stride_w != stride_h)
    return false;
  const int k = kernel_w, s = stride_w;
  if (bottom.elempack == 4) {
    if (k == 3 && s == 2)
      PackBlock4<4, 3, 2>::run<4, 2, 1>(bottom, top, weights, bias);
    else if (k == 5 && s == 1)
      PackBlock4<4, 5, 1>::run<4, 2, 1>(bottom, top, weights, bias);
    else if (k == 5 && s == 2)
      PackBlock4<4, 5, 2>::run<4, 2, 1>(bottom, top, weights, bias);
    else
      return false;
    return true;
  }
  // For stride 2 with K = 3 the widths are only 4 and 1, so a remainder of 3 pixels takes three
  // single steps.
  if (bottom.elempack == 1) {
    if (k == 3 && s == 1)
      PackBlock4<1, 3, 1>::run<4, 2, 1>(bottom, top, weights, bias);
    else if (k == 3 && s == 2)
      PackBlock4<1, 3, 2>::run<4, 1>(bottom, top, weights, bias);
    else if (k == 7 && s == 2)
      PackBlock4<1, 7, 2>::run<8, 4, 2, 1>(bottom, top, weights, bias);
    else
      return false;
    return true;
  }
  return false;
}

}  // namespace qvex
