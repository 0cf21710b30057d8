// GRUArm's half-precision arithmetic pass (arm64, armv8.2-a+fp16 only).
#include <arm_neon.h>
#include <math.h>
#include <string.h>

#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {
namespace {

using half = __fp16;

// half(w * x + acc), the product exact in single precision.
inline half Term(half w, half x, half acc) {
  // The sum is rounded to single and then to half, so the remainder units round their running
  // totals to half after every term, as the half lanes do.
  return static_cast<half>(static_cast<float>(w) * static_cast<float>(x) +
                           static_cast<float>(acc));
}

}  // namespace

// Each step first fills the gate buffer for all units, then blends it into the state. The state is
// carried in single precision in p.hidden, and its half copy only feeds the sums, so the rounding
// to half is not carried from step to step.
void gru_direction_pass_fp16_arithmetic(const GruHalfPass& p) {
  const int S = p.S, H = p.H, G = H / 4, M = 4 * G;
  const half* B = reinterpret_cast<const half*>(p.bias);
  half* hh = reinterpret_cast<half*>(p.hidden_half);
  float* h = p.hidden;
  float* gb = p.gate_buffer;
  for (int t = 0; t < p.T; t++) {
    // Output goes to the same row s that was read, so a reverse pass still lines up with the
    // input: with T = 5, step 0 reads and writes row 4.
    const int s = p.reverse ? p.T - 1 - t : t;
    const half* x = reinterpret_cast<const half*>(p.input) + static_cast<size_t>(s) * S;
    // Must be redone at each step, because the blend at the end of the previous one changed h.
    for (int k = 0; k < H; k++)
      hh[k] = static_cast<half>(h[k]);
    for (int g = 0; g < G; g++) {
      const half* px = reinterpret_cast<const half*>(p.wx) + g * p.wx_w;
      const half* ph = reinterpret_cast<const half*>(p.wh) + g * p.wh_w;
      const float16x8_t z8 = vdupq_n_f16(0);
      // Eight bias lanes, b0 x4 then b1 x4, match the reset and update order of the weights, so
      // one register sums both gates.
      float16x8_t a[4] = {vld1q_f16(B + 16 * g), z8, z8, z8};
      int i = 0;
      for (; i + 3 < S; i += 4)
        for (int m = 0; m < 4; m++)
          a[m] = vfmaq_f16(a[m], vld1q_f16(px + 8 * (i + m)), vdupq_n_f16(x[i + m]));
      for (; i < S; i++)
        a[0] = vfmaq_f16(a[0], vld1q_f16(px + 8 * i), vdupq_n_f16(x[i]));
      i = 0;
      for (; i + 3 < H; i += 4)
        for (int m = 0; m < 4; m++)
          a[m] = vfmaq_f16(a[m], vld1q_f16(ph + 8 * (i + m)), vdupq_n_f16(hh[i + m]));
      for (; i < H; i++)
        a[0] = vfmaq_f16(a[0], vld1q_f16(ph + 8 * i), vdupq_n_f16(hh[i]));
      const float16x8_t sum = vaddq_f16(vaddq_f16(a[0], a[1]), vaddq_f16(a[2], a[3]));
      const float32x4_t reset = vec_sigmoid(vcvt_f32_f16(vget_low_f16(sum)));
      const float32x4_t update = vec_sigmoid(vcvt_f32_f16(vget_high_f16(sum)));

      const float16x4_t z4 = vdup_n_f16(0);
      // The candidate weights follow the 8 * H interleaved gate weights of the same row.
      const half* pc = ph + 8 * H;
      float16x4_t e[4] = {vld1_f16(B + 16 * g + 8), z4, z4, z4};
      i = 0;
      for (; i + 3 < H; i += 4)
        for (int m = 0; m < 4; m++)
          e[m] = vfma_f16(e[m], vld1_f16(pc + 4 * (i + m)), vdup_n_f16(hh[i + m]));
      for (; i < H; i++)
        e[0] = vfma_f16(e[0], vld1_f16(pc + 4 * i), vdup_n_f16(hh[i]));
      const float16x4_t hn = vadd_f16(vadd_f16(e[0], e[1]), vadd_f16(e[2], e[3]));
      const half* pn = px + 8 * S;
      // Reset scales the finished recurrent sum, b3 included, and b2 is added in the same fused
      // step; the input terms come after and stay unscaled.
      float16x4_t c[4] = {vfma_f16(vld1_f16(B + 16 * g + 12), hn, vcvt_f16_f32(reset)), z4,
                          z4, z4};
      i = 0;
      for (; i + 3 < S; i += 4)
        for (int m = 0; m < 4; m++)
          c[m] = vfma_f16(c[m], vld1_f16(pn + 4 * (i + m)), vdup_n_f16(x[i + m]));
      for (; i < S; i++)
        c[0] = vfma_f16(c[0], vld1_f16(pn + 4 * i), vdup_n_f16(x[i]));
      const float16x4_t n = vadd_f16(vadd_f16(c[0], c[1]), vadd_f16(c[2], c[3]));
      vst1q_f32(gb + 8 * g, update);
      vst1q_f32(gb + 8 * g + 4, vec_tanh(vcvt_f32_f16(n)));
    }
    for (int q = M; q < H; q++) {
      // With H = 10, G is 2 and M is 8, so unit 9 uses row 3, after the two block rows.
      const int row = G + q - M;
      const half* px = reinterpret_cast<const half*>(p.wx) + row * p.wx_w;
      const half* ph = reinterpret_cast<const half*>(p.wh) + row * p.wh_w;
      // The blocks use 16 * G = 4 * M bias values, so 4 * q continues right behind them.
      half r = B[4 * q], u = B[4 * q + 1];
      for (int i = 0; i < S; i++) {
        r = Term(px[2 * i], x[i], r);
        u = Term(px[2 * i + 1], x[i], u);
      }
      for (int i = 0; i < H; i++) {
        r = Term(ph[2 * i], hh[i], r);
        u = Term(ph[2 * i + 1], hh[i], u);
      }
      const float reset = 1.f / (expf(-static_cast<float>(r)) + 1.f);
      half n = B[4 * q + 2];
      for (int i = 0; i < H; i++)
        n = Term(ph[2 * H + i], hh[i], n);
      n = Term(static_cast<half>(reset), n, B[4 * q + 3]);
      for (int i = 0; i < S; i++)
        n = Term(px[2 * S + i], x[i], n);
      // Remainder rows keep the blocks' stride of 8 floats but use just two: update, then
      // candidate.
      gb[8 * row] = 1.f / (expf(-static_cast<float>(u)) + 1.f);
      gb[8 * row + 1] = tanhf(static_cast<float>(n));
    }
    half* o = reinterpret_cast<half*>(p.output) + static_cast<size_t>(s) * H;
    const float32x4_t one = vdupq_n_f32(1.f);
    for (int g = 0; g < G; g++) {
      const float32x4_t u = vld1q_f32(gb + 8 * g), n = vld1q_f32(gb + 8 * g + 4);
      // With update 0.25, candidate 0.8 and old state 0.4 the new state is 0.75 * 0.8 + 0.25 * 0.4
      // = 0.7.
      const float32x4_t v =
          vaddq_f32(vmulq_f32(vsubq_f32(one, u), n), vmulq_f32(u, vld1q_f32(h + 4 * g)));
      vst1q_f32(h + 4 * g, v);
      vst1_f16(o + 4 * g, vcvt_f16_f32(v));
    }
    for (int q = M; q < H; q++) {
      const float* gq = gb + 8 * (G + q - M);
      const float v = (1.f - gq[0]) * gq[1] + gq[0] * h[q];
      h[q] = v;
      o[q] = static_cast<half>(v);
    }
  }
}

}  // namespace qvex
