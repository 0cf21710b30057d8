/*
 * Runs a two-dimensional convolution on Arm by repacking the weights once and reusing that layout
 * on later calls. create_pipeline settles the precision, packing and thread count, picks an
 * algorithm through the choose_ functions and has prepare fill the matching weight tensor.
 * forward_float pads the input, derives the output size, asks the same choose_ functions again and
 * goes on only if their answer is the layout that was filled, so a call's options must lead to the
 * same choice as those of create_pipeline. Weights that arrive as an input blob instead go through
 * a temporary layer that lives for one call.
 */
#include "qvex/layer/arm/convolution_arm.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/convolution_special_kernels.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/gemm_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/winograd_kernels.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Index handed to create_layer_by_index for the inner undilated layer and for the temporary layer
// of the dynamic-weight forward.
constexpr int kLayerConvolution = 6;

using Algorithm = ConvolutionArm::Algorithm;
using Precision = ConvolutionArm::Precision;

// Channel blocks of the packed layouts: 8 while 8 remain, then at most one
// each of 4, 2 and 1.
int BlockAt(int left) {
  // Stepping through 15 channels gives 8, 4, 2, 1. A left of 0 would still return 1, so loops over
  // blocks must stop once nothing is left.
  return left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
}

// 13 channels split into 8 + 4 + 1 and count 3; n = 0 counts 0.
int BlockCount(int n) {
  int count = 0;
  for (int q = 0; q < n; q += BlockAt(n - q))
    count++;
  return count;
}

// Integer division rounded up, for a >= 0 and b > 0: 10 over 4 is 13 / 4 = 3. It gives the number
// of tiles, the last of which may be partly filled.
int CeilDiv(int a, int b) {
  return (a + b - 1) / b;
}

// A 2-D header over |data| (row step |w| elements) for the kernels that
// read only the data address and w.
Tensor View2d(void* data, int w, int h, size_t elemsize) {
  // The view wraps memory held elsewhere, so the buffer behind data has to outlive it.
  return Tensor::create_external(data, 2, w, h, 1, 1, elemsize, 1);
}

// The converters share the signature T(float) so that the packing templates can take one as a
// compile-time argument. This one keeps single precision.
float ToFloat(float v) {
  return v;
}
uint16_t ToBf16(float v) {
  return float32_to_bfloat16(v);
}
uint16_t ToHalf(float v) {
  uint16_t h;
  storage::Fp16::store1(&h, v);
  return h;
}

// The blocked layout of the direct kernels (convolution_kernels.h): block
// output o, group input i, position t at q0 * ks * B + t * g * B + c, with
// c = o * g + i for blocks of 2 over groups of 8 or 4, else i * B + o.
template <typename T, T (*Convert)(float)>
int PackBlocked(const float* w, int num_output, int num_input, int maxk,
                Tensor& out) {
  // Sized by the first blocks, which are the largest, so each output block has room for its share.
  // With 13 inputs the row width allows for 8 inputs and there are 3 rows, room for 24 inputs
  // where 13 are stored.
  out.create_3d(maxk * BlockAt(num_input) * BlockAt(num_output),
                BlockCount(num_input), BlockCount(num_output), sizeof(T),
                nullptr);
  if (out.empty())
    return -100;
  int b = 0;
  for (int p0 = 0; p0 < num_output; b++) {
    const int B = BlockAt(num_output - p0);
    // Values run on without gaps from this base: a group starts after q0 * maxk * B values,
    // whatever the row width of the tensor is.
    T* base = out.channel_ptr<T>(b);
    for (int q0 = 0; q0 < num_input;) {
      const int g = BlockAt(num_input - q0);
      for (int t = 0; t < maxk; t++)
        for (int o = 0; o < B; o++)
          for (int i = 0; i < g; i++) {
            // With B = 2 and g = 4, output 1 and input 3 land at 1 * 4 + 3 = 7, the inputs of one
            // output side by side. With B = 8 and g = 4, output 5 and input 2 land at 2 * 8 + 5 =
            // 21, the outputs of one input side by side. The blocked kernels read this order, so
            // both must change together.
            const int c = (B == 2 && g >= 4) ? o * g + i : i * B + o;
            base[static_cast<size_t>(q0) * maxk * B +
                 static_cast<size_t>(t) * g * B + c] =
                Convert(w[(static_cast<size_t>(p0 + o) * num_input + q0 + i) *
                              maxk +
                          t]);
          }
      q0 += g;
    }
    p0 += B;
  }
  return 0;
}

// Pack-block layout: element (k, p / ep, q / op) holds weight[q + j][p + i][k]
// at i * op + j.
template <typename T, T (*Convert)(float)>
int PackPackBlock(const float* w, int num_output, int num_input, int maxk,
                  int ep, int op, Tensor& out) {
  // ep must divide num_input and op must divide num_output, otherwise the divisions would drop the
  // leftover channels. The packings chosen when the pipeline is created keep this.
  out.create_3d_packed(maxk, num_input / ep, num_output / op,
                       sizeof(T) * ep * op, ep * op, nullptr);
  if (out.empty())
    return -100;
  for (int g = 0; g < num_output / op; g++) {
    T* dst = out.channel_ptr<T>(g);
    // The loop nesting is the storage order, so dst simply advances. PackBlockConv finds input
    // group p at p * maxk * ep * 4 from the channel start and relies on this nesting.
    for (int pg = 0; pg < num_input / ep; pg++)
      for (int k = 0; k < maxk; k++)
        for (int i = 0; i < ep; i++)
          for (int j = 0; j < op; j++)
            *dst++ = Convert(
                w[(static_cast<size_t>(g * op + j) * num_input + pg * ep + i) *
                      maxk +
                  k]);
  }
  return 0;
}

// Stride-2 interleaved layout of the 3x3 kernel: 8 outputs interleaved per
// input and position, then one channel per leftover output.
int PackStride2(const float* w, int num_output, int num_input, Tensor& out) {
  // One row holds 9 kernel values x 8 outputs = 72 floats for one input. With 19 outputs there are
  // 19 / 8 + 19 % 8 = 2 + 3 = 5 channels.
  out.create_3d(72, num_input, num_output / 8 + num_output % 8, 4u, nullptr);
  if (out.empty())
    return -100;
  int q = 0;
  for (; q + 7 < num_output; q += 8) {
    float* dst = out.channel_ptr<float>(q / 8);
    for (int p = 0; p < num_input; p++)
      for (int k = 0; k < 9; k++)
        for (int j = 0; j < 8; j++)
          *dst++ = w[(static_cast<size_t>(q + j) * num_input + p) * 9 + k];
  }
  for (; q < num_output; q++) {
    // Leftover outputs follow the groups of 8: with 19 outputs, q = 16, 17, 18 go to channels 2,
    // 3, 4. Their values lie 9 per input without gaps, so they fill just the front of a channel
    // sized for 72 per input.
    float* dst = out.channel_ptr<float>(q / 8 + q % 8);
    memcpy(dst, w + static_cast<size_t>(q) * num_input * 9,
           sizeof(float) * num_input * 9);
  }
  return 0;
}

// The weight matrix of the image-column multiply: row q, column
// (p / ep) * maxk * ep + k * ep + p % ep.
template <typename T, T (*Convert)(float)>
int GemmMatrix(const float* w, int num_output, int num_input, int maxk,
               int ep, Tensor& A) {
  // One column for each pair of input channel and kernel position, which makes the convolution a
  // plain product of this matrix with the image columns.
  const int K = maxk * num_input;
  A.create_2d(K, num_output, sizeof(T), nullptr);
  if (A.empty())
    return -100;
  for (int q = 0; q < num_output; q++) {
    T* row = A.ptr<T>() + static_cast<size_t>(q) * K;
    for (int p = 0; p < num_input; p++)
      for (int k = 0; k < maxk; k++)
        row[(p / ep) * maxk * ep + k * ep + p % ep] =
            Convert(w[(static_cast<size_t>(q) * num_input + p) * maxk + k]);
  }
  return 0;
}

// The output transforms A^T (m x s).
const float kAT23[2][4] = {{1.f, 1.f, 1.f, 0.f}, {0.f, 1.f, -1.f, 1.f}};
const float kAT43[4][6] = {
    {1.f, 1.f, 1.f, 1.f, 1.f, 0.f},
    {0.f, 0.70710677f, -0.70710677f, 1.4142135f, -1.4142135f, 0.f},
    {0.f, 0.5f, 0.5f, 2.f, 2.f, 0.f},
    {0.f, 0.35355338f, -0.35355338f, 2.828427f, -2.828427f, 1.f}};
// Columns 1 to 4 hold powers of +-1 and +-2. Columns 5 and 6 hold powers of +-1/2 scaled by 32, so
// row r has 32 / 2^r in size: 32, 16, 8, 4, 2, 1. Changing that scale here alone would break the
// match with the other transforms.
const float kAT63[6][8] = {{1.f, 1.f, 1.f, 1.f, 1.f, 32.f, 32.f, 0.f},
                           {0.f, 1.f, -1.f, 2.f, -2.f, 16.f, -16.f, 0.f},
                           {0.f, 1.f, 1.f, 4.f, 4.f, 8.f, 8.f, 0.f},
                           {0.f, 1.f, -1.f, 8.f, -8.f, 4.f, -4.f, 0.f},
                           {0.f, 1.f, 1.f, 16.f, 16.f, 2.f, 2.f, 0.f},
                           {0.f, 1.f, -1.f, 32.f, -32.f, 1.f, -1.f, 1.f}};

// Sizes of one Winograd scheme for 3x3 kernels, where s = m + 2: a tile of m x m outputs depends
// on s x s inputs. AT is stored row by row, so entry (r, v) is AT[r * s + v].
struct WinogradShape {
  int s;  // transformed block
  int m;  // output tile
  const float* AT;
};

// Anything other than the first two schemes gets the 8 / 6 shape, so the argument must be one of
// the three Winograd algorithms. Callers pass it from inside those switch cases.
WinogradShape ShapeOf(Algorithm a) {
  if (a == Algorithm::kWinograd23)
    return {4, 2, &kAT23[0][0]};
  if (a == Algorithm::kWinograd43)
    return {6, 4, &kAT43[0][0]};
  return {8, 6, &kAT63[0][0]};
}

