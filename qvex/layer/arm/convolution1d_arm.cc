/*
 * Runs a 1-D convolution through blocked direct kernels or a tiled matrix product. create_pipeline
 * checks the float weights, repacks them for one storage format, records it in prepared_ and drops
 * the originals. The single-input forward therefore needs a prior create_pipeline: it derives the
 * wanted format from the option and the input's bit width, refuses a mismatch, pads, allocates the
 * output and picks the kernel. The multi-input forward receives its weights at run time and passes
 * them to a temporary inner layer, which goes through the same load, create and run sequence.
 */
#include "qvex/layer/arm/convolution1d_arm.h"

#include <stdint.h>

#include <algorithm>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/convolution1d_sgemm.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

constexpr int kConvolution1DIndex = 81;

// Block sizes of the blocked layout: 8 while 8 remain, then 4, 2, 1.
inline int block_of(int remaining) {
  // Called repeatedly on what is left, this splits 13 into 8, 4 and 1. Callers loop only while
  // something remains, because 0 would also yield a block of 1.
  return remaining >= 8 ? 8 : remaining >= 4 ? 4 : remaining >= 2 ? 2 : 1;
}

inline int block_count(int n) {
  // Must agree with repeated block_of calls, since it sizes the tensor they fill: 13 gives 1 + 1 +
  // 0 + 1 = 3 blocks.
  return n / 8 + (n % 8) / 4 + (n % 4) / 2 + n % 2;
}

// |weights| (W[o][i][k] at (o * num_input + i) * kw + k) into the blocked
// layout of the direct kernels, each value through S's scalar store.
template <class S>
int pack_blocked(const float* weights, int num_output, int num_input, int kw,
                 Tensor& packed) {
  using T = typename S::T;
  // The first block in each direction is the largest, so it sets the row width for all. For 13
  // outputs, 6 inputs and kernel 3 that is 3 * 8 * 4 = 96 values, 2 rows and 3 channels.
  packed.create_3d(kw * block_of(num_output) * block_of(num_input),
                   block_count(num_input), block_count(num_output), sizeof(T),
                   nullptr);
  if (packed.empty())
    return -100;
  int b = 0;
  for (int p = 0; p < num_output; b++) {
    const int ob = block_of(num_output - p);
    // The write pointer runs on through the whole channel without jumping to row starts. In a
    // 4-output block of the 96-wide case, the second input block begins at value 3 * 4 * 4 = 48,
    // not at 96.
    T* out = packed.channel_ptr<T>(b);
    auto w = [&](int o, int i, int k) {
      return weights[(static_cast<size_t>(p + o) * num_input + i) * kw + k];
    };
    for (int q = 0; q < num_input;) {
      const int ib = block_of(num_input - q);
      for (int k = 0; k < kw; k++) {
        // Two outputs with 4 or 8 inputs are stored output by output, so one output's inputs are
        // contiguous. All other cells go input by input; with one output both orders coincide.
        if (ob == 2 && ib >= 4) {
          for (int o = 0; o < ob; o++)
            for (int i = 0; i < ib; i++)
              S::store1(out++, w(o, q + i, k));
        } else {
          for (int i = 0; i < ib; i++)
            for (int o = 0; o < ob; o++)
              S::store1(out++, w(o, q + i, k));
        }
      }
      q += ib;
    }
    p += ob;
  }
  return 0;
}

// A 2-D tensor's rows as the channels of a 3-D tensor of height 1, as the
// direct kernels read them.
Tensor rows_as_channels(const Tensor& t) {
  // Only the header fields change, and forward relies on the view sharing its data with the
  // original: what a kernel writes through it is the caller's output. Setting cstep to the row
  // width makes channel n start exactly at row n.
  Tensor v = t;
  v.dims = 3;
  v.c = t.h;
  v.h = 1;
  v.d = 1;
  v.cstep = static_cast<size_t>(t.w);
  return v;
}

}  // namespace

Convolution1DArm::Convolution1DArm()
    : gemm_num_threads(0), prepared_(Prepared::kNone) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

Convolution1DArm::~Convolution1DArm() {
  bias_data_fp16.release();
  weight_data_gemm_tiles.release();
  weight_data_packed.release();
}

