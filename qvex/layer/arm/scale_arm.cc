/*
 * Multiplies the first blob in place by the scales in the second, adding the layer's own bias when
 * it has one; the size check must pass before the scale pointer is used, and other packings go to
 * the base class.
 */
#include "qvex/layer/arm/scale_arm.h"

#include "qvex/layer/arm/pointwise_arm.h"

namespace qvex {

ScaleArm::ScaleArm() {
  support_packing = true;
}

int ScaleArm::forward_inplace(std::vector<Tensor>& blobs,
                              const Option& opt) const {
  if (blobs.size() < 2)
    return -1;
  Tensor& t = blobs[0];
  // The per-entry walk serves packs 1, 4 and 8 (8: single precision that
  // was half precision packed for half arithmetic).
  if (t.elempack != 1 && t.elempack != 4 && t.elempack != 8)
    return Scale::forward_inplace(blobs, opt);
  if (check_vectors(t, blobs[1]) != 0)
    return -1;
  const float* s = blobs[1].ptr<const float>();
  if (uses_bias()) {
    run_per_entry<Fp32Lanes>(
        t, s, biases.ptr<const float>(),
        [](float32x4_t x, float32x4_t a, float32x4_t b) {
          // Two separate operations, since a fused multiply-add rounds once and could differ in
          // the last bit.
          return vaddq_f32(vmulq_f32(x, a), b);
        },
        [](float x, float a, float b) { return x * a + b; });
  } else {
    // The scales also stand in for the absent bias pointer; both lambdas ignore that argument.
    run_per_entry<Fp32Lanes>(
        t, s, s,
        [](float32x4_t x, float32x4_t a, float32x4_t) { return vmulq_f32(x, a); },
        [](float x, float a, float) { return x * a; });
  }
  return 0;
}

}  // namespace qvex
