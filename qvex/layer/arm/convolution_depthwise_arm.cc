/*
 * Runs depthwise and grouped convolution on ARM in single precision, half, bfloat16 or int8.
 * create_pipeline settles the precision and packing once, stores converted weights and records
 * both in prepared_ and prepared_pack_; the single-input forward works out the precision again
 * from its options and input and refuses a mismatch, so options must agree between the two calls.
 * A layer with one input and one output channel per group goes to a kernel picked by packing,
 * window and stride. Other shapes are split into one inner convolution per group, a route marked
 * by prepared_pack_ being 0. The forward that takes its weights as inputs builds, runs and
 * destroys a temporary layer on each call.
 */
#include "qvex/layer/arm/convolution_depthwise_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution_depthwise_half_kernels.h"
#include "qvex/layer/arm/convolution_depthwise_kernels.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer/int8.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

constexpr int kConvolutionIndex = 6;
constexpr int kConvolutionDepthWiseIndex = 42;

// A 3x3 or 5x5 window, dilation 1, strides 1/1 or 2/2: the geometries with
// kernels of their own.
bool special_geometry(int kw, int kh, int dw, int dh, int sw, int sh) {
  // Since true implies a square window and equal strides, callers tell the cases apart by kernel_w
  // and stride_w alone.
  return (kw == 3 || kw == 5) && kh == kw && dw == 1 && dh == 1 &&
         ((sw == 1 && sh == 1) || (sw == 2 && sh == 2));
}

// Takes the pointer by reference so the owner's slot becomes null; destroying twice, or destroying
// a half-filled list, is then harmless.
void delete_layer(Layer*& layer, const Option& opt) {
  if (!layer)
    return;
  layer->destroy_pipeline(opt);
  delete layer;
  layer = nullptr;
}

}  // namespace

ConvolutionDepthWiseArm::ConvolutionDepthWiseArm()
    : activation_layer(nullptr), prepared_(Precision::kNone),
      prepared_pack_(0) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

ConvolutionDepthWiseArm::~ConvolutionDepthWiseArm() {
  // A layer destroyed without destroy_pipeline still owns its inner layers.
  release_prepared(Option());
}

// Undoes a partly finished create_pipeline and also serves the destructor. weight_data is not
// touched, so after a failed preparation the loaded weights are still there.
void ConvolutionDepthWiseArm::release_prepared(const Option& opt) {
  destroy_pipeline(opt);
  bias_data_fp16.release();
  weight_data_packed.release();
  prepared_ = Precision::kNone;
  prepared_pack_ = 0;
}

// Derives the channel count from the weight count, since no parameter gives it. With a 3x3 window,
// group 4, 16 outputs and 288 weights: 288 / 4 = 72 per group, 72 / 9 = 8, 8 / 4 outputs per group
// = 2, times 4 groups = 8 channels. It reads weight_data_size and not the tensor, so it still
// works once weight_data is released. The early 0 also prevents a division by zero when num_output
// is below group.
int ConvolutionDepthWiseArm::input_channels() const {
  const long long maxk = static_cast<long long>(kernel_w) * kernel_h;
  if (maxk < 1 || group < 1 || num_output < group)
    return 0;
  const long long per_group = weight_data_size / group;
  return static_cast<int>(per_group / maxk / (num_output / group) * group);
}

// True for exactly one input and one output channel per group. A layer with two outputs per group
// fails this test and takes the group route.
bool ConvolutionDepthWiseArm::depthwise() const {
  return input_channels() == group && group == num_output;
}

// A second call after success returns at once, because weight_data has been given up by then. With
// dynamic weights nothing is prepared and prepared_ stays kNone, so the single-input forward
// refuses to run.
int ConvolutionDepthWiseArm::create_pipeline(const Option& opt) {
  if (prepared_ != Precision::kNone)
    return 0;
  if (dynamic_weight) {
    if (int8_scale_term) {
      qvex_log(2, "convolutiondepthwise dynamic weights take no int8 scales");
      return -100;
    }
    return 0;
  }
  if (weight_data.empty() || input_channels() < 1) {
    qvex_log(2, "convolutiondepthwise create_pipeline has no weights");
    return -100;
  }
  // Input channels per group times outputs times window: 2 * 16 * 9 = 288 in the example at
  // input_channels. Checked before any packing or slicing reads the weights by these dimensions.
  const size_t needed = static_cast<size_t>(input_channels() / group) *
                        num_output * kernel_w * kernel_h;
  if (weight_data.total() < needed ||
      (bias_term && bias_data.total() < static_cast<size_t>(num_output))) {
    qvex_log(2, "convolutiondepthwise weights are shorter than the layer");
    return -100;
  }
  // Needed by the fixed-geometry kernels, which take no activation arguments; the general kernels
  // get the type and parameters directly. For types outside 1 to 6 the pointer stays null and
  // callers skip the step.
  if (activation_type >= 1 && activation_type <= 6) {
    activation_layer =
        create_fused_activation_layer(activation_type, activation_params, opt);
    if (!activation_layer)
      return -100;
  }
  int ret;
  // An element size of 1 byte means int8 weights and 4 bytes means float. Int8 is tested first and
  // half precision before bfloat16, the same priority that forward applies; int8 weights without
  // int8 inference fall into the error branch.
  if (opt.use_int8_inference && weight_data.elemsize == 1u) {
    ret = prepare_int8_weights(opt);
  } else if (weight_data.elemsize != 4u) {
    qvex_log(2, "convolutiondepthwise float pipeline given int8 weights");
    ret = -100;
  } else if (support_fp16_storage && opt.use_fp16_storage) {
    ret = prepare_fp16_weights(opt);
  } else {
    ret = prepare_float_weights(opt);
  }
  // Drops inner layers and tensors left by the step that failed, and sets prepared_ back to kNone
  // so that forward refuses.
  if (ret != 0) {
    release_prepared(opt);
    return ret;
  }
  // The prepared form now holds what forward needs. Unpacked weights may share this storage
  // through weight_data_packed, and the inner layers work on clones, so neither depends on this
  // reference.
  weight_data.release();
  return 0;
}

