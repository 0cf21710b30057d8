#include "qvex/layer/arm/convolution_int8_kernels.h"

#include <assert.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/convolution_kernels.h"

namespace qvex {
namespace {

// The size of the block starting at |pos| of |count| (8 while 8 remain,
// then 4, 2, 1).
inline int BlockAt(int pos, int count) {
  const int left = count - pos;
  if (left >= 8)
    return 8;
  if (left >= 4)
    return 4;
  if (left >= 2)
    return 2;
  return 1;
}

inline int32_t* SumAt(const Tensor& top, int m, int n) {
  const int e = top.elempack;
  return static_cast<int32_t*>(top.data) +
         static_cast<size_t>(m / e) * top.cstep * e +
         static_cast<size_t>(n) * e + m % e;
}

// Where weight[q][p][kpos] of A's column |t| comes from, for elempack |ep|.
inline void SplitK(int t, int maxk, int ep, int& p, int& kpos) {
  if (ep == 8) {
    kpos = (t / 8) % maxk;
    p = t / (8 * maxk) * 8 + t % 8;
  } else {
    kpos = t % maxk;
    p = t / maxk;
  }
}

// The input bytes of K index |t|: byte of the column at pixel offset |pix|
// (y * sy * W + x * sx) is the result's [pix * ep].
inline const int8_t* KSource(const Tensor& bottom, int t, int maxk, int kw,
                             int dx, int dy) {
  const int ep = bottom.elempack;
  int kpos, lane, plane;
  if (ep == 8) {
    plane = t / (8 * maxk);
    kpos = (t / 8) % maxk;
    lane = t % 8;
  } else {
    plane = t / maxk;
    kpos = t % maxk;
    lane = 0;
  }
  const int ky = kpos / kw;
  const int kx = kpos % kw;
  return bottom.channel_ptr<const int8_t>(plane) +
         (static_cast<size_t>(ky) * dy * bottom.w +
          static_cast<size_t>(kx) * dx) *
             ep +
         lane;
}

// The general packer; the fixed-geometry members call it with constants so
// that the index arithmetic folds.
__attribute__((always_inline)) inline void PackInputTile(
    const Tensor& bottom, Tensor& tile, int j, int max_jj, int k, int max_kk,
    int kw, int kh, int dx, int dy, int sx, int sy) {
  const int maxk = kw * kh;
  const int ep = bottom.elempack;
  const int W = bottom.w;
  const int outw = (W - dx * (kw - 1) - 1) / sx + 1;
  int8_t* out = static_cast<int8_t*>(tile.data);
  for (int jj = 0; jj < max_jj;) {
    const int n = BlockAt(jj, max_jj);
    size_t pix[8];
    const int first = j + jj;
    const int y0 = first / outw;
    const int x0 = first % outw;
    if (x0 + n <= outw) {
      // One output row: the block reads one strided run per K index.
      const size_t base = static_cast<size_t>(y0) * sy * W +
                          static_cast<size_t>(x0) * sx;
      for (int c = 0; c < n; c++)
        pix[c] = (base + static_cast<size_t>(c) * sx) * ep;
    } else {
      for (int c = 0; c < n; c++) {
        const int col = first + c;
        pix[c] = (static_cast<size_t>(col / outw) * sy * W +
                  static_cast<size_t>(col % outw) * sx) *
                 ep;
      }
    }
    int kk = 0;
    for (; kk + 1 < max_kk; kk += 2) {
      const int8_t* s0 = KSource(bottom, k + kk, maxk, kw, dx, dy);
      const int8_t* s1 = KSource(bottom, k + kk + 1, maxk, kw, dx, dy);
      for (int c = 0; c < n; c++) {
        out[0] = s0[pix[c]];
        out[1] = s1[pix[c]];
        out += 2;
      }
    }
    if (kk < max_kk) {
      const int8_t* s0 = KSource(bottom, k + kk, maxk, kw, dx, dy);
      for (int c = 0; c < n; c++)
        *out++ = s0[pix[c]];
    }
    jj += n;
  }
}

// R rows by C columns of one tile pair; |a| and |b| start at the blocks.
template <int R, int C>
void GemmBlock(const int8_t* a, const int8_t* b, int32_t* partial,
               const Tensor& top, int m0, int n0, int k, int max_kk,
               bool last) {
  int32_t s[R][C];
  if (k == 0) {
    memset(s, 0, sizeof(s));
  } else {
    memcpy(s, partial, sizeof(s));
  }
  int kk = 0;
  for (; kk + 1 < max_kk; kk += 2) {
    for (int r = 0; r < R; r++) {
      const int32_t a0 = a[2 * r];
      const int32_t a1 = a[2 * r + 1];
      for (int c = 0; c < C; c++)
        s[r][c] += a0 * b[2 * c] + a1 * b[2 * c + 1];
    }
    a += 2 * R;
    b += 2 * C;
  }
  if (kk < max_kk) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        s[r][c] += static_cast<int32_t>(a[r]) * b[c];
  }
  if (!last) {
    memcpy(partial, s, sizeof(s));
    return;
  }
  for (int r = 0; r < R; r++)
    for (int c = 0; c < C; c++)
      *SumAt(top, m0 + r, n0 + c) = s[r][c];
}

template <int R>
void GemmRowBlock(int C, const int8_t* a, const int8_t* b, int32_t* partial,
                  const Tensor& top, int m0, int n0, int k, int max_kk,
                  bool last) {
  switch (C) {
    case 8:
      GemmBlock<R, 8>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    case 4:
      GemmBlock<R, 4>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    case 2:
      GemmBlock<R, 2>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
    default:
      GemmBlock<R, 1>(a, b, partial, top, m0, n0, k, max_kk, last);
      break;
  }
}

}  // namespace

