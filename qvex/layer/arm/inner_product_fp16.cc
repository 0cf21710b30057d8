// The fully connected layer's half-arithmetic and widening multiply-add
// kernels, built only for arm64 with armv8.2-a+fp16fml.
#include <arm_neon.h>
#include <math.h>
#include <string.h>

#include "qvex/layer/arm/activation_half.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/inner_product_half_kernels.h"
#include "qvex/layer/arm/vec_math_half.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// The bits are copied, not converted: 0x3C00 becomes 1.0, while a cast would give 15360.
inline __fp16 AsHalf(uint16_t h) {
  __fp16 v;
  memcpy(&v, &h, 2);
  return v;
}
inline uint16_t Bits(__fp16 v) {
  uint16_t h;
  memcpy(&h, &v, 2);
  return h;
}
// Round to nearest even, as the conversion instruction does.
inline uint16_t ToHalf(float f) { return Bits(static_cast<__fp16>(f)); }
inline float ToFloat(uint16_t h) { return static_cast<float>(AsHalf(h)); }

// |lanes| (8 or 4) halves in the low lanes of a register; the upper four
// of a 4-lane load are zero and never stored.
inline float16x8_t Load(const uint16_t* p, int lanes) {
  if (lanes == 8)
    return vreinterpretq_f16_u16(vld1q_u16(p));
  // The short load touches 8 bytes, so a 4-lane group at the end of a buffer is not read past.
  return vcombine_f16(vreinterpret_f16_u16(vld1_u16(p)), vdup_n_f16(0));
}
inline void Store(uint16_t* p, float16x8_t v, int lanes) {
  if (lanes == 8)
    vst1q_u16(p, vreinterpretq_u16_f16(v));
  else
    vst1_u16(p, vreinterpret_u16_f16(vget_low_f16(v)));
}

// One output summed in single precision from half products, rounded once.
uint16_t SingleOutput(const uint16_t* x, const uint16_t* w, int n, float start) {
  // Runs of 8 inputs accumulate in eight half-precision lanes, which are folded to four in half
  // and then widened; the tail and the bias are summed in single. With n = 11 the lanes take 8
  // products and the scalar loop 3. A lane therefore has half's range, up to 65504, even though
  // the total is single.
  float32x4_t acc = vdupq_n_f32(0.f);
  int i = 0;
  float sum = start;
  float16x8_t acc_h = vdupq_n_f16(0);
  for (; i + 7 < n; i += 8)
    acc_h = vfmaq_f16(acc_h, Load(x + i, 8), Load(w + i, 8));
  for (; i < n; i++)
    sum += ToFloat(x[i]) * ToFloat(w[i]);
  const float16x4_t halves = vadd_f16(vget_low_f16(acc_h), vget_high_f16(acc_h));
  acc = vcvt_f32_f16(halves);
  return ToHalf(sum + vaddvq_f32(acc));
}

