/*
 * Runs transposed convolution on ARM for float32, half and bfloat16 tensors. create_pipeline
 * chooses one storage mode from the options, rearranges the weights for it and records the choice
 * in prepared_, elempack_, out_elempack_ and scatter_. The const forward methods only read that
 * state, so with stored weights create_pipeline must succeed first. Each of them has check_input
 * match the input to the prepared mode and packing, create_full allocate the uncropped output, a
 * gather, a scatter or a Gemm fill it, and crop_output produce the final blob. When the weights
 * arrive as an input, a temporary inner layer is built, run and destroyed within the one call.
 */
#include "qvex/layer/arm/deconvolution_arm.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/deconvolution_gather.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer/deconvolution_depthwise.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Positions handed to create_layer_by_index. They have to follow the layer registry, because
// nothing here checks which kind of layer comes back.
constexpr int kDeconvolutionIndex = 8;
constexpr int kGemmIndex = 74;

// The output extents are those of the uncropped tensor from create_full, not of the final top
// blob. The channel count is in packed elements, so 32 channels at elempack 4 are stored as 8.
struct TransposedGeometry {
  int w, h, channels;  // input extents; channels in elements
  int outw, outh;
  int kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h;
};

// The transposed gather of one (EP, OP) packing pair: every output element
// once, its sum starting from the bias, then input channel element, kernel
// row, kernel column in order. |flat| weights are the contiguous flipped
// copy (block b at b x channels x maxk x EP x OP); otherwise channel b of
// the packed tensor. Fused: one fused multiply-add per input lane (half
// storage); otherwise each product rounded, then added.
template <class S, int EP, int OP, bool Fused>
void deconvolution_gather(const Tensor& in, Tensor& out,
                          const Tensor& weights, bool flat, const float* bias,
                          const TransposedGeometry& g, int activation_type,
                          const float* params) {
  using T = typename S::T;
  const int maxk = g.kernel_w * g.kernel_h;
  const size_t cell = static_cast<size_t>(EP) * OP;
  // Used only for flat weights, to step from one output block to the next. Packed weights go
  // through channel_ptr instead, which accounts for the tensor's own channel step.
  const size_t block = static_cast<size_t>(g.channels) * maxk * cell;
  // The taps that reach one output element, in kernel-row, kernel-column
  // order: the input offset (in elements of EP lanes) and kernel position.
  std::vector<size_t> source(maxk);
  std::vector<int> tap(maxk);
  for (int b = 0; b < out.c; b++) {
    const T* wb = flat ? weights.ptr<const T>() + b * block
                       : weights.channel_ptr<const T>(b);
    T* op = out.channel_ptr<T>(b);
    for (int i = 0; i < g.outh; i++) {
      for (int j = 0; j < g.outw; j++) {
        // The reachable taps are worked out once per output position and reused for each input
        // channel. At most maxk entries are written, which is the size of both vectors. A position
        // that no input reaches keeps zero taps and becomes the activated bias alone.
        int taps = 0;
        for (int y = 0; y < g.kernel_h; y++) {
          const int sy = transposed_source(i, y, g.dilation_h, g.kernel_h,
                                           g.stride_h, g.h);
          if (sy < 0)
            continue;
          for (int x = 0; x < g.kernel_w; x++) {
            const int sx = transposed_source(j, x, g.dilation_w, g.kernel_w,
                                             g.stride_w, g.w);
            if (sx < 0)
              continue;
            // An element offset that already includes the lanes: with sy 2, input width 5, sx 3
            // and EP 4 it is (2 x 5 + 3) x 4 = 52. The kernel position on the next line stays
            // unscaled, since it is multiplied by the weight cell later.
            source[taps] = (static_cast<size_t>(sy) * g.w + sx) * EP;
            tap[taps++] = y * g.kernel_w + x;
          }
        }
        if (OP == 4) {
          float32x4_t sum = bias ? vld1q_f32(bias + b * 4) : vdupq_n_f32(0.f);
          for (int q = 0; q < g.channels; q++) {
            const T* ip = in.channel_ptr<const T>(q);
            const T* wq = wb + q * maxk * cell;
            for (int t = 0; t < taps; t++) {
              const T* v = ip + source[t];
              const T* k = wq + tap[t] * cell;
              // Each input lane is broadcast against its own four weights, one for each output
              // lane. This relies on the lane order of pack_flipped, input lane x OP + output
              // lane; swapping the two there would silently transpose each 4 x 4 cell.
              for (int l = 0; l < EP; l++) {
                const float32x4_t vl = vdupq_n_f32(S::load1(v + l));
                const float32x4_t wl = S::load4(k + l * 4);
                sum = Fused ? vfmaq_f32(sum, wl, vl)
                            : vaddq_f32(sum, vmulq_f32(wl, vl));
              }
            }
          }
          S::store4(op + (static_cast<size_t>(i) * g.outw + j) * 4,
                    activate_vec4(activation_type, params, sum));
        } else {
          float sum = bias ? bias[b] : 0.f;
          for (int q = 0; q < g.channels; q++) {
            const T* ip = in.channel_ptr<const T>(q);
            const T* wq = wb + q * maxk * cell;
            for (int t = 0; t < taps; t++) {
              const T* v = ip + source[t];
              const T* k = wq + tap[t] * cell;
              if (EP == 4) {
                const float p0 = S::load1(v) * S::load1(k);
                const float p1 = S::load1(v + 1) * S::load1(k + 1);
                const float p2 = S::load1(v + 2) * S::load1(k + 2);
                const float p3 = S::load1(v + 3) * S::load1(k + 3);
                // The four products are added in pairs before they join the sum. Adding them one
                // at a time would round differently and change the low bits of the result.
                sum += (p0 + p1) + (p2 + p3);
              } else {
                sum += S::load1(v) * S::load1(k);
              }
            }
          }
          S::store1(op + static_cast<size_t>(i) * g.outw + j,
                    apply_fused_activation(activation_type, params, sum));
        }
      }
    }
  }
}

