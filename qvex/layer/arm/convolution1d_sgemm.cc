#include "qvex/layer/arm/convolution1d_sgemm.h"

#include <assert.h>

#include <algorithm>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution1d_arm.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// Four weights; the split schedule loads them as two 64-bit halves, which
// some cores issue alongside the multiply-adds.
template <bool kSplit>
inline float32x4_t load_a(const float* p) {
  if (kSplit)
    return vcombine_f32(vld1_f32(p), vld1_f32(p + 2));
  return vld1q_f32(p);
}

// acc + w x lane |lane| of x, fused; |lane| folds to a constant once the
// callers' loops are unrolled.
inline float32x4_t fma_lane(float32x4_t acc, float32x4_t w, float32x4_t x,
                            int lane) {
  switch (lane) {
    case 0:
      return vfmaq_laneq_f32(acc, w, x, 0);
    case 1:
      return vfmaq_laneq_f32(acc, w, x, 1);
    case 2:
      return vfmaq_laneq_f32(acc, w, x, 2);
    default:
      return vfmaq_laneq_f32(acc, w, x, 3);
  }
}

// Sums kept within the steps of four k.
constexpr int split_sums(int rows, int cols) {
  return (rows == 4 && cols == 1) ? 4
         : ((rows == 8 && cols == 1) || (rows == 4 && cols == 2)) ? 2
                                                                   : 1;
}

// Which sum takes the term of step position u (k mod 4); sum 0 holds the
// start value.
template <int S>
constexpr int slot(int u) {
  return S == 1 ? 0 : S == 2 ? ((u & 1) ? 0 : 1) : (u == 3 ? 0 : u == 0 ? 3 : u);
}

// Vector registers: 32 on arm64, 16 with SIMDe on x86.
#if defined(__aarch64__)
constexpr int kVectorRegisters = 32;
#else
constexpr int kVectorRegisters = 16;
#endif

// Whether the 8-row tiles keep all their sums in registers at once: with
// 32 vector registers, yes; with 16 the wide ones run as two 4-row halves
// over the same panels, each sum in the same order.
constexpr bool kWholeEightRows = kVectorRegisters >= 32;

// G groups of 4 channels of a micro-tile of C positions over d k, with S
// sums per output (split_sums of the whole tile) and weight runs AS floats
// apart: |src| the start rows (C runs of 4 lanes each, |src_stride| floats
// apart per group) or |bias| when |src| is null; results to |dst| in the
// same shape.
template <int G, int C, int S, int AS, int kSchedule>
void tile_rows(const float* a, const float* b, int d, const float* src,
               size_t src_stride, const float* bias, float* dst,
               size_t dst_stride) {
  float32x4_t s[S][G][C];
#pragma GCC unroll 2
  for (int g = 0; g < G; g++) {
#pragma GCC unroll 12
    for (int c = 0; c < C; c++) {
      s[0][g][c] = src ? vld1q_f32(src + g * src_stride + c * 4)
                   : bias ? vld1q_f32(bias + 4 * g)
                          : vdupq_n_f32(0.f);
#pragma GCC unroll 4
      for (int j = 1; j < S; j++)
        s[j][g][c] = vdupq_n_f32(0.f);
    }
  }
  int steps = d / 4;
  if constexpr (kVectorRegisters < 32 && G == 1 && S == 1 && C % 4 == 0) {
    // One group of sums in 16 registers: a step at a time. Unrolled, the
    // next step's loads are hoisted over this one's multiply-adds and sums
    // spill; with 32 registers the unrolled loop below takes a fifth fewer
    // instructions.
    for (int q = 0; q < steps; q++) {
#if defined(__GNUC__)
      __builtin_prefetch(a + 4 * AS + (kSchedule == 2 ? 64 : 128));
      __builtin_prefetch(b + 4 * C + (kSchedule == 2 ? 96 : 128));
#endif
#pragma GCC unroll 1
      for (int u = 0; u < 4; u++) {
        const float32x4_t w = load_a<kSchedule != 0>(a);
        float32x4_t x[C / 4];
#pragma GCC unroll 3
        for (int j = 0; j < C / 4; j++)
          x[j] = vld1q_f32(b + 4 * j);
#pragma GCC unroll 12
        for (int c = 0; c < C; c++)
          s[0][0][c] = fma_lane(s[0][0][c], w, x[c / 4], c % 4);
        a += AS;
        b += C;
      }
    }
    steps = 0;
  }
  for (int q = 0; q < steps; q++) {
#if defined(__GNUC__)
    // 512 bytes ahead; the padded split schedule 256 and 384.
    __builtin_prefetch(a + 4 * AS + (kSchedule == 2 ? 64 : 128));
    __builtin_prefetch(b + 4 * C + (kSchedule == 2 ? 96 : 128));
#endif
#pragma GCC unroll 4
    for (int u = 0; u < 4; u++) {
      float32x4_t w[G];
#pragma GCC unroll 2
      for (int g = 0; g < G; g++)
        w[g] = load_a<kSchedule != 0>(a + 4 * g);
      if (C % 4 == 0) {
        // Column values four at a time, multiplied by lane.
        float32x4_t x[C / 4 + (C < 4)];
#pragma GCC unroll 3
        for (int j = 0; j < C / 4; j++)
          x[j] = vld1q_f32(b + 4 * j);
#pragma GCC unroll 12
        for (int c = 0; c < C; c++) {
#pragma GCC unroll 2
          for (int g = 0; g < G; g++)
            s[slot<S>(u)][g][c] =
                fma_lane(s[slot<S>(u)][g][c], w[g], x[c / 4], c % 4);
        }
      } else {
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
          const float32x4_t x = vdupq_n_f32(b[c]);
#pragma GCC unroll 2
          for (int g = 0; g < G; g++)
            s[slot<S>(u)][g][c] = vfmaq_f32(s[slot<S>(u)][g][c], w[g], x);
        }
      }
      a += AS;
      b += C;
    }
  }