// Weights come in groups of `pack` outputs, with pack 8, 4 or 1, and num_output must be a multiple
// of it, since whole groups alone are computed. The bias has two forms: packed groups start from
// the half one, plain rows from the single one, so a caller must supply the form that its pack
// uses.
void GemvFp16sa(const uint16_t* x, int n, const uint16_t* w, int pack,
                const uint16_t* bias_h, const float* bias, int num_output,
                uint16_t* out, int act, const float* params) {
  const HalfActivationParams hp = round_activation_params(act, params);
  if (pack == 1) {
    for (int o = 0; o < num_output; o++) {
      const uint16_t v = SingleOutput(x, w + static_cast<size_t>(o) * n, n,
                                      bias ? bias[o] : 0.f);
      out[o] = apply_fused_activation_fp16(act, hp, v);
    }
    return;
  }
  const int lanes = pack;
  for (int g = 0; g < num_output / pack; g++) {
    const uint16_t* wp = w + static_cast<size_t>(g) * n * pack;
    // Eight accumulators take one input each, which lets the multiply-adds overlap instead of
    // waiting on one another. The bias goes into the first alone so that the final sum counts it
    // once. With n = 13 the loops take 8, 4 and 1 inputs.
    float16x8_t acc[8];
    acc[0] = bias_h ? Load(bias_h + g * pack, lanes) : vdupq_n_f16(0);
    for (int k = 1; k < 8; k++)
      acc[k] = vdupq_n_f16(0);
    int i = 0;
    for (; i + 7 < n; i += 8) {
      const float16x8_t xi = Load(x + i, 8);
      acc[0] = vfmaq_laneq_f16(acc[0], Load(wp, lanes), xi, 0);
      acc[1] = vfmaq_laneq_f16(acc[1], Load(wp + pack, lanes), xi, 1);
      acc[2] = vfmaq_laneq_f16(acc[2], Load(wp + 2 * pack, lanes), xi, 2);
      acc[3] = vfmaq_laneq_f16(acc[3], Load(wp + 3 * pack, lanes), xi, 3);
      acc[4] = vfmaq_laneq_f16(acc[4], Load(wp + 4 * pack, lanes), xi, 4);
      acc[5] = vfmaq_laneq_f16(acc[5], Load(wp + 5 * pack, lanes), xi, 5);
      acc[6] = vfmaq_laneq_f16(acc[6], Load(wp + 6 * pack, lanes), xi, 6);
      acc[7] = vfmaq_laneq_f16(acc[7], Load(wp + 7 * pack, lanes), xi, 7);
      wp += 8 * pack;
    }
    for (; i + 3 < n; i += 4) {
      const float16x4_t xi = vreinterpret_f16_u16(vld1_u16(x + i));
      acc[0] = vfmaq_lane_f16(acc[0], Load(wp, lanes), xi, 0);
      acc[1] = vfmaq_lane_f16(acc[1], Load(wp + pack, lanes), xi, 1);
      acc[2] = vfmaq_lane_f16(acc[2], Load(wp + 2 * pack, lanes), xi, 2);
      acc[3] = vfmaq_lane_f16(acc[3], Load(wp + 3 * pack, lanes), xi, 3);
      wp += 4 * pack;
    }
    for (; i < n; i++) {
      acc[0] = vfmaq_f16(acc[0], Load(wp, lanes), vdupq_n_f16(AsHalf(x[i])));
      wp += pack;
    }
    // Half addition rounds at each step, so another pairing can change the last bit of the result.
    const float16x8_t sum =
        vaddq_f16(vaddq_f16(vaddq_f16(acc[1], acc[0]), vaddq_f16(acc[3], acc[2])),
                  vaddq_f16(vaddq_f16(acc[4], acc[5]), vaddq_f16(acc[6], acc[7])));
    Store(out + g * pack, apply_fused_activation_fp16_vec(act, hp, sum), lanes);
  }
}

// x holds `ep` batch rows interleaved, row r of input i at x[i * ep + r], and the output has the
// same form. With ep 1 and plain weights the sum runs wholly in single precision, unlike
// SingleOutput().
void GemmRowFp16sa(const uint16_t* x, int ep, int n, const uint16_t* w, int pack,
                   const uint16_t* bias_h, const float* bias, int num_output,
                   uint16_t* out, int act, const float* params) {
  const HalfActivationParams hp = round_activation_params(act, params);
  if (ep == 1) {
    if (pack == 1) {
      for (int o = 0; o < num_output; o++) {
        const uint16_t* wo = w + static_cast<size_t>(o) * n;
        float sum = bias ? bias[o] : 0.f;
        for (int i = 0; i < n; i++)
          sum += ToFloat(x[i]) * ToFloat(wo[i]);
        out[o] = apply_fused_activation_fp16(act, hp, ToHalf(sum));
      }
      return;
    }
    for (int g = 0; g < num_output / pack; g++) {
      const uint16_t* wp = w + static_cast<size_t>(g) * n * pack;
      float16x8_t acc = bias_h ? Load(bias_h + g * pack, pack) : vdupq_n_f16(0);
      for (int i = 0; i < n; i++)
        acc = vfmaq_f16(acc, Load(wp + i * pack, pack), vdupq_n_f16(AsHalf(x[i])));
      Store(out + g * pack, apply_fused_activation_fp16_vec(act, hp, acc), pack);
    }
    return;
  }
  // Batch rows in the lanes: one accumulator per output.
  for (int g = 0; g < num_output / pack; g++) {
    const uint16_t* wp = w + static_cast<size_t>(g) * n * pack;
    float16x8_t acc[8];
    // The bias is read in half here even when pack is 1, whereas the ep == 1 branch above takes
    // the single form for plain weights.
    for (int k = 0; k < pack; k++)
      acc[k] = vdupq_n_f16(bias_h ? AsHalf(bias_h[g * pack + k]) : AsHalf(0));
    for (int i = 0; i < n; i++) {
      const float16x8_t xi = Load(x + i * ep, ep);
      for (int k = 0; k < pack; k++)
        acc[k] = vfmaq_f16(acc[k], xi, vdupq_n_f16(AsHalf(wp[i * pack + k])));
    }
    // Output g * pack + k takes ep neighbouring values, one per row: with pack 4, ep 8, g 1 and k
    // 2 it is output 6, stored from out + 48.
    for (int k = 0; k < pack; k++)
      Store(out + (g * pack + k) * ep, apply_fused_activation_fp16_vec(act, hp, acc[k]), ep);
  }
}

