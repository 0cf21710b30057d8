// The per-value fused activation (declared in qvex/tensor_helpers.h): part
// of the layer library because the int8 layers apply it too.
#include <math.h>

#include "qvex/tensor_helpers.h"

namespace qvex {

float apply_fused_activation(int activation_type, const float* params, float x) {
  switch (activation_type) {
    case 1:
      return x > 0.f ? x : 0.f;
    case 2:
      return x > 0.f ? x : x * params[0];
    case 3:
      if (x < params[0])
        x = params[0];
      if (x > params[1])
        x = params[1];
      return x;
    case 4: {
      const float limit = 88.3762626647949f;
      float clamped = x < -limit ? -limit : (x > limit ? limit : x);
      return 1.f / (1.f + expf(-clamped));
    }
    case 5:
      return x * tanhf(logf(expf(x) + 1.f));
    case 6: {
      const float alpha = params[0];
      const float beta = params[1];
      const float lower = -beta / alpha;
      const float upper = lower + 1.f / alpha;
      if (x < lower)
        return 0.f;
      if (x > upper)
        return x;
      return x * (x * alpha + beta);
    }
    default:
      return x;
  }
}

}  // namespace qvex
