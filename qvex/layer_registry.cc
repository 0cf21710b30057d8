#include "qvex/layer_registry.h"

#include <string.h>

#include "qvex/layer/arm/cast_arm.h"
#include "qvex/layer/arm/packing_arm.h"
#include "qvex/layer/cast.h"
#include "qvex/layer/crop.h"
#include "qvex/layer/deep_copy.h"
#include "qvex/layer/flatten.h"
#include "qvex/layer/input.h"
#include "qvex/layer/memory_data.h"
#include "qvex/layer/noop.h"
#include "qvex/layer/packing.h"
#include "qvex/layer/padding.h"
#include "qvex/layer/split.h"

namespace qvex {
namespace {

template <typename T>
Layer* Create(void*) {
  return new T;
}

// Generic classes in index order; a null creator marks a type whose class
// is not built yet.
constexpr LayerRegistryEntry kRegistry[kLayerRegistryEntryCount] = {
    {"AbsVal", nullptr},
    {"ArgMax", nullptr},
    {"BatchNorm", nullptr},
    {"Bias", nullptr},
    {"BNLL", nullptr},
    {"Concat", nullptr},
    {"Convolution", nullptr},
    {"Crop", Create<Crop>},
    {"Deconvolution", nullptr},
    {"Dropout", nullptr},
    {"Eltwise", nullptr},
    {"ELU", nullptr},
    {"Embed", nullptr},
    {"Exp", nullptr},
    {"Flatten", Create<Flatten>},
    {"InnerProduct", nullptr},
    {"Input", Create<Input>},
    {"Log", nullptr},
    {"LRN", nullptr},
    {"MemoryData", Create<MemoryData>},
    {"MVN", nullptr},
    {"Pooling", nullptr},
    {"Power", nullptr},
    {"PReLU", nullptr},
    {"Proposal", nullptr},
    {"Reduction", nullptr},
    {"ReLU", nullptr},
    {"Reshape", nullptr},
    {"ROIPooling", nullptr},
    {"Scale", nullptr},
    {"Sigmoid", nullptr},
    {"Slice", nullptr},
    {"Softmax", nullptr},
    {"Split", Create<Split>},
    {"SPP", nullptr},
    {"TanH", nullptr},
    {"Threshold", nullptr},
    {"Tile", nullptr},
    {"RNN", nullptr},
    {"LSTM", nullptr},
    {"BinaryOp", nullptr},
    {"UnaryOp", nullptr},
    {"ConvolutionDepthWise", nullptr},
    {"Padding", Create<Padding>},
    {"Squeeze", nullptr},
    {"ExpandDims", nullptr},
    {"Normalize", nullptr},
    {"Permute", nullptr},
    {"PriorBox", nullptr},
    {"DetectionOutput", nullptr},
    {"Interp", nullptr},
    {"DeconvolutionDepthWise", nullptr},
    {"ShuffleChannel", nullptr},
    {"InstanceNorm", nullptr},
    {"Clip", nullptr},
    {"Reorg", nullptr},
    {"YoloDetectionOutput", nullptr},
    {"Quantize", nullptr},
    {"Dequantize", nullptr},
    {"Yolov3DetectionOutput", nullptr},
    {"PSROIPooling", nullptr},
    {"ROIAlign", nullptr},
    {"Packing", Create<Packing>},
    {"Requantize", nullptr},
    {"Cast", Create<Cast>},
    {"HardSigmoid", nullptr},
    {"SELU", nullptr},
    {"HardSwish", nullptr},
    {"Noop", Create<Noop>},
    {"PixelShuffle", nullptr},
    {"DeepCopy", Create<DeepCopy>},
    {"Mish", nullptr},
    {"StatisticsPooling", nullptr},
    {"Swish", nullptr},
    {"Gemm", nullptr},
    {"GroupNorm", nullptr},
    {"LayerNorm", nullptr},
    {"Softplus", nullptr},
    {"GRU", nullptr},
    {"MultiHeadAttention", nullptr},
    {"GELU", nullptr},
    {"Convolution1D", nullptr},
    {"Pooling1D", nullptr},
    {"ConvolutionDepthWise1D", nullptr},
    {"Convolution3D", nullptr},
    {"ConvolutionDepthWise3D", nullptr},
    {"Pooling3D", nullptr},
    {"MatMul", nullptr},
    {"Deconvolution1D", nullptr},
    {"DeconvolutionDepthWise1D", nullptr},
    {"Deconvolution3D", nullptr},
    {"DeconvolutionDepthWise3D", nullptr},
    {"Einsum", nullptr},
    {"DeformableConv2D", nullptr},
    {"GLU", nullptr},
    {"Fold", nullptr},
    {"Unfold", nullptr},
    {"GridSample", nullptr},
    {"CumulativeSum", nullptr},
    {"CopyTo", nullptr},
    {"Erf", nullptr},
    {"Diag", nullptr},
    {"CELU", nullptr},
    {"Shrink", nullptr},
    // Optimised classes: entry 104 + i for type i.
    {"AbsVal", nullptr},
    {"ArgMax", nullptr},
    {"BatchNorm", nullptr},
    {"Bias", nullptr},
    {"BNLL", nullptr},
    {"Concat", nullptr},
    {"Convolution", nullptr},
    {"Crop", nullptr},
    {"Deconvolution", nullptr},
    {"Dropout", nullptr},
    {"Eltwise", nullptr},
    {"ELU", nullptr},
    {"Embed", nullptr},
    {"Exp", nullptr},
    {"Flatten", nullptr},
    {"InnerProduct", nullptr},
    {"Input", nullptr},
    {"Log", nullptr},
    {"LRN", nullptr},
    {"MemoryData", nullptr},
    {"MVN", nullptr},
    {"Pooling", nullptr},
    {"Power", nullptr},
    {"PReLU", nullptr},
    {"Proposal", nullptr},
    {"Reduction", nullptr},
    {"ReLU", nullptr},
    {"Reshape", nullptr},
    {"ROIPooling", nullptr},
    {"Scale", nullptr},
    {"Sigmoid", nullptr},
    {"Slice", nullptr},
    {"Softmax", nullptr},
    {"Split", nullptr},
    {"SPP", nullptr},
    {"TanH", nullptr},
    {"Threshold", nullptr},
    {"Tile", nullptr},
    {"RNN", nullptr},
    {"LSTM", nullptr},
    {"BinaryOp", nullptr},
    {"UnaryOp", nullptr},
    {"ConvolutionDepthWise", nullptr},
    {"Padding", nullptr},
    {"Squeeze", nullptr},
    {"ExpandDims", nullptr},
    {"Normalize", nullptr},
    {"Permute", nullptr},
    {"PriorBox", nullptr},
    {"DetectionOutput", nullptr},
    {"Interp", nullptr},
    {"DeconvolutionDepthWise", nullptr},
    {"ShuffleChannel", nullptr},
    {"InstanceNorm", nullptr},
    {"Clip", nullptr},
    {"Reorg", nullptr},
    {"YoloDetectionOutput", nullptr},
    {"Quantize", nullptr},
    {"Dequantize", nullptr},
    {"Yolov3DetectionOutput", nullptr},
    {"PSROIPooling", nullptr},
    {"ROIAlign", nullptr},
    {"Packing", Create<PackingArm>},
    {"Requantize", nullptr},
    {"Cast", Create<CastArm>},
    {"HardSigmoid", nullptr},
    {"SELU", nullptr},
    {"HardSwish", nullptr},
    {"Noop", nullptr},
    {"PixelShuffle", nullptr},
    {"DeepCopy", nullptr},
    {"Mish", nullptr},
    {"StatisticsPooling", nullptr},
    {"Swish", nullptr},
    {"Gemm", nullptr},
    {"GroupNorm", nullptr},
    {"LayerNorm", nullptr},
    {"Softplus", nullptr},
    {"GRU", nullptr},
    {"MultiHeadAttention", nullptr},
    {"GELU", nullptr},
    {"Convolution1D", nullptr},
    {"Pooling1D", nullptr},
    {"ConvolutionDepthWise1D", nullptr},
    {"Convolution3D", nullptr},
    {"ConvolutionDepthWise3D", nullptr},
    {"Pooling3D", nullptr},
    {"MatMul", nullptr},
    {"Deconvolution1D", nullptr},
    {"DeconvolutionDepthWise1D", nullptr},
    {"Deconvolution3D", nullptr},
    {"DeconvolutionDepthWise3D", nullptr},
    {"Einsum", nullptr},
    {"DeformableConv2D", nullptr},
    {"GLU", nullptr},
    {"Fold", nullptr},
    {"Unfold", nullptr},
    {"GridSample", nullptr},
    {"CumulativeSum", nullptr},
    {"CopyTo", nullptr},
    {"Erf", nullptr},
    {"Diag", nullptr},
    {"CELU", nullptr},
    {"Shrink", nullptr},
};

}  // namespace

const LayerRegistryEntry* layer_registry() {
  return kRegistry;
}

int layer_to_index(const char* type) {
  for (int i = 0; i < kBuiltinLayerCount; i++) {
    if (strcmp(type, kRegistry[i].name) == 0)
      return i;
  }
  return -1;
}

Layer* create_layer_by_index(int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kBuiltinLayerCount))
    return nullptr;
  LayerCreatorFunc creator = kRegistry[kBuiltinLayerCount + index].creator;
  if (!creator)
    creator = kRegistry[index].creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  if (layer)
    layer->typeindex = index;
  return layer;
}