// Works from the weight_data_size parameter rather than the tensor, so it still answers after
// weight_data is released. 1152 weights, kernel 3 and 24 outputs give 16; a zero divisor gives 0,
// which create_pipeline rejects.
int Convolution1DArm::input_channels() const {
  if (kernel_w < 1 || num_output < 1)
    return 0;
  return (weight_data_size / kernel_w) / num_output;
}

// Dynamic layers leave prepared_ at kNone, so the single-input forward refuses them. Half storage
// is tried before bfloat16, and that before single precision; forward ranks the options in the
// same order, and the two must stay in step.
int Convolution1DArm::create_pipeline(const Option& opt) {
  if (dynamic_weight || prepared_ != Prepared::kNone)
    return 0;
  const int num_input = input_channels();
  if (num_input < 1 || weight_data.elemsize != 4u ||
      weight_data.total() <
          static_cast<size_t>(num_output) * num_input * kernel_w)
    return -100;
  if (!bias_data.empty() &&
      (bias_data.elemsize != 4u ||
       bias_data.total() < static_cast<size_t>(num_output)))
    return -100;
  if (support_fp16_storage && opt.use_fp16_storage)
    return prepare_fp16_weights(opt);
  if (opt.use_bf16_storage)
    return prepare_bf16_weights(opt);
  return prepare_fp32_weights(opt);
}

// The float weights are released last. If the bias cast fails, the packed copy is dropped and
// weight_data and prepared_ stay as they were, so create_pipeline can be tried again. The float
// bias is kept too, because the storage-only kernel reads it.
int Convolution1DArm::prepare_fp16_weights(const Option& opt) {
  const int num_input = input_channels();
  if (pack_blocked<storage::Fp16>(weight_data.ptr<const float>(), num_output,
                                  num_input, kernel_w,
                                  weight_data_packed) != 0)
    return -100;
  if (!bias_data.empty()) {
    Option o = opt;
    // The converted bias lives as long as the layer, so it must not be tied to the allocator the
    // option supplies for blobs.
    o.blob_allocator = nullptr;
    cast_float32_to_float16(bias_data, bias_data_fp16, o);
    if (bias_data_fp16.empty()) {
      weight_data_packed.release();
      return -100;
    }
  }
  weight_data.release();
  prepared_ = Prepared::kFp16;
  return 0;
}

// The bias stays in single precision, as the bfloat16 kernel takes bias_data directly.
int Convolution1DArm::prepare_bf16_weights(const Option&) {
  if (pack_blocked<storage::Bf16>(weight_data.ptr<const float>(), num_output,
                                  input_channels(), kernel_w,
                                  weight_data_packed) != 0)
    return -100;
  weight_data.release();
  prepared_ = Prepared::kBf16;
  return 0;
}