// The transformed kernels of T x T tiles of M outputs by K inputs, tiled
// for the multiply of their precision: single precision, or each value
// rounded once to half (|half|). -100 when a tensor cannot be made.
int TransformWinogradKernel(int T, const float* w, int M, int K, int nT,
                            bool half, Tensor& out) {
  const int B = T * T;
  const size_t es = half ? 2u : 4u;
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  // N is passed as 0 because the output size is not known yet. The forward chooses tiles again
  // with the real N and finds the kernels by TILE_M and TILE_K.
  if (half)
    choose_winograd_tiles_fp16(M, 0, K, TILE_M, TILE_N, TILE_K, nT);
  else
    choose_winograd_tiles(M, 0, K, TILE_M, TILE_N, TILE_K, nT);
  // Channel = row tile, depth = K tile, row = one of the B transformed positions. Each slot is
  // given the full TILE_M * TILE_K size, even where the last tile is smaller, so that its address
  // follows from the tile indices alone.
  out.create_4d(TILE_M * TILE_K, B, CeilDiv(K, TILE_K), CeilDiv(M, TILE_M),
                es, nullptr);
  Tensor scratch;
  scratch.create_1d(B * TILE_M * TILE_K, es, nullptr);
  if (out.empty() || scratch.empty())
    return -100;
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    for (int k = 0; k < K; k += TILE_K) {
      const int max_kk = std::min(K - k, TILE_K);
      for (int ii = 0; ii < max_ii; ii++)
        for (int kk = 0; kk < max_kk; kk++) {
          // w is the plain layout, 9 values for each pair of output and input, so output i + ii
          // and input k + kk start at ((i + ii) * K + k + kk) * 9.
          const float* g = w + (static_cast<size_t>(i + ii) * K + k + kk) * 9;
          // The scratch keeps the B values of one kernel together, spaced by max_kk and not by
          // TILE_K. The packing call afterwards gets max_ii and max_kk and regroups them for the
          // multiply.
          const size_t at = (static_cast<size_t>(ii) * max_kk + kk) * B;
          if (half)
            transform_winograd_kernel_fp16(g, scratch.ptr<uint16_t>() + at, T);
          else
            transform_winograd_kernel(g, scratch.ptr<float>() + at, T);
        }
      // The start of depth slice k / TILE_K within the channel, counted in bytes because the
      // element size varies with the precision.
      unsigned char* dst = out.channel_ptr<unsigned char>(i / TILE_M) +
                           static_cast<size_t>(k / TILE_K) * B * TILE_M *
                               TILE_K * es;
      Tensor dst_view = View2d(dst, TILE_M * TILE_K, B, es);
      if (half)
        pack_winograd_kernel_tiles_16bit(scratch, dst_view, B, max_ii, max_kk);
      else
        pack_winograd_kernel_tiles(scratch, dst_view, B, max_ii, max_kk);
    }
  }
  return 0;
}

// Loads four consecutive bias values starting at channel o, so o + 3 must be a valid channel when
// there is a bias. Without one the sums start from zero.
float32x4_t Bias4(const float* bias, int o) {
  return bias ? vld1q_f32(bias + o) : vdupq_n_f32(0.f);
}

// The pack-block kernels (ep 1 or 4 -> 4): the output planes start from the
// bias and take the products of one input channel (group) at a time, four
// output lanes per vector.
template <class S>
void PackBlockConv(const Tensor& bordered, Tensor& top, const Tensor& weights,
                   const float* bias, int kw, int kh, int sw, int sh) {
  using T = typename S::T;
  // There are no dilation arguments: the choose_ functions pick this layout only for undilated
  // kernels.
  const int ep = bordered.elempack, W = bordered.w;
  const int outw = top.w, outh = top.h, maxk = kw * kh;
  const int groups_in = bordered.c;
  for (int g = 0; g < top.c; g++) {
    T* out = top.channel_ptr<T>(g);
    const float32x4_t b = Bias4(bias, g * 4);
    // The sums stay in single precision for the whole output plane and are converted once at the
    // end. Storing 16-bit partial sums after each input channel would round again and again.
    std::vector<float> acc(static_cast<size_t>(outw) * outh * 4);
    for (size_t n = 0; n < acc.size(); n += 4)
      vst1q_f32(&acc[n], b);
    const T* wg = weights.channel_ptr<const T>(g);
    for (int p = 0; p < groups_in; p++) {
      const T* in = bordered.channel_ptr<const T>(p);
      // Skips the p earlier input groups, each of maxk positions x ep input lanes x 4 output
      // lanes, as PackPackBlock wrote them.
      const T* wp = wg + static_cast<size_t>(p) * maxk * ep * 4;
      for (int y = 0; y < outh; y++) {
        float* a = &acc[static_cast<size_t>(y) * outw * 4];
        for (int x = 0; x < outw; x++) {
          float32x4_t sum = vld1q_f32(a + x * 4);
          for (int ky = 0; ky < kh; ky++) {
            // Rows of a channel follow each other at W elements of ep lanes. With stride 2, output
            // y = 3 and kernel row 1 read input row 3 * 2 + 1 = 7.
            const T* row = in + (static_cast<size_t>(y * sh + ky) * W +
                                 static_cast<size_t>(x) * sw) *
                                    ep;
            for (int kx = 0; kx < kw; kx++) {
              const T* k = wp + static_cast<size_t>(ky * kw + kx) * ep * 4;
              // One input lane is spread over a vector and multiplied by the four output lanes of
              // its weights, so a single step feeds four output channels.
              for (int i = 0; i < ep; i++)
                sum = vfmaq_f32(sum, S::load4(k + i * 4),
                                vdupq_n_f32(S::load1(row + kx * ep + i)));
            }
          }
          vst1q_f32(a + x * 4, sum);
        }
      }
    }
    for (size_t n = 0; n < acc.size(); n += 4)
      S::store4(out + n, vld1q_f32(&acc[n]));
  }
}

// Output q's weights for input channel p and kernel position k: at
// data[p * stride_p + k * stride_k].
struct PlainWeights {
  const float* data;
  int stride_p, stride_k;
};

// The elempack-1 kernels, four neighbouring output pixels per vector.
template <typename WeightsOf>
void PlainConv(const Tensor& bordered, Tensor& top, WeightsOf weights_of,
               const float* bias, int kw, int kh, int sw, int sh) {
  const int W = bordered.w, outw = top.w, outh = top.h;
  for (int q = 0; q < top.c; q++) {
    float* out = top.channel_ptr<float>(q);
    // The output plane itself holds the running sums: it is filled with the bias and each input
    // channel then adds its products, so this fill has to come before the loop over p.
    const float b = bias ? bias[q] : 0.f;
    for (int n = 0; n < outw * outh; n++)
      out[n] = b;
    const PlainWeights pw = weights_of(q);
    const int stride_k = pw.stride_k;
    for (int p = 0; p < bordered.c; p++) {
      const float* in = bordered.channel_ptr<const float>(p);
      const float* wp = pw.data + static_cast<size_t>(p) * pw.stride_p;
      for (int y = 0; y < outh; y++) {
        float* o = out + static_cast<size_t>(y) * outw;
        int x = 0;
        for (; x + 3 < outw; x += 4) {
          float32x4_t sum = vld1q_f32(o + x);
          for (int ky = 0; ky < kh; ky++) {
            const float* row = in + static_cast<size_t>(y * sh + ky) * W;
            for (int kx = 0; kx < kw; kx++) {
              const float* r = row + x * sw + kx;
              // Neighbouring outputs are sw input pixels apart, so their inputs are gathered one
              // by one. For x = 4 and sw = 2 the four values come from columns 8, 10, 12 and 14,
              // plus kx.
              const float v[4] = {r[0], r[sw], r[2 * sw], r[3 * sw]};
              sum = vfmaq_f32(sum, vld1q_f32(v),
                              vdupq_n_f32(wp[(ky * kw + kx) * stride_k]));
            }
          }
          vst1q_f32(o + x, sum);
        }
        // The last outw % 4 pixels take the same products in the same order, with fmaf matching
        // the fused vector step, so a pixel's value does not depend on which loop computed it.
        for (; x < outw; x++) {
          float sum = o[x];
          for (int ky = 0; ky < kh; ky++) {
            const float* row = in + static_cast<size_t>(y * sh + ky) * W;
            for (int kx = 0; kx < kw; kx++)
              sum = fmaf(wp[(ky * kw + kx) * stride_k], row[x * sw + kx], sum);
          }
          o[x] = sum;
        }
      }
    }
  }
}

// Image columns of |bordered| for output pixels j .. j + max_jj - 1: row
// (p / ep) * maxk * ep + k * ep + p % ep of |cols| (row step max_jj).
template <typename T>
void Im2col(const Tensor& bordered, T* cols, int j, int max_jj, int outw,
            int kw, int kh, int dw, int dh, int sw, int sh) {
  // Builds the B matrix of the multiply: one column per output pixel, one row per input channel
  // and kernel position. T is a bare storage type, since values are moved and never converted.
  const int ep = bordered.elempack, W = bordered.w, maxk = kw * kh;
  for (int pg = 0; pg < bordered.c; pg++) {
    const T* in = bordered.channel_ptr<const T>(pg);
    for (int k = 0; k < maxk; k++) {
      const int ky = k / kw, kx = k % kw;
      // Rows are max_jj apart, not TILE_N, so a narrower last block is still dense. The caller's
      // view of the buffer uses the same step.
      T* rows = cols + static_cast<size_t>(pg * maxk + k) * ep * max_jj;
      // Output pixels are numbered row by row. With outw = 5, j = 8 and max_jj = 4 the block
      // covers (y, x) = (1, 3), (1, 4), (2, 0), (2, 1); the wrap at the end of the loop makes the
      // jump to the next row.
      int y = j / outw, x = j % outw;
      for (int jj = 0; jj < max_jj; jj++) {
        const T* src = in + (static_cast<size_t>(y * sh + ky * dh) * W +
                             x * sw + kx * dw) *
                                ep;
        for (int i = 0; i < ep; i++)
          rows[static_cast<size_t>(i) * max_jj + jj] = src[i];
        if (++x == outw) {
          x = 0;
          y++;
        }
      }
    }
  }
}

// The dilated kernel has to fit at least once in both directions, or the output size formulas
// would give nothing usable. A kernel of 3 with dilation 3 needs 3 * 2 + 1 = 7 pixels.
bool Fits(const Tensor& bordered, int kw, int kh, int dw, int dh) {
  return bordered.w >= dw * (kw - 1) + 1 && bordered.h >= dh * (kh - 1) + 1;
}

}  // namespace