// Expects one window of weights per group and a group count divisible by pack. With pack 1 the
// result shares weight_data; otherwise the weights of pack neighbouring groups are interleaved, so
// eight 3x3 groups at pack 4 become two rows of nine 4-lane elements.
int ConvolutionDepthWiseArm::pack_weights(int pack, const Option& opt) {
  const int maxk = kernel_w * kernel_h;
  if (pack == 1) {
    weight_data_packed = weight_data;
    return 0;
  }
  Tensor rows = weight_data.reshape_2d(maxk, group, nullptr);
  if (rows.empty())
    return -100;
  Option o = opt;
  // The packed weights outlive a single run, so they are not drawn from the caller's blob
  // allocator.
  o.blob_allocator = nullptr;
  o.use_packing_layout = true;
  convert_packing(rows, weight_data_packed, pack, o);
  if (weight_data_packed.empty() || weight_data_packed.elempack != pack)
    return -100;
  return 0;
}

// Prepares single-precision or bfloat16 weights. Packing by 4 needs a group count divisible by 4:
// 8 groups are packed, 6 stay scalar.
int ConvolutionDepthWiseArm::prepare_float_weights(const Option& opt) {
  if (!depthwise())
    return create_group_convolutions(opt);
  const int pack = opt.use_packing_layout && group % 4 == 0 ? 4 : 1;
  if (opt.use_bf16_storage) {
    Tensor packed;
    if (pack_weights(pack, opt) != 0)
      return -100;
    // The local header keeps the float data alive while the member is released, so the cast writes
    // to fresh storage. At pack 1 that data is weight_data itself, which must stay intact in case
    // the preparation fails.
    packed = weight_data_packed;
    Option o = opt;
    o.blob_allocator = nullptr;
    weight_data_packed.release();
    cast_float32_to_bfloat16(packed, weight_data_packed, o);
    if (weight_data_packed.empty())
      return -100;
    prepared_ = Precision::kBf16;
    prepared_pack_ = pack;
    return 0;
  }
  // Unpacked single precision has no general kernel in forward_float, just the 3x3 and 5x5 ones. A
  // 7x7 window over 3 groups therefore goes to inner convolutions, while over 8 packed groups it
  // keeps the general pack-4 kernel.
  if (pack == 1 && !special_geometry(kernel_w, kernel_h, dilation_w,
                                     dilation_h, stride_w, stride_h))
    return create_group_convolutions(opt);
  if (pack_weights(pack, opt) != 0)
    return -100;
  prepared_ = Precision::kFp32;
  prepared_pack_ = pack;
  return 0;
}

// Int8 kernels exist for 8 lanes or 1, so there is no step down to 4: with 12 groups the weights
// stay scalar.
int ConvolutionDepthWiseArm::prepare_int8_weights(const Option& opt) {
  if (!depthwise())
    return create_group_convolutions(opt);
  const int pack = opt.use_packing_layout && group % 8 == 0 ? 8 : 1;
  if (pack_weights(pack, opt) != 0)
    return -100;
  prepared_ = Precision::kInt8;
  prepared_pack_ = pack;
  return 0;
}

// Packs first and casts to half afterwards. Eight lanes are chosen only with half arithmetic,
// because forward_fp16_storage ends in forward_float, which accepts packing by 4 or 1. Eight
// groups thus give pack 8 with arithmetic and 4 without; 12 groups give 4 either way.
int ConvolutionDepthWiseArm::prepare_fp16_weights(const Option& opt) {
  if (!depthwise())
    return create_group_convolutions(opt);
  int pack = 1;
  if (opt.use_packing_layout) {
    if (opt.use_fp16_arithmetic && group % 8 == 0)
      pack = 8;
    else if (group % 4 == 0)
      pack = 4;
  }
  if (pack_weights(pack, opt) != 0)
    return -100;
  Tensor packed = weight_data_packed;
  weight_data_packed.release();
  Option o = opt;
  o.blob_allocator = nullptr;
  cast_float32_to_float16(packed, weight_data_packed, o);
  if (weight_data_packed.empty())
    return -100;
  // A half copy for the arithmetic kernels. The float bias_data is kept as well, since
  // forward_float and the scalar general half kernel read that one.
  if (!bias_data.empty()) {
    cast_float32_to_float16(bias_data, bias_data_fp16, o);
    if (bias_data_fp16.empty())
      return -100;
  }
  prepared_ = Precision::kFp16;
  prepared_pack_ = pack;
  return 0;
}