inline float32x4_t Widen(float16x4_t h) { return vcvt_f32_f16(h); }

// Sums and activation stay in single precision and the result is rounded to half once, at the
// store. pack must be 4 or 1: any other value falls through to the loop over plain rows.
void GemvFp16sFhm(const uint16_t* x, int n, const uint16_t* w, int pack,
                  const float* bias, int num_output, uint16_t* out, int act,
                  const float* params) {
  if (pack == 4) {
    for (int g = 0; g < num_output / 4; g++) {
      const uint16_t* wp = w + static_cast<size_t>(g) * n * 4;
      float32x4_t acc0 = bias ? vld1q_f32(bias + g * 4) : vdupq_n_f32(0.f);
      float32x4_t acc1 = vdupq_n_f32(0.f), acc2 = vdupq_n_f32(0.f),
                  acc3 = vdupq_n_f32(0.f);
      int i = 0;
      for (; i + 3 < n; i += 4) {
        const float16x4_t xi = vreinterpret_f16_u16(vld1_u16(x + i));
        // w01 holds the four outputs' weights for input i in its low half and for i + 1 in its
        // high half, w23 those for i + 2 and i + 3. The low and high forms pick the half, the lane
        // picks the input.
        const float16x8_t w01 = Load(wp, 8), w23 = Load(wp + 8, 8);
        acc0 = vfmlalq_lane_low_f16(acc0, w01, xi, 0);
        acc1 = vfmlalq_lane_high_f16(acc1, w01, xi, 1);
        acc2 = vfmlalq_lane_low_f16(acc2, w23, xi, 2);
        acc3 = vfmlalq_lane_high_f16(acc3, w23, xi, 3);
        wp += 16;
      }
      for (; i < n; i++) {
        // The product of two halves has at most 22 significant bits and is exact in single, so
        // multiplying and adding separately rounds the same as the fused form.
        acc0 = vaddq_f32(acc0, vmulq_n_f32(Widen(vreinterpret_f16_u16(vld1_u16(wp))),
                                           ToFloat(x[i])));
        wp += 4;
      }
      const float32x4_t sum = vaddq_f32(vaddq_f32(acc1, acc0), vaddq_f32(acc3, acc2));
      vst1_u16(out + g * 4, vreinterpret_u16_f16(
                                vcvt_f16_f32(activate_vec4(act, params, sum))));
    }
    return;
  }
  for (int o = 0; o < num_output; o++) {
    const uint16_t* wo = w + static_cast<size_t>(o) * n;
    float32x4_t acc = vdupq_n_f32(0.f);
    int i = 0;
    for (; i + 7 < n; i += 8) {
      const float16x8_t xi = Load(x + i, 8), wi = Load(wo + i, 8);
      acc = vfmlalq_low_f16(acc, xi, wi);
      acc = vfmlalq_high_f16(acc, xi, wi);
    }
    float sum = bias ? bias[o] : 0.f;
    for (; i < n; i++)
      sum += ToFloat(x[i]) * ToFloat(wo[i]);
    sum += vaddvq_f32(acc);
    out[o] = ToHalf(apply_fused_activation(act, params, sum));
  }
}