int Convolution1DArm::prepare_fp32_weights(const Option& opt) {
  const int num_input = input_channels();
  const bool packing = opt.use_packing_layout;
  const int elempack = packing && num_input % 4 == 0 ? 4 : 1;
  const int out_elempack = packing && num_output % 4 == 0 ? 4 : 1;
  // In double: dilation and stride may be anything a model file says.
  const double size = 2.0 * kernel_w * num_input * num_output * dilation_w *
                      stride_w;
  // Either channel count reaching 17 rules out small, whatever the size. With a 256 KiB cache the
  // limit is 65536, so 8 inputs, 8 outputs, kernel 5 and stride 2 (2 * 5 * 64 * 2 = 1280) count as
  // small.
  const bool small = num_output < 17 && num_input < 17 &&
                     size <= (get_cpu_level2_cache_size() >> 2);
  // Both channel counts must divide by 4, because the tile order below walks inputs in groups of
  // four. A kernel of 1 takes this route even when use_sgemm_convolution is off.
  const bool matrix = elempack == 4 && out_elempack == 4 &&
                      (kernel_w == 1 || (opt.use_sgemm_convolution && !small));
  if (!matrix) {
    if (pack_blocked<storage::Fp32>(weight_data.ptr<const float>(),
                                    num_output, num_input, kernel_w,
                                    weight_data_packed) != 0)
      return -100;
    weight_data.release();
    prepared_ = Prepared::kFp32;
    return 0;
  }

  const int threads =
      opt.num_threads > 0 ? opt.num_threads : get_physical_big_cpu_count();
  const int M = num_output;
  const int K = num_input * kernel_w;
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  // The output width is not known yet, so N is passed as 0 and TILE_N goes unused here; only the M
  // and K tiling shapes the stored weights.
  choose_conv_gemm_tiles(M, 0, K, TILE_M, TILE_N, TILE_K, threads);
  const int nK = (K + TILE_K - 1) / TILE_K;
  const int nM = (M + TILE_M - 1) / TILE_M;
  // One channel per M tile and one row per K tile, each with room for a full tile; the last tile
  // in either direction may fill its space only partly.
  weight_data_gemm_tiles.create_3d(TILE_K * TILE_M, nK, nM, 4u, nullptr);
  if (weight_data_gemm_tiles.empty())
    return -100;
  const float* W = weight_data.ptr<const float>();
  // A[o][k], k = (i / 4 * kernel_w + t) * 4 + i % 4.
  auto A = [&](int o, int k) {
    // Maps a matrix column back to an input and a kernel position. With kernel 2, k = 13 gives q =
    // 3, so i = 3 / 2 * 4 + 1 = 5 and t = 3 % 2 = 1.
    const int q = k / 4;
    const int i = q / kernel_w * 4 + k % 4;
    const int t = q % kernel_w;
    return W[(static_cast<size_t>(o) * num_input + i) * kernel_w + t];
  };
  for (int it = 0; it < nM; it++) {
    const int i0 = it * TILE_M;
    const int rows = std::min(TILE_M, M - i0);
    for (int kt = 0; kt < nK; kt++) {
      const int k0 = kt * TILE_K;
      const int d = std::min(TILE_K, K - k0);
      float* out = weight_data_gemm_tiles.channel_ptr<float>(it) +
                   static_cast<size_t>(kt) * weight_data_gemm_tiles.w;
      for (int ii = 0; ii < rows;) {
        // Rows are interleaved within a group: for each k come r consecutive values, one per
        // output. Twelve rows are written as a group of 8 over the whole K tile, then a group of
        // 4.
        const int r = block_of(rows - ii);
        for (int k = k0; k < k0 + d; k++)
          for (int o = 0; o < r; o++)
            *out++ = A(i0 + ii + o, k);
        ii += r;
      }
    }
  }
  // Tile sizes depend on the thread count, so forward_gemm has to reuse this one instead of
  // whatever its own option says.
  gemm_num_threads = threads;
  weight_data.release();
  prepared_ = Prepared::kFp32Gemm;
  return 0;
}

// prepared_ stays set, so forward keeps working afterwards and another create_pipeline returns at
// once.
int Convolution1DArm::destroy_pipeline(const Option&) {
  return 0;
}

