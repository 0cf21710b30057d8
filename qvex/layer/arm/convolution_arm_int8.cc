// ConvolutionArm's int8 road: the pipeline that packs the 8-bit weights and
// computes the dequantize scales, and the forward that sums in 32-bit
// integers and then dequantizes or requantizes.
#include <math.h>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/convolution_arm.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// The chosen value is kept in int8_family_ and compared on each forward, because each family has
// its own packing functions and its kernels read only that layout.
enum Family { kGeneric = 0, kDotProduct = 1, kMatrixMultiply = 2 };

// Asked at pipeline creation and on every forward, in this order.
int Int8Family() {
  // Both the processor feature and a non-null kernel table are required. forward_int8 relies on
  // this when it dereferences the table for kMatrixMultiply without checking it again.
  if (cpu_support_arm_i8mm() && convolution_int8_i8mm_kernels())
    return kMatrixMultiply;
  if (cpu_support_arm_dotprod())
    return kDotProduct;
  return kGeneric;
}

}  // namespace

// The result depends only on the layer's shape, num_input, the options and the processor, so equal
// options give the same algorithm at creation and in forward. For example, 64 -> 64 channels with
// a 3x3 kernel at stride 1, both Winograd sizes on and no dot products gives F(4,3); with 4 input
// channels the same layer falls through to the matrix multiply or the direct kernel.
ConvolutionArm::Algorithm ConvolutionArm::choose_int8(int num_input,
                                                      const Option& opt) const {
  // Processors with dot products sum 8-bit values faster than Winograd's
  // 16-bit products; F(6,3) has no integer form.
  const bool candidate =
      (opt.use_winograd23_convolution || opt.use_winograd43_convolution) &&
      num_input >= 8 && num_output >= 8 && kernel_w == 3 && kernel_h == 3 &&
      dilation_w == 1 && dilation_h == 1 && stride_w == 1 && stride_h == 1;
  if (opt.use_winograd_convolution && candidate && !cpu_support_arm_dotprod())
    return opt.use_winograd43_convolution ? Algorithm::kWinograd43
                                          : Algorithm::kWinograd23;
  return opt.use_sgemm_convolution ? Algorithm::kGemm : Algorithm::kBlocked;
}

