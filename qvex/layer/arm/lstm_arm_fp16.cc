// LSTMArm's half-precision arithmetic pass (arm64, armv8.2-a+fp16 only).
#include <arm_neon.h>
#include <math.h>

#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/lstm.h"

namespace qvex {
namespace {

using half = __fp16;

// The gate sums of one row of units (|lanes| 8: a pair, 4: one unit) in
// half-precision fused multiply-add: input terms, then recurrent ones, in
// the same four partial sums.
template <typename V, typename Load, typename Fma>
V GateSum(V bias, V zero, const half* wx, const half* x, int I, const half* wh,
          const half* h, int N, int lanes, Load load, Fma fma) {
  // The bias enters once, through a[0], which also takes the terms past the last group of four:
  // with I = 6, x[0] to x[3] go to a[0] to a[3], then x[4] and x[5] both go to a[0].
  V a[4] = {bias, zero, zero, zero};
  int i = 0;
  for (; i + 3 < I; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = fma(a[m], load(wx + lanes * (i + m)), x[i + m]);
  for (; i < I; i++)
    a[0] = fma(a[0], load(wx + lanes * i), x[i]);
  i = 0;
  for (; i + 3 < N; i += 4)
    for (int m = 0; m < 4; m++)
      a[m] = fma(a[m], load(wh + lanes * (i + m)), h[i + m]);
  for (; i < N; i++)
    a[0] = fma(a[0], load(wh + lanes * i), h[i]);
  // Half-precision rounding depends on the order of additions, so pairing the sums differently
  // would change result bits.
  return (a[0] + a[1]) + (a[2] + a[3]);
}

}  // namespace

void lstm_pass_fp16_arithmetic(const LstmHalfPass& p) {
  const int I = p.I, N = p.N, C = p.C, P2 = C / 2;
  const half* bias = reinterpret_cast<const half*>(p.bias);
  const half* wx = reinterpret_cast<const half*>(p.wx);
  const half* wh = reinterpret_cast<const half*>(p.wh);
  half* hh = reinterpret_cast<half*>(p.hidden_half);
  half* gb = reinterpret_cast<half*>(p.gate_buffer);
  float* h = p.hidden;
  float* c = p.cell;
  // With a projection the C cell outputs need their own buffer, since h then holds N projected
  // values; without one they are the new hidden state itself, and N must equal C.
  float* y_out = p.projection ? p.cell_output : h;
  auto load8 = [](const half* w) { return vld1q_f16(w); };
  auto fma8 = [](float16x8_t a, float16x8_t w, half v) {
    return vfmaq_f16(a, w, vdupq_n_f16(v));
  };
  auto load4 = [](const half* w) { return vld1_f16(w); };
  auto fma4 = [](float16x4_t a, float16x4_t w, half v) { return vfma_f16(a, w, vdup_n_f16(v)); };
  for (int t = 0; t < p.T; t++) {
    // In reverse with T = 5, t = 0 reads input row 4 and writes output row 4, so output rows keep
    // the input's order.
    const int s = p.reverse ? p.T - 1 - t : t;
    const half* x = reinterpret_cast<const half*>(p.input) + static_cast<size_t>(s) * I;
    half* out = reinterpret_cast<half*>(p.output) + static_cast<size_t>(s) * N;
    // The state in h stays in single precision between steps; only this copy, read by the gate
    // sums, is rounded to half.
    for (int k = 0; k < N; k++)
      hh[k] = static_cast<half>(h[k]);
    for (int q = 0; q < P2; q++)
      vst1q_f16(gb + 8 * q, GateSum(vld1q_f16(bias + 8 * q), vdupq_n_f16(0), wx + q * p.wx_w, x,
                                    I, wh + q * p.wh_w, hh, N, 8, load8, fma8));
    // An odd last unit has a four-lane row after the P2 pair rows: with C = 5, P2 is 2 and its
    // bias and sums start at element 16.
    if (C % 2)
      vst1_f16(gb + 4 * (C - 1), GateSum(vld1_f16(bias + 4 * (C - 1)), vdup_n_f16(0),
                                         wx + P2 * p.wx_w, x, I, wh + P2 * p.wh_w, hh, N, 4,
                                         load4, fma4));
    int q = 0;
    for (; q + 3 < C; q += 4) {
      // De-interleaving puts the input, forget, output and candidate sums of four units in val[0]
      // to val[3].
      const float16x4x4_t g = vld4_f16(gb + 4 * q);  // lane l: unit q + l
      const float32x4_t ig = vec_sigmoid(vcvt_f32_f16(g.val[0]));
      const float32x4_t cg = vec_tanh(vcvt_f32_f16(g.val[3]));
      const float32x4_t fg = vec_sigmoid(vcvt_f32_f16(g.val[1]));
      const float32x4_t og = vec_sigmoid(vcvt_f32_f16(g.val[2]));
      const float32x4_t c2 = vaddq_f32(vmulq_f32(fg, vld1q_f32(c + q)), vmulq_f32(ig, cg));
      const float32x4_t y = vmulq_f32(og, vec_tanh(c2));
      vst1q_f32(c + q, c2);
      vst1q_f32(y_out + q, y);
      if (!p.projection)
        vst1_f16(out + q, vcvt_f16_f32(y));
    }
    // The last C mod 4 units, 4 and 5 when C = 6, go one by one; lstm_unit_update gets the cell
    // value by pointer.
    for (; q < C; q++) {
      float sums[4];
      for (int k = 0; k < 4; k++)
        sums[k] = static_cast<float>(gb[4 * q + k]);
      const float y = lstm_unit_update(sums, c + q);
      y_out[q] = y;
      if (!p.projection)
        out[q] = static_cast<half>(y);
    }
    if (p.projection) {
      // The projection reads only cell_output, so h can be overwritten while the loop runs.
      for (int j = 0; j < N; j++) {
        const float* pw = p.projection + static_cast<size_t>(j) * C;
        float v = 0.f;
        for (int k = 0; k < C; k++)
          v = v + p.cell_output[k] * pw[k];
        h[j] = v;
        out[j] = static_cast<half>(v);
      }
    }
  }
}

}  // namespace qvex
