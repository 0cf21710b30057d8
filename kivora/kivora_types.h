// The small runtime's model-file vocabulary: weight storage types, layer
// types, activations and the loader's limits. Ids are those of the file.
#ifndef KIVORA_KIVORA_TYPES_H_
#define KIVORA_KIVORA_TYPES_H_

#include <stdint.h>

namespace kivora {

// Highest model format version this runtime reads.
constexpr int32_t kModelFormatVersion = 1;
// Largest reserve block, in the file header and in a layer header.
constexpr int32_t kMaxReserveDataLength = 102400;
// Scratch limits of the forward passes: the convolution window (kernel size
// x input channels) and the GRU hidden size.
constexpr int32_t kMaxWindowSize = 1536;
constexpr int32_t kMaxHiddenSize = 256;

// Storage of weights and biases; every value is read as float.
enum TensorType : int32_t {
  kTensorTypeInvalid = 0,
  kTensorTypeInt8Scaled = 1,   // v / 255
  kTensorTypeInt16Scaled = 2,  // v / 65535
  kTensorTypeInt8 = 3,
  kTensorTypeInt16 = 4,
  kTensorTypeFloat = 5,
};

enum LayerType : int32_t {
  kLayerTypeInvalid = 0,
  kLayerTypeConv1d = 1,
  kLayerTypeConv2d = 2,
  kLayerTypeLinear = 3,
  kLayerTypeMaxPool2d = 4,
  kLayerTypeAdaptiveMaxPool2d = 5,
  kLayerTypeGru = 6,
};

enum ActivationType : int32_t {
  kActivationInvalid = 0,
  kActivationSigmoid = 1,
  kActivationTanh = 2,
  kActivationRelu = 3,
  kActivationLeakyRelu = 4,
};

// "conv1d", "conv2d", "linear", "max_pool2d", "adaptive_max_pool2d", "gru";
// "unknown" for any other id.
const char* LayerTypeName(int32_t type);
// "sigmoid", "tanh", "relu", "leaky_relu"; "unknown" for any other id.
const char* ActivationTypeName(int32_t type);

}  // namespace kivora

#endif  // KIVORA_KIVORA_TYPES_H_
