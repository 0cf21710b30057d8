/*
 * Runs a fully connected layer on Arm with int8, half, bfloat16 or single-precision weights, the
 * kind being fixed when the pipeline is created. create_pipeline repacks the plain weights for
 * that kind, records it together with the packing switch, and then drops the plain copy. forward
 * derives the kind again from the options and the input, and returns -1 unless it matches what was
 * prepared. Two-dimensional input as wide as the input count is a batch with one result per row;
 * other input is flattened into a single vector. Bias and fused activation are applied before a
 * result is returned.
 */
#include "qvex/layer/arm/inner_product_arm.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/inner_product_half_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

using Float32 = storage::Fp32;
using Bfloat16 = storage::Bf16;
using Float16 = storage::Fp16;

// |opt| for the inner Gemm of the single-precision path: single precision
// whatever the storage switches say.
Option SinglePrecision(const Option& opt) {
  Option fp32 = opt;
  fp32.use_bf16_storage = false;
  fp32.use_fp16_storage = false;
  fp32.use_fp16_arithmetic = false;
  return fp32;
}

// The index counts scalars, so group g passes g * 4; a null bias gives zeros, which spares the
// kernels a separate case.
float32x4_t BiasVec(const float* bias, int o) {
  return bias ? vld1q_f32(bias + o) : vdupq_n_f32(0.f);
}

float HorizontalSum(float32x4_t v) {
  return vaddvq_f32(v);
}

// One input vector against weights interleaved by 4: |groups| outputs of 4.
template <typename X, typename W>
void GemvPack4(const typename X::T* x, int n, const typename W::T* w,
               const float* bias, int groups, typename X::T* out, int act,
               const float* params) {
  // Group g starts at g * n * 4, and within it the four weights of input i sit together at 4 * i,
  // so one input value is multiplied into four outputs at once.
  for (int g = 0; g < groups; g++) {
    const typename W::T* wp = w + static_cast<size_t>(g) * n * 4;
    float32x4_t acc0 = BiasVec(bias, g * 4);
    float32x4_t acc1 = vdupq_n_f32(0.f);
    float32x4_t acc2 = vdupq_n_f32(0.f);
    float32x4_t acc3 = vdupq_n_f32(0.f);
    int i = 0;
    // Four accumulators take inputs i to i + 3, so consecutive multiply-adds do not wait for each
    // other. With n = 6, inputs 0 to 3 go through here and 4 and 5 through the tail.
    for (; i + 3 < n; i += 4) {
      acc0 = vfmaq_f32(acc0, W::load4(wp), vdupq_n_f32(X::load1(x + i)));
      acc1 = vfmaq_f32(acc1, W::load4(wp + 4), vdupq_n_f32(X::load1(x + i + 1)));
      acc2 = vfmaq_f32(acc2, W::load4(wp + 8), vdupq_n_f32(X::load1(x + i + 2)));
      acc3 = vfmaq_f32(acc3, W::load4(wp + 12), vdupq_n_f32(X::load1(x + i + 3)));
      wp += 16;
    }
    for (; i < n; i++) {
      // The tail multiplies and adds in two rounded steps, unlike the fused loop above, so moving
      // an input between the loops can change the last bits of a result.
      acc0 = vaddq_f32(acc0, vmulq_f32(W::load4(wp), vdupq_n_f32(X::load1(x + i))));
      wp += 4;
    }
    const float32x4_t sum = vaddq_f32(vaddq_f32(acc1, acc0), vaddq_f32(acc3, acc2));
    X::store4(out + g * 4, activate_vec4(act, params, sum));
  }
}

// The dot product of |n| inputs with one plain weight row, 4 at a time.
template <typename X, typename W>
float Dot(const typename X::T* x, const typename W::T* w, int n, float start) {
  float32x4_t acc = vdupq_n_f32(0.f);
  int i = 0;
  for (; i + 3 < n; i += 4)
    acc = vfmaq_f32(acc, X::load4(x + i), W::load4(w + i));
  // The bias enters after the lanes are added up, and the leftover products follow it; a different
  // order would round differently.
  float sum = start + HorizontalSum(acc);
  for (; i < n; i++)
    sum += X::load1(x + i) * W::load1(w + i);
  return sum;
}

// One input vector against plain weight rows: every output on its own.
template <typename X, typename W>
void GemvPack1(const typename X::T* x, int n, const typename W::T* w,
               const float* bias, int num_output, typename X::T* out, int act,
               const float* params) {
  // Rows are contiguous, n weights per output, so this kernel suits any output count but needs
  // weights that were not interleaved.
  for (int o = 0; o < num_output; o++) {
    const float sum = Dot<X, W>(x, w + static_cast<size_t>(o) * n, n,
                                bias ? bias[o] : 0.f);
    X::store1(out + o, apply_fused_activation(act, params, sum));
  }
}

