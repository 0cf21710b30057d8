/*
 * Runs float convolutions directly on the input, and picks the tile sizes with which blocked
 * Winograd and matrix-multiply convolutions fit the level-2 cache. direct_conv_blocked fills a
 * DirectConv with shapes, pointers and tap offsets, then gives it output channels in blocks of 8,
 * 4, 2 and 1, with one weight channel per block. The storage format is a template parameter that
 * converts to and from 32-bit floats, so one body serves fp32, bf16 and fp16. The tile choosers
 * share choose_tiles and differ in the TileRule they pass.
 */
#include "qvex/layer/arm/convolution_kernels.h"

#include <assert.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/float_storage.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/convolution_shared.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

using storage::Bf16;
using storage::Fp32;
using Fp16s = storage::Fp16;

inline float hsum4(float32x4_t v) {
  return (vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) +
         (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3));
}

// State of one convolution and the loops over it. The pointers are borrowed, so what they point to
// must outlive the calls. Weights are read strictly forward: input channels in groups of 8, 4, 2
// and 1, and within a group tap after tap.
template <class S>
struct DirectConv {
  using T = typename S::T;
  const Tensor* bottom;
  Tensor* top;
  const Tensor* weights;
  const float* bias;
  const float* params;
  // Offsets of the ks taps from the window's first tap, in elements, so already multiplied by the
  // input packing.
  const int* offsets;
  int ks, ep, op, W, Cin, OW, OH, sx, sy, act;

  const T* in_channel(int q) const { return bottom->channel_ptr<T>(q); }
  T* out_channel(int q) const { return top->channel_ptr<T>(q); }

  // The g input values of the group at scalar channel q, position t.
  void load_group(int g, int q, size_t base, int t, float* x) const {
    // With packed input g is 4 or 8 and q a multiple of 4, so whole packs are loaded. Unpacked
    // input takes one value from each of g planes.
    const size_t at = base + offsets[t];
    if (ep == 4) {
      float32x4_t v = S::load4(in_channel(q / 4) + at);
      vst1q_f32(x, v);
      if (g == 8) {
        v = S::load4(in_channel(q / 4 + 1) + at);
        vst1q_f32(x + 4, v);
      }
    } else {
      for (int l = 0; l < g; l++)
        x[l] = S::load1(in_channel(q + l) + at);
    }
  }

  // Element index of the window's first tap. No padding is applied, so the input has to arrive
  // padded. i = 1, j = 2, strides of 2, W = 10 and ep = 4 give 4 * (20 + 4) = 96.
  size_t position(int i, int j) const {
    return static_cast<size_t>(ep) *
           (static_cast<size_t>(i) * sy * W + static_cast<size_t>(j) * sx);
  }

  // The block's four partial sums per output lane, reduced, activated and
  // stored at output position (i, j).
  template <int G>
  void finish(int p, int i, int j, const float32x4_t (&acc)[4][G]) const {
    const size_t pix = static_cast<size_t>(i) * OW + j;
    for (int g = 0; g < G; g++) {
      float32x4_t r = vaddq_f32(vaddq_f32(acc[0][g], acc[1][g]),
                                vaddq_f32(acc[2][g], acc[3][g]));
      r = activate_vec4(act, params, r);
      const int first = p + 4 * g;
      // first is a multiple of 4, so with packed output the four lanes are exactly one pack;
      // otherwise they go to four planes.
      if (op == 4) {
        S::store4(out_channel(first / 4) + pix * 4, r);
      } else {
        float v[4];
        vst1q_f32(v, r);
        for (int k = 0; k < 4; k++)
          S::store1(out_channel(first + k) + pix, v[k]);
      }
    }
  }

  // The bias goes into the first partial sum and the others start at zero, so finish counts it
  // once.
  template <int G>
  void start(int p, float32x4_t (&acc)[4][G]) const {
    for (int g = 0; g < G; g++) {
      acc[0][g] = bias ? vld1q_f32(bias + p + 4 * g) : vdupq_n_f32(0.f);
      acc[1][g] = acc[2][g] = acc[3][g] = vdupq_n_f32(0.f);
    }
  }

