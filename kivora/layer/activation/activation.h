// The small runtime's activations, applied element-wise (in place allowed).
//
//   float v[5] = {-2, -1, 0, 1, 100};
//   DoActivationFunction(v, v, 5, kActivationLeakyRelu);  // -0.02, -0.01, 0, 1, 100
//
// sigmoid 1 / (1 + e^-x), tanh, relu max(x, 0), leaky_relu (0.01 x below 0).
// Sigmoid and tanh use polynomial forms on groups of four values (accurate to
// a few 1e-7) and the C library for the rest. An unknown id logs "Kivora
// Activation Not Support" and returns false with |out| untouched.
#ifndef KIVORA_LAYER_ACTIVATION_ACTIVATION_H_
#define KIVORA_LAYER_ACTIVATION_ACTIVATION_H_

#include <stdint.h>

namespace kivora {

bool DoActivationFunction(float* out, const float* in, int count, int32_t id);

}  // namespace kivora

#endif  // KIVORA_LAYER_ACTIVATION_ACTIVATION_H_
