// The fused activation of the optimised matrix and convolution layers, four
// lanes at a time, with vec_math.h's approximations (so within a few ulp of
// apply_fused_activation, which uses the C library): 0 none, 1 ReLU, 2
// leaky ReLU (params[0] slope), 3 clip (params[0] min, params[1] max), 4
// sigmoid, 5 mish, 6 hard swish (params[0] alpha, params[1] beta); other
// types leave the lanes as they are.
//
//   float32x4_t y = qvex::activate_vec4(1, nullptr, x);  // max(x, 0)
//
// |params| must hold what the type reads (fused_activation_params_valid).
#ifndef QVEX_LAYER_ARM_ACTIVATION_VEC4_H_
#define QVEX_LAYER_ARM_ACTIVATION_VEC4_H_

#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/vec_math.h"

namespace qvex {

inline float32x4_t activate_vec4(int activation_type, const float* params,
                                   float32x4_t v) {
  switch (activation_type) {
    case 1:
      return vmaxq_f32(v, vdupq_n_f32(0.f));
    case 2: {
      const uint32x4_t positive = vcgtq_f32(v, vdupq_n_f32(0.f));
      return vbslq_f32(positive, v, vmulq_f32(v, vdupq_n_f32(params[0])));
    }
    case 3:
      return vminq_f32(vmaxq_f32(v, vdupq_n_f32(params[0])),
                       vdupq_n_f32(params[1]));
    case 4:
      return vec_sigmoid(v);
    case 5:
      return vmulq_f32(
          v, vec_tanh(vec_log(vaddq_f32(vec_exp(v), vdupq_n_f32(1.f)))));
    case 6: {
      float32x4_t gate = vaddq_f32(vmulq_f32(v, vdupq_n_f32(params[0])),
                                   vdupq_n_f32(params[1]));
      gate = vminq_f32(vmaxq_f32(gate, vdupq_n_f32(0.f)), vdupq_n_f32(1.f));
      return vmulq_f32(v, gate);
    }
    default:
      return v;
  }
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_ACTIVATION_VEC4_H_