// The four gather members of one storage.
template <class S, bool FusedPacked>
void run_gather(const Tensor& in, Tensor& out, const Tensor& weights,
                bool flat, const float* bias, const TransposedGeometry& g,
                int activation_type, const float* params) {
  // The input already has elempack_ and the output out_elempack_, the same pair the weights were
  // packed with, so the choice made here matches the weight layout. The pairs with output packing
  // 1 pass false because the scalar branch never looks at Fused.
  const int ep = in.elempack, op = out.elempack;
  if (ep == 4 && op == 4)
    deconvolution_gather<S, 4, 4, FusedPacked>(in, out, weights, flat, bias,
                                               g, activation_type, params);
  else if (ep == 1 && op == 4)
    deconvolution_gather<S, 1, 4, FusedPacked>(in, out, weights, flat, bias,
                                               g, activation_type, params);
  else if (ep == 4 && op == 1)
    deconvolution_gather<S, 4, 1, false>(in, out, weights, flat, bias, g,
                                         activation_type, params);
  else
    deconvolution_gather<S, 1, 1, false>(in, out, weights, flat, bias, g,
                                         activation_type, params);
}

// The pack-1 scatter of a K x K kernel at stride STRIDE, dilation 1, over
// unflipped weights (p x channels + q) x K x K: each channel starts from
// its bias, then input channel by input channel, input row by input row,
// four input columns a step and then one at a time; each product rounded,
// then added.
template <int K, int STRIDE>
void deconvolution_scatter_pack1(const Tensor& in, Tensor& out,
                                 const float* weights, const float* bias) {
  // No bounds are checked while scattering, so the output must hold the last tap of the last input
  // column. For w 5, STRIDE 2 and K 4 that is column 4 x 2 + 3 = 11, which needs an output at
  // least 12 wide; the same holds for the rows.
  const int w = in.w, h = in.h, outw = out.w;
  const size_t plane = static_cast<size_t>(out.w) * out.h;
  for (int p = 0; p < out.c; p++) {
    float* op = out.channel_ptr<float>(p);
    const float b = bias ? bias[p] : 0.f;
    // The whole plane is set to the bias before any product is added, because neighbouring inputs
    // overlap in the output and each write after this is an accumulation. It also overwrites
    // whatever the fresh allocation contained.
    for (size_t n = 0; n < plane; n++)
      op[n] = b;
    for (int q = 0; q < in.c; q++) {
      const float* k = weights + (static_cast<size_t>(p) * in.c + q) * K * K;
      const float* ip = in.channel_ptr<const float>(q);
      for (int i = 0; i < h; i++) {
        const float* row = ip + static_cast<size_t>(i) * w;
        float* o0 = op + static_cast<size_t>(i) * STRIDE * outw;
        int j = 0;
        // A width of 10 takes two steps, at j 0 and 4, and leaves columns 8 and 9 to the loop
        // below. The four columns are interleaved per weight, so where their kernels overlap the
        // terms are added in another order than one column at a time would give; changing the step
        // width can change the rounding.
        for (; j + 3 < w; j += 4) {
          const float v0 = row[j], v1 = row[j + 1], v2 = row[j + 2],
                      v3 = row[j + 3];
          for (int ky = 0; ky < K; ky++) {
            float* o = o0 + static_cast<size_t>(ky) * outw + j * STRIDE;
            for (int kx = 0; kx < K; kx++) {
              const float wv = k[ky * K + kx];
              o[kx] += v0 * wv;
              o[STRIDE + kx] += v1 * wv;
              o[2 * STRIDE + kx] += v2 * wv;
              o[3 * STRIDE + kx] += v3 * wv;
            }
          }
        }
        for (; j < w; j++) {
          const float v = row[j];
          for (int ky = 0; ky < K; ky++) {
            float* o = o0 + static_cast<size_t>(ky) * outw + j * STRIDE;
            for (int kx = 0; kx < K; kx++)
              o[kx] += v * k[ky * K + kx];
          }
        }
      }
    }
  }
}

}  // namespace

// This and the three wrappers below fix kernel and stride at compile time and have external
// linkage, unlike the template they call. They expect pack 1 float32 tensors and contiguous,
// unflipped weights; a null bias counts as zero. No activation is applied.
void deconvolution_4x4_stride2_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias) {
  deconvolution_scatter_pack1<4, 2>(in, out, weights, bias);
}
void deconvolution_4x4_stride1_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias) {
  deconvolution_scatter_pack1<4, 1>(in, out, weights, bias);
}
void deconvolution_3x3_stride2_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias) {
  deconvolution_scatter_pack1<3, 2>(in, out, weights, bias);
}
void deconvolution_3x3_stride1_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias) {
  deconvolution_scatter_pack1<3, 1>(in, out, weights, bias);
}