  // One group of 8 or 4 packed input channels over every tap, at P output
  // positions at once: each weight vector loaded serves them all, and each
  // position's sums keep the order they have alone.
  template <int BW, int P, int GROUP>
  __attribute__((always_inline)) void walk_packed(
      int q, const size_t (&base)[P], const T*& w,
      float32x4_t (&sums)[P][4][BW / 4]) const {
    // Per tap the weights are GROUP rows of BW values, one row per input lane. Lanes 4-7 add to
    // the same partial sums as lanes 0-3, as in the unpacked loop of vector_block. w leaves
    // pointing at the next group.
    constexpr int G = BW / 4;
    // Local sums: the compiler keeps them in registers over the walk.
    float32x4_t a[P][4][G];
#pragma GCC unroll 16
    // One flat index covers three dimensions. With P = 2 and G = 2, k = 13 is position 13 / 8 = 1,
    // partial sum 13 / 2 % 4 = 2, vector 13 % 2 = 1.
    for (int k = 0; k < P * 4 * G; k++)
      a[k / (4 * G)][k / G % 4][k % G] = sums[k / (4 * G)][k / G % 4][k % G];
    const T* c[GROUP / 4][P];
    for (int half = 0; half < GROUP / 4; half++)
      for (int n = 0; n < P; n++)
        c[half][n] = in_channel(q / 4 + half) + base[n];
    const T* wp = w;
    for (int t = 0; t < ks; t++) {
      const int o = offsets[t];
#pragma GCC unroll 2
      for (int half = 0; half < GROUP / 4; half++) {
        const T* wh = wp + half * 4 * BW;
        float32x4_t x[P];
#pragma GCC unroll 2
        for (int n = 0; n < P; n++)
          x[n] = S::load4(c[half][n] + o);
#pragma GCC unroll 2
        for (int g = 0; g < G; g++) {
          const float32x4_t w0 = S::load4(wh + 0 * BW + 4 * g);
          const float32x4_t w1 = S::load4(wh + 1 * BW + 4 * g);
          const float32x4_t w2 = S::load4(wh + 2 * BW + 4 * g);
          const float32x4_t w3 = S::load4(wh + 3 * BW + 4 * g);
#pragma GCC unroll 2
          for (int n = 0; n < P; n++) {
            // Each lane has its own partial sum, so these four multiply-adds do not wait for one
            // another.
            a[n][0][g] = vfmaq_laneq_f32(a[n][0][g], w0, x[n], 0);
            a[n][1][g] = vfmaq_laneq_f32(a[n][1][g], w1, x[n], 1);
            a[n][2][g] = vfmaq_laneq_f32(a[n][2][g], w2, x[n], 2);
            a[n][3][g] = vfmaq_laneq_f32(a[n][3][g], w3, x[n], 3);
          }
        }
      }
      wp += GROUP * BW;
    }
#pragma GCC unroll 16
    for (int k = 0; k < P * 4 * G; k++)
      sums[k / (4 * G)][k / G % 4][k % G] = a[k / (4 * G)][k / G % 4][k % G];
    w = wp;
  }

  // Packed input, P neighbouring positions of row i from column j.
  template <int BW, int P>
  void packed_positions(int p, int b, int i, int j) const {
    constexpr int G = BW / 4;
    size_t base[P];
    float32x4_t a[P][4][G];
    for (int n = 0; n < P; n++) {
      base[n] = position(i, j + n);
      start<G>(p, a[n]);
    }
    const T* w = weights->channel_ptr<T>(b);
    int q = 0;
    for (; q + 7 < Cin; q += 8)
      walk_packed<BW, P, 8>(q, base, w, a);
    if (q + 3 < Cin)
      walk_packed<BW, P, 4>(q, base, w, a);
    for (int n = 0; n < P; n++)
      finish<G>(p, i, j + n, a[n]);
  }

  // Output blocks of 8 and 4: four partial sums per output lane.
  template <int BW>
  void vector_block(int p, int b) const {
    constexpr int G = BW / 4;
    const T* kernel = weights->channel_ptr<T>(b);
    for (int i = 0; i < OH; i++) {
      int j = 0;
      if (ep == 4) {
        // Cin is a multiple of 4: the groups of 8 and 4 cover it.
        for (; j + 1 < OW; j += 2)
          packed_positions<BW, 2>(p, b, i, j);
        if (j < OW)
          packed_positions<BW, 1>(p, b, i, j);
        continue;
      }
      for (; j < OW; j++) {
        const size_t base = position(i, j);
        float32x4_t acc[4][G];
        start<G>(p, acc);
        const T* w = kernel;
        int q = 0;
        // Adds one input group over the taps and moves w and q past it. Using l & 3 keeps the
        // summing order of walk_packed, which matters because float addition is not associative.
        auto walk = [&](int group) {
          float x[8];
          for (int t = 0; t < ks; t++) {
            load_group(group, q, base, t, x);
            for (int l = 0; l < group; l++) {
              const float32x4_t xl = vdupq_n_f32(x[l]);
#pragma GCC unroll 2
              for (int g = 0; g < G; g++)
                acc[l & 3][g] = vfmaq_f32(acc[l & 3][g],
                                          S::load4(w + l * BW + 4 * g), xl);
            }
            w += group * BW;
          }
          q += group;
        };
        // Cin = 13 runs as 8, 4, 1. The weights must be packed in this order, since w just runs
        // on.
        while (q + 7 < Cin)
          walk(8);
        if (q + 3 < Cin)
          walk(4);
        if (q + 1 < Cin)
          walk(2);
        if (q < Cin)
          walk(1);
        finish<G>(p, i, j, acc);
      }
    }
  }

