/*
 * Runs a grouped transposed convolution on ARM, either as one depthwise gather or as one inner
 * deconvolution layer per group. create_pipeline must succeed before the single-input forward: it
 * picks the storage kind and the path, builds flipped packed weights or the inner layers, then
 * releases weight_data. That forward accepts only input matching the prepared kind, computes the
 * uncropped output and crops it last, so both paths share the size and crop logic. The forward
 * that takes weights as an input uses none of this prepared state and hands over to a shared
 * helper.
 */
#include "qvex/layer/arm/deconvolution_depthwise_arm.h"

#include <stdint.h>
#include <string.h>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/deconvolution_arm.h"
#include "qvex/layer/arm/deconvolution_gather.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Index of the layer that create_groups builds for each group. That layer has to understand the
// parameter ids set there and write its output in place, as forward_groups requires.
constexpr int kGroupDeconvolutionIndex = 8;
constexpr int kDeconvolutionDepthWiseIndex = 51;

// Sizes in elements, not packed scalars: w and h are the input plane, outw and outh the output
// plane before cropping.
struct DepthwiseGeometry {
  int w, h, outw, outh;
  int kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h;
};

// The depthwise gather over P channels a block: each output element once,
// from its bias, kernel row by kernel row, column by column over the flipped
// weights (block c, position k at (c x maxk + k) x P). Fused: one fused
// multiply-add a position (half storage, pack 4); otherwise each product
// rounded, then added.
template <class S, int P, bool Fused>
void deconvolution_depthwise_gather(const Tensor& in, Tensor& out,
                                    const typename S::T* weights,
                                    const float* bias, const DepthwiseGeometry& g,
                                    int activation_type,
                                    const float* params) {
  using T = typename S::T;
  // Weights per channel. Block c of the weights starts at c x maxk x P scalars, so with a 3x3
  // kernel and P = 4, block 2 starts at scalar 72.
  const int maxk = g.kernel_w * g.kernel_h;
  for (int c = 0; c < in.c; c++) {
    const T* ip = in.channel_ptr<const T>(c);
    const T* wc = weights + static_cast<size_t>(c) * maxk * P;
    T* op = out.channel_ptr<T>(c);
    for (int i = 0; i < g.outh; i++) {
      for (int j = 0; j < g.outw; j++) {
        if (P == 4) {
          // The bias stays in float whatever S stores, and the sum is kept in float too, so
          // narrowing happens once, at the final store.
          float32x4_t sum = bias ? vld1q_f32(bias + c * 4) : vdupq_n_f32(0.f);
          for (int y = 0; y < g.kernel_h; y++) {
            // A negative source means that this kernel row meets no input row for output row i,
            // either between strides or outside the input. With kernel 3, stride 2 and dilation 1,
            // output row 2 takes input row 0 at y = 0 and input row 1 at y = 2, while y = 1 falls
            // between rows and is skipped.
            const int sy = transposed_source(i, y, g.dilation_h, g.kernel_h, g.stride_h,
                                  g.h);
            if (sy < 0)
              continue;
            for (int x = 0; x < g.kernel_w; x++) {
              const int sx = transposed_source(j, x, g.dilation_w, g.kernel_w,
                                    g.stride_w, g.w);
              if (sx < 0)
                continue;
              const float32x4_t v =
                  S::load4(ip + (static_cast<size_t>(sy) * g.w + sx) * 4);
              const float32x4_t k = S::load4(wc + (y * g.kernel_w + x) * 4);
              sum = Fused ? vfmaq_f32(sum, v, k)
                          : vaddq_f32(sum, vmulq_f32(v, k));
            }
          }
          S::store4(op + (static_cast<size_t>(i) * g.outw + j) * 4,
                    activate_vec4(activation_type, params, sum));
        } else {
          // At P = 1 a block is a single channel, so the bias index is c itself. Fused has no
          // effect in this branch.
          float sum = bias ? bias[c] : 0.f;
          for (int y = 0; y < g.kernel_h; y++) {
            const int sy = transposed_source(i, y, g.dilation_h, g.kernel_h, g.stride_h,
                                  g.h);
            if (sy < 0)
              continue;
            for (int x = 0; x < g.kernel_w; x++) {
              const int sx = transposed_source(j, x, g.dilation_w, g.kernel_w,
                                    g.stride_w, g.w);
              if (sx < 0)
                continue;
              sum += S::load1(ip + static_cast<size_t>(sy) * g.w + sx) *
                     S::load1(wc + y * g.kernel_w + x);
            }
          }
          // Activation is applied to the complete sum, once per output element, before it is
          // converted to the storage type.
          S::store1(op + static_cast<size_t>(i) * g.outw + j,
                    apply_fused_activation(activation_type, params, sum));
        }
      }
    }
  }
}

