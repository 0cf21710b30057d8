// Whether a fused activation's parameter tensor holds what the activation
// reads: leaky ReLU one value (the slope), clip and hard swish two (minimum
// and maximum, alpha and beta); the other types read none. Layers check it
// when loading, so apply_fused_activation never reads past the parameters.
//
//   fused_activation_params_valid(3, Tensor())  // false: clip needs 2
//   fused_activation_params_valid(1, Tensor())  // true
#ifndef QVEX_LAYER_ACTIVATION_PARAMS_H_
#define QVEX_LAYER_ACTIVATION_PARAMS_H_

#include "qvex/tensor.h"

namespace qvex {

inline bool fused_activation_params_valid(int activation_type,
                                          const Tensor& params) {
  const int needed = activation_type == 2 ? 1
                     : (activation_type == 3 || activation_type == 6) ? 2
                                                                      : 0;
  if (needed == 0)
    return true;
  if (params.empty() || params.elemsize != 4 || params.elempack != 1)
    return false;
  return static_cast<int>(params.w) * params.h * params.d * params.c >= needed;
}

}  // namespace qvex

#endif  // QVEX_LAYER_ACTIVATION_PARAMS_H_