  // Output blocks of 2 and 1: 4-lane sums over the groups of 8 and 4, then
  // the small groups term by term.
  template <int BW>
  void scalar_block(int p, int b) const {
    const T* kernel = weights->channel_ptr<T>(b);
    for (int i = 0; i < OH; i++) {
      for (int j = 0; j < OW; j++) {
        const size_t base = position(i, j);
        float32x4_t s8a[BW], s8b[BW], s4[BW];
        for (int o = 0; o < BW; o++)
          s8a[o] = s8b[o] = s4[o] = vdupq_n_f32(0.f);
        const T* w = kernel;
        int q = 0;
        float x[8];
        while (q + 7 < Cin) {
          for (int t = 0; t < ks; t++) {
            load_group(8, q, base, t, x);
            const float32x4_t x0 = vld1q_f32(x), x1 = vld1q_f32(x + 4);
            for (int o = 0; o < BW; o++) {
              // In groups of 8 and 4 the weights are stored per output, with the group's inputs
              // adjacent, unlike the per-input rows of vector_block. Groups of 2 and 1 below
              // return to per-input rows.
              s8a[o] = vfmaq_f32(s8a[o], S::load4(w + o * 8), x0);
              s8b[o] = vfmaq_f32(s8b[o], S::load4(w + o * 8 + 4), x1);
            }
            w += 8 * BW;
          }
          q += 8;
        }
        if (q + 3 < Cin) {
          for (int t = 0; t < ks; t++) {
            load_group(4, q, base, t, x);
            const float32x4_t x0 = vld1q_f32(x);
            for (int o = 0; o < BW; o++)
              s4[o] = vfmaq_f32(s4[o], S::load4(w + o * 4), x0);
            w += 4 * BW;
          }
          q += 4;
        }
        float r[BW];
        for (int o = 0; o < BW; o++) {
          // The order of additions affects rounding: bias with the groups of 8, then the group of
          // 4, then single terms.
          r[o] = (bias ? bias[p + o] : 0.f) + hsum4(vaddq_f32(s8a[o], s8b[o]));
          r[o] = r[o] + hsum4(s4[o]);
        }
        auto terms = [&](int group) {
          for (int t = 0; t < ks; t++) {
            load_group(group, q, base, t, x);
            for (int l = 0; l < group; l++)
              for (int o = 0; o < BW; o++) {
                const float product = x[l] * S::load1(w + l * BW + o);
                r[o] = r[o] + product;
              }
            w += group * BW;
          }
          q += group;
        };
        if (q + 1 < Cin)
          terms(2);
        if (q < Cin)
          terms(1);
        const size_t pix = static_cast<size_t>(i) * OW + j;
        // Plain planes suffice here: packed output has a channel count divisible by 4, so it
        // leaves nothing for blocks of 2 and 1.
        for (int o = 0; o < BW; o++)
          S::store1(out_channel(p + o) + pix,
                    apply_fused_activation(act, params, r[o]));
      }
    }
  }
};