namespace {

// Accepts exactly the four shapes that have a scatter wrapper. A 4 x 4 kernel at stride 2 x 2
// passes, while 3 x 3 at stride 2 x 1 does not. The dispatch in forward tests only kernel_w and
// stride_w and depends on this check for the other axis.
bool scatter_shape(int kernel_w, int kernel_h, int stride_w, int stride_h,
                   int dilation_w, int dilation_h) {
  return kernel_w == kernel_h && (kernel_w == 3 || kernel_w == 4) &&
         stride_w == stride_h && (stride_w == 1 || stride_w == 2) &&
         dilation_w == 1 && dilation_h == 1;
}

// The flipped weights (each maxk block reversed) packed by (ep, op) into
// |packed| through S's store; or, |flat|, the flipped copy as one 1-D
// tensor. 0 or -100.
template <class S>
int pack_flipped(const float* weights, int num_output, int num_input,
                 int maxk, int ep, int op, bool flat, Tensor& packed) {
  using T = typename S::T;
  // One cell holds the weights joining ep input lanes to op output lanes at one kernel position.
  // Flat is requested only when both packings are 1, where the cell is a single weight and the
  // block size agrees with the one computed in deconvolution_gather.
  const size_t cell = static_cast<size_t>(ep) * op;
  if (flat) {
    packed.create_1d(num_output * num_input * maxk, sizeof(T), nullptr);
  } else {
    packed.create_3d_packed(maxk, num_input / ep, num_output / op,
                            sizeof(T) * cell, static_cast<int>(cell),
                            nullptr);
  }
  if (packed.empty())
    return -100;
  for (int p = 0; p < num_output; p++) {
    T* base = flat ? packed.ptr<T>() +
                         static_cast<size_t>(p / op) * num_input * maxk * cell
                   : packed.channel_ptr<T>(p / op);
    for (int q = 0; q < num_input; q++) {
      const float* k =
          weights + (static_cast<size_t>(p) * num_input + q) * maxk;
      T* row = base + static_cast<size_t>(q / ep) * maxk * cell;
      // With ep 4 and op 4, output 5 and input 6 land in channel 1, row 1, lane (6 % 4) x 4 + 5 %
      // 4 = 9.
      const size_t lane = static_cast<size_t>(q % ep) * op + p % op;
      // Reversing the whole block flips both kernel axes at once: in a 3 x 3 kernel position 1
      // (row 0, column 1) takes weight 7 (row 2, column 1). The gather can then walk the kernel
      // forwards.
      for (int t = 0; t < maxk; t++)
        S::store1(row + t * cell + lane, k[maxk - 1 - t]);
    }
  }
  return 0;
}

}  // namespace

#if defined(__aarch64__)
extern const DeconvolutionHalfKernels kDeconvolutionHalfKernels;
const DeconvolutionHalfKernels* deconvolution_half_kernels() {
  return &kDeconvolutionHalfKernels;
}
#else
// A null table makes forward_fp16_arithmetic log a message and return -1 before it touches the
// input.
const DeconvolutionHalfKernels* deconvolution_half_kernels() {
  return nullptr;
}
#endif

// Produces a 1-D, pack 1, float32 version of a blob, with the temporaries drawn from the workspace
// allocator. An empty tensor is the only failure signal, covering failed allocations as well as
// element types that cannot be widened under the current options, so callers must test for it.
Tensor unpacked_float_blob(const Tensor& blob, const Option& opt) {
  Tensor flat;
  Option o = opt;
  o.blob_allocator = opt.workspace_allocator;
  flatten(blob, flat, o);
  if (flat.empty())
    return Tensor();
  // Half and bfloat16 are both 16 bits wide and cannot be told apart from the tensor, so the
  // options decide, half first. After a successful half cast the elements are 32 bits and the
  // bfloat16 branch is passed over.
  if (opt.use_fp16_storage && cpu_support_arm_fp16() &&
      flat.elembits() == 16) {
    Tensor wide;
    cast_float16_to_float32(flat, wide, o);
    flat = wide;
  }
  if (opt.use_bf16_storage && flat.elembits() == 16) {
    Tensor wide;
    cast_bfloat16_to_float32(flat, wide, o);
    flat = wide;
  }
  if (flat.empty() || flat.elembits() != 32)
    return Tensor();
  // Only the header is rewritten, since the lanes of a packed 1-D tensor already lie next to each
  // other. Width 8 at elempack 4 and elemsize 16 becomes width 32 at elempack 1 and elemsize 4.
  // The elempack must be reset last because the width and elemsize lines still need the old value.
  flat.w *= flat.elempack;
  flat.cstep = static_cast<size_t>(flat.w);
  flat.elemsize /= flat.elempack;
  flat.elempack = 1;
  return flat;
}

DeconvolutionArm::DeconvolutionArm()
    : activation_layer(nullptr), gemm_layer(nullptr), gemm_num_threads(0),
      prepared_(Prepared::kNone), elempack_(1), out_elempack_(1),
      scatter_(false) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

DeconvolutionArm::~DeconvolutionArm() {
  // A layer destroyed without destroy_pipeline still owns its inner layers.
  destroy_pipeline(Option());
  weight_data_packed.release();
  bias_data_fp16.release();
}

// Derives the input channel count from the stored weight count: 1152 weights with 8 outputs and a
// 3 x 3 kernel give 1152 / 9 / 8 = 16. It reads weight_data_size rather than the tensor, so
// check_input can still call it after create_pipeline has released weight_data.
int DeconvolutionArm::num_input() const {
  // In 64 bits: the kernel sizes are whatever a model file says. A product
  // above the weight count leaves no input channel.
  const long long maxk = static_cast<long long>(kernel_w) * kernel_h;
  if (maxk < 1 || num_output < 1 || maxk > weight_data_size / num_output)
    return 0;
  return static_cast<int>(weight_data_size / maxk / num_output);
}

