/*
 * Turns int32 tensors packed by 4 or 8 into int8, working in float: input scale, optional bias,
 * fused activation, output scale, then rounding and narrowing. Unpacked input goes to the base
 * class and other packings return -1. Output packing may differ from the input's, so results are
 * stored by flat element index.
 */
#include "qvex/layer/arm/requantize_arm.h"

#include "qvex/layer/arm/int8_neon.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {
namespace {

// The fused activation on four lanes.
float32x4_t vec_fused_activation(int type, const float* params, float32x4_t v) {
  switch (type) {
    case 1:
      return vmaxq_f32(v, vdupq_n_f32(0.f));
    case 2:
      // Lanes at or below zero are scaled by params[0]: with 0.1, -2 becomes -0.2.
      return vbslq_f32(vcleq_f32(v, vdupq_n_f32(0.f)), vmulq_f32(v, vdupq_n_f32(params[0])), v);
    case 3:
      return vminq_f32(vmaxq_f32(v, vdupq_n_f32(params[0])), vdupq_n_f32(params[1]));
    case 4:
      return vec_sigmoid(v);
    case 5:
      return vmulq_f32(v, vec_tanh(vec_log(vaddq_f32(vec_exp(v), vdupq_n_f32(1.f)))));
    case 6: {
      const float32x4_t g = vaddq_f32(vmulq_f32(v, vdupq_n_f32(params[0])), vdupq_n_f32(params[1]));
      // The gate g is clamped to 0..1 before multiplying v: slope 0.2 and offset 0.5 give 0.7 for
      // v = 1.
      return vmulq_f32(v, vminq_f32(vmaxq_f32(g, vdupq_n_f32(0.f)), vdupq_n_f32(1.f)));
    }
    default:
      return v;
  }
}

}  // namespace

RequantizeArm::RequantizeArm() { support_packing = true; }

int RequantizeArm::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  const int pin = in.elempack;
  if (pin == 1)
    return Requantize::forward(in, out, opt);
  if (pin != 4 && pin != 8)
    return -1;
  if (check_input(in) != 0)
    return -1;
  const int units = int8_unit_count(in);
  const int pout = pin == 8 ? 8 : int8_neon::int8_pack_for_pack4(opt.use_packing_layout, units);
  // The element count survives repacking: six units of 4 become three when pout is 8.
  if (!create_int8_output(in, units * pin / pout, pout, pout, out, opt.blob_allocator))
    return -100;

  const size_t n = int8_unit_size(in);
  const float* params = activation_params.ptr<const float>();
  const bool has_bias = bias_count != 0;
  for (int i = 0; i < units; i++) {
    const int32_t* x = int8_unit_ptr<const int32_t>(in, i);
    float si[8], so[8], bi[8];
    for (int k = 0; k < pin; k++) {
      // Flat entry index: unit 2, lane 3 at pack 4 is entry 11.
      const int e = i * pin + k;
      si[k] = entry_value(scales_in.ptr<const float>(), scale_in_count, e);
      so[k] = entry_value(scales_out.ptr<const float>(), scale_out_count, e);
      bi[k] = has_bias ? entry_value(biases.ptr<const float>(), bias_count, e) : 0.f;
    }
    for (size_t j = 0; j < n; j++) {
      float32x4_t r[2];
      for (int k0 = 0; k0 < pin; k0 += 4) {
        float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(x + j * pin + k0)), vld1q_f32(si + k0));
        if (has_bias)
          v = vaddq_f32(vld1q_f32(bi + k0), v);
        r[k0 / 4] = vmulq_f32(vec_fused_activation(activation_type, params, v), vld1q_f32(so + k0));
      }
      int8_t q[8];
      // At pack 4 r[1] is never set, so r[0] fills both halves and only q[0..3] matter.
      vst1_s8(q, int8_neon::round8_to_int8(r[0], pin == 8 ? r[1] : r[0]));
      int8_neon::scatter_int8(out, i * pin, j, q, pin);
    }
  }
  return 0;
}

}  // namespace qvex
