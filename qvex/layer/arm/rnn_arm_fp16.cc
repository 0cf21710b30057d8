// RNNArm's half-precision arithmetic pass (arm64, armv8.2-a+fp16 only).
#include <arm_neon.h>
#include <math.h>

#include "qvex/layer/arm/recurrent_fp16.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {
namespace {

using half = __fp16;

// Fused half-precision sums of one block row: the |n1| input terms, then
// the |n2| recurrent ones, into the same four partial sums of |lanes|
// lanes (V: float16x8_t or float16x4_t), added pairwise at the end.
template <typename V, typename Load, typename Fma>
V BlockSum(V bias, V zero, const half* w1, const half* v1, int n1, const half* w2,
           const half* v2, int n2, int lanes, Load load, Fma fma) {
  // Only a[0] starts from the bias, so the bias enters the final sum once. The four sums run on
  // from the input part into the recurrent part without a reset.
  V a[4] = {bias, zero, zero, zero};
  const half* ws[2] = {w1, w2};
  const half* vs[2] = {v1, v2};
  const int ns[2] = {n1, n2};
  for (int part = 0; part < 2; part++) {
    const half* w = ws[part];
    const half* v = vs[part];
    int i = 0;
    // Term m of each group of four goes to sum m, and the leftovers all go to a[0]: with 6 terms,
    // 0 to 3 fill a[0] to a[3], then 4 and 5 join a[0].
    for (; i + 3 < ns[part]; i += 4)
      for (int m = 0; m < 4; m++)
        a[m] = fma(a[m], load(w + lanes * (i + m)), v[i + m]);
    for (; i < ns[part]; i++)
      a[0] = fma(a[0], load(w + lanes * i), v[i]);
  }
  return (a[0] + a[1]) + (a[2] + a[3]);
}

}  // namespace

void rnn_direction_pass_fp16_arithmetic(const RnnHalfPass& p) {
  // Rows split into blocks of 8, at most one block of 4, then single rows: N = 15 gives B8 = 1, E
  // = 1 and the single rows 12 to 14.
  const int I = p.I, N = p.N, B8 = N / 8, E = N % 8 >= 4 ? 1 : 0;
  const half* bias = reinterpret_cast<const half*>(p.bias);
  half* hh = reinterpret_cast<half*>(p.hidden_half);
  float* h = p.hidden;
  float* act = p.gate_buffer;
  const half* wx = reinterpret_cast<const half*>(p.wx);
  const half* wh = reinterpret_cast<const half*>(p.wh);
  auto load8 = [](const half* w) { return vld1q_f16(w); };
  auto fma8 = [](float16x8_t a, float16x8_t w, half v) {
    return vfmaq_f16(a, w, vdupq_n_f16(v));
  };
  auto load4 = [](const half* w) { return vld1_f16(w); };
  auto fma4 = [](float16x4_t a, float16x4_t w, half v) { return vfma_f16(a, w, vdup_n_f16(v)); };
  for (int t = 0; t < p.T; t++) {
    // The output is written at the same r, so a reversed pass still stores each result at the time
    // position of its input.
    const int r = p.reverse ? p.T - 1 - t : t;
    const half* x = reinterpret_cast<const half*>(p.input) + static_cast<size_t>(r) * I;
    // Half-precision snapshot of the previous step's state. Every row of this step reads it, and h
    // is overwritten only once all activations are in act.
    for (int k = 0; k < N; k++)
      hh[k] = static_cast<half>(h[k]);
    for (int k = 0; k < B8; k++) {
      const float16x8_t s = BlockSum(vld1q_f16(bias + 8 * k), vdupq_n_f16(0), wx + k * p.wx_w, x,
                                     I, wh + k * p.wh_w, hh, N, 8, load8, fma8);
      vst1q_f32(act + 8 * k, vec_tanh(vcvt_f32_f16(vget_low_f16(s))));
      vst1q_f32(act + 8 * k + 4, vec_tanh(vcvt_f32_f16(vget_high_f16(s))));
    }
    if (E) {
      const int q0 = 8 * B8;
      const float16x4_t s = BlockSum(vld1_f16(bias + q0), vdup_n_f16(0), wx + B8 * p.wx_w, x, I,
                                     wh + B8 * p.wh_w, hh, N, 4, load4, fma4);
      vst1q_f32(act + q0, vec_tanh(vcvt_f32_f16(s)));
    }
    for (int q = 4 * (N / 4); q < N; q++) {
      // Blocks of 8, the block of 4 and single rows share one weight row index. For N = 15, q = 13
      // gives 1 + 1 + 1 = 3: after blocks 0 and 1 and single row 12.
      const int row = q / 8 + (q % 8) / 4 + q % 4;
      const half* pw = wx + row * p.wx_w;
      const half* pu = wh + row * p.wh_w;
      half acc = bias[q];
      // Each term is computed in float, but the accumulator is narrowed to half after it, so these
      // rows also accumulate in half precision.
      for (int i = 0; i < I; i++)
        acc = static_cast<half>(static_cast<float>(pw[i]) * static_cast<float>(x[i]) +
                                static_cast<float>(acc));
      for (int j = 0; j < N; j++)
        acc = static_cast<half>(static_cast<float>(pu[j]) * static_cast<float>(hh[j]) +
                                static_cast<float>(acc));
      act[q] = tanhf(static_cast<float>(acc));
    }
    half* o = reinterpret_cast<half*>(p.output) + static_cast<size_t>(r) * N;
    int q = 0;
    // h keeps the float result and carries the state to the next step, and after the last one to
    // the caller; the output gets the narrowed copy.
    for (; q + 3 < N; q += 4) {
      const float32x4_t v = vld1q_f32(act + q);
      vst1q_f32(h + q, v);
      vst1_f16(o + q, vcvt_f16_f32(v));
    }
    for (; q < N; q++) {
      h[q] = act[q];
      o[q] = static_cast<half>(act[q]);
    }
  }
}

}  // namespace qvex