// One batch row (|ep| rows packed in its lanes) against the weights.
template <typename X, typename W>
void GemmRow(const typename X::T* x, int ep, int n, const typename W::T* w,
             int wpack, const float* bias, int num_output, typename X::T* out,
             int act, const float* params) {
  // Four batch rows against four outputs: xi holds input i of the four rows, wi its weights for
  // the four outputs, and lane k of wi updates the accumulator of output k.
  if (ep == 4 && wpack == 4) {
    for (int g = 0; g < num_output / 4; g++) {
      const typename W::T* wp = w + static_cast<size_t>(g) * n * 4;
      float32x4_t acc[4];
      for (int k = 0; k < 4; k++)
        acc[k] = vdupq_n_f32(bias ? bias[g * 4 + k] : 0.f);
      for (int i = 0; i < n; i++) {
        const float32x4_t xi = X::load4(x + i * 4);
        const float32x4_t wi = W::load4(wp + i * 4);
        acc[0] = vfmaq_laneq_f32(acc[0], xi, wi, 0);
        acc[1] = vfmaq_laneq_f32(acc[1], xi, wi, 1);
        acc[2] = vfmaq_laneq_f32(acc[2], xi, wi, 2);
        acc[3] = vfmaq_laneq_f32(acc[3], xi, wi, 3);
      }
      // Output g * 4 + k takes four consecutive lanes, one per batch row: g = 1, k = 2 is output
      // 6, stored at offset 24.
      for (int k = 0; k < 4; k++)
        X::store4(out + (g * 4 + k) * 4, activate_vec4(act, params, acc[k]));
    }
  } else if (ep == 1 && wpack == 4) {
    GemvPack4<X, W>(x, n, w, bias, num_output / 4, out, act, params);
  } else if (ep == 4) {
    // Here the weights are plain rows, so one weight is spread over the four batch rows and each
    // output is finished before the next begins.
    for (int o = 0; o < num_output; o++) {
      const typename W::T* wp = w + static_cast<size_t>(o) * n;
      float32x4_t acc = vdupq_n_f32(bias ? bias[o] : 0.f);
      for (int i = 0; i < n; i++)
        acc = vaddq_f32(acc, vmulq_f32(X::load4(x + i * 4),
                                       vdupq_n_f32(W::load1(wp + i))));
      X::store4(out + o * 4, activate_vec4(act, params, acc));
    }
  } else {
    GemvPack1<X, W>(x, n, w, bias, num_output, out, act, params);
  }
}

// The half-input kernels that widen both operands before a single-precision
// multiply-add: twins of the widening multiply-add kernels, for processors
// with half arithmetic but without that instruction.
void innerproduct_gemv_fp16s_pack4(const uint16_t* x, int n, const uint16_t* w,
                                   const float* bias, int num_output,
                                   uint16_t* out, int act, const float* params) {
  // The kernel takes a scalar output count and turns it into groups of 4 here, so num_output must
  // be a multiple of 4.
  GemvPack4<Float16, Float16>(x, n, w, bias, num_output / 4, out, act, params);
}

void innerproduct_gemv_fp16s_pack1(const uint16_t* x, int n, const uint16_t* w,
                                   const float* bias, int num_output,
                                   uint16_t* out, int act, const float* params) {
  GemvPack1<Float16, Float16>(x, n, w, bias, num_output, out, act, params);
}

void innerproduct_gemm_fp16s(const uint16_t* x, int ep, int n, const uint16_t* w,
                             int pack, const float* bias, int num_output,
                             uint16_t* out, int act, const float* params) {
  GemmRow<Float16, Float16>(x, ep, n, w, pack, bias, num_output, out, act, params);
}

// Rows of |src| (num_output x num_input, one |T| per weight) interleaved by
// |n| into |dst| through |convert|.
template <typename T, typename F>
void Interleave(const float* src, int num_input, int num_output, int n, T* dst,
                F convert) {
  // For n = 4 the result starts with input 0 of rows 0 to 3, then input 1 of the same rows. Rows
  // past the last full group are not written, so callers use an n that divides num_output.
  for (int g = 0; g + n <= num_output; g += n)
    for (int i = 0; i < num_input; i++)
      for (int k = 0; k < n; k++)
        *dst++ = convert(src[static_cast<size_t>(g + k) * num_input + i]);
}