// Starts with null helper layers and with precision and algorithm set to kNone. forward_float
// therefore refuses to run until create_pipeline has recorded a precision.
ConvolutionArm::ConvolutionArm()
    : activation_layer(nullptr),
      load_num_threads(0),
      dilation_convolution(nullptr),
      precision_(Precision::kNone),
      algorithm_(Algorithm::kNone),
      prepared_elempack_(0),
      prepared_num_input_(0),
      int8_family_(0) {
  support_packing = true;
  support_bf16_storage = true;
  // Half storage depends on the processor the program runs on, so both create_pipeline and
  // forward_float test this flag together with the option.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

// destroy_pipeline sets both pointers to null after deleting, so running it first does not lead to
// a second delete here.
ConvolutionArm::~ConvolutionArm() {
  delete activation_layer;
  delete dilation_convolution;
}

// Decides between splitting a dilated convolution into undilated ones and the ordinary rules.
// create_pipeline calls it with outw = outh = 0, meaning the size is unknown, while forward_float
// passes the real size.
ConvolutionArm::Algorithm ConvolutionArm::choose_fp32(int elempack,
                                                      int out_elempack,
                                                      int num_input,
                                                      int outw, int outh,
                                                      const Option& opt) const {
  const bool packing = support_packing && opt.use_packing_layout;
  // The split into phases needs unpacked data, a square kernel, equal dilations and unit strides.
  // It also needs an output at least as large as the dilation: with dilation 4 and outw = 3, the
  // fourth phase would have no output pixel and its input would be too small for the kernel.
  if (!packing && kernel_w == kernel_h && dilation_w != 1 &&
      dilation_w == dilation_h && stride_w == 1 && stride_h == 1 &&
      (outw == 0 || (outw >= dilation_w && outh >= dilation_w)))
    return Algorithm::kDilation;
  return choose_direct_or_gemm(elempack, out_elempack, num_input, false, opt);
}

// Same rules as single precision, except for a higher limit before the matrix multiply is
// preferred and kBlocked in place of kStride2 and kShared. Dilated kernels are not split into
// phases here.
ConvolutionArm::Algorithm ConvolutionArm::choose_bf16(int elempack,
                                                      int out_elempack,
                                                      int num_input,
                                                      const Option& opt) const {
  return choose_direct_or_gemm(elempack, out_elempack, num_input, true, opt);
}

// Rules for half precision. They depend only on the layer's fields, the arguments, the cache size
// and the options, so create_pipeline and forward_float reach the same answer from the same
// inputs.
ConvolutionArm::Algorithm ConvolutionArm::choose_fp16(int elempack,
                                                      int out_elempack,
                                                      int num_input,
                                                      const Option& opt) const {
  // Without half arithmetic the weights are merely stored as half, and the blocked kernel is the
  // one path for that. forward_float uses kBlocked for half storage without asking this function.
  if (!opt.use_fp16_arithmetic)
    return Algorithm::kBlocked;
  const bool d1 = dilation_w == 1 && dilation_h == 1;
  const bool s1 = stride_w == 1 && stride_h == 1;
  const bool s2 = stride_w == 2 && stride_h == 2;
  const bool k3 = kernel_w == 3 && kernel_h == 3;
  const bool k5 = kernel_w == 5 && kernel_h == 5;
  const bool k7 = kernel_w == 7 && kernel_h == 7;
  // One enabled scheme and at least 16 channels on either side are enough to consider Winograd.
  const bool prefer_winograd =
      (opt.use_winograd23_convolution || opt.use_winograd43_convolution ||
       opt.use_winograd63_convolution) &&
      (num_input >= 16 || num_output >= 16);
  if (opt.use_winograd_convolution && prefer_winograd && k3 && d1 && s1) {
    // With 64 in and 64 out, the 6x6 scheme wins if enabled. With 200 in and 64 out it is ruled
    // out and 4x4 is next. With 200 in and 8 out the output count is below 16, so 2x2 is taken.
    if (opt.use_winograd63_convolution && num_input <= 128 &&
        num_output <= 128)
      return Algorithm::kWinograd63;
    if (!opt.use_winograd43_convolution || num_input < 16 || num_output < 16)
      return Algorithm::kWinograd23;
    return Algorithm::kWinograd43;
  }

  const long long l2 = get_cpu_level2_cache_size();
  // In double: a model's huge fields overflow even 64 bits, and only the
  // comparison matters.
  const double weight_work = 2.0 * kernel_w * kernel_h * num_input *
                             num_output * dilation_w * dilation_h * stride_w *
                             stride_h;
  // More than 16 channels on either side is enough, otherwise the work estimate is held against
  // half the level 2 cache. With 512 KB, 16 in, 16 out and a 7x7 kernel at stride 4, the estimate
  // is 2 * 49 * 256 * 16 = 401408, above 262144, so the multiply is preferred.
  bool prefer_gemm =
      num_input > 16 || num_output > 16 || weight_work > (l2 >> 1);
  // The pack pairs with a pack-block kernel keep it unless the layer is wide.
  bool pack_block = false;
  if (d1) {
    // At stride 1 the 3x3 and 5x5 pack-8 kernels are kept at any width. At stride 2 they give way
    // to the multiply only for wide layers: from 64 in and 128 out for 3x3, from 16 in and 88 out
    // for 5x5.
    if (elempack == 8 && out_elempack == 8) {
      if ((k3 || k5) && s1)
        prefer_gemm = false;
      if (k3 && s2)
        prefer_gemm = prefer_gemm && num_input >= 64 && num_output >= 128;
      if (k5 && s2)
        prefer_gemm = prefer_gemm && num_input >= 16 && num_output >= 88;
      pack_block = (k3 || k5) && (s1 || s2);
    }
    // A 7x7 stride-2 kernel from unpacked input turns the multiply down for both output packings,
    // but has a pack-block kernel only for 8 lanes. With 4 output lanes it ends up as kBlocked.
    if (elempack == 1 && (out_elempack == 8 || out_elempack == 4)) {
      if ((k3 && (s1 || s2)) || (k7 && s2))
        prefer_gemm = false;
      pack_block = (k3 && (s1 || s2)) || (k7 && s2 && out_elempack == 8);
    }
    if (elempack == 4 && out_elempack == 4 && k3 && s1) {
      prefer_gemm = false;
      pack_block = true;
    }
  }
  // A 1x1 kernel goes to the multiply even when use_sgemm_convolution is off, so this test has to
  // come before the option is looked at.
  if (kernel_w == 1 && kernel_h == 1)
    return Algorithm::kGemm;
  if (opt.use_sgemm_convolution && prefer_gemm)
    return Algorithm::kGemm;
  return pack_block ? Algorithm::kPackBlock : Algorithm::kBlocked;
}

// Shared rules for single precision and bfloat16. Winograd is tested first, then the multiply,
// then the direct kernels; the order matters because a layer can satisfy several of these
// conditions.
ConvolutionArm::Algorithm ConvolutionArm::choose_direct_or_gemm(
    int elempack, int out_elempack, int num_input, bool bf16,
    const Option& opt) const {
  const bool k3s1d1 = kernel_w == 3 && kernel_h == 3 && dilation_w == 1 &&
                      dilation_h == 1 && stride_w == 1 && stride_h == 1;
  if (opt.use_winograd_convolution &&
      (opt.use_winograd23_convolution || opt.use_winograd43_convolution ||
       opt.use_winograd63_convolution) &&
      (num_input >= 8 || num_output >= 8) && k3s1d1) {
    // With 64 in and 64 out and the 6x6 scheme enabled, that one is used. With 200 in and 64 out
    // it is 4x4 if enabled, and with 200 in and 4 out it is 2x2 because the output count is below
    // 8.
    if (opt.use_winograd63_convolution && num_input <= 128 &&
        num_output <= 128)
      return Algorithm::kWinograd63;
    if (opt.use_winograd43_convolution && num_input >= 8 && num_output >= 8)
      return Algorithm::kWinograd43;
    return Algorithm::kWinograd23;
  }

  const long long l2 = get_cpu_level2_cache_size();
  // In double: a model's huge fields overflow even 64 bits, and only the
  // comparison matters.
  const double weight_work = 2.0 * kernel_w * kernel_h * num_input *
                             num_output * dilation_w * dilation_h * stride_w *
                             stride_h;
  // The limit is a quarter of the level 2 cache, or half of it for 16-bit values. With 512 KB, a
  // 5x5 kernel at stride 4 with 16 in and 16 out is estimated at 2 * 25 * 256 * 16 = 204800: over
  // the single-precision limit of 131072, under the bfloat16 limit of 262144.
  bool prefer_gemm = num_input > 16 || num_output > 16 ||
                     weight_work > (bf16 ? l2 / 2 : l2 / 4);
  const bool d1 = dilation_w == 1 && dilation_h == 1;
  const bool square = kernel_w == kernel_h;
  const int k = kernel_w;
  const bool s1 = stride_w == 1 && stride_h == 1;
  const bool s2 = stride_w == 2 && stride_h == 2;
  // Packings that have a fast direct kernel withdraw or tighten the preference for the multiply. A
  // 3x3 stride-2 pack-4 layer, for example, goes to the multiply only from 32 outputs on, since
  // the output count is then a multiple of 4 above 31.
  if (d1 && square) {
    if (elempack == 4 && out_elempack == 4 && k == 3 && s2)
      prefer_gemm = prefer_gemm && num_input > 3 && num_output > 31;
    if (elempack == 4 && out_elempack == 4 && k == 5) {
      if (s2)
        prefer_gemm = prefer_gemm && num_input > 7 && num_output > 43;
      if (s1)
        prefer_gemm = false;
    }
    if (elempack == 1 && out_elempack == 4 && k == 7 && s2)
      prefer_gemm = false;
    // Returns before the multiply is considered, so this packing pair uses the pack-block kernel
    // however wide the layer is.
    if (elempack == 1 && out_elempack == 4 && k == 3 && (s1 || s2))
      return Algorithm::kPackBlock;
  }
  if (kernel_w == 1 && kernel_h == 1)
    return Algorithm::kGemm;
  if (opt.use_sgemm_convolution && prefer_gemm)
    return Algorithm::kGemm;
  // From here on the kernel is square and undilated, so k alone describes it. The pack-block and
  // shared kernels rely on that, because they are not given a dilation.
  if (!d1 || !square)
    return Algorithm::kBlocked;
  const bool s4 = stride_w == 4 && stride_h == 4;
  if (elempack == 1 && out_elempack == 4 && k == 7 && s2)
    return Algorithm::kPackBlock;
  if (elempack == 4 && out_elempack == 4 &&
      ((k == 3 && s2) || (k == 5 && (s1 || s2))))
    return Algorithm::kPackBlock;
  // The interleaved stride-2 layout and the plain shared layout exist in single precision only,
  // hence the switch to kBlocked for bfloat16.
  if (elempack == 1 && out_elempack == 1) {
    if (k == 3 && s2)
      return bf16 ? Algorithm::kBlocked : Algorithm::kStride2;
    if (((k == 5 || k == 7) && (s1 || s2)) || (k == 4 && s4))
      return bf16 ? Algorithm::kBlocked : Algorithm::kShared;
  }
  return Algorithm::kBlocked;
}

// Builds the undilated convolution that forward_dilated_by_phases runs on each phase. It must be
// called while weight_data is still held, that is, before create_pipeline releases it.
int ConvolutionArm::make_dilation_layer(const Option& opt) {
  Layer* op = create_layer_by_index(kLayerConvolution);
  if (!op)
    return -100;
  ParamDict pd;
  pd.set_int(0, num_output);
  pd.set_int(1, kernel_w);
  pd.set_int(11, kernel_h);
  // Dilation and stride are 1 because the phases already take every dilation-th pixel, and padding
  // is 0 because the input is padded before it is split. No activation is set: the outer layer
  // applies it once, after the phases are put together.
  pd.set_int(2, 1);
  pd.set_int(12, 1);
  pd.set_int(3, 1);
  pd.set_int(13, 1);
  pd.set_int(4, 0);
  pd.set_int(14, 0);
  pd.set_int(5, bias_term);
  pd.set_int(6, weight_data_size);
  int ret = op->load_param(pd);
  if (ret == 0) {
    Tensor weights[2] = {weight_data, bias_data};
    // The bias tensor is offered only if the layer has one, so the loader sees exactly as many
    // arrays as bias_term announces.
    ModelBinFromTensorArray mb(weights, bias_term ? 2 : 1);
    ret = op->load_model(mb);
  }
  if (ret == 0)
    ret = op->create_pipeline(opt);
  // On failure the half-built layer is torn down here and dilation_convolution stays as it was, so
  // the member only ever receives a layer that is ready to run.
  if (ret != 0) {
    op->destroy_pipeline(opt);
    delete op;
    return ret;
  }
  dilation_convolution = op;
  return 0;
}

// Repacks weight_data into the tensor that belongs to the algorithm. It needs weight_data in
// single precision and load_num_threads already set, since the tile sizes depend on the thread
// count. algorithm_ is recorded only on success, and filled() checks it together with the tensor.
int ConvolutionArm::prepare(Algorithm algorithm, Precision precision,
                            int num_input, int elempack,
                            int out_elempack) {
  const float* w = weight_data.ptr<const float>();
  const int maxk = kernel_w * kernel_h;
  const bool bf16 = precision == Precision::kBf16;
  int ret = 0;
  switch (algorithm) {
    case Algorithm::kWinograd23:
    case Algorithm::kWinograd43:
    case Algorithm::kWinograd63: {
      // Tiles for the resolved thread count, which the forward uses too.
      const int T = ShapeOf(algorithm).s;
      Tensor& field = T == 4   ? weight_data_winograd23
                      : T == 6 ? weight_data_winograd43
                               : weight_data_winograd63;
      // Only half arithmetic gets half kernels. With bfloat16 the transformed kernels stay in
      // single precision, and winograd_convolution_forward converts the input on the way in and
      // the output on the way out.
      ret = TransformWinogradKernel(T, w, num_output, num_input,
                                    load_num_threads,
                                    precision == Precision::kFp16Arithmetic,
                                    field);
      break;
    }
    case Algorithm::kGemm: {
      const bool half = precision == Precision::kFp16Arithmetic;
      Tensor A;
      // elempack decides the column order of the matrix, which is why a multiply with a larger
      // kernel can only take input of the packing it was prepared for.
      ret = bf16   ? GemmMatrix<uint16_t, ToBf16>(w, num_output, num_input,
                                                  maxk, elempack, A)
            : half ? GemmMatrix<uint16_t, ToHalf>(w, num_output, num_input,
                                                  maxk, elempack, A)
                   : GemmMatrix<float, ToFloat>(w, num_output, num_input, maxk,
                                                elempack, A);
      if (ret != 0)
        break;
      const int M = num_output, K = maxk * num_input;
      int TILE_M = 0, TILE_N = 0, TILE_K = 0;
      if (bf16)
        choose_conv_gemm_tiles_bf16(M, 0, K, TILE_M, TILE_N, TILE_K,
                                    load_num_threads);
      else if (half)
        choose_conv_gemm_tiles_fp16(M, 0, K, TILE_M, TILE_N, TILE_K,
                                    load_num_threads);
      else
        choose_conv_gemm_tiles(M, 0, K, TILE_M, TILE_N, TILE_K,
                               load_num_threads);
      const size_t es = bf16 || half ? 2u : 4u;
      // Width is one full tile, height the number of K tiles, channels the number of row tiles.
      // forward_gemm compares width and height with the tiles it chooses itself and refuses to run
      // if they differ.
      weight_data_gemm.create_3d(TILE_M * TILE_K, CeilDiv(K, TILE_K),
                                 CeilDiv(M, TILE_M), es, nullptr);
      if (weight_data_gemm.empty()) {
        ret = -100;
        break;
      }
      // Tiles at the edge hold fewer rows or columns but still occupy a full slot. With M = 20 and
      // TILE_M = 8 the row tiles start at 0, 8 and 16, and the last one has max_ii = 4.
      for (int i = 0; i < M; i += TILE_M) {
        const int max_ii = std::min(M - i, TILE_M);
        for (int k = 0; k < K; k += TILE_K) {
          const int max_kk = std::min(K - k, TILE_K);
          unsigned char* dst =
              weight_data_gemm.channel_ptr<unsigned char>(i / TILE_M) +
              static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K * es;
          Tensor tile = View2d(dst, TILE_M * TILE_K, 1, es);
          if (es == 2u)
            pack_A_tile_16bit(A, tile, i, max_ii, k, max_kk);
          else
            pack_A_tile(A, tile, i, max_ii, k, max_kk);
        }
      }
      break;
    }
    case Algorithm::kPackBlock:
      ret = bf16 ? PackPackBlock<uint16_t, ToBf16>(w, num_output, num_input,
                                                   maxk, elempack,
                                                   out_elempack,
                                                   weight_data_packed)
            : precision == Precision::kFp16Arithmetic
                ? PackPackBlock<uint16_t, ToHalf>(w, num_output, num_input,
                                                  maxk, elempack, out_elempack,
                                                  weight_data_packed)
                 : PackPackBlock<float, ToFloat>(w, num_output, num_input,
                                                 maxk, elempack, out_elempack,
                                                 weight_data_packed);
      break;
    case Algorithm::kStride2:
      ret = PackStride2(w, num_output, num_input, weight_data_k3s2);
      break;
    case Algorithm::kShared:
      // The kernels of this path read the weights as loaded: output q starts at q * inputs * maxk,
      // with maxk values per input.
      weight_data_packed = weight_data;
      break;
    case Algorithm::kBlocked:
      if (bf16)
        ret = PackBlocked<uint16_t, ToBf16>(w, num_output, num_input, maxk,
                                            weight_data_packed);
      else if (precision == Precision::kFp16Storage ||
               precision == Precision::kFp16Arithmetic)
        ret = PackBlocked<uint16_t, ToHalf>(w, num_output, num_input, maxk,
                                            weight_data_packed);
      else
        ret = PackBlocked<float, ToFloat>(w, num_output, num_input, maxk,
                                          weight_data_packed);
      break;
    // kDilation has no layout of its own. create_pipeline replaces it with the undilated choice
    // before calling here, so reaching this case is an error.
    case Algorithm::kNone:
    case Algorithm::kDilation:
      ret = -1;
      break;
  }
  if (ret == 0)
    algorithm_ = algorithm;
  return ret;
}

// Prepares everything a later forward reads. The order matters: thread count first, then the
// precision and packing, then the repacking, and the release of the original weights last.
int ConvolutionArm::create_pipeline(const Option& opt) {
  // With dynamic weights there is nothing to prepare yet; the forward that takes several inputs
  // builds its own layer.
  if (dynamic_weight)
    return 0;
  if (weight_data.empty()) {
    qvex_log(2, "convolution create_pipeline has no weights to prepare");
    return -1;
  }
  // A thread count of 0 or less means the number of big cores. The resolved value is kept because
  // the tile sizes of the packed weights depend on it, and tile_threads returns it to the forward.
  load_num_threads =
      opt.num_threads > 0 ? opt.num_threads : get_physical_big_cpu_count();
  const int maxk = kernel_w * kernel_h;
  // The input channel count is derived from the weight count: 1152 weights with a 3x3 kernel and
  // 16 outputs give 1152 / 9 / 16 = 8. Zero kernel or output sizes give 0 instead of dividing by
  // zero.
  const int num_input =
      maxk > 0 && num_output > 0 ? weight_data_size / maxk / num_output : 0;
  if (opt.use_int8_inference && weight_data.elemsize == 1u)
    return create_pipeline_int8(num_input, opt);
  if (weight_data.elemsize != 4u) {
    qvex_log(2, "convolution float pipeline given int8 weights");
    return -1;
  }
  if (activation_type != 0) {
    activation_layer =
        create_fused_activation_layer(activation_type, activation_params, opt);
    if (!activation_layer)
      return -100;
  }
  const bool packing = opt.use_packing_layout;
  // These packings serve single precision and bfloat16. prepare_fp16_pipeline works out its own,
  // which may be 8, and overwrites prepared_elempack_.
  const int elempack = packing && num_input % 4 == 0 ? 4 : 1;
  const int out_elempack = packing && num_output % 4 == 0 ? 4 : 1;
  prepared_elempack_ = elempack;
  prepared_num_input_ = num_input;

  int ret = 0;
  // Half storage is tested before bfloat16, so it wins when both options are on. forward_float
  // tests them in the same order and must keep doing so to arrive at the same precision.
  if (support_fp16_storage && opt.use_fp16_storage) {
    ret = prepare_fp16_pipeline(num_input, opt);
  } else if (opt.use_bf16_storage) {
    precision_ = Precision::kBf16;
    ret = prepare(choose_bf16(elempack, out_elempack, num_input, opt),
                  Precision::kBf16, num_input, elempack, out_elempack);
  } else {
    precision_ = Precision::kFp32;
    // The two zeros stand for an output size that is not known yet, so the dilation split is
    // accepted here if the layer's fields allow it.
    Algorithm a = choose_fp32(elempack, out_elempack, num_input, 0, 0, opt);
    // A dilated layer gets both forms: the inner layer for the phases, and a layout of its own for
    // outputs too small to split. Which one runs is decided on each call, when the output size is
    // known.
    if (a == Algorithm::kDilation) {
      ret = make_dilation_layer(opt);
      // Outputs smaller than the dilation take the undilated rules.
      a = choose_direct_or_gemm(elempack, out_elempack, num_input, false, opt);
    }
    if (ret == 0)
      ret = prepare(a, Precision::kFp32, num_input, elempack, out_elempack);
  }
  // Resetting both fields makes forward_float reject input after a failed preparation instead of
  // reading a half-filled layout.
  if (ret != 0) {
    precision_ = Precision::kNone;
    algorithm_ = Algorithm::kNone;
    return ret;
  }
  weight_data.release();
  return 0;
}

// Half-precision counterpart of the branches in create_pipeline, which calls it only if the
// processor and the options allow half storage.
int ConvolutionArm::prepare_fp16_pipeline(int num_input, const Option& opt) {
  // Arithmetic in half needs the option and both kernel tables. Without them the layer falls back
  // to half storage, and forward_float makes the same three tests.
  const bool arithmetic = opt.use_fp16_arithmetic &&
                          convolution_half_kernels() != nullptr &&
                          gemm_half_kernels() != nullptr;
  precision_ = arithmetic ? Precision::kFp16Arithmetic : Precision::kFp16Storage;
  const bool packing = opt.use_packing_layout;
  // Eight lanes are used only with half arithmetic. 24 inputs are packed by 8 with it and by 4
  // without it; 12 inputs are packed by 4 either way; 6 inputs stay unpacked.
  const int elempack = !packing                           ? 1
                       : arithmetic && num_input % 8 == 0 ? 8
                       : num_input % 4 == 0               ? 4
                                                          : 1;
  const int out_elempack = !packing                            ? 1
                           : arithmetic && num_output % 8 == 0 ? 8
                           : num_output % 4 == 0               ? 4
                                                               : 1;
  prepared_elempack_ = elempack;
  Option opt_a = opt;
  // The choice has to see what is really available, not what was asked for. Otherwise choose_fp16
  // could return an algorithm whose half kernels do not exist here.
  opt_a.use_fp16_arithmetic = arithmetic;
  if (arithmetic && !bias_data.empty()) {
    Option opt_c = opt;
    // The converted bias lives as long as the layer, so it is not taken from the caller's blob
    // allocator.
    opt_c.blob_allocator = nullptr;
    opt_c.use_packing_layout = false;
    cast_float32_to_float16(bias_data, bias_data_fp16, opt_c);
    if (bias_data_fp16.empty())
      return -100;
  }
  return prepare(choose_fp16(elempack, out_elempack, num_input, opt_a),
                 precision_, num_input, elempack, out_elempack);
}

// Tears down the two helper layers, giving each its own destroy_pipeline before the delete. The
// pointers are cleared so that a second call, or the destructor, finds nothing left to do. The
// packed weights stay.
int ConvolutionArm::destroy_pipeline(const Option& opt) {
  if (activation_layer) {
    activation_layer->destroy_pipeline(opt);
    delete activation_layer;
    activation_layer = nullptr;
  }
  if (dilation_convolution) {
    dilation_convolution->destroy_pipeline(opt);
    delete dilation_convolution;
    dilation_convolution = nullptr;
  }
  return 0;
}

// Tells whether the algorithm a call has chosen is the one prepare filled. This is what stops a
// call with different options from reading a layout that was never made.
bool ConvolutionArm::filled(Algorithm algorithm) const {
  switch (algorithm) {
    // algorithm_ is not compared here: for a dilated layer it names the undilated layout kept for
    // small outputs, so the inner layer itself is the evidence.
    case Algorithm::kDilation:
      return dilation_convolution != nullptr;
    case Algorithm::kWinograd23:
      return algorithm_ == algorithm && !weight_data_winograd23.empty();
    case Algorithm::kWinograd43:
      return algorithm_ == algorithm && !weight_data_winograd43.empty();
    case Algorithm::kWinograd63:
      return algorithm_ == algorithm && !weight_data_winograd63.empty();
    case Algorithm::kGemm:
      return algorithm_ == algorithm && !weight_data_gemm.empty();
    case Algorithm::kStride2:
      return algorithm_ == algorithm && !weight_data_k3s2.empty();
    case Algorithm::kPackBlock:
    case Algorithm::kShared:
    case Algorithm::kBlocked:
      return algorithm_ == algorithm && !weight_data_packed.empty();
    case Algorithm::kNone:
      break;
  }
  return false;
}

// Returns the thread count for choosing tiles. The value from create_pipeline wins over that of
// the call, because the weights are already cut into tiles chosen for it; a different request is
// only logged. Without a stored value the call's own count is used.
int ConvolutionArm::tile_threads(const Option& opt, const char* path) const {
  const int call =
      opt.num_threads > 0 ? opt.num_threads : get_physical_big_cpu_count();
  if (load_num_threads != 0 && call != load_num_threads) {
    qvex_log(2, "opt.num_threads %d changed, convolution %s will use load-time value %d",
             opt.num_threads, path, load_num_threads);
  }
  return load_num_threads != 0 ? load_num_threads : call;
}

// The one-dimensional case comes first because forward_1d calls this function again with a
// three-dimensional tensor, which then takes the int8 or the float path.
int ConvolutionArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                            const Option& opt) const {
  if (bottom_blob.dims == 1 && kernel_w == 1 && kernel_h == 1)
    return forward_1d(bottom_blob, top_blob, opt);
  if (opt.use_int8_inference && int8_scale_term)
    return forward_int8(bottom_blob, top_blob, opt);
  return forward_float(bottom_blob, top_blob, opt);
}

