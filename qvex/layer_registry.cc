/*
 * Maps layer type names and indexes to constructors through one constant table, and supplies a
 * wrapper that passes its work to a layer from that table. A name is turned into an index by a
 * linear search; the index picks a creator, and the new layer is stamped with that index. The
 * wrapper owns its inner layer and keeps two sets of state in step: settings flow from wrapper to
 * inner before configuration, capability flags flow back after it. Inference calls go straight to
 * the inner layer, so settings must be in place by create_pipeline. Nothing here writes to the
 * table.
 */
#include "qvex/layer_registry.h"

#include <string.h>

#include "qvex/layer/activations.h"
#include "qvex/layer/arg_max.h"
#include "qvex/layer/arm/activations_arm.h"
#include "qvex/layer/arm/batch_norm_arm.h"
#include "qvex/layer/arm/bias_arm.h"
#include "qvex/layer/arm/binary_op_arm.h"
#include "qvex/layer/arm/cast_arm.h"
#include "qvex/layer/arm/concat_arm.h"
#include "qvex/layer/arm/convolution1d_arm.h"
#include "qvex/layer/arm/convolution_depthwise_arm.h"
#include "qvex/layer/arm/crop_arm.h"
#include "qvex/layer/arm/deconvolution_arm.h"
#include "qvex/layer/arm/deconvolution_depthwise_arm.h"
#include "qvex/layer/arm/dequantize_arm.h"
#include "qvex/layer/arm/eltwise_arm.h"
#include "qvex/layer/arm/flatten_arm.h"
#include "qvex/layer/arm/gru_arm.h"
#include "qvex/layer/arm/gemm_arm.h"
#include "qvex/layer/arm/convolution_arm.h"
#include "qvex/layer/arm/inner_product_arm.h"
#include "qvex/layer/arm/matmul_arm.h"
#include "qvex/layer/arm/multi_head_attention_arm.h"
#include "qvex/layer/arm/instance_norm_arm.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/layer/arm/lrn_arm.h"
#include "qvex/layer/arm/lstm_arm.h"
#include "qvex/layer/arm/packing_arm.h"
#include "qvex/layer/arm/padding_arm.h"
#include "qvex/layer/arm/pixel_shuffle_arm.h"
#include "qvex/layer/arm/pooling_arm.h"
#include "qvex/layer/arm/prelu_arm.h"
#include "qvex/layer/arm/quantize_arm.h"
#include "qvex/layer/arm/requantize_arm.h"
#include "qvex/layer/arm/reshape_arm.h"
#include "qvex/layer/arm/rnn_arm.h"
#include "qvex/layer/arm/scale_arm.h"
#include "qvex/layer/arm/shuffle_channel_arm.h"
#include "qvex/layer/arm/sigmoid_arm.h"
#include "qvex/layer/arm/simple_activations_arm.h"
#include "qvex/layer/arm/slice_arm.h"
#include "qvex/layer/arm/softmax_arm.h"
#include "qvex/layer/arm/unary_op_arm.h"
#include "qvex/layer/batch_norm.h"
#include "qvex/layer/bias.h"
#include "qvex/layer/binary_op.h"
#include "qvex/layer/cast.h"
#include "qvex/layer/concat.h"
#include "qvex/layer/convolution.h"
#include "qvex/layer/convolution1d.h"
#include "qvex/layer/convolution3d.h"
#include "qvex/layer/convolution_depthwise.h"
#include "qvex/layer/convolution_depthwise1d.h"
#include "qvex/layer/convolution_depthwise3d.h"
#include "qvex/layer/copy_to.h"
#include "qvex/layer/crop.h"
#include "qvex/layer/cumulative_sum.h"
#include "qvex/layer/deconvolution.h"
#include "qvex/layer/deconvolution1d.h"
#include "qvex/layer/deconvolution3d.h"
#include "qvex/layer/deconvolution_depthwise.h"
#include "qvex/layer/deconvolution_depthwise1d.h"
#include "qvex/layer/deconvolution_depthwise3d.h"
#include "qvex/layer/deep_copy.h"
#include "qvex/layer/deformable_conv2d.h"
#include "qvex/layer/detection_output.h"
#include "qvex/layer/diag.h"
#include "qvex/layer/einsum.h"
#include "qvex/layer/eltwise.h"
#include "qvex/layer/embed.h"
#include "qvex/layer/expand_dims.h"
#include "qvex/layer/flatten.h"
#include "qvex/layer/fold.h"
#include "qvex/layer/gemm.h"
#include "qvex/layer/glu.h"
#include "qvex/layer/grid_sample.h"
#include "qvex/layer/gru.h"
#include "qvex/layer/inner_product.h"
#include "qvex/layer/matmul.h"
#include "qvex/layer/multi_head_attention.h"
#include "qvex/layer/input.h"
#include "qvex/layer/interp.h"
#include "qvex/layer/lrn.h"
#include "qvex/layer/lstm.h"
#include "qvex/layer/memory_data.h"
#include "qvex/layer/mvn.h"
#include "qvex/layer/noop.h"
#include "qvex/layer/normalization.h"
#include "qvex/layer/packing.h"
#include "qvex/layer/padding.h"
#include "qvex/layer/permute.h"
#include "qvex/layer/pixel_shuffle.h"
#include "qvex/layer/pooling.h"
#include "qvex/layer/pooling1d.h"
#include "qvex/layer/pooling3d.h"
#include "qvex/layer/prelu.h"
#include "qvex/layer/prior_box.h"
#include "qvex/layer/proposal.h"
#include "qvex/layer/reduction.h"
#include "qvex/layer/reshape.h"
#include "qvex/layer/roi_pooling.h"
#include "qvex/layer/rnn.h"
#include "qvex/layer/scale.h"
#include "qvex/layer/shuffle_channel.h"
#include "qvex/layer/sigmoid.h"
#include "qvex/layer/simple_activations.h"
#include "qvex/layer/slice.h"
#include "qvex/layer/softmax.h"
#include "qvex/layer/split.h"
#include "qvex/layer/spp.h"
#include "qvex/layer/squeeze.h"
#include "qvex/layer/statistics_pooling.h"
#include "qvex/layer/tile.h"
#include "qvex/layer/unary_op.h"
#include "qvex/layer/yolo_detection_output.h"