// |weights| (num_output rows of num_input floats) as half-precision weights
// interleaved by |n|: runs of 4 inputs convert to nearest, the num_input % 4
// tail by truncation, as stored models expect; plain rows (n 1) through the
// Cast layer. 0, or -100 when |packed| cannot be made.
int convert_weights_fp16(const Tensor& weights, Tensor& packed, int num_input,
                         int num_output, int n, const Option& opt) {
  // The converted weights outlive this call, so the caller's blob allocator is left out, and
  // packing is switched off to keep the rows plain.
  if (n == 1) {
    Option opt_cast = opt;
    opt_cast.blob_allocator = nullptr;
    opt_cast.use_packing_layout = false;
    const Tensor view = weights.reshape_2d(num_input, num_output, nullptr);
    cast_float32_to_float16(view, packed, opt_cast);
    return packed.empty() || packed.elemsize != 2u ? -100 : 0;
  }
  packed.create_2d_packed(num_input, num_output / n, 2u * n, n, nullptr);
  if (packed.empty())
    return -100;
  const float* src = weights.ptr<const float>();
  uint16_t* dst = packed.ptr<uint16_t>();
  for (int g = 0; g < num_output / n; g++) {
    const float* rows = src + static_cast<size_t>(g) * n * num_input;
    int i = 0;
    for (; i + 3 < num_input; i += 4) {
      // Holds up to 8 rows of 4 converted inputs, so n must not exceed 8. Conversion runs along a
      // row while the output runs across rows, which is why the values pass through this block.
      uint16_t block[8][4];
      for (int k = 0; k < n; k++)
        vst1_u16(block[k], vreinterpret_u16_f16(vcvt_f16_f32(
                               vld1q_f32(rows + static_cast<size_t>(k) * num_input + i))));
      for (int t = 0; t < 4; t++)
        for (int k = 0; k < n; k++)
          *dst++ = block[k][t];
    }
    // With num_input = 6, inputs 4 and 5 of each row come here. Using the rounding conversion for
    // them as well would change the stored bits.
    for (; i < num_input; i++)
      for (int k = 0; k < n; k++)
        *dst++ = float32_to_float16(rows[static_cast<size_t>(k) * num_input + i]);
  }
  return 0;
}

// int8 dot product, 8 inputs per step into 32-bit lanes.
int32_t DotInt8(const int8_t* x, const int8_t* w, int n) {
  // Each product fits in 16 bits, and neighbouring products are added straight into 32-bit lanes,
  // so no 16-bit sum is formed.
  int32x4_t acc = vdupq_n_s32(0);
  int i = 0;
  for (; i + 7 < n; i += 8)
    acc = vpadalq_s16(acc, vmull_s8(vld1_s8(x + i), vld1_s8(w + i)));
  int32_t sum = vaddvq_s32(acc);
  for (; i < n; i++)
    sum += static_cast<int32_t>(x[i]) * w[i];
  return sum;
}

// 8 outputs of one int8 input vector against weights interleaved by 8:
// products of two inputs summed in 16 bits (at most 2 x 127 x 128), then
// widened.
void DotInt8Pack8(const int8_t* x, const int8_t* w, int n, int32_t* sums) {
  int32x4_t lo = vdupq_n_s32(0);
  int32x4_t hi = vdupq_n_s32(0);
  int i = 0;
  // Taking inputs in pairs halves the number of widening additions. The pair's sum has to fit in
  // 16 bits, so a third product must not be added before widening.
  for (; i + 1 < n; i += 2) {
    int16x8_t p = vmull_s8(vdup_n_s8(x[i]), vld1_s8(w + i * 8));
    p = vmlal_s8(p, vdup_n_s8(x[i + 1]), vld1_s8(w + i * 8 + 8));
    lo = vaddw_s16(lo, vget_low_s16(p));
    hi = vaddw_s16(hi, vget_high_s16(p));
  }
  // An odd n leaves one input, whose products are widened on their own.
  if (i < n) {
    const int16x8_t p = vmull_s8(vdup_n_s8(x[i]), vld1_s8(w + i * 8));
    lo = vaddw_s16(lo, vget_low_s16(p));
    hi = vaddw_s16(hi, vget_high_s16(p));
  }
  vst1q_s32(sums, lo);
  vst1q_s32(sums + 4, hi);
}

// Counts scalars rather than packed elements, so a packed vector compares directly with the
// layer's input count.
size_t ArmScalarCount(const Tensor& t) {
  return static_cast<size_t>(t.w) * t.h * t.d * t.c * t.elempack;
}

}  // namespace

#if defined(__aarch64__)
extern const InnerProductHalfKernels kInnerProductHalfKernels;
// A null result makes half_arithmetic() false and sends half_kernels() to the widening kernels of
// this file.
const InnerProductHalfKernels* inner_product_half_kernels() {
  return &kInnerProductHalfKernels;
}
#else
const InnerProductHalfKernels* inner_product_half_kernels() {
  return nullptr;
}
#endif

// Packing and bfloat16 input are accepted on any processor, half-precision input only where the
// processor has half arithmetic. The path stays kNone until create_pipeline succeeds.
InnerProductArm::InnerProductArm()
    : flatten_layer(nullptr),
      gemm_layer(nullptr),
      prepared_(Path::kNone),
      weight_pack_(1),
      half_arithmetic_(false),
      prepared_packing_(false) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

// destroy_pipeline clears gemm_layer after deleting it, so the delete here is then a delete of
// null.
InnerProductArm::~InnerProductArm() {
  delete gemm_layer;
  dequant_scales.release();
  bias_data_fp16.release();
  weight_data_packed.release();
}