// Treats a vector as an image of one pixel with w channels, runs the normal forward and turns the
// result back into a vector.
int ConvolutionArm::forward_1d(const Tensor& bottom_blob, Tensor& top_blob,
                               const Option& opt) const {
  Tensor in3d;
  // A pack-4 single-precision or pack-8 half element has 16 bytes and only needs a new header. A
  // pack-4 half element has 8 bytes, so the data has to go through reshape_3d.
  if (bottom_blob.elemsize % 16 == 0) {
    // One packed element fills a 16-byte channel step: the data is already
    // laid out as w channels of one pixel.
    in3d = bottom_blob;
    in3d.dims = 3;
    in3d.c = bottom_blob.w;
    in3d.w = 1;
    in3d.h = 1;
    in3d.d = 1;
    in3d.cstep = 1;
  } else {
    in3d = bottom_blob.reshape_3d(1, 1, bottom_blob.w, opt.workspace_allocator);
    if (in3d.empty())
      return -100;
  }
  Tensor out3d;
  const int ret = forward(in3d, out3d, opt);
  if (ret != 0)
    return ret;
  // The same rule on the way out: a 16-byte element leaves no gaps between one-pixel channels, so
  // relabelling the result is enough. Narrower elements are gathered by reshape_1d into a tensor
  // from the blob allocator.
  if (out3d.elemsize % 16 == 0) {
    Tensor view = out3d;
    view.dims = 1;
    view.w = out3d.c;
    view.h = 1;
    view.d = 1;
    view.c = 1;
    view.cstep = static_cast<size_t>(out3d.c);
    top_blob = view;
  } else {
    Tensor flat = out3d.reshape_1d(out3d.c, opt.blob_allocator);
    if (flat.empty())
      return -100;
    top_blob = flat;
  }
  return 0;
}