int pack_conv_weights_int8(const Tensor& weight_data, Tensor& packed,
                           int num_input, int num_output, int maxk,
                           Allocator* allocator) {
  const int in_blocks = num_input / 8 + num_input % 8;
  int out_blocks = 0;
  for (int q = 0; q < num_output; q += BlockAt(q, num_output))
    out_blocks++;
  packed.create_3d_packed(maxk, in_blocks, out_blocks, 64u, 64, allocator);
  if (packed.empty())
    return -100;
  const int8_t* w = weight_data.ptr<const int8_t>();
  auto weight = [&](int q, int p, int k) {
    return w[(static_cast<size_t>(q) * num_input + p) * maxk + k];
  };
  int block = 0;
  for (int q0 = 0; q0 < num_output; block++) {
    const int ob = BlockAt(q0, num_output);
    int8_t* dst = packed.channel_ptr<int8_t>(block);
    int ib = 0;
    for (int p0 = 0; p0 < num_input; ib++) {
      const int width = num_input - p0 >= 8 ? 8 : 1;
      for (int k = 0; k < maxk; k++) {
        int8_t* cell = dst + (static_cast<size_t>(ib) * maxk + k) * 64;
        memset(cell, 0, 64);
        if (width == 8) {
          for (int m = 0; m < 4; m++)
            for (int j = 0; j < ob; j++) {
              cell[(m * ob + j) * 2] = weight(q0 + j, p0 + 2 * m, k);
              cell[(m * ob + j) * 2 + 1] = weight(q0 + j, p0 + 2 * m + 1, k);
            }
        } else {
          for (int j = 0; j < ob; j++)
            cell[j] = weight(q0 + j, p0, k);
        }
      }
      p0 += width;
    }
    q0 += ob;
  }
  return 0;
}

void conv_packed_int8(const Tensor& bottom, Tensor& top, const Tensor& weights,
                      int kernel_w, int kernel_h, int dilation_w,
                      int dilation_h, int stride_w, int stride_h) {
  const int maxk = kernel_w * kernel_h;
  const int ep = bottom.elempack;
  const int W = bottom.w;
  const int num_input = bottom.c * ep;
  const int num_output = top.c * top.elempack;
  const int outw = top.w;
  const int outh = top.h;
  assert(ep == 1 || ep == 8);
  std::vector<size_t> offsets(maxk);
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      offsets[ky * kernel_w + kx] =
          static_cast<size_t>(ky) * dilation_h * W +
          static_cast<size_t>(kx) * dilation_w;
  int block = 0;
  for (int q0 = 0; q0 < num_output; block++) {
    const int ob = BlockAt(q0, num_output);
    const int8_t* wblock = weights.channel_ptr<const int8_t>(block);
    for (int y = 0; y < outh; y++) {
      for (int x = 0; x < outw; x++) {
        const size_t base = static_cast<size_t>(y) * stride_h * W +
                            static_cast<size_t>(x) * stride_w;
        int32_t s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int ib = 0;
        for (int p0 = 0; p0 < num_input; ib++) {
          const int width = num_input - p0 >= 8 ? 8 : 1;
          for (int k = 0; k < maxk; k++) {
            const int8_t* cell =
                wblock + (static_cast<size_t>(ib) * maxk + k) * 64;
            const size_t at = base + offsets[k];
            if (width == 8) {
              int8_t v[8];
              if (ep == 8) {
                memcpy(v, bottom.channel_ptr<const int8_t>(p0 / 8) + at * 8,
                       8);
              } else {
                for (int l = 0; l < 8; l++)
                  v[l] = bottom.channel_ptr<const int8_t>(p0 + l)[at];
              }
              for (int m = 0; m < 4; m++)
                for (int j = 0; j < ob; j++)
                  s[j] += cell[(m * ob + j) * 2] * v[2 * m] +
                          cell[(m * ob + j) * 2 + 1] * v[2 * m + 1];
            } else {
              const int32_t v = bottom.channel_ptr<const int8_t>(p0)[at];
              for (int j = 0; j < ob; j++)
                s[j] += cell[j] * v;
            }
          }
          p0 += width;
        }
        const int n = y * outw + x;
        for (int j = 0; j < ob; j++)
          *SumAt(top, q0 + j, n) = s[j];
      }
    }
    q0 += ob;
  }
}