// Prepares static weights once. A second call, or a layer whose weights arrive as an input,
// returns 0 without doing anything. On failure everything built so far is dropped and weight_data
// is kept, so the call can be repeated.
int DeconvolutionArm::create_pipeline(const Option& opt) {
  if (dynamic_weight || prepared_ != Prepared::kNone)
    return 0;
  const int inputs = num_input();
  const size_t count =
      static_cast<size_t>(num_output) * inputs * kernel_w * kernel_h;
  // The packing loops read raw float pointers without bounds checks, so element size and count are
  // verified here. More weights than needed are accepted and the surplus is ignored.
  if (inputs < 1 || weight_data.elemsize != 4u || weight_data.total() < count)
    return -100;
  if (bias_term && (bias_data.elemsize != 4u ||
                    bias_data.total() < static_cast<size_t>(num_output)))
    return -100;
  // This inner layer serves the scatter and Gemm paths. The gather applies activation_type itself
  // while storing each sum.
  if (activation_type >= 1 && activation_type <= 6) {
    activation_layer =
        create_fused_activation_layer(activation_type, activation_params, opt);
    if (!activation_layer)
      return -100;
  }
  int ret;
  // Half is tried before bfloat16, in the same order as the dispatch in forward. If the two orders
  // differed, 16-bit input would reach a mode that was never prepared and check_input would reject
  // it.
  if (support_fp16_storage && opt.use_fp16_storage)
    ret = create_pipeline_fp16(opt);
  else if (opt.use_bf16_storage)
    ret = create_pipeline_bf16(opt);
  else
    ret = create_pipeline_fp32(opt);
  if (ret != 0) {
    drop_prepared(opt);
    return ret;
  }
  // Released only after success. Where the float32 scatter path shares this storage through
  // weight_data_packed, that reference keeps the data alive.
  weight_data.release();
  return 0;
}

// Goes further than destroy_pipeline: it also drops the packed weights and resets the mode, so a
// later create_pipeline is not turned away by its prepared_ test.
void DeconvolutionArm::drop_prepared(const Option& opt) {
  destroy_pipeline(opt);
  weight_data_packed.release();
  bias_data_fp16.release();
  gemm_num_threads = 0;
  scatter_ = false;
  prepared_ = Prepared::kNone;
}

int DeconvolutionArm::create_pipeline_fp32(const Option& opt) {
  const int inputs = num_input();
  // Both packings are set before a path is chosen because all of them depend on the values:
  // check_input converts the input to elempack_, and create_full allocates with out_elempack_, for
  // the Gemm as well as for the gather.
  elempack_ = transposed_pack_of(inputs, opt.use_packing_layout);
  out_elempack_ = transposed_pack_of(num_output, opt.use_packing_layout);
  if (opt.use_sgemm_convolution) {
    const int ret = create_gemm(out_elempack_, false, opt);
    if (ret != 0)
      return ret;
    prepared_ = Prepared::kFp32Gemm;
    return 0;
  }
  const int maxk = kernel_w * kernel_h;
  // The Gemm option has already returned by this point, so scatter is considered only without it.
  // Scatter reads the weights in their original order and needs no flipped copy. For other shapes
  // at pack 1 on both sides the flipped copy is flat, which forward later recognises by its single
  // dimension.
  if (elempack_ == 1 && out_elempack_ == 1 &&
      scatter_shape(kernel_w, kernel_h, stride_w, stride_h, dilation_w,
                    dilation_h)) {
    // Shared, so the scatter kernels keep it alive after the release.
    weight_data_packed = weight_data;
    scatter_ = true;
  } else if (pack_flipped<storage::Fp32>(
                 weight_data.ptr<const float>(), num_output, inputs, maxk,
                 elempack_, out_elempack_,
                 elempack_ == 1 && out_elempack_ == 1,
                 weight_data_packed) != 0) {
    return -100;
  }
  prepared_ = Prepared::kFp32;
  return 0;
}

// Builds the matrix layer that turns each input pixel into its kernel-sized contributions, which
// the forward pass then adds into the output. On failure a half-built gemm_layer may be left in
// the member; create_pipeline frees it through drop_prepared.
int DeconvolutionArm::create_gemm(int out_elempack, bool half,
                                  const Option& opt) {
  const int inputs = num_input();
  const int maxk = kernel_w * kernel_h;
  // Row q: for each output block b, kernel position k, lane j, the weight of
  // output b x op + j, input q, position k (unflipped).
  Tensor matrix;
  matrix.create_2d(maxk * num_output, inputs, 4u, nullptr);
  if (matrix.empty())
    return -100;
  const float* W = weight_data.ptr<const float>();
  for (int q = 0; q < inputs; q++) {
    float* row = matrix.ptr<float>() + static_cast<size_t>(q) * matrix.w;
    for (int p = 0; p < num_output; p++) {
      const int b = p / out_elempack, j = p % out_elempack;
      const float* k = W + (static_cast<size_t>(p) * inputs + q) * maxk;
      for (int t = 0; t < maxk; t++)
        row[(static_cast<size_t>(b) * maxk + t) * out_elempack + j] = k[t];
    }
  }
  gemm_layer = create_layer_by_index(kGemmIndex);
  if (!gemm_layer)
    return -100;
  ParamDict pd;
  pd.set_int(2, 1);
  pd.set_int(3, 0);
  pd.set_int(4, 1);
  pd.set_int(5, 0);
  pd.set_int(6, 1);
  pd.set_int(7, maxk * num_output);
  pd.set_int(8, 0);
  pd.set_int(9, inputs);
  pd.set_int(10, -1);
  pd.set_int(11, 0);
  pd.set_int(12, out_elempack);
  // The Gemm's tiles follow its thread count: the forward passes the same.
  const int threads =
      opt.num_threads > 0 ? opt.num_threads : get_physical_big_cpu_count();
  // For float32 weights half storage is switched off here and again in forward_gemm. The two
  // settings must agree, since the inner layer is prepared under one and run under the other.
  Option inner = opt;
  if (!half)
    inner.use_fp16_storage = false;
  inner.num_threads = threads;
  int ret = gemm_layer->load_param(pd);
  if (ret == 0) {
    ModelBinFromTensorArray mb(&matrix, 1);
    ret = gemm_layer->load_model(mb);
  }
  if (ret == 0)
    ret = gemm_layer->create_pipeline(inner);
  if (ret != 0)
    return ret;
  gemm_num_threads = threads;
  return 0;
}