// A single row is a plain vector and goes to the vector kernel. Past that branch the strides are
// fixed at 4, so ep must be 1 or 4.
void GemmRowFp16sFhm(const uint16_t* x, int ep, int n, const uint16_t* w, int pack,
                     const float* bias, int num_output, uint16_t* out, int act,
                     const float* params) {
  if (ep == 1) {
    GemvFp16sFhm(x, n, w, pack, bias, num_output, out, act, params);
    return;
  }
  if (pack == 4) {
    for (int g = 0; g < num_output / 4; g++) {
      const uint16_t* wp = w + static_cast<size_t>(g) * n * 4;
      float32x4_t acc[4];
      for (int k = 0; k < 4; k++)
        acc[k] = vdupq_n_f32(bias ? bias[g * 4 + k] : 0.f);
      for (int i = 0; i < n; i++) {
        // The input supplies the lanes and the weight the scalar: acc[k] gathers output g * 4 + k
        // for four rows. The low form skips the zeroed upper lanes.
        const float16x8_t xi = Load(x + i * 4, 4);
        const float16x4_t wi = vreinterpret_f16_u16(vld1_u16(wp + i * 4));
        acc[0] = vfmlalq_lane_low_f16(acc[0], xi, wi, 0);
        acc[1] = vfmlalq_lane_low_f16(acc[1], xi, wi, 1);
        acc[2] = vfmlalq_lane_low_f16(acc[2], xi, wi, 2);
        acc[3] = vfmlalq_lane_low_f16(acc[3], xi, wi, 3);
      }
      for (int k = 0; k < 4; k++)
        vst1_u16(out + (g * 4 + k) * 4,
                 vreinterpret_u16_f16(vcvt_f16_f32(activate_vec4(act, params, acc[k]))));
    }
    return;
  }
  for (int o = 0; o < num_output; o++) {
    const uint16_t* wo = w + static_cast<size_t>(o) * n;
    float32x4_t acc = vdupq_n_f32(bias ? bias[o] : 0.f);
    int i = 0;
    for (; i + 3 < n; i += 4) {
      const float16x4_t wi = vreinterpret_f16_u16(vld1_u16(wo + i));
      acc = vfmlalq_lane_low_f16(acc, Load(x + i * 4, 4), wi, 0);
      acc = vfmlalq_lane_low_f16(acc, Load(x + (i + 1) * 4, 4), wi, 1);
      acc = vfmlalq_lane_low_f16(acc, Load(x + (i + 2) * 4, 4), wi, 2);
      acc = vfmlalq_lane_low_f16(acc, Load(x + (i + 3) * 4, 4), wi, 3);
    }
    for (; i < n; i++)
      acc = vaddq_f32(acc, vmulq_n_f32(Widen(vreinterpret_f16_u16(vld1_u16(x + i * 4))),
                                       ToFloat(wo[i])));
    vst1_u16(out + o * 4,
             vreinterpret_u16_f16(vcvt_f16_f32(activate_vec4(act, params, acc))));
  }
}

// The table's vector entries take no pack argument, so this function and the next one fix it.
void GemvFp16sPack4Fhm(const uint16_t* x, int n, const uint16_t* w,
                       const float* bias, int num_output, uint16_t* out, int act,
                       const float* params) {
  GemvFp16sFhm(x, n, w, 4, bias, num_output, out, act, params);
}

void GemvFp16sPack1Fhm(const uint16_t* x, int n, const uint16_t* w,
                       const float* bias, int num_output, uint16_t* out, int act,
                       const float* params) {
  GemvFp16sFhm(x, n, w, 1, bias, num_output, out, act, params);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes it
// visible to other translation units.
extern const InnerProductHalfKernels kInnerProductHalfKernels;
// The initializer is positional and the two GemvFp16sPack entries share one signature, so swapping
// them would compile and read the weights in the wrong layout.
const InnerProductHalfKernels kInnerProductHalfKernels = {
    GemvFp16sa, GemmRowFp16sa, GemvFp16sPack4Fhm, GemvFp16sPack1Fhm,
    GemmRowFp16sFhm};

}  // namespace qvex