#pragma GCC unroll 2
  for (int g = 0; g < G; g++) {
#pragma GCC unroll 12
    for (int c = 0; c < C; c++) {
      if (S == 2)
        s[0][g][c] = vaddq_f32(s[0][g][c], s[S - 1][g][c]);
      if (S == 4)
        s[0][g][c] = vaddq_f32(vaddq_f32(s[0][g][c], s[1 % S][g][c]),
                               vaddq_f32(s[2 % S][g][c], s[3 % S][g][c]));
    }
  }
  for (int k = d / 4 * 4; k < d; k++) {
    float32x4_t w[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; g++)
      w[g] = load_a<kSchedule != 0>(a + 4 * g);
#pragma GCC unroll 12
    for (int c = 0; c < C; c++) {
      const float32x4_t x = vdupq_n_f32(b[c]);
#pragma GCC unroll 2
      for (int g = 0; g < G; g++)
        s[0][g][c] = vfmaq_f32(s[0][g][c], w[g], x);
    }
    a += AS;
    b += C;
  }
#pragma GCC unroll 2
  for (int g = 0; g < G; g++)
#pragma GCC unroll 12
    for (int c = 0; c < C; c++)
      vst1q_f32(dst + g * dst_stride + c * 4, s[0][g][c]);
}

// One micro-tile of R rows and C columns.
template <int R, int C, int kSchedule>
void micro_tile(const float* a, const float* b, int d, const float* src,
                size_t src_stride, const float* bias, float* dst,
                size_t dst_stride) {
  constexpr int S = split_sums(R, C);
  if (R == 8 && C >= 8 && !kWholeEightRows) {
    tile_rows<1, C, S, R, kSchedule>(a, b, d, src, src_stride, bias, dst,
                                  dst_stride);
    tile_rows<1, C, S, R, kSchedule>(a + 4, b, d, src ? src + src_stride : src,
                                  src_stride, bias ? bias + 4 : bias,
                                  dst + dst_stride, dst_stride);
  } else {
    tile_rows<R / 4, C, S, R, kSchedule>(a, b, d, src, src_stride, bias, dst,
                                      dst_stride);
  }
}

using MicroTile = void (*)(const float*, const float*, int, const float*,
                           size_t, const float*, float*, size_t);

template <int kSchedule>
MicroTile micro_tile_for(int rows, int cols) {
  const bool eight = rows == 8;
  switch (cols) {
    case 12:
      return eight ? micro_tile<8, 12, kSchedule> : micro_tile<4, 12, kSchedule>;
    case 8:
      return eight ? micro_tile<8, 8, kSchedule> : micro_tile<4, 8, kSchedule>;
    case 4:
      return eight ? micro_tile<8, 4, kSchedule> : micro_tile<4, 4, kSchedule>;
    case 2:
      return eight ? micro_tile<8, 2, kSchedule> : micro_tile<4, 2, kSchedule>;
    default:
      return eight ? micro_tile<8, 1, kSchedule> : micro_tile<4, 1, kSchedule>;
  }
}