int pack_conv_gemm_weights_int8(const Tensor& weight_data, Tensor& packed,
                                int num_input, int num_output, int kernel_w,
                                int kernel_h, int elempack, int nT,
                                Allocator* allocator) {
  const int maxk = kernel_w * kernel_h;
  const int M = num_output;
  const int K = maxk * num_input;
  int TILE_M, TILE_N, TILE_K;
  choose_conv_gemm_tiles_int8(M, 0, K, TILE_M, TILE_N, TILE_K, nT);
  const int nM = (M + TILE_M - 1) / TILE_M;
  const int nK = (K + TILE_K - 1) / TILE_K;
  packed.create_3d(TILE_M * TILE_K, nK, nM, 1u, allocator);
  if (packed.empty())
    return -100;
  const int8_t* w = weight_data.ptr<const int8_t>();
  auto A = [&](int q, int t) {
    int p, kpos;
    SplitK(t, maxk, elempack, p, kpos);
    return w[(static_cast<size_t>(q) * num_input + p) * maxk + kpos];
  };
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    for (int k = 0; k < K; k += TILE_K) {
      const int max_kk = std::min(K - k, TILE_K);
      int8_t* out = packed.channel_ptr<int8_t>(i / TILE_M) +
                    static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K;
      for (int ii = 0; ii < max_ii;) {
        const int R = BlockAt(ii, max_ii);
        int kk = 0;
        for (; kk + 1 < max_kk; kk += 2)
          for (int r = 0; r < R; r++) {
            *out++ = A(i + ii + r, k + kk);
            *out++ = A(i + ii + r, k + kk + 1);
          }
        if (kk < max_kk)
          for (int r = 0; r < R; r++)
            *out++ = A(i + ii + r, k + kk);
        ii += R;
      }
    }
  }
  return 0;
}

void pack_conv_gemm_input_tile_int8(const Tensor& bottom, Tensor& tile, int j,
                                    int max_jj, int k, int max_kk,
                                    int kernel_w, int kernel_h, int dilation_w,
                                    int dilation_h, int stride_w,
                                    int stride_h) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, kernel_w, kernel_h,
                dilation_w, dilation_h, stride_w, stride_h);
}

void pack_conv_gemm_input_tile_int8_1x1s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 1, 1, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_3x3s1(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 3, 3, 1, 1, 1, 1);
}
void pack_conv_gemm_input_tile_int8_3x3s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 3, 3, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_5x5s1(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 5, 5, 1, 1, 1, 1);
}
void pack_conv_gemm_input_tile_int8_5x5s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 5, 5, 1, 1, 2, 2);
}
void pack_conv_gemm_input_tile_int8_7x7s2(const Tensor& bottom, Tensor& tile,
                                          int j, int max_jj, int k,
                                          int max_kk) {
  PackInputTile(bottom, tile, j, max_jj, k, max_kk, 7, 7, 1, 1, 2, 2);
}