// Checks that the input matches what create_pipeline prepared, pads it, creates the output and
// hands over to the chosen algorithm. Returns -1 for a mismatch and -100 when a tensor cannot be
// made or the kernel does not fit.
int ConvolutionArm::forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                                  const Option& opt) const {
  const int elembits = bottom_blob.elembits();
  Precision wanted = Precision::kFp32;
  if (support_fp16_storage && opt.use_fp16_storage && elembits == 16)
    wanted = opt.use_fp16_arithmetic && convolution_half_kernels() &&
                     gemm_half_kernels()
                 ? Precision::kFp16Arithmetic
                 : Precision::kFp16Storage;
  else if (opt.use_bf16_storage && elembits == 16)
    wanted = Precision::kBf16;
  else if (elembits != 32)
    wanted = Precision::kNone;
  // 16-bit input with no 16-bit option, or any width other than 16 and 32, leaves no usable
  // precision. A usable one must still equal the recorded one, since the weights exist in that
  // form only.
  if (wanted == Precision::kNone || wanted != precision_) {
    qvex_log(2, "convolution input storage differs from create_pipeline's");
    return -1;
  }
  const int elempack = bottom_blob.elempack;
  const int channels = bottom_blob.c * elempack;
  if (wanted == Precision::kFp16Storage && elempack == 8) {
    qvex_log(2, "convolution half storage takes elempack 1 or 4, not 8");
    return -1;
  }
  // The blocked half kernels, the half Winograd transforms and the 1x1 half
  // multiply take any packing of the input; the other half layouts follow
  // the packing they were made for.
  const bool half = wanted == Precision::kFp16Storage ||
                    wanted == Precision::kFp16Arithmetic;
  const bool any_packing =
      half && (algorithm_ == Algorithm::kBlocked ||
               algorithm_ == Algorithm::kWinograd23 ||
               algorithm_ == Algorithm::kWinograd43 ||
               algorithm_ == Algorithm::kWinograd63 ||
               (algorithm_ == Algorithm::kGemm && kernel_w * kernel_h == 1));
  // If the layout accepts any packing, the input's own packing is what is expected and only the
  // channel count can fail. Otherwise both must equal the prepared values.
  const int expected_elempack = any_packing ? elempack : prepared_elempack_;
  if (elempack != expected_elempack || channels != prepared_num_input_) {
    qvex_log(2, "convolution input of %d channels packed by %d, prepared for %d packed by %d",
             channels, elempack, prepared_num_input_, expected_elempack);
    return -1;
  }

  Tensor bordered;
  make_padding(bottom_blob, bordered, opt);
  if (bordered.empty() ||
      !Fits(bordered, kernel_w, kernel_h, dilation_w, dilation_h))
    return -100;
  // Number of kernel positions: with a padded width of 10, kernel 3, dilation 2 and stride 2 the
  // kernel spans 5 pixels and (10 - 5) / 2 + 1 = 3 positions fit, at columns 0, 2 and 4. The fit
  // check above keeps the difference from going negative.
  const int outw =
      (bordered.w - (dilation_w * (kernel_w - 1) + 1)) / stride_w + 1;
  const int outh =
      (bordered.h - (dilation_h * (kernel_h - 1) + 1)) / stride_h + 1;
  // Must follow the same rule as create_pipeline, because the pack-block weights are interleaved
  // by this number of output lanes.
  int out_elempack = opt.use_packing_layout && num_output % 4 == 0 ? 4 : 1;
  if (wanted == Precision::kFp16Arithmetic && opt.use_packing_layout &&
      num_output % 8 == 0)
    out_elempack = 8;
  // Bytes per lane times the output lanes: input elements of 16 bytes in 4 lanes and an unpacked
  // output give 16 / 4 * 1 = 4.
  const size_t out_elemsize = bottom_blob.elemsize / elempack * out_elempack;
  top_blob.create_3d_packed(outw, outh, num_output / out_elempack,
                            out_elemsize, out_elempack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;

  const bool bf16 = wanted == Precision::kBf16;
  // Half storage keeps this initial value, the one algorithm choose_fp16 gives without half
  // arithmetic.
  Algorithm a = Algorithm::kBlocked;
  if (wanted == Precision::kFp32)
    a = choose_fp32(elempack, out_elempack, channels, outw, outh, opt);
  else if (bf16)
    a = choose_bf16(elempack, out_elempack, channels, opt);
  else if (wanted == Precision::kFp16Arithmetic)
    a = choose_fp16(elempack, out_elempack, channels, opt);
  if (!filled(a)) {
    qvex_log(2, "convolution options differ from create_pipeline's");
    return -1;
  }

  const float* bias = bias_data.empty() ? nullptr : bias_data.ptr<const float>();
  switch (a) {
    case Algorithm::kDilation:
      // Returns directly because the phase path applies the activation itself.
      return forward_dilated_by_phases(bordered, top_blob, opt);
    case Algorithm::kWinograd23:
    case Algorithm::kWinograd43:
    case Algorithm::kWinograd63: {
      const int ret =
          wanted == Precision::kFp16Arithmetic
              ? winograd_forward_fp16(a, bordered, top_blob, opt)
              : winograd_convolution_forward(a, bordered, top_blob, bf16, opt);
      if (ret != 0)
        return ret;
      break;
    }
    case Algorithm::kGemm: {
      const int ret = forward_gemm(bordered, top_blob, wanted, opt);
      if (ret != 0)
        return ret;
      break;
    }
    case Algorithm::kPackBlock:
      if (wanted == Precision::kFp16Arithmetic)
        convolution_half_kernels()->convolution_pack_block_fp16(
            bordered, top_blob, weight_data_packed, bias_data_fp16, kernel_w,
            kernel_h, stride_w, stride_h);
      else if (bf16)
        PackBlockConv<storage::Bf16>(bordered, top_blob, weight_data_packed,
                                     bias, kernel_w, kernel_h, stride_w,
                                     stride_h);
      else if (!conv_pack_block_special_fp32(bordered, top_blob,
                                             weight_data_packed, bias,
                                             kernel_w, kernel_h, stride_w,
                                             stride_h))
        PackBlockConv<storage::Fp32>(bordered, top_blob, weight_data_packed,
                                     bias, kernel_w, kernel_h, stride_w,
                                     stride_h);
      break;
    case Algorithm::kStride2:
      conv3x3s2_interleaved_fp32(bordered, top_blob, weight_data_k3s2, bias);
      break;
    case Algorithm::kShared: {
      const float* w = weight_data_packed.ptr<const float>();
      const int maxk = kernel_w * kernel_h;
      if (conv_shared_special_fp32(bordered, top_blob, w, bias, kernel_w,
                                   kernel_h, stride_w, stride_h))
        break;
      PlainConv(
          bordered, top_blob,
          [&](int q) {
            // Weights of one output are contiguous: maxk apart from one input channel to the next
            // and 1 apart within a kernel.
            return PlainWeights{w + static_cast<size_t>(q) * channels * maxk,
                                maxk, 1};
          },
          bias, kernel_w, kernel_h, stride_w, stride_h);
      break;
    }
    case Algorithm::kBlocked: {
      const Tensor b = bias_data;
      if (bf16)
        direct_conv_blocked_bf16(bordered, top_blob, weight_data_packed, b,
                                 kernel_w, kernel_h, dilation_w, dilation_h,
                                 stride_w, stride_h, activation_type,
                                 activation_params);
      else if (wanted == Precision::kFp16Arithmetic)
        convolution_half_kernels()->direct_conv_blocked_fp16(
            bordered, top_blob, weight_data_packed, bias_data_fp16, kernel_w,
            kernel_h, dilation_w, dilation_h, stride_w, stride_h,
            activation_type, activation_params);
      else if (wanted == Precision::kFp16Storage)
        direct_conv_blocked_fp16_storage(bordered, top_blob,
                                         weight_data_packed, b, kernel_w,
                                         kernel_h, dilation_w, dilation_h,
                                         stride_w, stride_h, activation_type,
                                         activation_params);
      else
        direct_conv_blocked_fp32(bordered, top_blob, weight_data_packed, b,
                                 kernel_w, kernel_h, dilation_w, dilation_h,
                                 stride_w, stride_h, activation_type,
                                 activation_params);
      // The blocked kernels are given the activation and its parameters, so leaving here avoids
      // applying it a second time below.
      return 0;
    }
    case Algorithm::kNone:
      return -1;
  }
  // Reached by the Winograd, multiply, pack-block, stride-2 and shared paths, which leave raw sums
  // in top_blob.
  if (activation_layer)
    activation_layer->forward_inplace(top_blob, opt);
  return 0;
}

// Splits the padded input into d x d phases, each holding the pixels whose row and column leave
// the remainders r and s when divided by d. An undilated convolution of a phase gives exactly the
// output pixels with the same remainders. Needs unpacked single-precision data, equal dilations
// and unit strides, as choose_fp32 ensures.
int ConvolutionArm::forward_dilated_by_phases(const Tensor& bordered,
                                              Tensor& top_blob,
                                              const Option& opt) const {
  const int d = dilation_w;
  const int W = bordered.w, H = bordered.h, C = bordered.c;
  const int outw = top_blob.w, outh = top_blob.h;
  Option opt_inner = opt;
  // The phase outputs are temporary, so the inner layer is told to take them from the workspace
  // allocator.
  opt_inner.blob_allocator = opt.workspace_allocator;
  for (int r = 0; r < d; r++) {
    for (int s = 0; s < d; s++) {
      // Counts the columns s, s + d, ... below W. With W = 7 and d = 3 the phases are 3, 2 and 2
      // columns wide: 0 3 6, then 1 4, then 2 5.
      const int pw = (W - s + d - 1) / d, ph = (H - r + d - 1) / d;
      Tensor phase;
      phase.create_3d(pw, ph, C, 4u, opt.workspace_allocator);
      if (phase.empty())
        return -100;
      for (int q = 0; q < C; q++) {
        const float* in = bordered.channel_ptr<const float>(q);
        float* out = phase.channel_ptr<float>(q);
        for (int y = 0; y < ph; y++)
          for (int x = 0; x < pw; x++)
            out[y * pw + x] = in[static_cast<size_t>(r + y * d) * W + s + x * d];
      }
      Tensor phase_out;
      const int ret = dilation_convolution->forward(phase, phase_out, opt_inner);
      if (ret != 0)
        return ret;
      // The copy below reads unpacked planes, one per output channel, so any other result is
      // turned down.
      if (phase_out.elempack != 1 || phase_out.c != num_output)
        return -1;
      for (int q = 0; q < num_output; q++) {
        const float* in = phase_out.channel_ptr<const float>(q);
        float* out = top_blob.channel_ptr<float>(q);
        // Pixel (y, x) of the phase goes back to (r + y * d, s + x * d). The bounds keep the
        // writes inside the output.
        for (int y = 0; y < phase_out.h && r + y * d < outh; y++)
          for (int x = 0; x < phase_out.w && s + x * d < outw; x++)
            out[static_cast<size_t>(r + y * d) * outw + s + x * d] =
                in[y * phase_out.w + x];
      }
    }
  }
  if (activation_layer)
    activation_layer->forward_inplace(top_blob, opt);
  return 0;
}

// Winograd in single precision, with bfloat16 input and output if asked. First the whole input is
// transformed and packed, then each block of output channels and tiles is multiplied over all K
// tiles, transformed back and written with the bias. Returns -100 when a workspace tensor cannot
// be made.
int ConvolutionArm::winograd_convolution_forward(Algorithm algorithm,
                                                 const Tensor& bordered,
                                                 Tensor& top_blob, bool bf16,
                                                 const Option& opt) const {
  const WinogradShape ws = ShapeOf(algorithm);
  const int s = ws.s, m = ws.m, B = s * s;
  const Tensor& kernel = algorithm == Algorithm::kWinograd23
                             ? weight_data_winograd23
                             : algorithm == Algorithm::kWinograd43
                                   ? weight_data_winograd43
                                   : weight_data_winograd63;
  const int outw = top_blob.w, outh = top_blob.h;
  // Output tiles are rounded up: 7 columns with m = 4 need 2 tiles, and the second is clipped to 3
  // columns on writing.
  const int tiles_w = (outw + m - 1) / m, tiles_h = (outh + m - 1) / m;
  const int M = top_blob.c * top_blob.elempack;
  const int K = bordered.c * bordered.elempack;
  const int N = tiles_w * tiles_h;
  // Taking the load-time count gives the tile choice the same thread count that
  // TransformWinogradKernel had, since the kernels are addressed by TILE_M and TILE_K.
  const int nT = tile_threads(opt, "winograd");
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  choose_winograd_tiles(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nn_N = CeilDiv(N, TILE_N), nn_K = CeilDiv(K, TILE_K);
  const size_t tile_b = static_cast<size_t>(TILE_N) * TILE_K * B;

  Tensor B_workspace, B_tile, top_tile;
  // The packed input of every tile block is kept because it is reused for each row tile of output
  // channels. B_tile and top_tile hold one block at a time and are overwritten.
  B_workspace.create_1d(static_cast<int>(tile_b * nn_N * nn_K), 4u,
                        opt.workspace_allocator);
  B_tile.create_1d(static_cast<int>(tile_b), 4u, opt.workspace_allocator);
  top_tile.create_1d(TILE_N * TILE_M * B, 4u, opt.workspace_allocator);
  if (B_workspace.empty() || B_tile.empty() || top_tile.empty())
    return -100;

  for (int jb = 0; jb < nn_N; jb++) {
    const int j = jb * TILE_N, max_jj = std::min(N - j, TILE_N);
    for (int kb = 0; kb < nn_K; kb++) {
      const int k = kb * TILE_K, max_kk = std::min(K - k, TILE_K);
      if (algorithm == Algorithm::kWinograd23)
        (bf16 ? transform_winograd23_input_bf16 : transform_winograd23_input)(
            bordered, B_tile, j, max_jj, k, max_kk);
      else if (algorithm == Algorithm::kWinograd43)
        (bf16 ? transform_winograd43_input_bf16 : transform_winograd43_input)(
            bordered, B_tile, j, max_jj, k, max_kk);
      else
        (bf16 ? transform_winograd63_input_bf16 : transform_winograd63_input)(
            bordered, B_tile, j, max_jj, k, max_kk);
      // Slot (jb, kb) sits at (jb * nn_K + kb) * tile_b, a full tile even for smaller blocks at
      // the edge. The multiply below computes the same address.
      Tensor dst = View2d(
          B_workspace.ptr<float>() + (static_cast<size_t>(jb) * nn_K + kb) * tile_b,
          TILE_N * TILE_K, B, 4u);
      pack_winograd_input_tiles(B_tile, dst, B, max_jj, max_kk);
    }
  }
  // The transform scratch is not needed any more and goes back before the multiply starts.
  B_tile.release();

  const float* bias = bias_data.empty() ? nullptr : bias_data.ptr<const float>();
  const int op = top_blob.elempack;
  const float* AT = ws.AT;
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    for (int jb = 0; jb < nn_N; jb++) {
      const int j = jb * TILE_N, max_jj = std::min(N - j, TILE_N);
      // top_tile carries the sums from one K tile to the next, and k tells winograd_gemm how far
      // along it is. The output transform may only start once this loop has finished.
      for (int kb = 0; kb < nn_K; kb++) {
        const int k = kb * TILE_K, max_kk = std::min(K - k, TILE_K);
        Tensor a = View2d(
            const_cast<float*>(kernel.channel_ptr<const float>(i / TILE_M)) +
                static_cast<size_t>(kb) * B * TILE_M * TILE_K,
            TILE_M * TILE_K, B, 4u);
        Tensor b = View2d(
            B_workspace.ptr<float>() + (static_cast<size_t>(jb) * nn_K + kb) * tile_b,
            TILE_N * TILE_K, B, 4u);
        winograd_gemm(a, b, top_tile, B, max_ii, max_jj, k, max_kk,
                      opt.use_split_load_kernels);
      }
      // Output transform of the block: Y = A^T P A plus the bias.
      const float* sums = top_tile.ptr<const float>();
      for (int o0 = 0; o0 < max_ii;) {
        const int R = BlockAt(max_ii - o0);
        // Earlier channel groups of the block take o0 * B * max_jj values. Within a group,
        // position v, tile u and lane l are at (v * max_jj + u) * R + l: with max_jj = 12 and R =
        // 8, position 6, tile 3 and lane 5 are at 605.
        const float* block = sums + static_cast<size_t>(o0) * B * max_jj;
        for (int u = 0; u < max_jj; u++) {
          const int t = j + u;
          // Tiles are numbered row by row. With 5 tiles per row and m = 4, tile 7 starts at output
          // row 4 and column 8.
          const int row0 = (t / tiles_w) * m, col0 = (t % tiles_w) * m;
          int lane = 0;
          // Four output channels at a time: their sums sit side by side.
          for (; lane + 3 < R; lane += 4) {
            const int o = i + o0 + lane;
            const float32x4_t beta = Bias4(bias, o);
            // Sized for the largest scheme, m = 6 and s = 8. The smaller ones use the upper left
            // part.
            float32x4_t tmp[6][8];
            for (int r = 0; r < m; r++)
              for (int av = 0; av < s; av++) {
                float32x4_t v = vdupq_n_f32(0.f);
                // The first pass combines the positions bv into output rows, the second combines
                // av into output columns. Transformed position s * av + bv thus has the column
                // direction as its slow index; swapping the two would transpose each tile.
                for (int bv = 0; bv < s; bv++)
                  v = vfmaq_f32(
                      v,
                      vld1q_f32(block +
                                (static_cast<size_t>(s * av + bv) * max_jj + u) *
                                    R +
                                lane),
                      vdupq_n_f32(AT[r * s + bv]));
                tmp[r][av] = v;
              }
            // The extra bounds cut off the parts of the last tiles that stick out past the output.
            for (int r = 0; r < m && row0 + r < outh; r++)
              for (int c = 0; c < m && col0 + c < outw; c++) {
                float32x4_t v = beta;
                for (int av = 0; av < s; av++)
                  v = vfmaq_f32(v, tmp[r][av], vdupq_n_f32(AT[c * s + av]));
                const size_t pixel =
                    static_cast<size_t>(row0 + r) * outw + col0 + c;
                if (op == 4) {
                  // o is a multiple of 4 here: one packed element.
                  if (bf16)
                    storage::Bf16::store4(
                        top_blob.channel_ptr<uint16_t>(o / 4) + pixel * 4, v);
                  else
                    vst1q_f32(top_blob.channel_ptr<float>(o / 4) + pixel * 4, v);
                } else {
                  // Unpacked output: the four lanes belong to four separate channels and are
                  // written one by one to the same pixel.
                  float lanes[4];
                  vst1q_f32(lanes, v);
                  for (int l = 0; l < 4; l++) {
                    if (bf16)
                      top_blob.channel_ptr<uint16_t>(o + l)[pixel] =
                          float32_to_bfloat16(lanes[l]);
                    else
                      top_blob.channel_ptr<float>(o + l)[pixel] = lanes[l];
                  }
                }
              }
          }
          // Groups of 2 and 1 outputs are left over from the four-lane loop and follow the same
          // two passes with plain floats. For packed output the channel is o / op and the lane o %
          // op.
          for (; lane < R; lane++) {
            const int o = i + o0 + lane;
            const float beta = bias ? bias[o] : 0.f;
            float tmp[6][8];
            for (int r = 0; r < m; r++)
              for (int av = 0; av < s; av++) {
                float v = 0.f;
                for (int bv = 0; bv < s; bv++)
                  v += AT[r * s + bv] *
                       block[(static_cast<size_t>(s * av + bv) * max_jj + u) * R +
                             lane];
                tmp[r][av] = v;
              }
            unsigned char* ch = top_blob.channel_ptr<unsigned char>(o / op);
            for (int r = 0; r < m && row0 + r < outh; r++)
              for (int c = 0; c < m && col0 + c < outw; c++) {
                float v = 0.f;
                for (int av = 0; av < s; av++)
                  v += AT[c * s + av] * tmp[r][av];
                v += beta;
                const size_t at =
                    (static_cast<size_t>(row0 + r) * outw + col0 + c) * op +
                    o % op;
                if (bf16)
                  reinterpret_cast<uint16_t*>(ch)[at] = float32_to_bfloat16(v);
                else
                  reinterpret_cast<float*>(ch)[at] = v;
              }
          }
        }
        o0 += R;
      }
    }
  }
  return 0;
}

// Winograd with half storage and half sums throughout. It follows the same two stages as
// winograd_convolution_forward, but the transforms and the multiply come from the half kernel
// table. forward_float gets here only when that table exists.
int ConvolutionArm::winograd_forward_fp16(Algorithm algorithm,
                                          const Tensor& bordered,
                                          Tensor& top_blob,
                                          const Option& opt) const {
  const ConvolutionHalfKernels* k16 = convolution_half_kernels();
  const int T = ShapeOf(algorithm).s;
  const int m = T - 2, B = T * T;
  const Tensor& kernel = T == 4   ? weight_data_winograd23
                         : T == 6 ? weight_data_winograd43
                                  : weight_data_winograd63;
  const int outw = top_blob.w, outh = top_blob.h;
  const int M = top_blob.c * top_blob.elempack;
  const int K = bordered.c * bordered.elempack;
  const int N = ((outw + m - 1) / m) * ((outh + m - 1) / m);
  const int nT = tile_threads(opt, "winograd");
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  choose_winograd_tiles_fp16(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nn_N = CeilDiv(N, TILE_N), nn_K = CeilDiv(K, TILE_K);
  // The kernels were cut with tiles chosen for N = 0. If the real N leads to another tile width or
  // number of K tiles, the addresses below would be wrong, so the call stops.
  if (kernel.w != TILE_M * TILE_K || kernel.d != nn_K) {
    qvex_log(2, "convolution winograd tiles differ from create_pipeline's");
    return -1;
  }
  const size_t tile_b = static_cast<size_t>(TILE_N) * TILE_K * B;

  Tensor B_workspace, B_tile, top_tile;
  B_workspace.create_1d(static_cast<int>(tile_b * nn_N * nn_K), 2u,
                        opt.workspace_allocator);
  B_tile.create_1d(static_cast<int>(tile_b), 2u, opt.workspace_allocator);
  top_tile.create_1d(TILE_N * TILE_M * B, 2u, opt.workspace_allocator);
  if (B_workspace.empty() || B_tile.empty() || top_tile.empty())
    return -100;
  auto transform = T == 4   ? k16->transform_winograd23_input_fp16
                   : T == 6 ? k16->transform_winograd43_input_fp16
                            : k16->transform_winograd63_input_fp16;
  // Gives the slot of tile block jb and K tile kb, for writing in the first stage and for reading
  // in the second, so both use one address formula.
  auto b_view = [&](int jb, int kb) {
    return View2d(B_workspace.ptr<uint16_t>() +
                      (static_cast<size_t>(jb) * nn_K + kb) * tile_b,
                  TILE_N * TILE_K, B, 2u);
  };
  for (int jb = 0; jb < nn_N; jb++) {
    const int j = jb * TILE_N, max_jj = std::min(N - j, TILE_N);
    for (int kb = 0; kb < nn_K; kb++) {
      const int k = kb * TILE_K, max_kk = std::min(K - k, TILE_K);
      transform(bordered, B_tile, j, max_jj, k, max_kk);
      Tensor dst = b_view(jb, kb);
      pack_winograd_input_tiles_fp16(B_tile, dst, B, max_jj, max_kk);
    }
  }
  B_tile.release();

  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    for (int jb = 0; jb < nn_N; jb++) {
      const int j = jb * TILE_N, max_jj = std::min(N - j, TILE_N);
      for (int kb = 0; kb < nn_K; kb++) {
        const int k = kb * TILE_K, max_kk = std::min(K - k, TILE_K);
        Tensor a = View2d(
            const_cast<uint16_t*>(kernel.channel_ptr<const uint16_t>(i / TILE_M)) +
                static_cast<size_t>(kb) * B * TILE_M * TILE_K,
            TILE_M * TILE_K, B, 2u);
        Tensor b = b_view(jb, kb);
        k16->winograd_gemm_fp16(a, b, top_tile, B, max_ii, max_jj, k, max_kk,
                                opt.use_split_load_kernels);
      }
      // Runs after the last K tile, when top_tile holds complete sums. It adds the bias, so it is
      // given the half copy of it.
      k16->winograd_output_transform_fp16(top_tile, top_blob, bias_data_fp16,
                                          T, i, max_ii, j, max_jj);
    }
  }
  return 0;
}

// Computes the convolution as weights times image columns: M outputs by K = maxk * inputs, times K
// by N output pixels. For a block of pixels the columns are built and packed once, then multiplied
// with each row tile of the prepared weights. Returns -1 if the tiles do not match and -100 when
// workspace cannot be made.
int ConvolutionArm::forward_gemm(const Tensor& bordered, Tensor& top_blob,
                                 Precision precision,
                                 const Option& opt) const {
  const bool bf16 = precision == Precision::kBf16;
  const bool half = precision == Precision::kFp16Arithmetic;
  const int maxk = kernel_w * kernel_h;
  const int M = num_output;
  const int K = maxk * bordered.c * bordered.elempack;
  const int outw = top_blob.w;
  const int N = top_blob.w * top_blob.h;
  const int nT = tile_threads(opt, "gemm");
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  if (bf16)
    choose_conv_gemm_tiles_bf16(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  else if (half)
    choose_conv_gemm_tiles_fp16(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  else
    choose_conv_gemm_tiles(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nn_K = CeilDiv(K, TILE_K);
  const size_t es = bf16 || half ? 2u : 4u;
  // Tile width and the number of K tiles must equal those prepare used, because the packed weights
  // are addressed with both.
  if (weight_data_gemm.w != TILE_M * TILE_K || weight_data_gemm.h != nn_K) {
    qvex_log(2, "convolution gemm tiles differ from create_pipeline's");
    return -1;
  }

  // A 1x1 stride-1 kernel reads the padded input as it is: row k of B is
  // input channel k, column n its pixel n.
  const bool direct_b = maxk == 1 && stride_w == 1 && stride_h == 1;
  Tensor cols, B_panel, sum_workspace;
  // The image columns are needed only while a block is packed, so one block of TILE_N pixels is
  // enough. B_panel keeps all the K tiles of that block, since every row tile reads them again.
  if (!direct_b)
    cols.create_1d(K * TILE_N, es, opt.workspace_allocator);
  B_panel.create_1d(nn_K * TILE_K * TILE_N, es, opt.workspace_allocator);
  // Partial sums only when the depth is split; half ones with half sums.
  if (nn_K > 1)
    sum_workspace.create_1d(TILE_M * TILE_N, half ? 2u : 4u,
                            opt.workspace_allocator);
  if ((!direct_b && cols.empty()) || B_panel.empty() ||
      (nn_K > 1 && sum_workspace.empty()))
    return -100;
  const Tensor C = half ? bias_data_fp16 : bias_data;
  for (int j = 0; j < N; j += TILE_N) {
    const int max_jj = std::min(N - j, TILE_N);
    if (es == 2u && !direct_b)
      Im2col(bordered, cols.ptr<uint16_t>(), j, max_jj, outw, kernel_w,
             kernel_h, dilation_w, dilation_h, stride_w, stride_h);
    else if (!direct_b)
      Im2col(bordered, cols.ptr<float>(), j, max_jj, outw, kernel_w, kernel_h,
             dilation_w, dilation_h, stride_w, stride_h);
    Tensor B = direct_b ? bordered : View2d(cols.data, max_jj, K, es);
    // The padded input contains all pixels, so packing starts at pixel j. The column buffer
    // contains just the current block and starts at 0.
    const int b_j = direct_b ? j : 0;
    for (int k = 0; k < K; k += TILE_K) {
      const int max_kk = std::min(K - k, TILE_K);
      Tensor tile = View2d(static_cast<unsigned char*>(B_panel.data) +
                               static_cast<size_t>(k / TILE_K) * TILE_K * TILE_N * es,
                           TILE_K * TILE_N, 1, es);
      if (es == 2u)
        transpose_pack_B_tile_16bit(B, tile, b_j, max_jj, k, max_kk);
      else
        transpose_pack_B_tile(B, tile, b_j, max_jj, k, max_kk);
    }
    for (int i = 0; i < M; i += TILE_M) {
      const int max_ii = std::min(M - i, TILE_M);
      // The K tiles of one row tile run in ascending order without a break, because sum_workspace
      // has room for the partial sums of a single row tile.
      for (int k = 0; k < K; k += TILE_K) {
        const int max_kk = std::min(K - k, TILE_K);
        Tensor a = View2d(
            const_cast<unsigned char*>(
                weight_data_gemm.channel_ptr<const unsigned char>(i / TILE_M)) +
                static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K * es,
            TILE_M * TILE_K, 1, es);
        Tensor b = View2d(static_cast<unsigned char*>(B_panel.data) +
                              static_cast<size_t>(k / TILE_K) * TILE_K * TILE_N * es,
                          TILE_K * TILE_N, 1, es);
        // With K = 576 and TILE_K = 256 the passes start at 0, 256 and 512, and the flag is set
        // for the last one, since 512 + 256 >= 576. It tells the kernel that the sums are
        // complete.
        const bool k_end = k + TILE_K >= K;
        if (half)
          gemm_half_kernels()->gemm_packed_tile_fp16sa(
              a, b, C, sum_workspace, top_blob, 1, i, max_ii, j, max_jj, k,
              max_kk, k_end);
        else if (bf16)
          gemm_packed_tile_bf16s(a, b, C, sum_workspace, top_blob, 1, i, max_ii,
                                 1.f, j, max_jj, k, max_kk, k_end);
        else
          gemm_packed_tile(a, b, C, sum_workspace, top_blob, 1, i, max_ii, j,
                           max_jj, k, max_kk, k_end);
      }
    }
  }
  return 0;
}

// Convolution with weights, and optionally a bias, given as inputs 1 and 2. It unpacks them to
// single precision, builds an ordinary convolution layer around them, runs that on input 0 and
// destroys it, so the full weight preparation is paid on each call.
int ConvolutionArm::forward(const std::vector<Tensor>& bottom_blobs,
                            std::vector<Tensor>& top_blobs,
                            const Option& opt) const {
  const size_t expected = bias_term ? 3 : 2;
  if (bottom_blobs.size() != expected || top_blobs.size() != 1)
    return -1;
  const Tensor& weight_blob = bottom_blobs[1];
  if (weight_blob.w < 1 || weight_blob.h < 1)
    return -1;
  Option opt_flat = opt;
  // The unpacked copies serve this call alone, hence the workspace allocator. Packing is switched
  // off so that the weights end up in the plain order the loader expects.
  opt_flat.blob_allocator = opt.workspace_allocator;
  opt_flat.use_packing_layout = false;
  Tensor weights;
  flatten(weight_blob, weights, opt_flat);
  if (weights.empty())
    return -100;
  if (weights.elembits() == 16) {
    Tensor wide;
    // 16-bit weights do not say which format they have, so the options decide: half if it is
    // enabled and supported, otherwise bfloat16. The bias below follows the same rule.
    if (opt.use_fp16_storage && support_fp16_storage)
      cast_float16_to_float32(weights, wide, opt_flat);
    else
      cast_bfloat16_to_float32(weights, wide, opt_flat);
    if (wide.empty())
      return -100;
    weights = wide;
  }
  Tensor bias;
  if (bias_term) {
    flatten(bottom_blobs[2], bias, opt_flat);
    if (bias.empty())
      return -100;
    if (bias.elembits() == 16) {
      Tensor wide;
      if (opt.use_fp16_storage && support_fp16_storage)
        cast_float16_to_float32(bias, wide, opt_flat);
      else
        cast_bfloat16_to_float32(bias, wide, opt_flat);
      if (wide.empty())
        return -100;
      bias = wide;
    }
  }
  // Channels times lanes, so that a packed weight blob still gives the real number of outputs.
  const int outch = weight_blob.c * weight_blob.elempack;

  Layer* op = create_layer_by_index(kLayerConvolution);
  if (!op)
    return -100;
  ParamDict pd;
  pd.set_int(0, outch);
  // The kernel size comes from the weight blob and not from this layer's own fields, while
  // dilation, stride, padding and activation are passed on unchanged.
  pd.set_int(1, weight_blob.w);
  pd.set_int(11, weight_blob.h);
  pd.set_int(2, dilation_w);
  pd.set_int(12, dilation_h);
  pd.set_int(3, stride_w);
  pd.set_int(13, stride_h);
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_int(14, pad_top);
  pd.set_int(16, pad_bottom);
  pd.set_float(18, pad_value);
  pd.set_int(5, bias_term);
  // After flattening, the width is the total number of weights. The new layer divides it by the
  // kernel size and outputs to find its input channels.
  pd.set_int(6, weights.w);
  pd.set_int(8, int8_scale_term);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_params);
  int ret = op->load_param(pd);
  if (ret == 0) {
    Tensor arr[2] = {weights, bias};
    ModelBinFromTensorArray mb(arr, bias_term ? 2 : 1);
    ret = op->load_model(mb);
  }
  if (ret == 0)
    ret = op->create_pipeline(opt);
  if (ret == 0)
    ret = op->forward(bottom_blobs[0], top_blobs[0], opt);
  // Runs even after a failed step, so that whatever was set up is released before the delete. Its
  // own result is reported only if everything before it succeeded.
  const int destroyed = op->destroy_pipeline(opt);
  if (ret == 0)
    ret = destroyed;
  delete op;
  return ret;
}

}  // namespace qvex