// Builds one ordinary convolution per group from slices of the weights, bias and scales. It
// returns at the first error and leaves cleanup to release_prepared, called by create_pipeline.
int ConvolutionDepthWiseArm::create_group_convolutions(const Option& opt) {
  for (Layer*& layer : group_convolutions)
    delete_layer(layer, opt);
  // Null slots let cleanup pass over groups that were never reached.
  group_convolutions.assign(group, nullptr);
  const int maxk = kernel_w * kernel_h;
  const int channels_g = input_channels() / group;
  const int num_output_g = num_output / group;
  // Weights of one group: 2 inputs * 9 taps * 4 outputs = 72, so group g starts 72 * g elements
  // into weight_data.
  const int size_g = channels_g * maxk * num_output_g;
  for (int g = 0; g < group; g++) {
    Tensor view = Tensor::create_external(
        static_cast<unsigned char*>(weight_data.data) +
            static_cast<size_t>(g) * size_g * weight_data.elemsize,
        1, size_g, 1, 1, 1, weight_data.elemsize, 1);
    // A copy is required because create_pipeline releases weight_data on success. The bias and
    // input and output scale views point into members of this layer that stay loaded.
    Tensor weights = view.clone(nullptr);
    if (weights.empty())
      return -100;
    // Up to five tensors, handed over in order: weights, bias, weight scales, input scale, output
    // scale. The optional ones are left out rather than passed empty, so n counts what is really
    // there.
    Tensor model[5];
    int n = 0;
    model[n++] = weights;
    if (bias_term)
      model[n++] = Tensor::create_external(
          bias_data.ptr<float>() + static_cast<size_t>(g) * num_output_g, 1,
          num_output_g, 1, 1, 1, 4u, 1);
    if (int8_scale_term) {
      // Scales are stored one per group. An int8_scale_term above 100 means the output is int8
      // too, which additionally needs output scales.
      if (weight_data_int8_scales.total() < static_cast<size_t>(group) ||
          bottom_blob_int8_scales.total() < static_cast<size_t>(group) ||
          (int8_scale_term > 100 &&
           top_blob_int8_scales.total() < static_cast<size_t>(group)))
        return -100;
      Tensor scales;
      scales.create_1d(num_output_g, 4u, nullptr);
      if (scales.empty())
        return -100;
      // The inner layer gets a weight scale per output channel, so the group's single scale is
      // repeated; with 4 outputs per group it appears four times.
      for (int i = 0; i < num_output_g; i++)
        scales.ptr<float>()[i] = weight_data_int8_scales.ptr<const float>()[g];
      model[n++] = scales;
      model[n++] = Tensor::create_external(
          bottom_blob_int8_scales.ptr<float>() + g, 1, 1, 1, 1, 1, 4u, 1);
      if (int8_scale_term > 100)
        model[n++] = Tensor::create_external(
            top_blob_int8_scales.ptr<float>() + g, 1, 1, 1, 1, 1, 4u, 1);
    }
    Layer* layer = create_layer_by_index(kConvolutionIndex);
    if (!layer)
      return -100;
    // Stored before anything can fail, so that a layer whose loading goes wrong is still destroyed
    // with the rest.
    group_convolutions[g] = layer;
    ParamDict pd;
    pd.set_int(0, num_output_g);
    pd.set_int(1, kernel_w);
    pd.set_int(11, kernel_h);
    pd.set_int(2, dilation_w);
    pd.set_int(12, dilation_h);
    pd.set_int(3, stride_w);
    pd.set_int(13, stride_h);
    // No padding in the inner layers: the whole input is padded once before it is split into
    // groups.
    pd.set_int(4, 0);
    pd.set_int(14, 0);
    pd.set_int(5, bias_term);
    pd.set_int(6, size_g);
    pd.set_int(8, int8_scale_term);
    // The inner layers apply the activation, which is why the group route never runs
    // activation_layer.
    pd.set_int(9, activation_type);
    pd.set_array(10, activation_params);
    int ret = layer->load_param(pd);
    if (ret != 0)
      return ret;
    ModelBinFromTensorArray mb(model, n);
    ret = layer->load_model(mb);
    if (ret != 0)
      return ret;
    ret = layer->create_pipeline(opt);
    if (ret != 0)
      return ret;
  }
  // Follows the same order as create_pipeline and forward; a different order would make
  // check_input refuse inputs the inner layers were built for.
  prepared_ = opt.use_int8_inference && weight_data.elemsize == 1u
                  ? Precision::kInt8
              : support_fp16_storage && opt.use_fp16_storage ? Precision::kFp16
              : opt.use_bf16_storage                         ? Precision::kBf16
                                                             : Precision::kFp32;
  // Zero marks the group route and switches off the packing checks made for the depthwise kernels.
  prepared_pack_ = 0;
  return 0;
}

// Clearing the list matters as well as deleting the layers: forward_groups compares its size with
// group and so refuses to run instead of calling through null pointers.
int ConvolutionDepthWiseArm::destroy_pipeline(const Option& opt) {
  delete_layer(activation_layer, opt);
  for (Layer*& layer : group_convolutions)
    delete_layer(layer, opt);
  group_convolutions.clear();
  return 0;
}

// Rejects input that the stored weights cannot be combined with. Int8 callers pass check_pack as
// false, because a float input is quantized first and run_int8 then checks the packing of the
// quantized tensor.
int ConvolutionDepthWiseArm::check_input(const Tensor& bottom_blob,
                                         Precision wanted,
                                         bool check_pack) const {
  if (prepared_ == Precision::kNone) {
    qvex_log(2, "convolutiondepthwise forward without create_pipeline");
    return -1;
  }
  // Also catches an input that matched no precision: wanted is then kNone, while prepared_ is
  // known to be set.
  if (wanted != prepared_ || prepared_ == Precision::kNone) {
    qvex_log(2,
             "convolutiondepthwise got %d-bit input, which the prepared "
             "weights cannot serve",
             bottom_blob.elembits());
    return -1;
  }
  // Counted in scalars, so 2 channels packed by 4 count as 8.
  const int channels = bottom_blob.c * bottom_blob.elempack;
  if (bottom_blob.dims != 3 || channels != input_channels()) {
    qvex_log(2, "convolutiondepthwise expects %d input channels, got %d",
             input_channels(), bottom_blob.dims == 3 ? channels : 0);
    return -1;
  }
  if (check_pack && prepared_pack_ != 0 &&
      bottom_blob.elempack != prepared_pack_) {
    qvex_log(2,
             "convolutiondepthwise prepared for input packed by %d, got %d",
             prepared_pack_, bottom_blob.elempack);
    return -1;
  }
  return 0;
}