// Creates the flatten helper, prepares one weight layout and records it. Returns 0, -1 for weights
// or scales it cannot use, -100 when a tensor or helper layer cannot be made, or the error of the
// inner Gemm.
int InnerProductArm::create_pipeline(const Option& opt) {
  // Works from the plain weights, which a successful call releases, so a second call on a prepared
  // layer is refused.
  if (weight_data.empty() || prepared_ != Path::kNone)
    return -1;
  flatten_layer = create_layer_by_index(kLayerFlatten);
  if (!flatten_layer)
    return -100;
  ParamDict pd;
  flatten_layer->load_param(pd);
  flatten_layer->create_pipeline(opt);

  int ret;
  // One byte per weight marks int8 weights. They also need the weight scales and the input scale,
  // since the dequantization factors are derived from both.
  if (opt.use_int8_inference && weight_data.elemsize == 1u) {
    if (!int8_scale_term || weight_data_int8_scales.empty() ||
        bottom_blob_int8_scales.empty())
      return -1;
    ret = prepare_int8_weights(opt);
  } else if (weight_data.elemsize != 4u) {
    // int8 weights mean nothing to the float paths.
    return -1;
  } else if ((support_fp16_storage && opt.use_fp16_storage) ||
             (!opt.use_bf16_storage && cpu_support_fp16_storage() &&
              opt.use_fp16_storage)) {
    // With both 16-bit switches on, half precision wins on a processor with half arithmetic. One
    // that merely converts halves comes here only while bfloat16 is off.
    ret = prepare_fp16_weights(opt);
  } else if (opt.use_bf16_storage) {
    ret = prepare_bf16_weights(opt);
  } else {
    ret = prepare_fp32_weights(opt);
  }
  // forward compares this with its own option, because the switch decided how the weights were
  // interleaved.
  prepared_packing_ = opt.use_packing_layout;
  // A failed preparation may have filled some tensors. They are dropped and the path is reset,
  // while weight_data is kept.
  if (ret != 0) {
    weight_data_packed.release();
    dequant_scales.release();
    bias_data_fp16.release();
    prepared_ = Path::kNone;
    return ret;
  }
  // In the unpacked single-precision case weight_data_packed was assigned from weight_data, so its
  // contents must survive this release.
  weight_data.release();
  return 0;
}

int InnerProductArm::prepare_fp32_weights(const Option& opt) {
  const int n_in = num_input();
  // Interleaving by 4 needs an output count that divides evenly: 12 outputs make three packed
  // rows, while 10 stay as plain rows.
  weight_pack_ = opt.use_packing_layout && num_output % 4 == 0 ? 4 : 1;
  if (weight_pack_ == 1) {
    weight_data_packed = weight_data;
  } else {
    weight_data_packed.create_2d_packed(n_in, num_output / 4, 16u, 4, nullptr);
    if (weight_data_packed.empty())
      return -100;
    Interleave(weight_data.ptr<const float>(), n_in, num_output, 4,
               weight_data_packed.ptr<float>(), [](float v) { return v; });
  }
  // Batches go through the tiled matrix multiplication, with the prepared
  // weights as its B (N x K, rows interleaved by the weight pack, which its
  // packers read as they are) and the bias as a C added per column.
  gemm_layer = create_layer_by_index(kLayerGemm);
  if (!gemm_layer)
    return -100;
  ParamDict pd;
  pd.set_int(3, 1);    // transB
  pd.set_int(10, -1);  // C, when given, is an input
  int ret = gemm_layer->load_param(pd);
  if (ret == 0) {
    // The model reader is empty because the matrices are passed as inputs on each call, leaving
    // the inner layer no weights to load.
    ModelBinFromTensorArray mb(nullptr, 0);
    ret = gemm_layer->load_model(mb);
  }
  if (ret == 0)
    ret = gemm_layer->create_pipeline(SinglePrecision(opt));
  if (ret != 0)
    return ret;
  // Set last, after the Gemm layer is ready, so that an earlier return leaves the path at kNone.
  prepared_ = Path::kFp32;
  return 0;
}

// Multiplies the batch by the prepared weights in the inner Gemm, then applies the activation in
// place. x must have 1 or 4 rows packed per element, which forward_float checks first.
int InnerProductArm::forward_fp32_batch(const Tensor& x, Tensor& top_blob,
                                        const Option& opt) const {
  const int n = num_input();
  const int ep = x.elempack;
  // The weights as a 2-D matrix of num_output rows packed by the weight pack.
  const Tensor weights =
      weight_pack_ == 4
          ? weight_data_packed
          : Tensor::create_external(weight_data_packed.data, 2, n, num_output,
                                    1, 1, 4u, 1);
  // The order is A, B, C. The bias is left out when the layer has none, so Gemm then sees two
  // inputs.
  std::vector<Tensor> inputs = {x, weights};
  if (bias_term)
    inputs.push_back(Tensor::create_external(bias_data.data, 2, num_output, 1,
                                             1, 1, 4u, 1));
  // The output packs its rows as the input does.
  Option opt_gemm = SinglePrecision(opt);
  opt_gemm.use_packing_layout = ep == 4;
  std::vector<Tensor> outputs(1);
  const int ret = gemm_layer->forward(inputs, outputs, opt_gemm);
  if (ret != 0)
    return ret;
  Tensor& top = outputs[0];
  // The activation loop and the caller rely on this exact shape, so a result packed otherwise is
  // rejected rather than reinterpreted.
  if (top.elempack != ep || top.w != num_output || top.h != x.h)
    return -1;
  if (activation_type != 0) {
    const float* params = activation_params.ptr<const float>();
    float* v = top.ptr<float>();
    // Counts scalars. With ep = 4 it is a multiple of 4, so the vector loop needs no tail.
    const size_t count = static_cast<size_t>(num_output) * x.h * ep;
    if (ep == 4) {
      for (size_t i = 0; i < count; i += 4)
        vst1q_f32(v + i, activate_vec4(activation_type, params, vld1q_f32(v + i)));
    } else {
      for (size_t i = 0; i < count; i++)
        v[i] = apply_fused_activation(activation_type, params, v[i]);
    }
  }
  top_blob = top;
  return 0;
}