MicroTile micro_tile_for(int rows, int cols, int schedule) {
  return schedule == 2   ? micro_tile_for<2>(rows, cols)
         : schedule == 1 ? micro_tile_for<1>(rows, cols)
                         : micro_tile_for<0>(rows, cols);
}

// Column group widths: 12 while 12 remain, then at most one 8, 4, 2, 1.
inline int column_group(int remaining) {
  return remaining >= 12  ? 12
         : remaining >= 8 ? 8
         : remaining >= 4 ? 4
         : remaining >= 2 ? 2
                          : 1;
}

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }

struct Chunk {
  const float* input;  // padded input, 4 lanes
  size_t input_w;      // positions per input row
  int kernel_w, dilation_w, stride_w;
  int c0;  // first output position of the chunk
};

// |G| consecutive four-lane elements -> four runs of |G| lanes.
template <int G>
inline void transpose_elements(const float* p, float* dst) {
  for (int x = 0; x < G; x += 4) {
    const float32x4_t c0 = vld1q_f32(p + 4 * x), c1 = vld1q_f32(p + 4 * x + 4);
    const float32x4_t c2 = vld1q_f32(p + 4 * x + 8), c3 = vld1q_f32(p + 4 * x + 12);
    const float64x2_t t0 = vreinterpretq_f64_f32(vzip1q_f32(c0, c1));
    const float64x2_t t1 = vreinterpretq_f64_f32(vzip2q_f32(c0, c1));
    const float64x2_t t2 = vreinterpretq_f64_f32(vzip1q_f32(c2, c3));
    const float64x2_t t3 = vreinterpretq_f64_f32(vzip2q_f32(c2, c3));
    vst1q_f32(dst + x, vreinterpretq_f32_f64(vzip1q_f64(t0, t2)));
    vst1q_f32(dst + G + x, vreinterpretq_f32_f64(vzip2q_f64(t0, t2)));
    vst1q_f32(dst + 2 * G + x, vreinterpretq_f32_f64(vzip1q_f64(t1, t3)));
    vst1q_f32(dst + 3 * G + x, vreinterpretq_f32_f64(vzip2q_f64(t1, t3)));
  }
}

// The column panel of column tile [j0, j0 + n) and K tile [k0, k0 + d).
void fill_column_panel(const Chunk& ch, int j0, int n, int k0, int d,
                       float* dst) {
  for (int x = j0; x < j0 + n;) {
    const int g = column_group(j0 + n - x);
    for (int kq = k0 / 4; kq < (k0 + d) / 4; kq++) {
      const int row = kq / ch.kernel_w;
      const int t = kq % ch.kernel_w;
      const float* in = ch.input + static_cast<size_t>(row) * ch.input_w * 4;
      if (ch.stride_w == 1) {
        // Consecutive positions: transpose g four-lane elements.
        const float* p =
            in + (static_cast<size_t>(ch.c0 + x) +
                  static_cast<size_t>(ch.dilation_w) * t) * 4;
        switch (g) {
          case 12: transpose_elements<12>(p, dst); break;
          case 8: transpose_elements<8>(p, dst); break;
          case 4: transpose_elements<4>(p, dst); break;
          default:
            for (int l = 0; l < 4; l++)
              for (int xi = 0; xi < g; xi++)
                dst[l * g + xi] = p[xi * 4 + l];
            break;
        }
      } else {
        for (int xi = 0; xi < g; xi++) {
          const size_t pos =
              static_cast<size_t>(ch.stride_w) * (ch.c0 + x + xi) +
              static_cast<size_t>(ch.dilation_w) * t;
          const float32x4_t v = vld1q_f32(in + pos * 4);
          dst[0 * g + xi] = vgetq_lane_f32(v, 0);
          dst[1 * g + xi] = vgetq_lane_f32(v, 1);
          dst[2 * g + xi] = vgetq_lane_f32(v, 2);
          dst[3 * g + xi] = vgetq_lane_f32(v, 3);
        }
      }
      dst += 4 * g;
    }
    x += g;
  }
}

}  // namespace

void convolution1d_micro_tile(int rows, int cols, const float* a,
                              const float* b, int d, const float* start,
                              const float* bias, float* sums,
                              int schedule) {
  assert(rows == 8 || rows == 4);
  const size_t stride = static_cast<size_t>(cols) * 4;
  micro_tile_for(rows, cols, schedule)(a, b, d, start, stride, bias, sums,
                                         stride);
}