// Bfloat16 has neither a scatter nor a Gemm path. The weights are packed with flat false even at
// pack 1 on both sides, which is what forward_16bit_storage passes to the gather, and the bias
// stays float32.
int DeconvolutionArm::create_pipeline_bf16(const Option& opt) {
  elempack_ = transposed_pack_of(num_input(), opt.use_packing_layout);
  out_elempack_ = transposed_pack_of(num_output, opt.use_packing_layout);
  if (pack_flipped<storage::Bf16>(weight_data.ptr<const float>(), num_output,
                                  num_input(), kernel_w * kernel_h, elempack_,
                                  out_elempack_, false,
                                  weight_data_packed) != 0)
    return -100;
  prepared_ = Prepared::kBf16;
  return 0;
}

int DeconvolutionArm::create_pipeline_fp16(const Option& opt) {
  const bool arith = opt.use_fp16_arithmetic;
  // The packing depends on whether half arithmetic is on, and so does prepared_ below. Weights
  // prepared with arithmetic cannot serve a forward without it, or the reverse; check_input
  // compares the modes.
  elempack_ = half_pack_of(num_input(), opt.use_packing_layout, arith);
  out_elempack_ = half_pack_of(num_output, opt.use_packing_layout, arith);
  if (arith && opt.use_sgemm_convolution) {
    const int ret = create_gemm(out_elempack_, true, opt);
    if (ret != 0)
      return ret;
  } else if (pack_flipped<storage::Fp16>(
                 weight_data.ptr<const float>(), num_output, num_input(),
                 kernel_w * kernel_h, elempack_, out_elempack_, false,
                 weight_data_packed) != 0) {
    return -100;
  }
  // The converted tensors live as long as the layer, so they are not drawn from the caller's blob
  // allocator. A null allocator is also what pack_flipped uses.
  Option o = opt;
  o.blob_allocator = nullptr;
  // Replaces the flipped weights that pack_flipped has just written. A Gemm, when present, takes
  // priority and has no use for weight_data_packed. Only this single shape has a half scatter
  // kernel; the others stay with the gather.
  if (arith && !gemm_layer && elempack_ == 1 && out_elempack_ == 1 &&
      kernel_w == 4 && kernel_h == 4 && stride_w == 2 && stride_h == 2 &&
      dilation_w == 1 && dilation_h == 1) {
    // The half scatter kernel reads the weights unflipped, contiguous.
    cast_float32_to_float16(weight_data, weight_data_packed, o);
    if (weight_data_packed.empty())
      return -100;
    scatter_ = true;
  }
  if (!bias_data.empty()) {
    cast_float32_to_float16(bias_data, bias_data_fp16, o);
    if (bias_data_fp16.empty())
      return -100;
  }
  prepared_ = arith ? Prepared::kFp16Arith : Prepared::kFp16;
  return 0;
}

// Frees the two inner layers and nulls their pointers, so the call the destructor makes after an
// earlier one finds nothing to do. The packed weights and prepared_ are left as they are.
int DeconvolutionArm::destroy_pipeline(const Option& opt) {
  if (activation_layer) {
    activation_layer->destroy_pipeline(opt);
    delete activation_layer;
    activation_layer = nullptr;
  }
  if (gemm_layer) {
    gemm_layer->destroy_pipeline(opt);
    delete gemm_layer;
    gemm_layer = nullptr;
  }
  return 0;
}

// Hands back in |input| a tensor whose packing matches the weights. Unusable input or a mode
// mismatch gives -1 with a log message, and a failed conversion gives -100. When the packing
// already matches, the tensor is passed on without conversion.
int DeconvolutionArm::check_input(const Tensor& in, Prepared want,
                                  Tensor& input, const Option& opt) const {
  if (prepared_ == Prepared::kNone) {
    qvex_log(2, "deconvolution forward without prepared weights");
    return -1;
  }
  const bool wants_fp32 =
      want == Prepared::kFp32 || want == Prepared::kFp32Gemm;
  const bool prepared_fp32 =
      prepared_ == Prepared::kFp32 || prepared_ == Prepared::kFp32Gemm;
  // The two float32 modes are interchangeable here because forward asks for kFp32 without knowing
  // whether a Gemm was prepared. The 16-bit modes must match exactly, since their weights are
  // stored differently.
  if (wants_fp32 ? !prepared_fp32 : want != prepared_) {
    qvex_log(2,
             "deconvolution got %d-bit input, which the prepared weights "
             "cannot serve",
             in.elembits());
    return -1;
  }
  if (in.elempack != 1 && in.elempack != 4 &&
      !(in.elempack == 8 && want == Prepared::kFp16Arith)) {
    qvex_log(2, "deconvolution has no kernel for input elempack %d",
             in.elempack);
    return -1;
  }
  // Channels are compared in unpacked terms, so 8 channels at elempack 4 and 32 at elempack 1 both
  // satisfy a layer with 32 inputs.
  if (in.dims != 3 || in.c * in.elempack != num_input()) {
    qvex_log(2, "deconvolution expects %d input channels, got %d",
             num_input(), in.dims == 3 ? in.c * in.elempack : 0);
    return -1;
  }
  input = in;
  if (in.elempack != elempack_) {
    // The weights were packed for the other input packing.
    Option o = opt;
    o.blob_allocator = opt.workspace_allocator;
    // Input of 32 channels at elempack 1 for a layer with elempack_ 4 becomes 8 channels at
    // elempack 4. The copy comes from the workspace allocator because it is needed only during
    // this forward.
    convert_packing(in, input, elempack_, o);
    if (input.empty() || input.elempack != elempack_)
      return -100;
  }
  return 0;
}