int InnerProductArm::prepare_bf16_weights(const Option& opt) {
  const int n_in = num_input();
  // The same rule as for single precision. forward_float repeats it for the output pack of a
  // single vector, so the two must change together.
  weight_pack_ = opt.use_packing_layout && num_output % 4 == 0 ? 4 : 1;
  weight_data_packed.create_2d_packed(n_in, num_output / weight_pack_,
                                      2u * weight_pack_, weight_pack_, nullptr);
  if (weight_data_packed.empty())
    return -100;
  // Only the weights are shortened; the bias stays in single precision, as the kernels add it to
  // single-precision sums.
  Interleave(weight_data.ptr<const float>(), n_in, num_output, weight_pack_,
             weight_data_packed.ptr<uint16_t>(),
             [](float v) { return float32_to_bfloat16(v); });
  prepared_ = Path::kBf16;
  return 0;
}

// Needs processor support, the option and a build that contains the kernels. It is evaluated when
// preparing and again in forward, where the answers must agree for 16-bit input.
bool InnerProductArm::half_arithmetic(const Option& opt) const {
  return support_fp16_storage && opt.use_fp16_arithmetic &&
         inner_product_half_kernels() != nullptr;
}

int InnerProductArm::prepare_fp16_weights(const Option& opt) {
  const int n_in = num_input();
  half_arithmetic_ = half_arithmetic(opt);
  // Half arithmetic has 8 lanes, hence the wider pack. With it and packing on, 16 outputs pack by
  // 8, 12 by 4 and 10 stay plain; without it 16 outputs pack by 4.
  weight_pack_ = !opt.use_packing_layout                    ? 1
                 : half_arithmetic_ && num_output % 8 == 0 ? 8
                 : num_output % 4 == 0                      ? 4
                                                            : 1;
  const int ret = convert_weights_fp16(weight_data, weight_data_packed, n_in,
                                       num_output, weight_pack_, opt);
  if (ret != 0)
    return ret;
  // The half-arithmetic kernels receive the bias in both precisions, so a half copy is made beside
  // bias_data, which is kept.
  if (half_arithmetic_ && bias_term) {
    Option opt_cast = opt;
    opt_cast.blob_allocator = nullptr;
    opt_cast.use_packing_layout = false;
    cast_float32_to_float16(bias_data, bias_data_fp16, opt_cast);
    if (bias_data_fp16.empty() || bias_data_fp16.elemsize != 2u)
      return -100;
  }
  prepared_ = Path::kFp16;
  return 0;
}

int InnerProductArm::prepare_int8_weights(const Option& opt) {
  const int n_in = num_input();
  // The int8 kernels come in widths 8 and 1 only, so 12 outputs use plain rows here although the
  // float paths would pack them by 4.
  weight_pack_ = opt.use_packing_layout && num_output % 8 == 0 ? 8 : 1;
  weight_data_packed.create_2d_packed(n_in, num_output / weight_pack_,
                                      static_cast<size_t>(weight_pack_),
                                      weight_pack_, nullptr);
  dequant_scales.create_1d(num_output, 4u, nullptr);
  if (weight_data_packed.empty() || dequant_scales.empty())
    return -100;
  const int8_t* src = weight_data.ptr<const int8_t>();
  int8_t* dst = weight_data_packed.ptr<int8_t>();
  for (int g = 0; g + weight_pack_ <= num_output; g += weight_pack_)
    for (int i = 0; i < n_in; i++)
      for (int k = 0; k < weight_pack_; k++)
        *dst++ = src[static_cast<size_t>(g + k) * n_in + i];
  const float* scales = weight_data_int8_scales.ptr<const float>();
  const float input_scale = bottom_blob_int8_scales.ptr<const float>()[0];
  // Undoes both scalings at once: weight scale 50 and input scale 20 give 0.001, so an integer sum
  // of 1500 becomes 1.5. A weight scale of 0 gives factor 0, which avoids a division by zero and
  // leaves that output with just its bias.
  for (int o = 0; o < num_output; o++)
    dequant_scales.ptr<float>()[o] =
        scales[o] == 0.f ? 0.f : 1.f / (scales[o] * input_scale);
  prepared_ = Path::kInt8;
  return 0;
}

// The pointers are cleared after deletion, so a repeated call, or the destructor afterwards, finds
// nothing left to delete.
int InnerProductArm::destroy_pipeline(const Option& opt) {
  if (gemm_layer) {
    gemm_layer->destroy_pipeline(opt);
    delete gemm_layer;
    gemm_layer = nullptr;
  }
  if (flatten_layer) {
    flatten_layer->destroy_pipeline(opt);
    delete flatten_layer;
    flatten_layer = nullptr;
  }
  return 0;
}