// Cout = 15 runs as blocks at p = 0, 8, 12 and 14 of widths 8, 4, 2 and 1, with b = 0 to 3, and
// the weight tensor must be cut the same way. bias and params may be empty.
template <class S>
void direct_conv_blocked(const Tensor& bottom, Tensor& top,
                         const Tensor& weights, const Tensor& bias, int kw,
                         int kh, int dx, int dy, int sx, int sy, int act,
                         const Tensor& params) {
  DirectConv<S> k;
  k.ep = bottom.elempack;
  k.op = top.elempack;
  k.W = bottom.w;
  k.Cin = bottom.c * k.ep;
  k.OW = top.w;
  k.OH = top.h;
  k.sx = sx;
  k.sy = sy;
  k.act = act;
  k.ks = kw * kh;
  const int Cout = top.c * k.op;
  assert(k.ep == 1 || k.ep == 4);
  assert(k.op == 1 || k.op == 4);
  assert(k.op == 1 || Cout % 4 == 0);
  // The last window must end inside the input: 4 output columns at stride 2, kernel width 3 and
  // dilation 1 need 6 + 2 + 1 = 9 columns.
  assert(bottom.w >= (k.OW - 1) * sx + (kw - 1) * dx + 1);
  assert(bottom.h >= (k.OH - 1) * sy + (kh - 1) * dy + 1);

  // Has to live until the block calls are done, because k.offsets points into it.
  std::vector<int> kernel_offsets;
  build_kernel_offsets(kernel_offsets, kw, kh, dx, dy, k.W, k.ep);
  k.offsets = kernel_offsets.data();
  k.bottom = &bottom;
  k.top = &top;
  k.weights = &weights;
  k.bias = bias.empty() ? nullptr : bias.ptr<const float>();
  k.params = params.empty() ? nullptr : params.ptr<const float>();

  int p = 0, b = 0;
  for (; p + 7 < Cout; p += 8, b++)
    k.template vector_block<8>(p, b);
  if (p + 3 < Cout) {
    k.template vector_block<4>(p, b);
    p += 4;
    b++;
  }
  if (p + 1 < Cout) {
    k.template scalar_block<2>(p, b);
    p += 2;
    b++;
  }
  if (p < Cout)
    k.template scalar_block<1>(p, b);
}

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }
inline int up8(int x) { return (x + 7) / 8 * 8; }
inline int up4(int x) { return (x + 3) / 4 * 4; }
inline int down4(int x) { return x / 4 * 4; }

struct TileRule {
  int unit;         // bytes per budget element
  int seed_divisor;  // 0: Winograd (M seed 8)
  // Budget elements charged per partial sum when K is split into several tiles.
  int partial_weight;
  bool int8_columns;  // byte budget and K granule 4
};

// Sets TILE_K from the cache size, TILE_M from M and the thread count, then TILE_N from the space
// these leave. TILE_M comes out a multiple of 8, TILE_N of 4, and TILE_K of 8, or of 4 with
// int8_columns. nT = 0 stands for the number of big cores.
void choose_tiles(const TileRule& rule, int M, int N, int K, int& TILE_M,
                  int& TILE_N, int& TILE_K, int nT) {
  assert(M >= 1 && K >= 1);
  const int t = nT ? nT : get_physical_big_cpu_count();
  const int l2 = get_cpu_level2_cache_size();
  const int budget = l2 / rule.unit;

  int tile_k;
  if (rule.int8_columns) {
    int kmax = down4((l2 - 16) / 8);
    if (kmax <= 4)
      kmax = 4;
    tile_k = std::min(up4(ceil_div(K, ceil_div(K, kmax))), kmax);
  } else {
    // K is split evenly rather than leaving a short last tile: K = 6000 with kmax = 5456 makes two
    // tiles of 3000. The floor of 8 also covers a tiny or negative budget.
    int kmax = 8 * ((budget - 32) / 96);
    if (kmax <= 8)
      kmax = 8;
    tile_k = std::min(up8(ceil_div(K, ceil_div(K, kmax))), kmax);
  }

  // Without a divisor the seed is 8. With divisor 32, M = 100 makes 4 pieces of 25, rounded up to
  // a seed of 32.
  int seed = 8;
  if (rule.seed_divisor)
    seed = std::max(up8(ceil_div(M, ceil_div(M, rule.seed_divisor))), 8);
  const int cap = std::min(get_physical_cpu_count(), t) * seed;
  int m = std::min(up8(ceil_div(M, ceil_div(M, cap))), cap);
  // Divides the tile among the threads: M = 100, seed 8 and 4 threads on 4 cores give m = 32, then
  // 32 / 4 = 8.
  if (t > 1)
    m = std::min(up8(std::max(m / t, 1)), m);

  TILE_M = m;
  TILE_K = tile_k;
  // N = 0 asks for the other two sizes alone; winograd_transform_kernel_int8 relies on this.
  if (N < 1)
    return;
  const int remaining = budget - m * tile_k;
  // With K split, partial sums stay live between K tiles and need room too. For a budget of
  // 131072, m = 8 and tile_k = K = 64, remaining is 130560 and nmax 2040, so N = 3000 becomes two
  // tiles of 1500.
  const int divisor =
      tile_k < K ? tile_k + rule.partial_weight * m : tile_k;
  int nmax = down4(remaining / divisor);
  if (nmax <= 4)
    nmax = 4;
  TILE_N = std::min(up4(ceil_div(N, ceil_div(N, nmax))), nmax);
}

}  // namespace