int convolution1d_sgemm(const int& outw, const int& chunk,
                        const Convolution1DArm& layer, const int& extent,
                        const Tensor& bottom, const int& elempack,
                        const int64_t& bottom_w, Tensor& top,
                        const int& out_elempack, const int64_t& top_w,
                        const int& threads, const Option& opt) {
  (void)extent;
  assert(elempack == 4 && out_elempack == 4);
  assert(chunk >= 4 && chunk % 4 == 0);
  if (outw < 1)
    return 0;
  const int M = out_elempack * top.h;
  const int K = elempack * bottom.h * layer.kernel_w;
  const Tensor& tiles = layer.weight_data_gemm_tiles;
  const float* bias =
      layer.bias_data.empty() ? nullptr : layer.bias_data.ptr<const float>();
  // Split loads where asked; cores without half arithmetic get the padded
  // form of the split schedule.
  const int schedule = !opt.use_split_load_kernels ? 0
                       : cpu_support_arm_fp16()    ? 1
                                                   : 2;

  Chunk ch;
  ch.input = bottom.ptr<const float>();
  ch.input_w = static_cast<size_t>(bottom_w);
  ch.kernel_w = layer.kernel_w;
  ch.dilation_w = layer.dilation_w;
  ch.stride_w = layer.stride_w;

  for (int c0 = 0; c0 < outw; c0 += chunk) {
    const int N = std::min(outw - c0, chunk);
    ch.c0 = c0;
    int TILE_M = 0, TILE_N = 0, TILE_K = 0;
    choose_conv_gemm_tiles(M, N, K, TILE_M, TILE_N, TILE_K, threads);
    const int nK = ceil_div(K, TILE_K);
    const int nN = ceil_div(N, TILE_N);

    Tensor column_panels;
    column_panels.create_3d(TILE_N * TILE_K, nK, nN, 4u,
                            opt.workspace_allocator);
    if (column_panels.empty())
      return -100;
    for (int q = 0; q < nK * nN; q++) {
      const int kt = q % nK, jt = q / nK;
      const int j0 = jt * TILE_N, k0 = kt * TILE_K;
      fill_column_panel(ch, j0, std::min(TILE_N, N - j0), k0,
                        std::min(TILE_K, K - k0),
                        column_panels.channel_ptr<float>(jt) +
                            static_cast<size_t>(kt) * TILE_N * TILE_K);
    }

    Tensor partial_sums;
    if (K > TILE_K) {
      partial_sums.create_3d(TILE_N * TILE_M, 1, std::max(threads, 1), 4u,
                             opt.workspace_allocator);
      if (partial_sums.empty())
        return -100;
    }

    const size_t out_row = static_cast<size_t>(top_w) * 4;
    for (int i0 = 0; i0 < M; i0 += TILE_M) {
      const int rows = std::min(TILE_M, M - i0);
      float* slice = partial_sums.empty()
                         ? nullptr
                         : partial_sums.channel_ptr<float>(
                               get_worker_thread_index());
      for (int j0 = 0; j0 < N; j0 += TILE_N) {
        const int cols = std::min(TILE_N, N - j0);
        for (int k0 = 0; k0 < K; k0 += TILE_K) {
          const int d = std::min(TILE_K, K - k0);
          const bool first = k0 == 0;
          const bool last = k0 + TILE_K >= K;
          const float* a = tiles.channel_ptr<const float>(i0 / TILE_M) +
                           static_cast<size_t>(k0 / TILE_K) * tiles.w;
          const float* panel =
              column_panels.channel_ptr<const float>(j0 / TILE_N) +
              static_cast<size_t>(k0 / TILE_K) * TILE_N * TILE_K;
          float* sp = slice;
          for (int ii = 0; ii < rows;) {
            const int r = rows - ii >= 8 ? 8 : 4;
            const float* b = panel;
            const float* row_bias = bias ? bias + i0 + ii : nullptr;
            float* out = top.ptr<float>() +
                         static_cast<size_t>((i0 + ii) / 4) * out_row;
            for (int jj = 0; jj < cols;) {
              const int g = column_group(cols - jj);
              const MicroTile tile = micro_tile_for(r, g, schedule);
              const size_t run = static_cast<size_t>(g) * 4;
              const float* src = first ? nullptr : sp;
              if (last) {
                float* dst =
                    out + static_cast<size_t>(c0 + j0 + jj) * 4;
                tile(a, b, d, src, run, row_bias, dst, out_row);
              } else {
                tile(a, b, d, src, run, row_bias, sp, run);
              }
              if (!first || !last)
                sp += static_cast<size_t>(r) * g;
              b += static_cast<size_t>(g) * d;
              jj += g;
            }
            a += static_cast<size_t>(r) * d;
            ii += r;
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace qvex