namespace qvex {
namespace {

// Each instantiation is an ordinary function with the LayerCreatorFunc signature, so its address
// can sit in the constexpr table below. The userdata argument is unnamed because built-in types
// have no registration data. T needs a default constructor and must derive from Layer.
template <typename T>
Layer* Create(void*) {
  // Ownership passes to the caller, who deletes the object through a Layer pointer.
  return new T;
}

// Index order; a null creator marks a class not built yet. The optimised
// class, where one exists, is preferred.
constexpr LayerRegistryEntry kRegistry[kBuiltinLayerCount] = {
    {"AbsVal", Create<AbsVal>, Create<AbsValArm>},
    {"ArgMax", Create<ArgMax>, nullptr},
    {"BatchNorm", Create<BatchNorm>, Create<BatchNormArm>},
    {"Bias", Create<Bias>, Create<BiasArm>},
    {"BNLL", Create<BNLL>, nullptr},
    {"Concat", Create<Concat>, Create<ConcatArm>},
    {"Convolution", Create<Convolution>, Create<ConvolutionArm>},
    {"Crop", Create<Crop>, Create<CropArm>},
    {"Deconvolution", Create<Deconvolution>, Create<DeconvolutionArm>},
    {"Dropout", Create<Dropout>, Create<DropoutArm>},
    {"Eltwise", Create<Eltwise>, Create<EltwiseArm>},
    {"ELU", Create<ELU>, nullptr},
    {"Embed", Create<Embed>, nullptr},
    {"Exp", Create<Exp>, nullptr},
    {"Flatten", Create<Flatten>, Create<FlattenArm>},
    {"InnerProduct", Create<InnerProduct>, Create<InnerProductArm>},
    {"Input", Create<Input>, nullptr},
    {"Log", Create<Log>, nullptr},
    {"LRN", Create<LRN>, Create<LRNArm>},
    {"MemoryData", Create<MemoryData>, nullptr},
    {"MVN", Create<MVN>, nullptr},
    {"Pooling", Create<Pooling>, Create<PoolingArm>},
    {"Power", Create<Power>, nullptr},
    {"PReLU", Create<PReLU>, Create<PReLUArm>},
    {"Proposal", Create<Proposal>, nullptr},
    {"Reduction", Create<Reduction>, nullptr},
    {"ReLU", Create<ReLU>, Create<ReLUArm>},
    {"Reshape", Create<Reshape>, Create<ReshapeArm>},
    {"ROIPooling", Create<ROIPooling>, nullptr},
    {"Scale", Create<Scale>, Create<ScaleArm>},
    {"Sigmoid", Create<Sigmoid>, Create<SigmoidArm>},
    {"Slice", Create<Slice>, Create<SliceArm>},
    {"Softmax", Create<Softmax>, Create<SoftmaxArm>},
    {"Split", Create<Split>, nullptr},
    {"SPP", Create<SPP>, nullptr},
    {"TanH", Create<TanH>, Create<TanHArm>},
    {"Threshold", Create<Threshold>, nullptr},
    {"Tile", Create<Tile>, nullptr},
    {"RNN", Create<RNN>, Create<RNNArm>},
    {"LSTM", Create<LSTM>, Create<LSTMArm>},
    {"BinaryOp", Create<BinaryOp>, Create<BinaryOpArm>},
    {"UnaryOp", Create<UnaryOp>, Create<UnaryOpArm>},
    {"ConvolutionDepthWise", Create<ConvolutionDepthWise>, Create<ConvolutionDepthWiseArm>},
    {"Padding", Create<Padding>, Create<PaddingArm>},
    {"Squeeze", Create<Squeeze>, nullptr},
    {"ExpandDims", Create<ExpandDims>, nullptr},
    {"Normalize", Create<Normalize>, nullptr},
    {"Permute", Create<Permute>, nullptr},
    {"PriorBox", Create<PriorBox>, nullptr},
    {"DetectionOutput", Create<DetectionOutput>, nullptr},
    {"Interp", Create<Interp>, Create<InterpArm>},
    {"DeconvolutionDepthWise", Create<DeconvolutionDepthWise>, Create<DeconvolutionDepthWiseArm>},
    {"ShuffleChannel", Create<ShuffleChannel>, Create<ShuffleChannelArm>},
    {"InstanceNorm", Create<InstanceNorm>, Create<InstanceNormArm>},
    {"Clip", Create<Clip>, Create<ClipArm>},
    {"Reorg", Create<Reorg>, nullptr},
    {"YoloDetectionOutput", Create<YoloDetectionOutput>, nullptr},
    {"Quantize", Create<Quantize>, Create<QuantizeArm>},
    {"Dequantize", Create<Dequantize>, Create<DequantizeArm>},
    {"Yolov3DetectionOutput", Create<Yolov3DetectionOutput>, nullptr},
    {"PSROIPooling", Create<PSROIPooling>, nullptr},
    {"ROIAlign", Create<ROIAlign>, nullptr},
    {"Packing", Create<Packing>, Create<PackingArm>},
    {"Requantize", Create<Requantize>, Create<RequantizeArm>},
    {"Cast", Create<Cast>, Create<CastArm>},
    {"HardSigmoid", Create<HardSigmoid>, Create<HardSigmoidArm>},
    {"SELU", Create<SELU>, Create<SELUArm>},
    {"HardSwish", Create<HardSwish>, Create<HardSwishArm>},
    {"Noop", Create<Noop>, nullptr},
    {"PixelShuffle", Create<PixelShuffle>, Create<PixelShuffleArm>},
    {"DeepCopy", Create<DeepCopy>, nullptr},
    {"Mish", Create<Mish>, Create<MishArm>},
    {"StatisticsPooling", Create<StatisticsPooling>, nullptr},
    {"Swish", Create<Swish>, Create<SwishArm>},
    {"Gemm", Create<Gemm>, Create<GemmArm>},
    {"GroupNorm", Create<GroupNorm>, nullptr},
    {"LayerNorm", Create<LayerNorm>, nullptr},
    {"Softplus", Create<Softplus>, nullptr},
    {"GRU", Create<GRU>, Create<GRUArm>},
    {"MultiHeadAttention", Create<MultiHeadAttention>,
     Create<MultiHeadAttentionArm>},
    {"GELU", Create<GELU>, Create<GELUArm>},
    {"Convolution1D", Create<Convolution1D>, Create<Convolution1DArm>},
    {"Pooling1D", Create<Pooling1D>, nullptr},
    {"ConvolutionDepthWise1D", Create<ConvolutionDepthWise1D>, nullptr},
    {"Convolution3D", Create<Convolution3D>, nullptr},
    {"ConvolutionDepthWise3D", Create<ConvolutionDepthWise3D>, nullptr},
    {"Pooling3D", Create<Pooling3D>, nullptr},
    {"MatMul", Create<MatMul>, Create<MatMulArm>},
    {"Deconvolution1D", Create<Deconvolution1D>, nullptr},
    {"DeconvolutionDepthWise1D", Create<DeconvolutionDepthWise1D>, nullptr},
    {"Deconvolution3D", Create<Deconvolution3D>, nullptr},
    {"DeconvolutionDepthWise3D", Create<DeconvolutionDepthWise3D>, nullptr},
    {"Einsum", Create<Einsum>, nullptr},
    {"DeformableConv2D", Create<DeformableConv2D>, nullptr},
    {"GLU", Create<GLU>, nullptr},
    {"Fold", Create<Fold>, nullptr},
    {"Unfold", Create<Unfold>, nullptr},
    {"GridSample", Create<GridSample>, nullptr},
    {"CumulativeSum", Create<CumulativeSum>, nullptr},
    {"CopyTo", Create<CopyTo>, nullptr},
    {"Erf", Create<Erf>, nullptr},
    {"Diag", Create<Diag>, nullptr},
    {"CELU", Create<CELU>, nullptr},
    {"Shrink", Create<Shrink>, nullptr},
};

}  // namespace

// The pointer refers to static storage and must not be freed. The table has no end marker, so
// callers bound their loops with kBuiltinLayerCount.
const LayerRegistryEntry* layer_registry() {
  return kRegistry;
}

// Compares the name with the table entries from index 0 upwards, so a row's position is its index:
// "Crop" matches at i = 7. Inserting or moving a row shifts the indexes after it and breaks
// agreement with the LayerIndex constants. |type| must be a non-null, terminated string because
// strcmp reads it directly.
int layer_to_index(const char* type) {
  for (int i = 0; i < kBuiltinLayerCount; i++) {
    // The first match wins, so a name entered twice would leave the later row reachable by index
    // only.
    if (strcmp(type, kRegistry[i].name) == 0)
      return i;
  }
  // No row matched; -1 can never be a valid index, which lets callers test for a negative value.
  return -1;
}

// Picks a creator from the table row, runs it and records the index in the result. The caller owns
// the returned layer.
Layer* create_layer_by_index(int index) {
  // The unsigned casts fold both range checks into one: -1 becomes a huge value and fails the same
  // comparison as 104, while 0 and 103 pass. This must come before the table is read.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kBuiltinLayerCount))
    return nullptr;
  // The optimised creator is tried first and the generic one is the fallback. Packing (62) has
  // both and yields PackingArm; Input (16) has no optimised creator and yields Input.
  LayerCreatorFunc creator = kRegistry[index].optimised_creator;
  if (!creator)
    creator = kRegistry[index].creator;
  // With both creators null the type is known by name but cannot be made, so the caller gets null
  // just as for a bad index.
  if (!creator)
    return nullptr;
  // Creators in this table ignore their argument, so null is passed. The constructor is not told
  // its index either, hence the assignment to typeindex afterwards.
  Layer* layer = creator(nullptr);
  if (layer)
    layer->typeindex = index;
  return layer;
}

// Chains the two lookups. An unknown name stops at -1 and gives null, so a caller cannot tell from
// the result whether the name or the creator was lacking; layer_to_index tells them apart.
Layer* create_layer_by_name(const char* type) {
  int index = layer_to_index(type);
  return index < 0 ? nullptr : create_layer_by_index(index);
}

// Builds the inner layer first, so a bad index returns null before a wrapper exists. The caller
// deletes only the wrapper, which takes the inner layer with it.
Layer* create_wrapped_layer(int index) {
  Layer* inner = create_layer_by_index(index);
  if (!inner)
    return nullptr;
  // From here the wrapper owns |inner|; its constructor already copies the flags, so they can be
  // read before load_param.
  ForwardingLayer* wrapper = new ForwardingLayer(inner);
  if (!wrapper) {
    delete inner;
    return nullptr;
  }
  // Neither copy helper touches typeindex, so it is set here. Wrapper and inner layer then report
  // the same index.
  wrapper->typeindex = index;
  return wrapper;
}

// Takes ownership of |inner_layer|, which must not be null because both calls in the body
// dereference it. The pointer itself is const, so a wrapper keeps the same inner layer for life.
ForwardingLayer::ForwardingLayer(Layer* inner_layer) : inner(inner_layer) {
  // Puts the wrapper's initial settings into the inner layer; later changes to the wrapper wait
  // for the next sync.
  sync_to_inner();
  copy_flags_from_inner();
}

// Ends the life of the inner layer, so pointers taken from the |inner| member become invalid. The
// destructor does not call destroy_pipeline; a caller that created a pipeline calls that first.
ForwardingLayer::~ForwardingLayer() {
  delete inner;
}

// Copies the wrapper's settings over the inner layer's, replacing whatever was there. It runs in
// the constructor, load_param and create_pipeline, but not in load_model or the forward calls. A
// featmask set after load_param therefore arrives at create_pipeline, and one set after
// create_pipeline does not arrive unless one of those steps runs again. A new setting that inner
// layers should see has to be added here.
void ForwardingLayer::sync_to_inner() {
  inner->userdata = userdata;
  inner->bottoms = bottoms;
  inner->tops = tops;
  inner->bottom_shapes = bottom_shapes;
  inner->top_shapes = top_shapes;
  inner->featmask = featmask;
}

// Refreshes the wrapper's flags so that code choosing a call form or a storage format by them
// decides as it would for the inner layer. It runs after construction, load_param, load_model and
// create_pipeline, so a flag changed by the inner layer during one of these is picked up. A new
// capability flag must be added here to show on the wrapper.
void ForwardingLayer::copy_flags_from_inner() {
  one_blob_only = inner->one_blob_only;
  support_inplace = inner->support_inplace;
  support_packing = inner->support_packing;
  support_bf16_storage = inner->support_bf16_storage;
  support_fp16_storage = inner->support_fp16_storage;
  support_int8_storage = inner->support_int8_storage;
  // Not mirrored: the wrapper reports no device compute even when the inner layer does, as Input
  // does. The inner layer's own flag is left unchanged.
  support_device_compute = false;
  reserved_1[0] = false;
  reserved_1[1] = false;
}

// The sync comes first so that the inner layer can read its blobs, shapes and feature mask while
// it parses parameters.
int ForwardingLayer::load_param(const ParamDict& pd) {
  sync_to_inner();
  int ret = inner->load_param(pd);
  // Flags are copied whether or not the inner call succeeded; the result code is held in |ret| and
  // returned unchanged.
  copy_flags_from_inner();
  return ret;
}

// Weights go directly to the inner layer and the wrapper keeps none. There is no sync here, so the
// inner layer still works with the settings it had after load_param.
int ForwardingLayer::load_model(const ModelBin& mb) {
  int ret = inner->load_model(mb);
  copy_flags_from_inner();
  return ret;
}

// Syncs a second time, which brings in shapes or blob lists changed since load_param, before the
// inner layer prepares itself for |opt|.
int ForwardingLayer::create_pipeline(const Option& opt) {
  sync_to_inner();
  int ret = inner->create_pipeline(opt);
  copy_flags_from_inner();
  return ret;
}

// Copies nothing in either direction: the wrapper's flags stay as the last configuring step left
// them.
int ForwardingLayer::destroy_pipeline(const Option& opt) {
  return inner->destroy_pipeline(opt);
}

// The forward calls are const while the copy helpers are not, so no state is exchanged during
// inference. Inputs, outputs and the result code pass through unchanged.
int ForwardingLayer::forward(const std::vector<Tensor>& bottom_blobs,
                             std::vector<Tensor>& top_blobs,
                             const Option& opt) const {
  return inner->forward(bottom_blobs, top_blobs, opt);
}

// Forwards the single-blob form separately, so the inner layer's matching overload runs;
// one_blob_only, mirrored from the inner layer, tells callers which form applies.
int ForwardingLayer::forward(const Tensor& bottom_blob, Tensor& top_blob,
                             const Option& opt) const {
  return inner->forward(bottom_blob, top_blob, opt);
}

// For several blobs, the inner layer overwrites the caller's tensors through the same vector, with
// no copy made here.
int ForwardingLayer::forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                                     const Option& opt) const {
  return inner->forward_inplace(bottom_top_blobs, opt);
}

// The single-blob counterpart; support_inplace, mirrored from the inner layer, tells callers
// whether working in place is supported.
int ForwardingLayer::forward_inplace(Tensor& bottom_top_blob,
                                     const Option& opt) const {
  return inner->forward_inplace(bottom_top_blob, opt);
}

}  // namespace qvex