// The order of the tests matters and has to agree with create_pipeline. With both 16-bit switches
// on, 16-bit input is read as half precision if the processor has half arithmetic, otherwise as
// bfloat16.
InnerProductArm::Path InnerProductArm::choose_path(const Tensor& bottom_blob,
                                                   const Option& opt) const {
  const int elembits = bottom_blob.elembits();
  if (opt.use_int8_inference && int8_scale_term)
    return Path::kInt8;
  if (support_fp16_storage && opt.use_fp16_storage && elembits == 16)
    return Path::kFp16;
  if (opt.use_bf16_storage && elembits == 16)
    return Path::kBf16;
  // Single-precision input can still use half-precision weights, so this test does not look at the
  // input's width.
  if (cpu_support_fp16_storage() && opt.use_fp16_storage)
    return Path::kFp16;
  return Path::kFp32;
}

// Returns -1 rather than repacking when the options or the input call for a layout other than the
// prepared one.
int InnerProductArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                             const Option& opt) const {
  const Path path = choose_path(bottom_blob, opt);
  // The weights' layout follows the packing switch seen when preparing.
  if (path != prepared_ || opt.use_packing_layout != prepared_packing_)
    return -1;
  const int elembits = bottom_blob.elembits();
  switch (path) {
    case Path::kInt8:
      return forward_int8(bottom_blob, top_blob, opt);
    case Path::kBf16:
      return forward_float<Bfloat16, Bfloat16>(bottom_blob, top_blob, opt);
    case Path::kFp16:
      if (elembits == 16 && support_fp16_storage) {
        // The arithmetic switch affected the weight pack and the half copy of the bias, so
        // changing it after preparation is refused for this input.
        if (half_arithmetic(opt) != half_arithmetic_)
          return -1;
        if (half_arithmetic_)
          return forward_fp16_arithmetic(bottom_blob, top_blob, opt);
      }
      return forward_fp16_storage(bottom_blob, top_blob, opt);
    case Path::kFp32:
      if (elembits != 32)
        return -1;
      return forward_float<Float32, Float32>(bottom_blob, top_blob, opt);
    default:
      return -1;
  }
}

// Yields the input as one run of scalars. Temporaries come from the workspace allocator, since
// they are not part of the result.
int InnerProductArm::flatten_input(const Tensor& bottom_blob, Tensor& flat,
                                   const Option& opt) const {
  Option opt_ws = opt;
  opt_ws.blob_allocator = opt.workspace_allocator;
  if (bottom_blob.dims == 1) {
    // A packed 1-D tensor already lies in scalar order.
    flat = bottom_blob;
    return 0;
  }
  Tensor unpacked = bottom_blob;
  // In higher dimensions packing interleaves values from different rows or channels, so it is
  // undone before flattening to keep the order the weights expect.
  if (bottom_blob.elempack != 1) {
    convert_packing(bottom_blob, unpacked, 1, opt_ws);
    if (unpacked.empty() || unpacked.elempack != 1)
      return -100;
  }
  return flatten_layer->forward(unpacked, flat, opt_ws);
}