// Chooses the route from the options and the element width. Half and bfloat16 are both 16 bits
// wide, so the options decide between them, with half first.
int ConvolutionDepthWiseArm::forward(const Tensor& bottom_blob,
                                     Tensor& top_blob,
                                     const Option& opt) const {
  const int elembits = bottom_blob.elembits();
  Precision wanted = Precision::kNone;
  // Int8 is chosen without looking at the input width, since run_int8 quantizes an input that is
  // not yet 8-bit.
  if (opt.use_int8_inference && int8_scale_term)
    wanted = Precision::kInt8;
  else if (support_fp16_storage && opt.use_fp16_storage && elembits == 16)
    wanted = Precision::kFp16;
  else if (opt.use_bf16_storage && elembits == 16)
    wanted = Precision::kBf16;
  else if (elembits == 32)
    wanted = Precision::kFp32;
  const int ret =
      check_input(bottom_blob, wanted, wanted != Precision::kInt8);
  if (ret != 0)
    return ret;
  // check_input has already turned kNone away, so the default case is single precision.
  switch (wanted) {
    case Precision::kInt8:
      return run_int8(bottom_blob, top_blob, opt);
    case Precision::kFp16:
      return opt.use_fp16_arithmetic
                 ? forward_fp16_arithmetic(bottom_blob, top_blob, opt)
                 : forward_fp16_storage(bottom_blob, top_blob, opt);
    case Precision::kBf16:
      return run_bfloat16(bottom_blob, top_blob, opt);
    default:
      return forward_float(bottom_blob, top_blob, opt, Precision::kFp32);
  }
}

int ConvolutionDepthWiseArm::run_bfloat16(const Tensor& bottom_blob,
                                          Tensor& top_blob,
                                          const Option& opt) const {
  return forward_float(bottom_blob, top_blob, opt, Precision::kBf16);
}

int ConvolutionDepthWiseArm::forward_fp16_storage(const Tensor& bottom_blob,
                                                  Tensor& top_blob,
                                                  const Option& opt) const {
  return forward_float(bottom_blob, top_blob, opt, Precision::kFp16);
}