// Turns the runtime packing into a template argument. The weights must already be packed like the
// input, because both are read with the same P. FusedPacked reaches the pack 4 kernel only.
template <class S, bool FusedPacked>
void run_depthwise(const Tensor& in, Tensor& out, const Tensor& weights,
                   const float* bias, const DepthwiseGeometry& g, int activation_type,
                   const float* params) {
  const auto* w = weights.ptr<const typename S::T>();
  if (in.elempack == 4)
    deconvolution_depthwise_gather<S, 4, FusedPacked>(
        in, out, w, bias, g, activation_type, params);
  else
    deconvolution_depthwise_gather<S, 1, false>(in, out, w, bias, g,
                                                activation_type, params);
}

// The flipped depthwise weights packed by |pack| channels through S's store:
// 1-D at pack 1, else 2-D of width maxk, height group / pack.
template <class S>
int pack_depthwise(const float* weights, int group, int maxk, int pack,
                   Tensor& packed) {
  using T = typename S::T;
  if (pack == 1)
    packed.create_1d(group * maxk, sizeof(T), nullptr);
  else
    packed.create_2d_packed(maxk, group / pack, sizeof(T) * pack, pack,
                            nullptr);
  if (packed.empty())
    return -100;
  T* out = packed.ptr<T>();
  for (int g = 0; g < group; g++) {
    const float* k = weights + static_cast<size_t>(g) * maxk;
    // Reading k from its end flips the kernel in both directions at once, which lets the gather
    // walk positions forwards. With pack 4 and maxk 9, channel 5 is lane 1 of block 1: its t = 0
    // goes to (1 x 9 + 0) x 4 + 1 = 37 and holds k[8].
    for (int t = 0; t < maxk; t++)
      S::store1(out + (static_cast<size_t>(g / pack) * maxk + t) * pack +
                    g % pack,
                k[maxk - 1 - t]);
  }
  return 0;
}

}  // namespace