Layer* create_layer_by_name(const char* type) {
  int index = layer_to_index(type);
  return index < 0 ? nullptr : create_layer_by_index(index);
}

Layer* create_wrapped_layer(int index) {
  Layer* inner = create_layer_by_index(index);
  if (!inner)
    return nullptr;
  ForwardingLayer* wrapper = new ForwardingLayer(inner);
  if (!wrapper) {
    delete inner;
    return nullptr;
  }
  wrapper->typeindex = index;
  return wrapper;
}

ForwardingLayer::ForwardingLayer(Layer* inner_layer) : inner(inner_layer) {
  sync_to_inner();
  copy_flags_from_inner();
}

ForwardingLayer::~ForwardingLayer() {
  delete inner;
}

void ForwardingLayer::sync_to_inner() {
  inner->userdata = userdata;
  inner->bottoms = bottoms;
  inner->tops = tops;
  inner->bottom_shapes = bottom_shapes;
  inner->top_shapes = top_shapes;
  inner->featmask = featmask;
}

void ForwardingLayer::copy_flags_from_inner() {
  one_blob_only = inner->one_blob_only;
  support_inplace = inner->support_inplace;
  support_packing = inner->support_packing;
  support_bf16_storage = inner->support_bf16_storage;
  support_fp16_storage = inner->support_fp16_storage;
  support_int8_storage = inner->support_int8_storage;
  support_device_compute = false;
  reserved_1[0] = false;
  reserved_1[1] = false;
}