// Half-precision input, weights and output throughout. Unlike forward_float this path may use 8
// lanes, and it takes its kernels from a table that can be absent at run time.
int ConvolutionDepthWiseArm::forward_fp16_arithmetic(const Tensor& bottom_blob,
                                                     Tensor& top_blob,
                                                     const Option& opt) const {
  Tensor padded;
  if (pad_input(bottom_blob, padded, opt) != 0 || padded.empty())
    return -100;
  const int outw =
      convolution_out_size(padded.w, kernel_w, dilation_w, stride_w);
  const int outh =
      convolution_out_size(padded.h, kernel_h, dilation_h, stride_h);
  // A window that does not fit in the padded input leaves nothing to compute.
  if (outw < 1 || outh < 1)
    return -100;
  const bool packing = opt.use_packing_layout;
  auto pack_of = [&](int n) {
    return !packing ? 1 : n % 8 == 0 ? 8 : n % 4 == 0 ? 4 : 1;
  };
  const int elempack = bottom_blob.elempack;
  const int out_elempack = pack_of(num_output);
  // Element size divided by packing gives the bytes per scalar. From 16 bytes at pack 8 that is 2,
  // so an output packed by 4 has 8-byte elements.
  top_blob.create_3d_packed(outw, outh, num_output / out_elempack,
                            bottom_blob.elemsize / elempack * out_elempack,
                            out_elempack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // Decided before the kernel table is looked up, because the inner layers do not use this layer's
  // table.
  if (prepared_pack_ == 0)
    return forward_groups(padded, top_blob,
                          pack_of(padded.c * padded.elempack / group),
                          pack_of(num_output / group), opt);

  const DepthwiseHalfKernels* half = depthwise_half_kernels();
  if (!half || !cpu_support_arm_fp16()) {
    qvex_log(2, "convolutiondepthwise half arithmetic is not available here");
    return -1;
  }
  // Channel counts in and out are equal here, so a difference comes from the options: 8 channels
  // arriving packed by 4 meet pack_of(8) = 8.
  if (out_elempack != elempack) {
    qvex_log(2,
             "convolutiondepthwise has no kernel from elempack %d to %d",
             elempack, out_elempack);
    return -1;
  }
  const bool d1 = dilation_w == 1 && dilation_h == 1;
  const bool s1 = stride_w == 1 && stride_h == 1;
  const bool s2 = stride_w == 2 && stride_h == 2;
  const bool k3 = kernel_w == 3 && kernel_h == 3 && d1 && (s1 || s2);
  const bool k5 = kernel_w == 5 && kernel_h == 5 && d1 && (s1 || s2);
  // Fixed kernels cover 3x3 at pack 8 and 1, and 5x5 at pack 8. Whatever leaves this null,
  // including all pack-4 input, goes to a general kernel.
  DepthwiseHalfFixed fixed = nullptr;
  if (elempack == 8 && k3)
    fixed = s1 ? half->depthwise_3x3_stride1_pack8_fp16
               : half->depthwise_3x3_stride2_pack8_fp16;
  else if (elempack == 8 && k5)
    fixed = s1 ? half->depthwise_5x5_stride1_pack8_fp16
               : half->depthwise_5x5_stride2_pack8_fp16;
  else if (elempack == 1 && k3)
    fixed = s1 ? half->depthwise_3x3_stride1_pack1_fp16
               : half->depthwise_3x3_stride2_pack1_fp16;
  if (fixed) {
    // This kernel knows nothing of the activation, so it is applied in place afterwards.
    fixed(padded, top_blob, weight_data_packed,
          bias_term ? bias_data_fp16 : Tensor());
    return activation_layer ? activation_layer->forward_inplace(top_blob, opt)
                            : 0;
  }
  const DepthwiseHalfGeneral general =
      elempack == 8   ? half->depthwise_general_pack8_fp16
      : elempack == 4 ? half->depthwise_general_pack4_fp16
                      : half->depthwise_general_pack1_fp16;
  // The packed general kernels are given the half bias, the scalar one the float bias.
  const Tensor bias = !bias_term     ? Tensor()
                      : elempack > 1 ? bias_data_fp16
                                     : bias_data;
  // The activation is passed in, so running activation_layer as well would apply it twice.
  general(padded, top_blob, weight_data_packed, bias, kernel_w, kernel_h,
          dilation_w, dilation_h, stride_w, stride_h, activation_type,
          activation_params);
  return 0;
}

// Shared by single precision, bfloat16 and half storage. The precision argument affects just the
// choice of kernel; the output keeps the input's bytes per scalar.
int ConvolutionDepthWiseArm::forward_float(const Tensor& bottom_blob,
                                           Tensor& top_blob, const Option& opt,
                                           Precision precision) const {
  Tensor padded;
  if (pad_input(bottom_blob, padded, opt) != 0 || padded.empty())
    return -100;
  const int outw =
      convolution_out_size(padded.w, kernel_w, dilation_w, stride_w);
  const int outh =
      convolution_out_size(padded.h, kernel_h, dilation_h, stride_h);
  if (outw < 1 || outh < 1)
    return -100;
  const int elempack = bottom_blob.elempack;
  const int out_elempack =
      opt.use_packing_layout && num_output % 4 == 0 ? 4 : 1;
  const size_t out_elemsize = bottom_blob.elemsize / elempack * out_elempack;
  top_blob.create_3d_packed(outw, outh, num_output / out_elempack,
                            out_elemsize, out_elempack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // The packing for the inner layers depends on the channels of one group, not of the whole blob:
  // 8 channels in 2 groups give 4 each and stay packed, in 4 groups they give 2 each and must be
  // unpacked.
  if (prepared_pack_ == 0) {
    const int channels_g = padded.c * padded.elempack / group;
    const bool packing = opt.use_packing_layout;
    return forward_groups(padded, top_blob,
                          packing && channels_g % 4 == 0 ? 4 : 1,
                          packing && (num_output / group) % 4 == 0 ? 4 : 1,
                          opt);
  }
  // Depthwise kernels keep the packing of their input, and here they exist for 4 lanes and 1 lane
  // only.
  if (out_elempack != elempack || (elempack != 4 && elempack != 1)) {
    qvex_log(2,
             "convolutiondepthwise has no kernel from elempack %d to %d",
             elempack, out_elempack);
    return -1;
  }

  const Tensor bias = bias_term ? bias_data : Tensor();
  const bool special = special_geometry(kernel_w, kernel_h, dilation_w,
                                        dilation_h, stride_w, stride_h);
  const bool s1 = stride_w == 1;
  using General = void (*)(const Tensor&, Tensor&, const Tensor&,
                           const Tensor&, int, int, int, int, int, int, int,
                           const Tensor&);
  using Fixed =
      void (*)(const Tensor&, Tensor&, const Tensor&, const Tensor&);
  // The branches below set exactly one of these two pointers, which is why the call after them
  // tests just general.
  General general = nullptr;
  Fixed fixed = nullptr;
  if (precision == Precision::kFp16) {
    // Half storage has general kernels only.
    general = elempack == 4 ? depthwise_general_pack4_fp16_storage
                            : depthwise_general_pack1_fp16_storage;
  } else if (precision == Precision::kBf16) {
    // Scalar bfloat16 uses the general kernel even for 3x3 and 5x5; the fixed ones need 4 lanes.
    if (elempack == 1)
      general = depthwise_general_pack1_bf16;
    else if (!special)
      general = depthwise_general_pack4_bf16;
    else if (kernel_w == 3)
      fixed = s1 ? depthwise_3x3_stride1_pack4_bf16
                 : depthwise_3x3_stride2_pack4_bf16;
    else
      fixed = s1 ? depthwise_5x5_stride1_pack4_bf16
                 : depthwise_5x5_stride2_pack4_bf16;
  } else if (elempack == 4 && !special) {
    general = depthwise_general_pack4;
  } else if (elempack == 4) {
    fixed = kernel_w == 3 ? (s1 ? depthwise_3x3_stride1_pack4
                                : depthwise_3x3_stride2_pack4)
                          : (s1 ? depthwise_5x5_stride1_pack4
                                : depthwise_5x5_stride2_pack4);
  } else {
    // No geometry test is needed for scalar input: prepare_float_weights sent other windows and
    // strides to the group route.
    fixed = kernel_w == 3 ? (s1 ? depthwise_3x3_stride1_pack1
                                : depthwise_3x3_stride2_pack1)
                          : (s1 ? depthwise_5x5_stride1_pack1
                                : depthwise_5x5_stride2_pack1);
  }
  if (general) {
    general(padded, top_blob, weight_data_packed, bias, kernel_w, kernel_h,
            dilation_w, dilation_h, stride_w, stride_h, activation_type,
            activation_params);
    return 0;
  }
  fixed(padded, top_blob, weight_data_packed, bias);
  if (activation_layer)
    return activation_layer->forward_inplace(top_blob, opt);
  return 0;
}

namespace {

// An inner layer that made an output of its own has its values copied or
// repacked into the group's view; false when they do not fit it, the group
// then being unwritten.
bool repack_into_view(const Tensor& produced, const Tensor& view,
                      const Option& opt) {
  // Compares scalar channels and bytes per scalar, so a result that differs only in packing still
  // passes: 2 channels packed by 4 match 8 unpacked ones.
  if (produced.empty() || produced.dims != 3 || produced.w != view.w ||
      produced.h != view.h ||
      produced.c * produced.elempack != view.c * view.elempack ||
      produced.elemsize / produced.elempack !=
          view.elemsize / view.elempack)
    return false;
  if (produced.elempack == view.elempack) {
    // Written elsewhere in the same layout: channel strides may differ.
    const size_t bytes =
        static_cast<size_t>(view.w) * view.h * view.elemsize;
    for (int q = 0; q < view.c; q++)
      memcpy(view.channel_ptr<unsigned char>(q),
             produced.channel_ptr<const unsigned char>(q), bytes);
    return true;
  }
  Option o = opt;
  // Offers the view's own allocator and a header on its memory, so the conversion can write in
  // place.
  o.blob_allocator = view.allocator;
  Tensor target = view;
  convert_packing(produced, target, view.elempack, o);
  // If the conversion allocated a new buffer, the values are not in the shared output and the
  // group counts as unwritten.
  return target.data == view.data;
}

}  // namespace

// Runs the inner layers over slices of an already padded input. The caller must have allocated
// top_blob, whose size, packing and element size set the result's layout; g_elempack and
// out_g_elempack are the packings one group can use.
int ConvolutionDepthWiseArm::forward_groups(const Tensor& padded,
                                            Tensor& top_blob, int g_elempack,
                                            int out_g_elempack,
                                            const Option& opt) const {
  if (group_convolutions.size() != static_cast<size_t>(group)) {
    qvex_log(2, "convolutiondepthwise group route has no inner layers");
    return -1;
  }
  const int channels_g = padded.c * padded.elempack / group;
  const int num_output_g = num_output / group;
  Option scratch = opt;
  // Intermediate tensors end with this call, so they come from the workspace allocator.
  scratch.blob_allocator = opt.workspace_allocator;
  Tensor input = padded;
  // With 2 channels per group packed by 4, one element would span two groups and could not be
  // sliced. Repacking to the group's width puts group borders on element borders.
  if (padded.elempack > g_elempack) {
    convert_packing(padded, input, g_elempack, scratch);
    if (input.empty() || input.elempack != g_elempack)
      return -100;
  }
  // An input packed more narrowly goes to the inner layers as it is: they
  // refuse what they were not prepared for.
  const int in_pack = input.elempack;
  const int out_elempack = top_blob.elempack;
  Tensor output = top_blob;
  // num_output is a multiple of the outputs per group, so the group packing cannot exceed the
  // output's. When equal, the groups write straight into top_blob; with 8 outputs in 4 groups,
  // packed by 4 overall but 1 per group, they write to a scratch tensor first.
  const bool repack = out_g_elempack < out_elempack;
  if (repack) {
    output = Tensor();
    output.create_3d_packed(top_blob.w, top_blob.h,
                            num_output / out_g_elempack,
                            top_blob.elemsize / out_elempack * out_g_elempack,
                            out_g_elempack, opt.workspace_allocator);
    if (output.empty())
      return -100;
  }
  // channel_range counts packed channels, so a group must fill whole elements or the divisions
  // below would cut it off.
  if (channels_g % in_pack != 0) {
    qvex_log(2, "convolutiondepthwise groups of %d channels from input packed by %d",
             channels_g, in_pack);
    return -1;
  }
  for (int g = 0; g < group; g++) {
    // With 8 channels per group packed by 4, group 3 starts at packed channel 8 * 3 / 4 = 6 and
    // covers 2.
    const Tensor in_view =
        input.channel_range(channels_g * g / in_pack, channels_g / in_pack);
    Tensor out_view = output.channel_range(num_output_g * g / out_g_elempack,
                                           num_output_g / out_g_elempack);
    // Remembered because the inner layer may replace the view with a buffer of its own. A changed
    // pointer shows that the shared output was not written and the values must be copied back.
    const void* expected = out_view.data;
    Option inner = opt;
    inner.blob_allocator = output.allocator;
    const int ret = group_convolutions[g]->forward(in_view, out_view, inner);
    if (ret != 0)
      return ret;
    if (out_view.data != expected &&
        !repack_into_view(out_view,
                          output.channel_range(num_output_g * g / out_g_elempack,
                                               num_output_g / out_g_elempack),
                          opt))
      return -100;
  }
  // The final packing uses the caller's options, so the result comes from the blob allocator and
  // replaces the top_blob allocated beforehand.
  if (repack) {
    Tensor packed;
    convert_packing(output, packed, out_elempack, opt);
    if (packed.empty() || packed.elempack != out_elempack)
      return -100;
    top_blob = packed;
  }
  return 0;
}

// Quantizes the input if needed, pads it, and then takes the group route, a general kernel or a
// 3x3 kernel. The output is int8 when int8_scale_term is above 100 and floating point otherwise.
int ConvolutionDepthWiseArm::run_int8(const Tensor& bottom_blob,
                                      Tensor& top_blob,
                                      const Option& opt) const {
  const int channels = bottom_blob.c * bottom_blob.elempack;
  const size_t groups = static_cast<size_t>(group);
  if (weight_data_int8_scales.total() < groups ||
      bottom_blob_int8_scales.total() < groups ||
      (int8_scale_term > 100 && top_blob_int8_scales.total() < groups))
    return -100;
  const float* weight_scales = weight_data_int8_scales.ptr<const float>();
  const float* input_scales = bottom_blob_int8_scales.ptr<const float>();
  Tensor quantized = bottom_blob;
  if (bottom_blob.elembits() != 8) {
    Tensor scales;
    scales.create_1d(channels, 4u, nullptr);
    if (scales.empty())
      return -100;
    const int n = channels / group;
    // Spreads the per-group scales over channels: with 8 channels in 4 groups n is 2, so channel 5
    // takes scale 2.
    for (int c = 0; c < channels; c++)
      scales.ptr<float>()[c] = input_scales[c / n];
    Option o = opt;
    o.blob_allocator = opt.workspace_allocator;
    // Lets go of the input's storage first, so that the quantized values get their own.
    quantized = Tensor();
    quantize_to_int8(bottom_blob, quantized, scales, o);
    if (quantized.empty())
      return -100;
  }
  // The packing check that check_input left out, made on the tensor that the weights will actually
  // meet.
  if (prepared_pack_ != 0 && quantized.elempack != prepared_pack_) {
    qvex_log(2,
             "convolutiondepthwise int8 weights packed by %d, input by %d",
             prepared_pack_, quantized.elempack);
    return -1;
  }
  Tensor padded;
  if (pad_input(quantized, padded, opt) != 0 || padded.empty())
    return -100;
  const int outw =
      convolution_out_size(padded.w, kernel_w, dilation_w, stride_w);
  const int outh =
      convolution_out_size(padded.h, kernel_h, dilation_h, stride_h);
  if (outw < 1 || outh < 1)
    return -100;
  const bool int8_out = int8_scale_term > 100;
  const bool packing = opt.use_packing_layout;
  const Tensor bias = bias_term ? bias_data : Tensor();

  if (prepared_pack_ == 0) {
    // Packed as the inner layers give it.
    auto pack_of = [&](int n, bool input) {
      // Int8 data is packed by 8 or not at all, floating-point output by 4 or not at all. So 16
      // outputs are packed by 8 when int8 and by 4 when float.
      if (!packing)
        return 1;
      if (input || int8_out)
        return n % 8 == 0 ? 8 : 1;
      return n % 4 == 0 ? 4 : 1;
    };
    const int out_elempack = pack_of(num_output, false);
    // Bytes per output scalar: 1 for int8, 2 when the options store floats in 16 bits, otherwise
    // 4.
    size_t lane = int8_out ? 1u : 4u;
    if (!int8_out && ((support_fp16_storage && opt.use_fp16_storage) ||
                      opt.use_bf16_storage))
      lane = 2u;
    top_blob.create_3d_packed(outw, outh, num_output / out_elempack,
                              lane * out_elempack, out_elempack,
                              opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    return forward_groups(padded, top_blob, pack_of(channels / group, true),
                          pack_of(num_output / group, false), opt);
  }

  const int elempack = padded.elempack;
  if (elempack != 8 && elempack != 1) {
    qvex_log(2, "convolutiondepthwise has no int8 kernel for elempack %d",
             elempack);
    return -1;
  }
  // An integer sum carries both scales, so dividing by their product gives the real value. Scales
  // 50 and 20 give 1 / 1000, turning a sum of 1500 into 1.5. A zero scale yields the factor 0
  // instead of an infinity.
  std::vector<float> dequantize(group);
  for (int g = 0; g < group; g++) {
    const float denominator = weight_scales[g] * input_scales[g];
    dequantize[g] = denominator == 0.f ? 0.f : 1.f / denominator;
  }
  const float* top_scales =
      int8_out ? top_blob_int8_scales.ptr<const float>() : nullptr;
  // Narrower than special_geometry: 3x3 only, and activation type 0 or 1. The unsigned cast makes
  // a negative type fail the test as well.
  const bool special =
      kernel_w == 3 && kernel_h == 3 && dilation_w == 1 && dilation_h == 1 &&
      ((stride_w == 1 && stride_h == 1) || (stride_w == 2 && stride_h == 2)) &&
      static_cast<unsigned>(activation_type) <= 1u;
  const bool s1 = stride_w == 1;

  if (!special) {
    // A float output packed by 8 is written packed by 4.
    const int out_elempack = elempack == 8 && !int8_out ? 4 : elempack;
    top_blob.create_3d_packed(outw, outh, num_output / out_elempack,
                              (int8_out ? 1u : 4u) * out_elempack,
                              out_elempack, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    // Holds borrowed pointers, so the vector and tensors behind them must live until the kernel
    // returns. A null bias means none, and null output scales go with a float output.
    const DepthwiseInt8Output output = {
        dequantize.data(), bias.empty() ? nullptr : bias.ptr<const float>(),
        top_scales, activation_type, activation_params.ptr<const float>()};
    (elempack == 8 ? depthwise_general_pack8_int8
                   : depthwise_general_pack1_int8)(
        padded, top_blob, weight_data_packed, kernel_w, kernel_h, dilation_w,
        dilation_h, stride_w, stride_h, output);
    return 0;
  }

  if (elempack == 1 && int8_out) {
    top_blob.create_3d(outw, outh, num_output, 1u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    // One pair per channel, laid out as factor 0, output scale 0, factor 1, output scale 1. The
    // kernel can then go from sums to int8 in one pass without a tensor of 32-bit sums.
    std::vector<float> pairs(2 * static_cast<size_t>(group));
    for (int g = 0; g < group; g++) {
      pairs[2 * g] = dequantize[g];
      pairs[2 * g + 1] = top_scales[g];
    }
    (s1 ? depthwise_3x3_stride1_pack1_requant
        : depthwise_3x3_stride2_pack1_requant)(
        padded, top_blob, weight_data_packed, pairs.data(), bias);
    return activation_layer ? activation_layer->forward_inplace(top_blob, opt)
                            : 0;
  }

  // The remaining 3x3 cases work in two steps: 32-bit sums in workspace memory, then conversion to
  // the output type. Hence 4 bytes per lane.
  Tensor sums;
  sums.create_3d_packed(outw, outh, num_output / elempack, 4u * elempack,
                        elempack, opt.workspace_allocator);
  if (sums.empty())
    return -100;
  if (elempack == 8)
    (s1 ? depthwise_3x3_stride1_pack8_int8 : depthwise_3x3_stride2_pack8_int8)(
        padded, sums, weight_data_packed);
  else
    (s1 ? depthwise_3x3_stride1_pack1_int8 : depthwise_3x3_stride2_pack1_int8)(
        padded, sums, weight_data_packed);
  // Wraps the vector's memory without copying it, so dequantize must outlive the conversions
  // below.
  const Tensor factors = Tensor::create_external(dequantize.data(), 1, group,
                                                 1, 1, 1, 4u, 1);
  if (int8_out) {
    // Requantizing takes the activation along; the dequantizing branch does not, and runs
    // activation_layer afterwards.
    requantize_from_int32_to_int8(sums, top_blob, factors,
                                  top_blob_int8_scales, bias, activation_type,
                                  activation_params, opt);
    return top_blob.empty() ? -100 : 0;
  }
  dequantize_from_int32(sums, top_blob, factors, bias, opt);
  if (top_blob.empty())
    return -100;
  return activation_layer ? activation_layer->forward_inplace(top_blob, opt)
                          : 0;
}

// Takes the input, the weights and, with bias_term, the bias as blobs 0, 1 and 2. Weights can
// change between calls, so a layer is prepared afresh each time and nothing is kept in this
// object.
int ConvolutionDepthWiseArm::forward(const std::vector<Tensor>& bottom_blobs,
                                     std::vector<Tensor>& top_blobs,
                                     const Option& opt) const {
  if (int8_scale_term) {
    qvex_log(2, "convolutiondepthwise dynamic weights take no int8 scales");
    return -100;
  }
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  // A blob as unpacked single-precision scalars, or empty.
  auto unpack = [&](const Tensor& blob) {
    Tensor flat;
    flatten(blob, flat, opt);
    if (flat.empty())
      return Tensor();
    // Half is tried before bfloat16, as in forward. A successful cast leaves 32-bit elements, so
    // the second test does not convert again.
    if (opt.use_fp16_storage && cpu_support_arm_fp16() &&
        flat.elembits() == 16) {
      Tensor wide;
      cast_float16_to_float32(flat, wide, opt);
      flat = wide;
    }
    if (opt.use_bf16_storage && flat.elembits() == 16) {
      Tensor wide;
      cast_bfloat16_to_float32(flat, wide, opt);
      flat = wide;
    }
    if (flat.empty() || flat.elembits() != 32)
      return Tensor();
    // Rewrites the header to count scalars instead of packed elements, leaving the data alone: 18
    // elements of 16 bytes packed by 4 become 72 of 4 bytes.
    flat.w *= flat.elempack;
    flat.cstep = static_cast<size_t>(flat.w);
    flat.elemsize /= flat.elempack;
    flat.elempack = 1;
    return flat;
  };
  const Tensor& weight_blob = bottom_blobs[1];
  // Read from the original blob, because flattening loses the channel dimension.
  const int outputs = weight_blob.c * weight_blob.elempack;
  const Tensor weights = unpack(weight_blob);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_term) {
    bias = unpack(bottom_blobs[2]);
    if (bias.empty())
      return -100;
  }
  Layer* inner = create_layer_by_index(kConvolutionDepthWiseIndex);
  if (!inner)
    return -100;
  ParamDict pd;
  pd.set_int(0, outputs);
  // The window comes from the weight blob's own width and height, not from this layer's
  // parameters.
  pd.set_int(1, weight_blob.w);
  pd.set_int(11, weight_blob.h);
  pd.set_int(2, dilation_w);
  pd.set_int(12, dilation_h);
  pd.set_int(3, stride_w);
  pd.set_int(13, stride_h);
  // Unlike the per-group layers, this one is given the padding, since it receives the input
  // unpadded.
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_int(14, pad_top);
  pd.set_int(16, pad_bottom);
  pd.set_float(18, pad_value);
  pd.set_int(5, bias_term);
  pd.set_int(6, weights.w);
  pd.set_int(7, group);
  pd.set_int(8, int8_scale_term);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_params);
  // Without bias_term the second tensor is empty, and the inner layer is told through parameter 5
  // that there is no bias.
  const Tensor model[2] = {weights, bias};
  ModelBinFromTensorArray mb(model, 2);
  // Each step runs only if the ones before it succeeded, so ret keeps the first error.
  int ret = inner->load_param(pd);
  if (ret == 0)
    ret = inner->load_model(mb);
  if (ret == 0)
    ret = inner->create_pipeline(opt);
  if (ret == 0)
    ret = inner->forward(bottom_blobs[0], top_blobs[0], opt);
  // Runs after a failure too, so that whatever was built is freed; its own result counts only when
  // nothing failed earlier.
  const int destroyed = inner->destroy_pipeline(opt);
  if (ret == 0)
    ret = destroyed;
  delete inner;
  return ret;
}

}  // namespace qvex