// Prepares in an order that keeps failure simple: check the scales, make the activation, pack the
// weights, compute the scales, and only then set the fields that forward_int8 checks. Until
// precision_ is set, forward_int8 refuses to run.
int ConvolutionArm::create_pipeline_int8(int num_input, const Option& opt) {
  // The scale loop below reads one weight scale per output channel, so a shorter tensor is
  // refused. Output scales matter only above 100, where the sums go back to int8.
  if (!int8_scale_term || weight_data_int8_scales.w < num_output ||
      bottom_blob_int8_scales.empty() ||
      (int8_scale_term > 100 && top_blob_int8_scales.empty())) {
    qvex_log(2, "convolution int8 weights need weight and input scales");
    return -1;
  }
  // Above 100 no layer is made, since the requantize helper takes the activation type and
  // parameters itself.
  if (int8_scale_term <= 100 && activation_type != 0) {
    activation_layer =
        create_fused_activation_layer(activation_type, activation_params, opt);
    if (!activation_layer)
      return -100;
  }
  // This is the packing forward_int8 converts its input to: 64 channels are held as 8 groups of 8,
  // while 12 channels stay at elempack 1.
  const int elempack = opt.use_packing_layout && num_input % 8 == 0 ? 8 : 1;
  const Algorithm a = choose_int8(num_input, opt);
  const int family = Int8Family();
  int ret;
  if (a == Algorithm::kWinograd43 || a == Algorithm::kWinograd23) {
    const bool f43 = a == Algorithm::kWinograd43;
    ret = winograd_transform_kernel_int8(
        weight_data, f43 ? weight_data_winograd43 : weight_data_winograd23,
        num_input, num_output, f43, load_num_threads, nullptr);
  } else if (a == Algorithm::kGemm) {
    Option opt_t = opt;
    // Tiles are cut for a thread count, so the packers get the stored count that forward later
    // reuses, not whatever the option holds.
    opt_t.num_threads = load_num_threads;
    if (family == kMatrixMultiply)
      ret = pack_conv_gemm_weights_int8_i8mm(weight_data, weight_data_gemm,
                                             num_input, num_output, kernel_w,
                                             kernel_h, opt_t);
    else if (family == kDotProduct)
      ret = pack_conv_gemm_weights_int8_dotprod(weight_data, weight_data_gemm,
                                                num_input, num_output, kernel_w,
                                                kernel_h, opt_t);
    else
      ret = pack_conv_gemm_weights_int8(
          weight_data, weight_data_gemm, num_input, num_output, kernel_w,
          kernel_h, elempack, load_num_threads, nullptr);
  } else if (family == kMatrixMultiply) {
    ret = pack_direct_conv_weights_int8_i8mm(weight_data, weight_data_packed,
                                             num_input, num_output, kernel_w,
                                             kernel_h);
  } else if (family == kDotProduct) {
    ret = pack_direct_conv_weights_int8_dotprod(weight_data, weight_data_packed,
                                                num_input, num_output, kernel_w,
                                                kernel_h);
  } else {
    ret = pack_conv_weights_int8(weight_data, weight_data_packed, num_input,
                                 num_output, kernel_w * kernel_h, nullptr);
  }
  if (ret == 0) {
    dequant_scales.create_1d(num_output, 4u, nullptr);
    if (dequant_scales.empty())
      ret = -100;
  }
  // Any failure drops every tensor this function may have filled and clears the activation
  // pointer, so nothing half prepared stays behind. weight_data is still intact at this point.
  if (ret != 0) {
    weight_data_gemm.release();
    weight_data_packed.release();
    weight_data_winograd23.release();
    weight_data_winograd43.release();
    dequant_scales.release();
    delete activation_layer;
    activation_layer = nullptr;
    return ret;
  }
  const float* ws = weight_data_int8_scales.ptr<const float>();
  const float in_scale = bottom_blob_int8_scales.ptr<const float>()[0];
  float* ds = dequant_scales.ptr<float>();
  // A sum carries the product of both scales, so its inverse turns it back into a real value:
  // weight scale 50 and input scale 20 give 1 / 1000, and a sum of 2500 stands for 2.5. A zero
  // weight scale yields 0 instead of a division by zero.
  for (int q = 0; q < num_output; q++)
    ds[q] = ws[q] == 0.f ? 0.f : 1.f / (ws[q] * in_scale);
  precision_ = Precision::kInt8;
  algorithm_ = a;
  prepared_elempack_ = elempack;
  prepared_num_input_ = num_input;
  int8_family_ = family;
  weight_data.release();
  return 0;
}

