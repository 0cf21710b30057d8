/*
 * Maps numeric ids to readable names through tables ordered by id from 1, so id 3 reads entry 2;
 * the range check must grow with its table.
 */
#include "kivora/kivora_types.h"

namespace kivora {

const char* LayerTypeName(int32_t type) {
  static const char* const kNames[] = {"conv1d",     "conv2d",
                                       "linear",     "max_pool2d",
                                       "adaptive_max_pool2d", "gru"};
  return type >= 1 && type <= 6 ? kNames[type - 1] : "unknown";
}

const char* ActivationTypeName(int32_t type) {
  static const char* const kNames[] = {"sigmoid", "tanh", "relu",
                                       "leaky_relu"};
  return type >= 1 && type <= 4 ? kNames[type - 1] : "unknown";
}

}  // namespace kivora