// X is the storage of input and output, W that of the weights; sums are single precision for all
// combinations. Handles a batch first and otherwise flattens to a single vector.
template <typename X, typename W>
int InnerProductArm::forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                                   const Option& opt) const {
  using XT = typename X::T;
  using WT = typename W::T;
  const int n = num_input();
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const float* params = activation_params.ptr<const float>();
  const WT* weights = weight_data_packed.ptr<const WT>();

  if (bottom_blob.dims == 2 && bottom_blob.w == n) {
    Tensor x = bottom_blob;
    if (x.elempack == 8) {
      // No kernel reads 8 rows at once; 4 do.
      Option opt_ws = opt;
      // Repacking keeps the batch size and doubles the packed rows: 2 rows of pack 8 become 4 rows
      // of pack 4, and the output is packed by 4 too.
      opt_ws.blob_allocator = opt.workspace_allocator;
      convert_packing(bottom_blob, x, 4, opt_ws);
      if (x.empty() || x.elempack != 4)
        return -100;
    }
    const int ep = x.elempack;
    if (ep != 1 && ep != 4)
      return -1;
    // Decided at compile time: pure single precision leaves for the matrix multiplication here,
    // while the other combinations go on to the row loop.
    if constexpr (std::is_same<X, Float32>::value && std::is_same<W, Float32>::value)
      return forward_fp32_batch(x, top_blob, opt);
    top_blob.create_2d_packed(num_output, x.h, x.elemsize, ep, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    // A packed row spans n * ep input scalars and num_output * ep output scalars, so the rows are
    // independent of each other.
    for (int j = 0; j < x.h; j++) {
      const XT* row = x.ptr<const XT>() + static_cast<size_t>(j) * n * ep;
      XT* out = top_blob.ptr<XT>() + static_cast<size_t>(j) * num_output * ep;
      if constexpr (std::is_same<X, Float16>::value && std::is_same<W, Float16>::value)
        half_kernels().gemm(row, ep, n, weights, weight_pack_, bias, num_output,
                            out, activation_type, params);
      else
        GemmRow<X, W>(row, ep, n, weights, weight_pack_, bias, num_output, out,
                      activation_type, params);
    }
    return 0;
  }

  Tensor flat;
  int ret = flatten_input(bottom_blob, flat, opt);
  if (ret != 0)
    return ret;
  // The kernels read exactly n scalars without checking, so a wrong size has to be caught here.
  if (flat.empty() || ArmScalarCount(flat) != static_cast<size_t>(n))
    return -1;
  // The output pack follows the options. The interleaved kernel runs only if the weights are
  // packed by 4 as well, because its groups of 4 are written as whole output elements.
  const int p = opt.use_packing_layout && num_output % 4 == 0 ? 4 : 1;
  top_blob.create_1d_packed(num_output / p, sizeof(XT) * p, p, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  if constexpr (std::is_same<X, Float16>::value && std::is_same<W, Float16>::value) {
    const HalfStorageKernels k = half_kernels();
    if (p == 4 && weight_pack_ == 4)
      k.gemv_pack4(flat.ptr<const XT>(), n, weights, bias, num_output,
                   top_blob.ptr<XT>(), activation_type, params);
    else
      k.gemv_pack1(flat.ptr<const XT>(), n, weights, bias, num_output,
                   top_blob.ptr<XT>(), activation_type, params);
  } else if (p == 4 && weight_pack_ == 4)
    GemvPack4<X, W>(flat.ptr<const XT>(), n, weights, bias, num_output / 4,
                    top_blob.ptr<XT>(), activation_type, params);
  else
    GemvPack1<X, W>(flat.ptr<const XT>(), n, weights, bias, num_output,
                    top_blob.ptr<XT>(), activation_type, params);
  return 0;
}

// Picks the kernels that widen and multiply-add in one instruction when both the build and the
// processor have them, else the two-step versions above. All three pointers come from the same
// set.
InnerProductArm::HalfStorageKernels InnerProductArm::half_kernels() const {
  const InnerProductHalfKernels* k = inner_product_half_kernels();
  if (k && cpu_support_arm_fhm())
    return {k->innerproduct_gemv_fp16s_pack4_fhm,
            k->innerproduct_gemv_fp16s_pack1_fhm, k->innerproduct_gemm_fp16s_fhm};
  return {innerproduct_gemv_fp16s_pack4, innerproduct_gemv_fp16s_pack1,
          innerproduct_gemm_fp16s};
}

int InnerProductArm::forward_fp16_storage(const Tensor& bottom_blob,
                                          Tensor& top_blob,
                                          const Option& opt) const {
  const int elembits = bottom_blob.elembits();
  // Half-precision activations are accepted only with half arithmetic. On other processors the
  // input must be 32-bit, and the output is then 32-bit as well, with just the weights stored as
  // halves.
  if (elembits == 16 && support_fp16_storage)
    return forward_float<Float16, Float16>(bottom_blob, top_blob, opt);
  // Without half arithmetic the activations stay single precision.
  if (elembits != 32)
    return -1;
  return forward_float<Float32, Float16>(bottom_blob, top_blob, opt);
}

// Reached from forward only when half_arithmetic_ is set and matches the options, which is why the
// kernel table is used without a null test.
int InnerProductArm::forward_fp16_arithmetic(const Tensor& bottom_blob,
                                             Tensor& top_blob,
                                             const Option& opt) const {
  const InnerProductHalfKernels* k = inner_product_half_kernels();
  const int n = num_input();
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const uint16_t* bias_h =
      bias_term ? bias_data_fp16.ptr<const uint16_t>() : nullptr;
  const float* params = activation_params.ptr<const float>();
  const uint16_t* weights = weight_data_packed.ptr<const uint16_t>();

  if (bottom_blob.dims == 2 && bottom_blob.w == n) {
    const int ep = bottom_blob.elempack;
    // These kernels take 8 packed rows directly, so unlike forward_float the batch keeps its pack
    // and is not converted.
    if (ep != 1 && ep != 4 && ep != 8)
      return -1;
    top_blob.create_2d_packed(num_output, bottom_blob.h, bottom_blob.elemsize, ep,
                              opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    for (int j = 0; j < bottom_blob.h; j++)
      k->gemm_row_fp16sa(
          bottom_blob.ptr<const uint16_t>() + static_cast<size_t>(j) * n * ep, ep,
          n, weights, weight_pack_, bias_h, bias, num_output,
          top_blob.ptr<uint16_t>() + static_cast<size_t>(j) * num_output * ep,
          activation_type, params);
    return 0;
  }

  Tensor flat;
  const int ret = flatten_input(bottom_blob, flat, opt);
  if (ret != 0)
    return ret;
  if (flat.empty() || ArmScalarCount(flat) != static_cast<size_t>(n))
    return -1;
  // The output is packed like the weights, so with 16 outputs interleaved by 8 the result is two
  // elements of 8 halves.
  const int p = weight_pack_;
  top_blob.create_1d_packed(num_output / p, 2u * p, p, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  k->gemv_fp16sa(flat.ptr<const uint16_t>(), n, weights, p, bias_h, bias,
                 num_output, top_blob.ptr<uint16_t>(), activation_type, params);
  return 0;
}

// Unpacks, quantizes if needed, forms integer sums, then scales them back, so the output is single
// precision whatever the input was.
int InnerProductArm::forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                                  const Option& opt) const {
  Option opt_ws = opt;
  opt_ws.blob_allocator = opt.workspace_allocator;
  Tensor x = bottom_blob;
  if (x.elempack != 1) {
    convert_packing(bottom_blob, x, 1, opt_ws);
    if (x.empty() || x.elempack != 1)
      return -100;
  }
  // One byte per value is taken as already quantized, 4 bytes as floats to quantize with the
  // layer's input scale; other sizes are refused.
  if (x.elemsize != 1u) {
    if (x.elemsize != 4u)
      return -1;
    Option opt_q = opt_ws;
    // The row arithmetic below assumes unpacked input, so the quantized tensor must not be packed
    // again.
    opt_q.use_packing_layout = false;
    Tensor q;
    quantize_to_int8(x, q, bottom_blob_int8_scales, opt_q);
    if (q.empty() || q.elemsize != 1u)
      return -100;
    x = q;
  }
  const int n = num_input();
  const int8_t* weights = weight_data_packed.ptr<const int8_t>();
  const float* scales = dequant_scales.ptr<const float>();
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const float* params = activation_params.ptr<const float>();
  auto dequantize = [&](int32_t sum, int o) {
    // The bias is in real units, so it is added after scaling and not to the integer sum.
    float v = static_cast<float>(sum) * scales[o];
    if (bias)
      v += bias[o];
    return v;
  };
  // 8 outputs of group |g| for one input row into |dst| (lane step |step|).
  auto group8 = [&](const int8_t* row, int g, float* dst, size_t step) {
    int32_t sums[8];
    DotInt8Pack8(row, weights + static_cast<size_t>(g) * n * 8, n, sums);
    float v[8];
    for (int k = 0; k < 8; k++)
      v[k] = dequantize(sums[k], g * 8 + k);
    // The activation acts on dequantized values with the bias included, in two halves because the
    // helper takes 4 lanes.
    vst1q_f32(v, activate_vec4(activation_type, params, vld1q_f32(v)));
    vst1q_f32(v + 4, activate_vec4(activation_type, params, vld1q_f32(v + 4)));
    // A step of 1 writes neighbours; a step of 4 leaves room for the other three batch rows that
    // share each packed element.
    for (int k = 0; k < 8; k++)
      dst[k * step] = v[k];
  };
  auto single = [&](const int8_t* row, int o) {
    const int32_t sum = DotInt8(row, weights + static_cast<size_t>(o) * n, n);
    return apply_fused_activation(activation_type, params, dequantize(sum, o));
  };

  if (x.dims == 2 && x.w == n) {
    const int h1 = x.h;
    // The batch is packed by its row count, not by the outputs: 8 rows become 2 packed rows of 4,
    // while 6 rows stay unpacked.
    const int p = opt.use_packing_layout && h1 % 4 == 0 ? 4 : 1;
    top_blob.create_2d_packed(num_output, h1 / p, 4u * p, p, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    for (int r = 0; r < h1; r++) {
      const int8_t* row = x.ptr<const int8_t>() + static_cast<size_t>(r) * n;
      // Row r is lane r % p of output row r / p.
      float* out = top_blob.ptr<float>() +
                   static_cast<size_t>(r / p) * num_output * p + r % p;
      if (weight_pack_ == 8) {
        // Group g begins at output g * 8, which lies g * 8 * p floats on, since neighbouring
        // outputs of one row are p apart.
        for (int g = 0; g < num_output / 8; g++)
          group8(row, g, out + static_cast<size_t>(g) * 8 * p, p);
      } else {
        for (int o = 0; o < num_output; o++)
          out[static_cast<size_t>(o) * p] = single(row, o);
      }
    }
    return 0;
  }

  Tensor flat;
  int ret = flatten_input(x, flat, opt);
  if (ret != 0)
    return ret;
  if (flat.empty() || ArmScalarCount(flat) != static_cast<size_t>(n))
    return -1;
  // The condition matches the one for the weight pack, so a group of 8 sums fills exactly one
  // packed output element.
  const int p = opt.use_packing_layout && num_output % 8 == 0 ? 8 : 1;
  top_blob.create_1d_packed(num_output / p, 4u * p, p, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  float* out = top_blob.ptr<float>();
  const int8_t* row = flat.ptr<const int8_t>();
  if (weight_pack_ == 8) {
    // Lanes of a packed vector are consecutive in memory, so the groups are written back to back
    // with step 1 for either output pack.
    for (int g = 0; g < num_output / 8; g++)
      group8(row, g, out + g * 8, 1);
  } else {
    for (int o = 0; o < num_output; o++)
      out[o] = single(row, o);
  }
  return 0;
}

}  // namespace qvex