// Allocates the output before cropping; |scalar| is the byte size of one lane, so 2 at
// out_elempack_ 4 gives an elemsize of 8. The extents are computed in 64 bits and rejected below 1
// before they are narrowed to int.
int DeconvolutionArm::create_full(const Tensor& in, Tensor& top_blob,
                                  Tensor& full, size_t scalar,
                                  const Option& opt) const {
  const long long outw = deconvolution_out_size(in.w, kernel_w, dilation_w,
                                                stride_w, output_pad_right);
  const long long outh = deconvolution_out_size(in.h, kernel_h, dilation_h,
                                                stride_h, output_pad_bottom);
  if (outw < 1 || outh < 1)
    return -100;
  const int starts[2] = {pad_left, pad_top};
  const int ends[2] = {pad_right, pad_bottom};
  const int requested[2] = {output_w, output_h};
  const bool may_crop = output_may_be_cropped(2, starts, ends, requested);
  const int op = out_elempack_;
  // If padding or a requested size may still cut the result, it is built in workspace memory and
  // crop_output writes top_blob later. Otherwise top_blob is allocated directly and |full| refers
  // to the same tensor, so the kernels write into the final output.
  if (may_crop) {
    full.create_3d_packed(static_cast<int>(outw), static_cast<int>(outh),
                          num_output / op, scalar * op, op,
                          opt.workspace_allocator);
  } else {
    top_blob.create_3d_packed(static_cast<int>(outw), static_cast<int>(outh),
                              num_output / op, scalar * op, op,
                              opt.blob_allocator);
    full = top_blob;
  }
  return full.empty() ? -100 : 0;
}

// Meant for the scatter and Gemm results only. The gather activates each sum before storing it, so
// calling this after a gather would apply the activation twice.
int DeconvolutionArm::activate_in_place(Tensor& full,
                                        const Option& opt) const {
  return activation_layer ? activation_layer->forward_inplace(full, opt) : 0;
}

// Routes by element width together with the options, because the width alone cannot separate half
// from bfloat16. 16-bit input with neither storage option on, or any other width except 32, is
// refused with -1. The rest of the body is the float32 path.
int DeconvolutionArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const {
  const int bits = bottom_blob.elembits();
  if (support_fp16_storage && opt.use_fp16_storage && bits == 16) {
    if (opt.use_fp16_arithmetic)
      return forward_fp16_arithmetic(bottom_blob, top_blob, opt);
    return forward_fp16_storage(bottom_blob, top_blob, opt);
  }
  if (opt.use_bf16_storage && bits == 16)
    return forward_bf16(bottom_blob, top_blob, opt);
  if (bits != 32) {
    qvex_log(2, "deconvolution got %d-bit input, which the prepared weights "
                "cannot serve", bits);
    return -1;
  }
  Tensor input;
  int ret = check_input(bottom_blob, Prepared::kFp32, input, opt);
  if (ret != 0)
    return ret;
  Tensor full;
  ret = create_full(input, top_blob, full, 4u, opt);
  if (ret != 0)
    return ret;
  if (prepared_ == Prepared::kFp32Gemm) {
    ret = forward_gemm(input, full, opt);
  } else {
    const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
    if (scatter_) {
      const float* W = weight_data_packed.ptr<const float>();
      const float* B = bias_data.empty() ? nullptr : bias;
      // Testing one axis is enough, since scatter_ is set in float32 mode only for square kernels
      // of 3 or 4 with equal strides of 1 or 2.
      if (kernel_w == 4 && stride_w == 2)
        deconvolution_4x4_stride2_pack1(input, full, W, B);
      else if (kernel_w == 4)
        deconvolution_4x4_stride1_pack1(input, full, W, B);
      else if (stride_w == 2)
        deconvolution_3x3_stride2_pack1(input, full, W, B);
      else
        deconvolution_3x3_stride1_pack1(input, full, W, B);
      ret = activate_in_place(full, opt);
    } else {
      const TransposedGeometry g{input.w,    input.h,    input.c,    full.w,
                       full.h,     kernel_w,   kernel_h,   dilation_w,
                       dilation_h, stride_w,   stride_h};
      // One dimension marks the flat weights from create_pipeline_fp32, and three dimensions mark
      // the packed ones. Activation happens inside the gather, so activate_in_place is not called
      // on this branch.
      run_gather<storage::Fp32, false>(
          input, full, weight_data_packed,
          weight_data_packed.dims == 1, bias, g, activation_type,
          activation_params.empty() ? nullptr
                                    : activation_params.ptr<const float>());
    }
  }
  if (ret != 0)
    return ret;
  return crop_output(full, top_blob, opt);
}