int Convolution1DArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const {
  if (prepared_ == Prepared::kNone) {
    qvex_log(2, "convolution1d forward without prepared weights");
    return -1;
  }
  const int bits = bottom_blob.elembits();
  const bool fp16 = support_fp16_storage && opt.use_fp16_storage && bits == 16;
  const bool fp16_arith = fp16 && opt.use_fp16_arithmetic;
  const bool bf16 = !fp16 && opt.use_bf16_storage && bits == 16;
  // A 32-bit input makes neither half flag true, so it asks for single-precision weights; on a
  // layer prepared for half or bfloat16 that fails the comparison below.
  const Prepared want = fp16   ? Prepared::kFp16
                        : bf16 ? Prepared::kBf16
                               : (prepared_ == Prepared::kFp32Gemm
                                      ? Prepared::kFp32Gemm
                                      : Prepared::kFp32);
  if (want != prepared_ || (!fp16 && !bf16 && bits != 32)) {
    qvex_log(2,
             "convolution1d got %d-bit input, which the prepared weights "
             "cannot serve",
             bits);
    return -1;
  }
  const ConvolutionHalfKernels* half = convolution_half_kernels();
  if (fp16_arith && (!half || !cpu_support_arm_fp16())) {
    qvex_log(2, "convolution1d half arithmetic is not available here");
    return -1;
  }
  // A 1-D input is one channel.
  Tensor input = bottom_blob;
  // Only the local copy is reshaped, so the caller's tensor keeps its dims. A packed 1-D input is
  // not converted and fails the dims check further down.
  if (input.dims == 1 && input.elempack == 1) {
    input.dims = 2;
    input.h = 1;
  }
  const int elempack = input.elempack;
  if (!(elempack == 1 || elempack == 4 || (fp16_arith && elempack == 8))) {
    qvex_log(2, "convolution1d has no kernel for input elempack %d", elempack);
    return -1;
  }
  if (input.dims != 2 || input.h * elempack != input_channels()) {
    qvex_log(2, "convolution1d expects %d input channels, got %d",
             input_channels(), input.dims == 2 ? input.h * elempack : 0);
    return -1;
  }

  Tensor padded;
  if (pad_input(input, padded, opt) != 0 || padded.empty())
    return -100;

  int out_elempack = 1;
  if (opt.use_packing_layout) {
    // Output packing depends on num_output alone, not on the input's packing: 24 outputs give 8
    // under half arithmetic and 4 otherwise, 13 give 1.
    if (fp16_arith && num_output % 8 == 0)
      out_elempack = 8;
    else if (num_output % 4 == 0)
      out_elempack = 4;
  }
  const long long extent = kernel_extent(kernel_w, dilation_w);
  if (extent < 1 || padded.w < extent)
    return -100;
  // The division drops positions where the kernel would overrun: padded width 20, extent 5 and
  // stride 2 give 15 / 2 + 1 = 8.
  const int outw = static_cast<int>((padded.w - extent) / stride_w + 1);
  const size_t scalar = input.elemsize / elempack;
  top_blob.create_2d_packed(outw, num_output / out_elempack,
                            scalar * out_elempack, out_elempack,
                            opt.blob_allocator);
  if (top_blob.empty())
    return -100;

  if (prepared_ == Prepared::kFp32Gemm)
    return forward_gemm(padded, top_blob, opt);

  const Tensor in = rows_as_channels(padded);
  Tensor out = rows_as_channels(top_blob);
  if (fp16_arith) {
    // Only this kernel sums in half precision, so it alone receives the converted bias; the other
    // three take the float one. The literal 1s describe the unused height axis.
    half->direct_conv_blocked_fp16(in, out, weight_data_packed, bias_data_fp16,
                                   kernel_w, 1, dilation_w, 1, stride_w, 1,
                                   activation_type, activation_params);
  } else if (fp16) {
    direct_conv_blocked_fp16_storage(in, out, weight_data_packed, bias_data,
                                     kernel_w, 1, dilation_w, 1, stride_w, 1,
                                     activation_type, activation_params);
  } else if (bf16) {
    direct_conv_blocked_bf16(in, out, weight_data_packed, bias_data, kernel_w,
                             1, dilation_w, 1, stride_w, 1, activation_type,
                             activation_params);
  } else {
    direct_conv_blocked_fp32(in, out, weight_data_packed, bias_data, kernel_w,
                             1, dilation_w, 1, stride_w, 1, activation_type,
                             activation_params);
  }
  return 0;
}

