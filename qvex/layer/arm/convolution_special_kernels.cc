#include "qvex/layer/arm/convolution_special_kernels.h"

#include <stddef.h>

#include <utility>

#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

template <int L>
inline float32x4_t FmaLane(float32x4_t acc, float32x4_t a, float32x4_t b) {
  return vfmaq_laneq_f32(acc, a, b, L);
}

template <int EP, int K, int S>
struct PackBlock4 {
  // acc += w[i] * x[i] for the input lanes i in order.
  template <int... I>
  static float32x4_t lanes(float32x4_t acc, const float32x4_t* w,
                           float32x4_t x, std::integer_sequence<int, I...>) {
    ((acc = FmaLane<I>(acc, w[I], x)), ...);
    return acc;
  }
  // acc[p] += w * x[p / 4][p % 4] for the pixels of an elempack-1 step.
  template <int... P>
  static void pixels(float32x4_t* acc, float32x4_t w, const float32x4_t* x,
                     std::integer_sequence<int, P...>) {
    ((acc[P] = FmaLane<P % 4>(acc[P], w, x[P / 4])), ...);
  }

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
        const float* wk = w + (ky * K + kx) * EP * 4;
        if constexpr (EP == 1) {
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

  template <int... STEPS>
  static void run(const Tensor& bottom, Tensor& top, const Tensor& weights,
                  const float* bias) {
    const size_t row = static_cast<size_t>(bottom.w) * EP;
    const int outw = top.w, outh = top.h;
    for (int g = 0; g < top.c; g++) {
      float* out = top.channel_ptr<float>(g);
      const float32x4_t beta = bias ? vld1q_f32(bias + g * 4) : vdupq_n_f32(0.f);
      for (size_t n = 0; n < static_cast<size_t>(outw) * outh; n++)
        vst1q_f32(out + n * 4, beta);
      const float* wg = weights.channel_ptr<const float>(g);
      for (int q = 0; q < bottom.c; q++) {
        const float* in = bottom.channel_ptr<const float>(q);
        const float* wq = wg + static_cast<size_t>(q) * K * K * EP * 4;
        for (int y = 0; y < outh; y++) {
          const float* in_row = in + static_cast<size_t>(y) * S * row;
          float* o = out + static_cast<size_t>(y) * outw * 4;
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

}  // namespace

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