// Computes all products in one matrix multiplication and then adds each column of results into the
// output at its kernel offset. The weights stay unflipped because values are pushed from input to
// output, as in the scatter kernels.
int DeconvolutionArm::forward_gemm(const Tensor& in, Tensor& full,
                                   const Option& opt) const {
  const int w = in.w, h = in.h;
  Tensor view = in;
  // Treats the image as a single row per channel by editing a local header; the pixel data is not
  // moved. A 5 x 4 input becomes 20 columns, and each column of the product belongs to one input
  // pixel.
  view.w = w * h;
  view.h = 1;
  Option o = opt;
  o.blob_allocator = full.allocator;
  // Must be the count the Gemm was created with, not the caller's, since its tiles were laid out
  // for that number.
  o.num_threads = gemm_num_threads;
  o.use_fp16_storage = false;
  Tensor col;
  int ret = gemm_layer->forward(view, col, o);
  if (ret != 0)
    return ret;
  const int op = full.elempack;
  const int maxk = kernel_w * kernel_h;
  // The loops below walk the product through raw pointers, so its width, packing and row count are
  // confirmed first.
  if (col.empty() || col.w != w * h || col.elempack != op ||
      col.h * op != maxk * num_output)
    return -100;
  const size_t plane = static_cast<size_t>(full.w) * full.h;
  for (int b = 0; b < full.c; b++) {
    float* out = full.channel_ptr<float>(b);
    // The bias has to be in place before accumulation, since overlapping kernels add to the same
    // output element several times. It is stored per unpacked channel, so block b starts at b x
    // op.
    for (size_t n = 0; n < plane; n++)
      for (int l = 0; l < op; l++)
        out[n * op + l] =
            bias_data.empty() ? 0.f : bias_data.ptr<const float>()[b * op + l];
    for (int ky = 0; ky < kernel_h; ky++) {
      for (int kx = 0; kx < kernel_w; kx++) {
        // Follows the column order create_gemm gave the weight matrix. With a 3 x 3 kernel, block
        // 1, ky 2 and kx 1 select row 9 + 6 + 1 = 16.
        const int r = b * maxk + ky * kernel_w + kx;
        const float* src =
            col.ptr<const float>() + static_cast<size_t>(r) * col.w * op;
        for (int y = 0; y < h; y++) {
          // Input row y and kernel row ky meet at output row y x stride_h + ky x dilation_h, so
          // with stride 2 and dilation 1, y 3 and ky 1 land on row 7. Columns follow the same
          // rule, and the final factor op steps over whole packed elements.
          float* dst = out + (static_cast<size_t>(y * stride_h +
                                                  ky * dilation_h) *
                                  full.w +
                              kx * dilation_w) *
                                 op;
          const float* s = src + static_cast<size_t>(y) * w * op;
          for (int x = 0; x < w; x++) {
            float* d = dst + static_cast<size_t>(x) * stride_w * op;
            for (int l = 0; l < op; l++)
              d[l] += s[x * op + l];
          }
        }
      }
    }
  }
  return activate_in_place(full, opt);
}

int DeconvolutionArm::forward_bf16(const Tensor& bottom_blob,
                                   Tensor& top_blob,
                                   const Option& opt) const {
  return forward_16bit_storage(bottom_blob, top_blob, false, opt);
}

int DeconvolutionArm::forward_fp16_storage(const Tensor& bottom_blob,
                                           Tensor& top_blob,
                                           const Option& opt) const {
  return forward_16bit_storage(bottom_blob, top_blob, true, opt);
}

// Shared by half without arithmetic and by bfloat16. Values are widened on load, summed with a
// float32 bias and narrowed again only when stored, so precision is lost once per output element.
// Half uses fused multiply-adds when the output is packed by 4; bfloat16 rounds each product
// first.
int DeconvolutionArm::forward_16bit_storage(const Tensor& bottom_blob,
                                            Tensor& top_blob,
                                            bool half,
                                            const Option& opt) const {
  Tensor input;
  int ret = check_input(bottom_blob, half ? Prepared::kFp16 : Prepared::kBf16,
                        input, opt);
  if (ret != 0)
    return ret;
  Tensor full;
  ret = create_full(input, top_blob, full, 2u, opt);
  if (ret != 0)
    return ret;
  const TransposedGeometry g{input.w,    input.h,  input.c,  full.w,
                             full.h,     kernel_w, kernel_h, dilation_w,
                             dilation_h, stride_w, stride_h};
  const float* bias = bias_term ? bias_data.ptr<const float>() : nullptr;
  const float* params = activation_params.empty()
                            ? nullptr
                            : activation_params.ptr<const float>();
  if (half)
    run_gather<storage::Fp16, true>(input, full, weight_data_packed, false,
                                    bias, g, activation_type, params);
  else
    run_gather<storage::Bf16, false>(input, full, weight_data_packed, false,
                                     bias, g, activation_type, params);
  return crop_output(full, top_blob, opt);
}

// The path where the kernels compute in half precision. The kernel table and the CPU are both
// checked before any tensor is created, so an unsupported machine gets -1 and top_blob is left
// alone.
int DeconvolutionArm::forward_fp16_arithmetic(const Tensor& bottom_blob,
                                              Tensor& top_blob,
                                              const Option& opt) const {
  const DeconvolutionHalfKernels* half = deconvolution_half_kernels();
  if (!half || !cpu_support_arm_fp16()) {
    qvex_log(2, "deconvolution half arithmetic is not available here");
    return -1;
  }
  Tensor input;
  int ret = check_input(bottom_blob, Prepared::kFp16Arith, input, opt);
  if (ret != 0)
    return ret;
  Tensor full;
  ret = create_full(input, top_blob, full, 2u, opt);
  if (ret != 0)
    return ret;
  TransposedKernelShape shape;
  shape.kernel_w = kernel_w;
  shape.kernel_h = kernel_h;
  shape.dilation_w = dilation_w;
  shape.dilation_h = dilation_h;
  shape.stride_w = stride_w;
  shape.stride_h = stride_h;
  if (gemm_layer) {
    Tensor view = input;
    view.w = input.w * input.h;
    view.h = 1;
    Option o = opt;
    o.blob_allocator = full.allocator;
    o.num_threads = gemm_num_threads;
    Tensor col;
    ret = gemm_layer->forward(view, col, o);
    if (ret != 0)
      return ret;
    const int op = full.elempack;
    // Besides the shape, the element width is checked: accumulate_columns_fp16 expects half
    // values, and a Gemm that answered in float32 would be misread.
    if (col.empty() || col.elembits() != 16 || col.w != view.w ||
        col.elempack != op || col.h * op != kernel_w * kernel_h * num_output)
      return -100;
    half->accumulate_columns_fp16(col, full, bias_data_fp16, input.w, input.h,
                                  shape);
    ret = activate_in_place(full, opt);
  } else if (scatter_) {
    half->deconvolution_4x4_stride2_pack1_fp16(input, full, weight_data_packed,
                                               bias_data_fp16);
    ret = activate_in_place(full, opt);
  } else {
    // The gather receives the activation and applies it itself, unlike the two branches above,
    // which call activate_in_place. It gets the bias in both half and float32 form, and two empty
    // tensors stand for no bias.
    half->gather_fp16(input, full, weight_data_packed,
                      bias_term ? bias_data_fp16 : Tensor(),
                      bias_term ? bias_data : Tensor(), shape, activation_type,
                      activation_params);
  }
  if (ret != 0)
    return ret;
  return crop_output(full, top_blob, opt);
}