void pack_conv_gemm_input_tile_int8_any(const Tensor& bottom, Tensor& tile,
                                        int j, int max_jj, int k, int max_kk,
                                        int kernel_w, int kernel_h,
                                        int dilation_w, int dilation_h,
                                        int stride_w, int stride_h) {
  const bool d1 = dilation_w == 1 && dilation_h == 1;
  const bool s1 = stride_w == 1 && stride_h == 1;
  const bool s2 = stride_w == 2 && stride_h == 2;
  const int kw = kernel_w, kh = kernel_h;
  if (kw == 1 && kh == 1 && s2) {
    pack_conv_gemm_input_tile_int8_1x1s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 3 && kh == 3 && s1) {
    pack_conv_gemm_input_tile_int8_3x3s1(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 3 && kh == 3 && s2) {
    pack_conv_gemm_input_tile_int8_3x3s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 5 && kh == 5 && s1) {
    pack_conv_gemm_input_tile_int8_5x5s1(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 5 && kh == 5 && s2) {
    pack_conv_gemm_input_tile_int8_5x5s2(bottom, tile, j, max_jj, k, max_kk);
  } else if (d1 && kw == 7 && kh == 7 && s2) {
    pack_conv_gemm_input_tile_int8_7x7s2(bottom, tile, j, max_jj, k, max_kk);
  } else {
    pack_conv_gemm_input_tile_int8(bottom, tile, j, max_jj, k, max_kk, kw, kh,
                                   dilation_w, dilation_h, stride_w,
                                   stride_h);
  }
}

void gemm_tile_int8(const int8_t* a_tile, const int8_t* b_tile,
                    int32_t* partial, Tensor& top, int i, int max_ii, int j,
                    int max_jj, int k, int max_kk, bool last) {
  for (int ii = 0; ii < max_ii;) {
    const int R = BlockAt(ii, max_ii);
    const int8_t* a = a_tile + static_cast<size_t>(ii) * max_kk;
    for (int jj = 0; jj < max_jj;) {
      const int C = BlockAt(jj, max_jj);
      const int8_t* b = b_tile + static_cast<size_t>(jj) * max_kk;
      int32_t* p = partial ? partial + ii * max_jj + jj * R : nullptr;
      switch (R) {
        case 8:
          GemmRowBlock<8>(C, a, b, p, top, i + ii, j + jj, k, max_kk, last);
          break;
        case 4:
          GemmRowBlock<4>(C, a, b, p, top, i + ii, j + jj, k, max_kk, last);
          break;
        case 2:
          GemmRowBlock<2>(C, a, b, p, top, i + ii, j + jj, k, max_kk, last);
          break;
        default:
          GemmRowBlock<1>(C, a, b, p, top, i + ii, j + jj, k, max_kk, last);
          break;
      }
      jj += C;
    }
    ii += R;
  }
}

int conv_gemm_int8(const Tensor& bottom, Tensor& top, const Tensor& weights,
                   int kernel_w, int kernel_h, int dilation_w, int dilation_h,
                   int stride_w, int stride_h, int nT, const Option& opt) {
  const int maxk = kernel_w * kernel_h;
  const int M = top.c * top.elempack;
  const int N = top.w * top.h;
  const int K = bottom.c * bottom.elempack * maxk;
  if (M == 0 || N == 0 || K == 0)
    return 0;
  int TILE_M, TILE_N, TILE_K;
  choose_conv_gemm_tiles_int8(M, N, K, TILE_M, TILE_N, TILE_K, nT);
  const int nN = (N + TILE_N - 1) / TILE_N;
  const int nK = (K + TILE_K - 1) / TILE_K;
  Tensor packed_input_tiles;
  packed_input_tiles.create_3d(TILE_N * TILE_K, nK, nN, 1u,
                               opt.workspace_allocator);
  if (packed_input_tiles.empty())
    return -100;
  Tensor partial_sums;
  if (K > TILE_K) {
    partial_sums.create_3d(TILE_M * TILE_N, 1, nT, 4u, opt.workspace_allocator);
    if (partial_sums.empty())
      return -100;
  }
  for (int t = 0; t < nN * nK; t++) {
    const int q = t / nK;
    const int s = t % nK;
    const int j = q * TILE_N;
    const int k = s * TILE_K;
    Tensor tile = Tensor::create_external(
        packed_input_tiles.channel_ptr<int8_t>(q) +
            static_cast<size_t>(s) * TILE_N * TILE_K,
        2, TILE_N * TILE_K, 1, 1, 1, 1u, 1);
    pack_conv_gemm_input_tile_int8_any(
        bottom, tile, j, std::min(TILE_N, N - j), k, std::min(TILE_K, K - k),
        kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h);
  }
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = std::min(M - i, TILE_M);
    int32_t* slice =
        partial_sums.empty()
            ? nullptr
            : partial_sums.channel_ptr<int32_t>(get_worker_thread_index());
    for (int j = 0; j < N; j += TILE_N) {
      const int max_jj = std::min(N - j, TILE_N);
      for (int k = 0; k < K; k += TILE_K) {
        const int max_kk = std::min(K - k, TILE_K);
        const int8_t* a = weights.channel_ptr<const int8_t>(i / TILE_M) +
                          static_cast<size_t>(k / TILE_K) * TILE_M * TILE_K;
        const int8_t* b = packed_input_tiles.channel_ptr<const int8_t>(
                              j / TILE_N) +
                          static_cast<size_t>(k / TILE_K) * TILE_N * TILE_K;
        gemm_tile_int8(a, b, slice, top, i, max_ii, j, max_jj, k, max_kk,
                       k + TILE_K >= K);
      }
    }
  }
  return 0;
}

}  // namespace qvex