DeconvolutionDepthWiseArm::DeconvolutionDepthWiseArm()
    : prepared_(Prepared::kNone), depthwise_(false), group_out_pack_(1) {
  support_packing = true;
  support_bf16_storage = true;
  // Half storage depends on the CPU. Both create_pipeline and forward test this flag together with
  // the option, so they reach the same storage kind from the same options.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

DeconvolutionDepthWiseArm::~DeconvolutionDepthWiseArm() {
  // Inner layers still held when destroy_pipeline was not called.
  destroy_pipeline(Option());
  weight_data_packed.release();
  bias_data_fp16.release();
}

// Derives the input channel count from the weight count, since no parameter holds it. With 108
// weights, group 2, num_output 4 and a 3x3 kernel: 108 / 2 = 54, 54 / 9 = 6, 6 / 2 = 3 per group,
// times 2 gives 6. It returns 0 for inconsistent sizes, and reads weight_data_size rather than the
// tensor, so it still works after weight_data is released.
int DeconvolutionDepthWiseArm::input_channels() const {
  // In 64 bits: the kernel sizes are whatever a model file says.
  const long long maxk = static_cast<long long>(kernel_w) * kernel_h;
  if (group < 1 || maxk < 1 || num_output < group || num_output % group ||
      maxk > weight_data_size / num_output)
    return 0;
  return static_cast<int>(((weight_data_size / group) / maxk) /
                          (num_output / group) * group);
}

int DeconvolutionDepthWiseArm::create_pipeline(const Option& opt) {
  // A repeated call must stop here, because the first successful one released weight_data and
  // there is nothing left to prepare from.
  if (dynamic_weight || prepared_ != Prepared::kNone)
    return 0;
  const int channels = input_channels();
  if (channels < group || channels < 1)
    return -100;
  const int maxk = kernel_w * kernel_h;
  // The declared sizes are checked against what the tensors really hold, as the packing and the
  // group copies below read raw floats up to these counts.
  if (weight_data.elemsize != 4u ||
      weight_data.total() <
          static_cast<size_t>(channels / group) * maxk * num_output)
    return -100;
  if (bias_term && (bias_data.elemsize != 4u ||
                    bias_data.total() < static_cast<size_t>(num_output)))
    return -100;
  const bool fp16 = support_fp16_storage && opt.use_fp16_storage;
  const bool arith = fp16 && opt.use_fp16_arithmetic;
  // Fp16 wins when both half formats are enabled. The two are equally wide, so forward repeats
  // this same order of preference.
  const bool bf16 = !fp16 && opt.use_bf16_storage;
  const Prepared kind = arith  ? Prepared::kFp16Arith
                        : fp16 ? Prepared::kFp16
                        : bf16 ? Prepared::kBf16
                               : Prepared::kFp32;
  // The gather handles exactly one input and one output per group. Group 4 with 4 inputs and 8
  // outputs, for example, goes through inner layers with one input and two outputs each.
  depthwise_ = channels == group && group == num_output;
  int ret = 0;
  if (!depthwise_) {
    ret = create_groups(opt);
    // Remembered because forward_groups must lay out its output tensor in the packing that the
    // inner layers write.
    group_out_pack_ =
        half_pack_of(num_output / group, opt.use_packing_layout, arith);
  } else {
    const int pack = half_pack_of(group, opt.use_packing_layout, arith);
    const float* W = weight_data.ptr<const float>();
    if (fp16)
      ret = pack_depthwise<storage::Fp16>(W, group, maxk, pack,
                                          weight_data_packed);
    else if (bf16)
      ret = pack_depthwise<storage::Bf16>(W, group, maxk, pack,
                                          weight_data_packed);
    else
      ret = pack_depthwise<storage::Fp32>(W, group, maxk, pack,
                                          weight_data_packed);
    // The half copy is an addition: the float bias is kept, since the half arithmetic kernel takes
    // both and the other kernels read the float one.
    if (ret == 0 && fp16 && !bias_data.empty()) {
      Option o = opt;
      // The converted bias outlives this call, so it is not drawn from the caller's blob
      // allocator.
      o.blob_allocator = nullptr;
      cast_float32_to_float16(bias_data, bias_data_fp16, o);
      if (bias_data_fp16.empty())
        ret = -100;
    }
  }
  if (ret != 0) {
    drop_prepared(opt);
    return ret;
  }
  // Set only after everything was built. On failure prepared_ stays kNone and weight_data is kept,
  // so forward refuses to run and preparation can be tried again.
  prepared_ = kind;
  weight_data.release();
  return 0;
}

int DeconvolutionDepthWiseArm::create_groups(const Option& opt) {
  const int maxk = kernel_w * kernel_h;
  const int channels_g = input_channels() / group;
  const int num_output_g = num_output / group;
  // Floats per group, which lie one group after another in weight_data. With 3 inputs and 2
  // outputs per group and a 3x3 kernel a slice is 54 floats, and group 2 starts at float 108.
  const size_t slice = static_cast<size_t>(channels_g) * maxk * num_output_g;
  // Filled with null first, so that a failure halfway leaves entries destroy_pipeline can skip.
  group_deconvolutions.assign(group, nullptr);
  for (int g = 0; g < group; g++) {
    Tensor weights;
    weights.create_1d(static_cast<int>(slice), 4u, nullptr);
    if (weights.empty())
      return -100;
    memcpy(weights.data, weight_data.ptr<const float>() + g * slice,
           slice * sizeof(float));
    Tensor bias;
    if (bias_term) {
      bias.create_1d(num_output_g, 4u, nullptr);
      if (bias.empty())
        return -100;
      memcpy(bias.data, bias_data.ptr<const float>() + g * num_output_g,
             num_output_g * sizeof(float));
    }
    Layer* inner = create_layer_by_index(kGroupDeconvolutionIndex);
    if (!inner)
      return -100;
    // Stored before any loading step, so that a layer whose load or pipeline creation fails is
    // still owned here and gets freed by drop_prepared.
    group_deconvolutions[g] = inner;
    ParamDict pd;
    pd.set_int(0, num_output_g);
    pd.set_int(1, kernel_w);
    pd.set_int(11, kernel_h);
    pd.set_int(2, dilation_w);
    pd.set_int(12, dilation_h);
    pd.set_int(3, stride_w);
    pd.set_int(13, stride_h);
    // Padding is zero for the inner layers because cropping is done once, on the joined output.
    // The output padding below is passed on, since it is part of the uncropped size that each run
    // is allocated with.
    pd.set_int(4, 0);
    pd.set_int(14, 0);
    pd.set_int(18, output_pad_right);
    pd.set_int(19, output_pad_bottom);
    pd.set_int(5, bias_term);
    pd.set_int(6, static_cast<int>(slice));
    pd.set_int(9, activation_type);
    pd.set_array(10, activation_params);
    const Tensor model[2] = {weights, bias};
    // The count leaves out the empty bias tensor when there is no bias term.
    ModelBinFromTensorArray mb(model, bias_term ? 2 : 1);
    int ret = inner->load_param(pd);
    if (ret == 0)
      ret = inner->load_model(mb);
    // The inner layers get the same options, so they prepare for the same storage kind as this
    // layer.
    if (ret == 0)
      ret = inner->create_pipeline(opt);
    if (ret != 0)
      return ret;
  }
  return 0;
}

// Undoes a partial preparation: besides the inner layers it frees the packed weights and half bias
// and resets prepared_, which destroy_pipeline alone does not touch.
void DeconvolutionDepthWiseArm::drop_prepared(const Option& opt) {
  destroy_pipeline(opt);
  weight_data_packed.release();
  bias_data_fp16.release();
  prepared_ = Prepared::kNone;
}

// Each inner layer gets its own destroy_pipeline before deletion. Clearing the vector makes a
// second call harmless, which matters because the destructor calls this again.
int DeconvolutionDepthWiseArm::destroy_pipeline(const Option& opt) {
  for (Layer*& layer : group_deconvolutions) {
    if (!layer)
      continue;
    layer->destroy_pipeline(opt);
    delete layer;
    layer = nullptr;
  }
  group_deconvolutions.clear();
  return 0;
}

int DeconvolutionDepthWiseArm::forward(const Tensor& bottom_blob,
                                       Tensor& top_blob,
                                       const Option& opt) const {
  const int bits = bottom_blob.elembits();
  const bool fp16 = support_fp16_storage && opt.use_fp16_storage && bits == 16;
  const bool bf16 = !fp16 && opt.use_bf16_storage && bits == 16;
  const bool arith = fp16 && opt.use_fp16_arithmetic;
  const DeconvolutionHalfKernels* half = deconvolution_half_kernels();
  if (arith && (!half || !cpu_support_arm_fp16())) {
    qvex_log(2, "deconvolutiondepthwise half arithmetic is not available here");
    return -1;
  }
  const Prepared want = arith  ? Prepared::kFp16Arith
                        : fp16 ? Prepared::kFp16
                        : bf16 ? Prepared::kBf16
                               : Prepared::kFp32;
  // The input must be of the kind the weights were prepared for; nothing is converted between
  // kinds here. The last test catches 16-bit input with both half storages off: it would count as
  // kFp32 and match float weights, yet its elements are not floats.
  if (prepared_ == Prepared::kNone || want != prepared_ ||
      (want == Prepared::kFp32 && bits != 32)) {
    qvex_log(2,
             "deconvolutiondepthwise got %d-bit input, which the prepared "
             "weights cannot serve",
             bits);
    return -1;
  }
  const int elempack = bottom_blob.elempack;
  // Packing by 8 is accepted only with half arithmetic; the other modes take 1 or 4.
  if (elempack != 1 && elempack != 4 && !(arith && elempack == 8)) {
    qvex_log(2, "deconvolutiondepthwise has no kernel for input elempack %d",
             elempack);
    return -1;
  }
  if (bottom_blob.dims != 3 ||
      bottom_blob.c * elempack != input_channels()) {
    qvex_log(2, "deconvolutiondepthwise expects %d input channels, got %d",
             input_channels(),
             bottom_blob.dims == 3 ? bottom_blob.c * elempack : 0);
    return -1;
  }

  const long long outw = deconvolution_out_size(
      bottom_blob.w, kernel_w, dilation_w, stride_w, output_pad_right);
  const long long outh = deconvolution_out_size(
      bottom_blob.h, kernel_h, dilation_h, stride_h, output_pad_bottom);
  if (outw < 1 || outh < 1)
    return -100;
  const int starts[2] = {pad_left, pad_top};
  const int ends[2] = {pad_right, pad_bottom};
  const int requested[2] = {output_w, output_h};
  // Decides where the uncropped output lives: in workspace memory if a crop may follow, otherwise
  // directly in the blob that is returned.
  const bool may_crop = output_may_be_cropped(2, starts, ends, requested);
  // Bytes per single value, for example 16 / 4 = 4 for float at pack 4. Output element sizes are
  // rebuilt from it for their own packing.
  const size_t scalar = bottom_blob.elemsize / elempack;

  Tensor full;
  int ret = 0;
  if (!depthwise_) {
    ret = forward_groups(bottom_blob, full, static_cast<int>(outw),
                         static_cast<int>(outh), may_crop, opt);
    if (ret != 0)
      return ret;
    if (!may_crop) {
      // Without a crop, forward_groups already allocated full from the blob allocator, so it can
      // be handed out as it is.
      top_blob = full;
      return 0;
    }
    return crop_output(full, top_blob, opt);
  }

  // Depthwise: the output packs as the weights do.
  const int pack = weight_data_packed.elempack;
  Tensor input = bottom_blob;
  // The kernels read input and weights in the same lanes, so an input packed differently is
  // repacked into workspace memory first.
  if (elempack != pack) {
    Option o = opt;
    o.blob_allocator = opt.workspace_allocator;
    convert_packing(bottom_blob, input, pack, o);
    if (input.empty() || input.elempack != pack)
      return -100;
  }
  Tensor& dst = may_crop ? full : top_blob;
  dst.create_3d_packed(static_cast<int>(outw), static_cast<int>(outh),
                       num_output / pack, scalar * pack, pack,
                       may_crop ? opt.workspace_allocator : opt.blob_allocator);
  if (dst.empty())
    return -100;
  // Makes full refer to the output just allocated, so the kernels below write to full in either
  // case.
  if (!may_crop)
    full = top_blob;
  const DepthwiseGeometry g{input.w,    input.h,    full.w,   full.h,
                   kernel_w,   kernel_h,   dilation_w, dilation_h,
                   stride_w,   stride_h};
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const float* params = activation_params.empty()
                            ? nullptr
                            : activation_params.ptr<const float>();
  if (arith) {
    TransposedKernelShape shape;
    shape.kernel_w = kernel_w;
    shape.kernel_h = kernel_h;
    shape.dilation_w = dilation_w;
    shape.dilation_h = dilation_h;
    shape.stride_w = stride_w;
    shape.stride_h = stride_h;
    half->depthwise_gather_fp16(input, full, weight_data_packed,
                                bias_term ? bias_data_fp16 : Tensor(),
                                bias_term ? bias_data : Tensor(), shape,
                                activation_type, activation_params);
  } else if (fp16) {
    run_depthwise<storage::Fp16, true>(input, full, weight_data_packed, bias,
                                       g, activation_type, params);
  } else if (bf16) {
    run_depthwise<storage::Bf16, false>(input, full, weight_data_packed, bias,
                                        g, activation_type, params);
  } else {
    run_depthwise<storage::Fp32, false>(input, full, weight_data_packed, bias,
                                        g, activation_type, params);
  }
  return crop_output(full, top_blob, opt);
}

int DeconvolutionDepthWiseArm::forward_groups(const Tensor& in, Tensor& full,
                                              int outw, int outh, bool scratch,
                                              const Option& opt) const {
  const int channels_g = in.c * in.elempack / group;
  const int num_output_g = num_output / group;
  const size_t scalar = in.elemsize / in.elempack;
  // The widest packing of the input that a group's channels fill.
  const int g_pack = channels_g % in.elempack == 0                ? in.elempack
                     : in.elempack >= 4 && channels_g % 4 == 0 ? 4
                                                               : 1;
  Tensor gin = in;
  if (in.elempack > g_pack) {
    Option o = opt;
    o.blob_allocator = opt.workspace_allocator;
    convert_packing(in, gin, g_pack, o);
    if (gin.empty() || gin.elempack != g_pack)
      return -100;
  }
  // The inner layers write their outputs, packed as they were prepared, in
  // place into channel runs of one tensor; repacked after when the layer's
  // own packing differs.
  const int og_pack = group_out_pack_;
  // Half arithmetic has to be worked out as in create_pipeline, because it takes part in choosing
  // the packing.
  const bool arith = in.elembits() == 16 && support_fp16_storage &&
                     opt.use_fp16_storage && opt.use_fp16_arithmetic;
  const int out_pack = half_pack_of(num_output, opt.use_packing_layout, arith);
  Allocator* result = scratch ? opt.workspace_allocator : opt.blob_allocator;
  Tensor gout;
  // When the packings agree this tensor is already the result and takes the result's allocator;
  // otherwise it is scratch for the repacking at the end.
  gout.create_3d_packed(outw, outh, num_output / og_pack, scalar * og_pack,
                        og_pack,
                        out_pack == og_pack ? result : opt.workspace_allocator);
  if (gout.empty())
    return -100;
  Option inner = opt;
  // The runs belong to this allocator, so an inner layer asking for output memory asks the same
  // one the run came from.
  inner.blob_allocator = gout.allocator;
  for (int g = 0; g < group; g++) {
    // Offsets are counted in blocks. With 12 channels per group at pack 4, group 2 starts at block
    // 24 / 4 = 6 and spans 3 blocks.
    const Tensor view = gin.channel_range(channels_g * g / g_pack,
                                          channels_g / g_pack);
    Tensor run = gout.channel_range(num_output_g * g / og_pack,
                                    num_output_g / og_pack);
    // The address is noted before the call to detect an inner layer that swapped in its own
    // buffer, whose results would never reach gout.
    const void* at = run.data;
    const int ret = group_deconvolutions[g]->forward(view, run, inner);
    if (ret != 0)
      return ret;
    // An inner layer that made an output of its own has not filled the run.
    if (run.data != at)
      return -100;
  }
  if (out_pack == og_pack) {
    full = gout;
    return 0;
  }
  Option o = opt;
  o.blob_allocator = result;
  convert_packing(gout, full, out_pack, o);
  return full.empty() || full.elempack != out_pack ? -100 : 0;
}

int DeconvolutionDepthWiseArm::forward(const std::vector<Tensor>& bottom_blobs,
                                       std::vector<Tensor>& top_blobs,
                                       const Option& opt) const {
  // Inputs are the data, the weights and, with a bias term, the bias, in that order.
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& data = bottom_blobs[0];
  const Tensor& weight_blob = bottom_blobs[1];
  const int inputs = data.c * data.elempack;
  const int kw = weight_blob.w, kh = weight_blob.h;
  // The data channels must split evenly into groups. The product of weight depth and group is
  // taken in 64 bits so that it cannot wrap before being compared with 2^30; the shift binds
  // tighter than the comparison.
  if (weight_blob.dims < 3 || group < 1 || inputs < group ||
      inputs % group != 0 || kw < 1 || kh < 1 || weight_blob.d < 1 ||
      static_cast<long long>(weight_blob.d) * group > 1 << 30)
    return -1;
  return forward_with_weight_inputs(
      *this, kDeconvolutionDepthWiseIndex, group, data, weight_blob,
      bias_term ? &bottom_blobs[2] : nullptr, top_blobs[0], opt);
}

}  // namespace qvex