// Entry for weights supplied at run time: the blobs are data, weight and, with bias_term, bias.
// The weight blob carries the kernel in w and h and the output count in d. Too few blobs or an
// empty extent returns -1 before anything is allocated.
int DeconvolutionArm::forward(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& top_blobs,
                              const Option& opt) const {
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  const Tensor& data = bottom_blobs[0];
  const Tensor& weight_blob = bottom_blobs[1];
  const int inputs = data.c * data.elempack;
  const int kw = weight_blob.w, kh = weight_blob.h;
  const int outputs = weight_blob.d;
  if (weight_blob.dims < 3 || inputs < 1 || kw < 1 || kh < 1 || outputs < 1)
    return -1;
  return forward_with_weight_inputs(
      *this, kDeconvolutionIndex, 1, data, weight_blob,
      bias_term ? &bottom_blobs[2] : nullptr, top_blobs[0], opt);
}

// Runs one forward with weights given as tensors by configuring a temporary layer, so the full
// preparation cost is paid on each call. Only settings copied into the ParamDict reach the inner
// layer; a new layer parameter that affects the result has to be added there too.
template <typename TransposedLayer>
int forward_with_weight_inputs(const TransposedLayer& layer, int index,
                               int group, const Tensor& data,
                               const Tensor& weight_blob,
                               const Tensor* bias_blob, Tensor& top,
                               const Option& opt) {
  const int inputs = data.c * data.elempack;
  const int kw = weight_blob.w, kh = weight_blob.h;
  const Tensor flat = unpacked_float_blob(weight_blob, opt);
  if (flat.empty())
    return -100;
  // The inner layer reads weights by output first, then input, then kernel position, as the
  // indexing in pack_flipped shows, so the blob is rearranged before loading.
  const Tensor weights = reorder_input_major(flat, group, inputs / group,
                                             weight_blob.d, kw * kh, opt);
  if (weights.empty())
    return -100;
  Tensor bias;
  if (bias_blob) {
    bias = unpacked_float_blob(*bias_blob, opt);
    if (bias.empty())
      return -100;
  }
  Layer* inner = create_layer_by_index(index);
  if (!inner)
    return -100;
  ParamDict pd;
  // The blob's d counts outputs per group, so d 4 with 8 groups configures 32 outputs.
  pd.set_int(0, weight_blob.d * group);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, layer.dilation_w);
  pd.set_int(12, layer.dilation_h);
  pd.set_int(3, layer.stride_w);
  pd.set_int(13, layer.stride_h);
  pd.set_int(4, layer.pad_left);
  pd.set_int(15, layer.pad_right);
  pd.set_int(14, layer.pad_top);
  pd.set_int(16, layer.pad_bottom);
  pd.set_int(18, layer.output_pad_right);
  pd.set_int(19, layer.output_pad_bottom);
  pd.set_int(20, layer.output_w);
  pd.set_int(21, layer.output_h);
  pd.set_int(5, bias_blob ? 1 : 0);
  pd.set_int(6, weights.w);
  if (group != 1)
    pd.set_int(7, group);
  pd.set_int(9, layer.activation_type);
  pd.set_array(10, layer.activation_params);
  // Without a bias blob the second entry stays an empty tensor, and the bias parameter set to 0
  // above tells the inner layer not to expect one.
  const Tensor model[2] = {weights, bias};
  ModelBinFromTensorArray mb(model, 2);
  // Each step runs only if the one before it returned 0. Teardown and delete follow in either
  // case, and an error from destroy_pipeline is reported only when nothing failed earlier.
  int ret = inner->load_param(pd);
  if (ret == 0)
    ret = inner->load_model(mb);
  if (ret == 0)
    ret = inner->create_pipeline(opt);
  if (ret == 0)
    ret = inner->forward(data, top, opt);
  const int destroyed = inner->destroy_pipeline(opt);
  if (ret == 0)
    ret = destroyed;
  delete inner;
  return ret;
}

// The template body lives in this source file, so each layer type used from elsewhere needs an
// explicit instantiation here; otherwise its callers would fail to link.
template int forward_with_weight_inputs(const Deconvolution&, int, int,
                                        const Tensor&, const Tensor&,
                                        const Tensor*, Tensor&, const Option&);
template int forward_with_weight_inputs(const DeconvolutionDepthWise&, int,
                                        int, const Tensor&, const Tensor&,
                                        const Tensor*, Tensor&, const Option&);

}  // namespace qvex