int Convolution1DArm::forward_gemm(const Tensor& padded, Tensor& top,
                                   const Option& opt) const {
  // Preparation chose tiles under one option, but the input and the option of this call may still
  // be unpacked. This has to precede K, which assumes four channels per row.
  if (padded.elempack != 4 || top.elempack != 4) {
    qvex_log(2,
             "convolution1d sgemm requires pack4 layout, got elempack %d and "
             "out_elempack %d",
             padded.elempack, top.elempack);
    return -1;
  }
  const int threads = gemm_num_threads ? gemm_num_threads : opt.num_threads;
  const int K = 4 * padded.h * kernel_w;
  // Output columns per chunk, a multiple of 4 that shrinks as K grows, with a floor of 256. K =
  // 504 gives 524288 / 504 = 1040, 1040 / 16 = 65 and 4 * 65 = 260; K = 768 would give 168 and is
  // raised to 256.
  int chunk = static_cast<int>(
      4u * ((524288u / static_cast<unsigned>(std::max(K, 1))) / 16u));
  if (chunk <= 256)
    chunk = 256;
  const int outw = top.w;
  const int extent = dilation_w * (kernel_w - 1) + 1;
  const int elempack = 4, out_elempack = 4;
  const int64_t padded_w = padded.w, top_w = top.w;
  int ret;
  if (outw <= chunk || opt.workspace_allocator) {
    ret = convolution1d_sgemm(outw, chunk, *this, extent, padded, elempack,
                              padded_w, top, out_elempack, top_w, threads,
                              opt);
  } else {
    // Chunks of one call reuse each other's scratch.
    PoolAllocator pool;
    pool.set_size_compare_ratio(0.f);
    Option o = opt;
    o.workspace_allocator = &pool;
    ret = convolution1d_sgemm(outw, chunk, *this, extent, padded, elempack,
                              padded_w, top, out_elempack, top_w, threads, o);
  }
  if (ret != 0)
    return ret;
  // Activation waits until all K tiles are summed, since applying it to a partial sum would change
  // the result. The loop treats top as w * h contiguous vectors of four floats.
  if (activation_type != 0) {
    const float* params = activation_params.empty()
                              ? nullptr
                              : activation_params.ptr<const float>();
    float* p = top.ptr<float>();
    const size_t n = static_cast<size_t>(top.w) * top.h;
    for (size_t i = 0; i < n; i++)
      vst1q_f32(p + i * 4,
                activate_vec4(activation_type, params, vld1q_f32(p + i * 4)));
  }
  return 0;
}

int Convolution1DArm::forward(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& top_blobs,
                              const Option& opt) const {
  return forward_dynamic(bottom_blobs, top_blobs, opt);
}

int Convolution1DArm::forward_dynamic(const std::vector<Tensor>& bottom_blobs,
                                      std::vector<Tensor>& top_blobs,
                                      const Option& opt) const {
  // The blobs are the input, the weights and, with bias_term, the bias.
  if (bottom_blobs.size() < (bias_term ? 3u : 2u) || top_blobs.empty())
    return -1;
  // A blob as unpacked single-precision scalars, or empty.
  auto unpack = [&](const Tensor& blob) {
    Tensor flat;
    flatten(blob, flat, opt);
    if (flat.empty())
      return Tensor();
    // Half is tested first, as in create_pipeline. Once widened the blob has 32 bits, so the
    // bfloat16 cast below cannot touch it a second time.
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
    // Only the header is rewritten, no value moves: 72 elements of pack 4 and 16 bytes become 288
    // scalars of 4 bytes. This counts on flatten having put the scalars in plain order.
    flat.w *= flat.elempack;
    flat.cstep = static_cast<size_t>(flat.w);
    flat.elemsize /= flat.elempack;
    flat.elempack = 1;
    return flat;
  };
  const Tensor& weight_blob = bottom_blobs[1];
  const int kw = weight_blob.w;
  // Read from the original blob because unpack flattens the shape away; 3 channels of pack 4 mean
  // 12 outputs.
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

  Layer* inner = create_layer_by_index(kConvolution1DIndex);
  if (!inner)
    return -100;
  // The inner layer copies this one's geometry, but takes outputs, kernel and weight count from
  // the blobs. Key 19, the dynamic flag, is left unset, so the inner layer prepares its weights as
  // a static one.
  ParamDict pd;
  pd.set_int(0, outputs);
  pd.set_int(1, kw);
  pd.set_int(2, dilation_w);
  pd.set_int(3, stride_w);
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_float(18, pad_value);
  pd.set_int(5, bias_term);
  pd.set_int(6, weights.w);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_params);
  const Tensor model[2] = {weights, bias};
  ModelBinFromTensorArray mb(model, 2);
  int ret = inner->load_param(pd);
  if (ret == 0)
    ret = inner->load_model(mb);
  if (ret == 0)
    ret = inner->create_pipeline(opt);
  if (ret == 0)
    ret = inner->forward(bottom_blobs[0], top_blobs[0], opt);
  // Runs even after a failed step; its own status is reported only when everything before it
  // succeeded.
  const int destroyed = inner->destroy_pipeline(opt);
  if (ret == 0)
    ret = destroyed;
  delete inner;
  return ret;
}

}  // namespace qvex