// Data goes through quantize, repack, pad, integer sums, then requantize or dequantize. top_blob
// is not touched until the sums are complete, so earlier errors leave it as it was.
int ConvolutionArm::forward_int8(const Tensor& bottom_blob,
                                 Tensor& top_blob,
                                 const Option& opt) const {
  if (precision_ != Precision::kInt8) {
    qvex_log(2, "convolution int8 forward without an int8 pipeline");
    return -1;
  }
  Option opt_ws = opt;
  opt_ws.blob_allocator = opt.workspace_allocator;

  Tensor x = bottom_blob;
  // Input that is already 8-bit is used as it is. The helper's outcome is judged from the tensor
  // it leaves, which must be non-empty and 8-bit.
  if (bottom_blob.elembits() != 8) {
    Tensor quantized;
    quantize_to_int8(bottom_blob, quantized, bottom_blob_int8_scales, opt_ws);
    if (quantized.empty() || quantized.elembits() != 8)
      return -100;
    x = quantized;
  }
  // Multiplying by elempack makes the count independent of packing: 8 channels of elempack 8 and
  // 64 of elempack 1 both count as 64.
  if (x.dims != 3 || x.c * x.elempack != prepared_num_input_) {
    qvex_log(2,
             "convolution int8 input channels differ from create_pipeline's");
    return -1;
  }
  if (x.elempack != prepared_elempack_) {
    Tensor repacked;
    convert_packing(x, repacked, prepared_elempack_, opt_ws);
    if (repacked.empty() || repacked.elempack != prepared_elempack_)
      return -100;
    x = repacked;
  }

  Tensor bordered;
  make_padding(x, bordered, opt);
  x.release();
  // The dilated kernel must fit, or the size formula below could invent an output: with kernel 3,
  // dilation 2 and stride 2 the extent is 5, yet width 4 would give (4 - 4 - 1) / 2 + 1 = 1, as
  // integer division rounds toward zero.
  if (bordered.empty() || bordered.w < dilation_w * (kernel_w - 1) + 1 ||
      bordered.h < dilation_h * (kernel_h - 1) + 1)
    return -100;
  // For example, padded width 58 with kernel 3, dilation 1 and stride 2 gives (58 - 2 - 1) / 2 + 1
  // = 28.
  const int outw =
      (bordered.w - dilation_w * (kernel_w - 1) - 1) / stride_w + 1;
  const int outh =
      (bordered.h - dilation_h * (kernel_h - 1) - 1) / stride_h + 1;
  const bool packing = opt.use_packing_layout;
  const bool int8_output = int8_scale_term > 100;
  const bool half_out = support_fp16_storage && opt.use_fp16_storage;
  // Half precision wins when both 2-byte storages are enabled.
  const bool bf16_out = !half_out && opt.use_bf16_storage;
  int out_elempack = 1;
  if (packing && int8_output && num_output % 8 == 0)
    out_elempack = 8;
  else if (packing && !int8_output && num_output % 4 == 0)
    out_elempack = 4;
  // The sums have their own packing, which may differ from the output's: 64 channels are summed by
  // 8 but leave as floats by 4, and 12 channels are summed by 4 but leave as int8 by 1.
  int sum_elempack = 1;
  if (packing)
    sum_elempack = num_output % 8 == 0 ? 8 : num_output % 4 == 0 ? 4 : 1;

  Tensor sums;
  sums.create_3d_packed(outw, outh, num_output / sum_elempack,
                        4u * sum_elempack, sum_elempack,
                        opt.workspace_allocator);
  if (sums.empty())
    return -100;
  const int nT = tile_threads(opt, "gemm");
  Algorithm a = choose_int8(prepared_num_input_, opt);
  // If F(4,3) is chosen now but only F(2,3) was prepared, the smaller transform is used. If its
  // weights are missing too, the check below returns -1.
  if (a == Algorithm::kWinograd43 && weight_data_winograd43.empty())
    a = Algorithm::kWinograd23;
  const int family = Int8Family();
  if (!filled(a) || family != int8_family_) {
    qvex_log(2,
             "convolution int8 options or processor differ from "
             "create_pipeline's");
    return -1;
  }
  // This may be null; it is dereferenced only in the kMatrixMultiply branches, which Int8Family
  // allows only with a table present.
  const ConvolutionInt8I8mmKernels* i8mm = convolution_int8_i8mm_kernels();
  if (a == Algorithm::kWinograd43 || a == Algorithm::kWinograd23) {
    const bool f43 = a == Algorithm::kWinograd43;
    const int ret = winograd_conv_int8(
        bordered, sums, f43 ? weight_data_winograd43 : weight_data_winograd23,
        f43, nT, opt);
    if (ret != 0)
      return ret;
  } else if (a == Algorithm::kGemm) {
    int ret;
    if (family == kMatrixMultiply)
      ret = i8mm->conv_gemm_int8_i8mm(bordered, sums, weight_data_gemm,
                                      kernel_w, kernel_h, dilation_w,
                                      dilation_h, stride_w, stride_h, nT, opt);
    else if (family == kDotProduct)
      ret = conv_gemm_int8_dotprod(bordered, sums, weight_data_gemm, kernel_w,
                                   kernel_h, dilation_w, dilation_h, stride_w,
                                   stride_h, nT, opt);
    else
      ret = conv_gemm_int8(bordered, sums, weight_data_gemm, kernel_w, kernel_h,
                           dilation_w, dilation_h, stride_w, stride_h, nT, opt);
    if (ret != 0)
      return ret;
  } else if (family == kMatrixMultiply) {
    i8mm->direct_conv_blocked_int8_i8mm(bordered, sums, weight_data_packed,
                                        kernel_w, kernel_h, dilation_w,
                                        dilation_h, stride_w, stride_h);
  } else if (family == kDotProduct) {
    direct_conv_blocked_int8_dotprod(bordered, sums, weight_data_packed,
                                     kernel_w, kernel_h, dilation_w, dilation_h,
                                     stride_w, stride_h);
  } else {
    conv_packed_int8(bordered, sums, weight_data_packed, kernel_w, kernel_h,
                     dilation_w, dilation_h, stride_w, stride_h);
  }
  // The padded input is no longer needed, so it is dropped before the output is allocated.
  bordered.release();

  // The helpers leave a destination they cannot fill as it was.
  top_blob.release();
  if (int8_output) {
    requantize_from_int32_to_int8(sums, top_blob, dequant_scales,
                                  top_blob_int8_scales, bias_data,
                                  activation_type, activation_params, opt);
    if (top_blob.empty())
      return -100;
    // The helper's packing may not be the wanted one, for instance when 12 channels were summed by
    // 4, so the result is converted and checked again.
    if (top_blob.elempack != out_elempack) {
      Tensor repacked;
      convert_packing(top_blob, repacked, out_elempack, opt);
      top_blob = repacked;
      if (top_blob.empty() || top_blob.elempack != out_elempack)
        return -100;
    }
    return 0;
  }

  // Float sums first; 2-byte outputs are narrowed after the activation, so
  // the output never holds floats in 2-byte elements.
  Option opt_f = opt;
  opt_f.use_fp16_storage = false;
  opt_f.use_fp16_arithmetic = false;
  opt_f.use_bf16_storage = false;
  const bool narrow = half_out || bf16_out;
  // When the floats are narrowed later they are only scratch; otherwise this tensor becomes the
  // output itself and must come from blob_allocator.
  if (narrow)
    opt_f.blob_allocator = opt.workspace_allocator;
  Tensor values;
  dequantize_from_int32(sums, values, dequant_scales, bias_data, opt_f);
  sums.release();
  // Besides allocation failure this catches a wrong packing: at out_elempack 4 an element must be
  // 16 bytes, even if the sums were packed by 8.
  if (values.empty() || values.elemsize != 4u * out_elempack)
    return -100;
  if (activation_layer) {
    const int ret = activation_layer->forward_inplace(values, opt_f);
    if (ret != 0)
      return ret;
  }
  if (!narrow) {
    top_blob = values;
    return 0;
  }
  Tensor narrowed;
  if (half_out) {
    cast_float32_to_float16(values, narrowed, opt);
  } else {
    // Truncated, as bfloat16 storage narrows everywhere (a processor's own
    // conversion would round).
    narrowed.create_3d_packed(outw, outh, values.c, 2u * out_elempack,
                              out_elempack, opt.blob_allocator);
    if (!narrowed.empty()) {
      // Counts the scalars of one channel, packed lanes included: 28 x 28 at elempack 4 is 3136.
      // Each channel is then reached through its own pointer.
      const size_t n = static_cast<size_t>(outw) * outh * out_elempack;
      for (int q = 0; q < values.c; q++) {
        const float* src = values.channel_ptr<const float>(q);
        uint16_t* dst = narrowed.channel_ptr<uint16_t>(q);
        for (size_t i = 0; i < n; i++)
          dst[i] = float32_to_bfloat16(src[i]);
      }
    }
  }
  // Covers both ways of narrowing; top_blob stays empty if either failed.
  if (narrowed.empty() || narrowed.elemsize != 2u * out_elempack)
    return -100;
  top_blob = narrowed;
  return 0;
}

}  // namespace qvex