// Lists the taps row by row. A 3 x 3 kernel with dilation 1, W = 10 and elempack 4 gives 0, 4, 8,
// 40, 44, 48, 80, 84, 88.
void build_kernel_offsets(std::vector<int>& kernel_offsets, int kernel_w,
                          int kernel_h, int dilation_w, int dilation_h, int W,
                          int elempack) {
  construct_int_vector(kernel_offsets,
                       static_cast<size_t>(kernel_w) * kernel_h);
  int position = 0, t = 0;
  for (int y = 0; y < kernel_h; y++) {
    for (int x = 0; x < kernel_w; x++) {
      kernel_offsets[t++] = elempack * position;
      position += dilation_w;
    }
    position += dilation_h * W - kernel_w * dilation_w;
  }
}

#if defined(__aarch64__)
extern const ConvolutionHalfKernels kConvolutionHalfKernels;
// On other targets the function returns null, so callers must test the pointer before using the
// table.
const ConvolutionHalfKernels* convolution_half_kernels() {
  return &kConvolutionHalfKernels;
}
#else
const ConvolutionHalfKernels* convolution_half_kernels() {
  return nullptr;
}
#endif

void direct_conv_blocked_fp32(const Tensor& bottom, Tensor& top,
                              const Tensor& weights, const Tensor& bias,
                              int kernel_w, int kernel_h, int dilation_w,
                              int dilation_h, int stride_w, int stride_h,
                              int activation_type, const Tensor& params) {
  direct_conv_blocked<Fp32>(bottom, top, weights, bias, kernel_w, kernel_h,
                            dilation_w, dilation_h, stride_w, stride_h,
                            activation_type, params);
}

// bf16 applies to the stored elements; sums run in 32-bit floats and the bias is read as fp32.
void direct_conv_blocked_bf16(const Tensor& bottom, Tensor& top,
                              const Tensor& weights, const Tensor& bias,
                              int kernel_w, int kernel_h, int dilation_w,
                              int dilation_h, int stride_w, int stride_h,
                              int activation_type, const Tensor& params) {
  direct_conv_blocked<Bf16>(bottom, top, weights, bias, kernel_w, kernel_h,
                            dilation_w, dilation_h, stride_w, stride_h,
                            activation_type, params);
}

void direct_conv_blocked_fp16_storage(const Tensor& bottom, Tensor& top,
                                      const Tensor& weights,
                                      const Tensor& bias, int kernel_w,
                                      int kernel_h, int dilation_w,
                                      int dilation_h, int stride_w,
                                      int stride_h, int activation_type,
                                      const Tensor& params) {
  direct_conv_blocked<Fp16s>(bottom, top, weights, bias, kernel_w, kernel_h,
                             dilation_w, dilation_h, stride_w, stride_h,
                             activation_type, params);
}

void choose_winograd_tiles(int M, int N, int K, int& TILE_M, int& TILE_N,
                           int& TILE_K, int nT) {
  choose_tiles({4, 0, 1, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

void choose_conv_gemm_tiles(int M, int N, int K, int& TILE_M, int& TILE_N,
                            int& TILE_K, int nT) {
  choose_tiles({4, 32, 1, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

// A partial sum counts as two 2-byte elements, which lowers TILE_N when K is split.
void choose_conv_gemm_tiles_bf16(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT) {
  choose_tiles({2, 32, 2, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

// Values are 16-bit and sums 32-bit, hence the weight of 2. The kernel transform and the
// convolution must pass the same M, K and nT to get the same TILE_M and TILE_K.
void choose_winograd_tiles_int8(int M, int N, int K, int& TILE_M, int& TILE_N,
                                int& TILE_K, int nT) {
  choose_tiles({2, 0, 2, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

// The budget is in bytes, with a partial sum worth 4, and TILE_K is rounded to 4 instead of 8.
void choose_conv_gemm_tiles_int8(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT) {
  choose_tiles({1, 32, 4, true}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

void choose_winograd_tiles_fp16(int M, int N, int K, int& TILE_M, int& TILE_N,
                                int& TILE_K, int nT) {
  choose_tiles({2, 0, 1, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

void choose_conv_gemm_tiles_fp16(int M, int N, int K, int& TILE_M,
                                 int& TILE_N, int& TILE_K, int nT) {
  choose_tiles({2, 64, 1, false}, M, N, K, TILE_M, TILE_N, TILE_K, nT);
}

}  // namespace qvex