int ForwardingLayer::load_param(const ParamDict& pd) {
  sync_to_inner();
  int ret = inner->load_param(pd);
  copy_flags_from_inner();
  return ret;
}

int ForwardingLayer::load_model(const ModelBin& mb) {
  int ret = inner->load_model(mb);
  copy_flags_from_inner();
  return ret;
}

int ForwardingLayer::create_pipeline(const Option& opt) {
  sync_to_inner();
  int ret = inner->create_pipeline(opt);
  copy_flags_from_inner();
  return ret;
}

int ForwardingLayer::destroy_pipeline(const Option& opt) {
  return inner->destroy_pipeline(opt);
}

int ForwardingLayer::forward(const std::vector<Tensor>& bottom_blobs,
                             std::vector<Tensor>& top_blobs,
                             const Option& opt) const {
  return inner->forward(bottom_blobs, top_blobs, opt);
}

int ForwardingLayer::forward(const Tensor& bottom_blob, Tensor& top_blob,
                             const Option& opt) const {
  return inner->forward(bottom_blob, top_blob, opt);
}

int ForwardingLayer::forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                                     const Option& opt) const {
  return inner->forward_inplace(bottom_top_blobs, opt);
}

int ForwardingLayer::forward_inplace(Tensor& bottom_top_blob,
                                     const Option& opt) const {
  return inner->forward_inplace(bottom_top_blob, opt);
}

}  // namespace qvex
