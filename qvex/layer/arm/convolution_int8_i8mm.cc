// The int8 matrix-multiply members of the int8 convolution: each SMMLA
// multiplies a 2 x 8 block of weights by a 2 x 8 block of inputs into a 2 x
// 2 block of 32-bit sums. Built for armv8.6-a+i8mm (arm64 builds only) and
// reached through convolution_int8_i8mm_kernels() on processors that report
// the extension.
#include <arm_neon.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/layer/arm/convolution_int8_internal.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"

namespace qvex {
namespace {

using int8_internal::BlockAt;
using int8_internal::SumAt;

template <int R, int C>
void MmlaBlock(const int8_t* a,
               const int8_t* b,
               int32_t* partial,
               const Tensor& top,
               int m0,
               int n0,
               int k0,
               int depth,
               bool last) {
  int32_t s[R][C];
  if (k0 == 0)
    memset(s, 0, sizeof(s));
  else
    memcpy(s, partial, sizeof(s));
  int kk = 0;
  if (R % 2 == 0 && C % 2 == 0) {
    int32x4_t acc[R / 2][C / 2];
    for (int rp = 0; rp < R / 2; rp++)
      for (int cp = 0; cp < C / 2; cp++)
        acc[rp][cp] = vdupq_n_s32(0);
    for (; kk + 8 <= depth; kk += 8) {
      int8x16_t w[R / 2];
      for (int rp = 0; rp < R / 2; rp++)
        w[rp] = vld1q_s8(a + 16 * rp);
      for (int cp = 0; cp < C / 2; cp++) {
        const int8x16_t x = vld1q_s8(b + 16 * cp);
        for (int rp = 0; rp < R / 2; rp++)
          acc[rp][cp] = vmmlaq_s32(acc[rp][cp], w[rp], x);
      }
      a += 8 * R;
      b += 8 * C;
    }
    // Each result is [r c, r c+1, r+1 c, r+1 c+1].
    for (int rp = 0; rp < R / 2; rp++)
      for (int cp = 0; cp < C / 2; cp++) {
        int32_t l[4];
        vst1q_s32(l, acc[rp][cp]);
        s[2 * rp][2 * cp] += l[0];
        s[2 * rp][2 * cp + 1] += l[1];
        s[2 * rp + 1][2 * cp] += l[2];
        s[2 * rp + 1][2 * cp + 1] += l[3];
      }
  }
  // The groups of 8 of single-row or single-column blocks, then at most
  // one group each of 4, 2 and 1.
  for (; kk + 8 <= depth; kk += 8) {
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        for (int t = 0; t < 8; t++)
          s[r][c] += a[8 * r + t] * b[8 * c + t];
    a += 8 * R;
    b += 8 * C;
  }
  for (int g = 4; g >= 1; g /= 2) {
    if (kk + g > depth)
      continue;
    for (int r = 0; r < R; r++)
      for (int c = 0; c < C; c++)
        for (int t = 0; t < g; t++)
          s[r][c] += a[g * r + t] * b[g * c + t];
    a += g * R;
    b += g * C;
    kk += g;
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
void MmlaRowBlock(int C,
                  const int8_t* a,
                  const int8_t* b,
                  int32_t* partial,
                  const Tensor& top,
                  int m0,
                  int n0,
                  int k0,
                  int depth,
                  bool last) {
  switch (C) {
    case 8:
      MmlaBlock<R, 8>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 4:
      MmlaBlock<R, 4>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    case 2:
      MmlaBlock<R, 2>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
    default:
      MmlaBlock<R, 1>(a, b, partial, top, m0, n0, k0, depth, last);
      break;
  }
}

void GemmTileI8mm(const int8_t* a_tile,
                  const int8_t* b_tile,
                  int32_t* partial,
                  Tensor& top,
                  int i0,
                  int rows,
                  int j0,
                  int cols,
                  int k0,
                  int depth,
                  bool last) {
  for (int ii = 0; ii < rows;) {
    const int R = BlockAt(ii, rows);
    const int8_t* a = a_tile + static_cast<size_t>(ii) * depth;
    for (int jj = 0; jj < cols;) {
      const int C = BlockAt(jj, cols);
      const int8_t* b = b_tile + static_cast<size_t>(jj) * depth;
      int32_t* p = partial ? partial + ii * cols + jj * R : nullptr;
      switch (R) {
        case 8:
          MmlaRowBlock<8>(C, a, b, p, top, i0 + ii, j0 + jj, k0, depth, last);
          break;
        case 4:
          MmlaRowBlock<4>(C, a, b, p, top, i0 + ii, j0 + jj, k0, depth, last);
          break;
        case 2:
          MmlaRowBlock<2>(C, a, b, p, top, i0 + ii, j0 + jj, k0, depth, last);
          break;
        default:
          MmlaRowBlock<1>(C, a, b, p, top, i0 + ii, j0 + jj, k0, depth, last);
          break;
      }
      jj += C;
    }
    ii += R;
  }
}

int ConvGemmI8mm(const Tensor& bottom,
                 Tensor& top,
                 const Tensor& weights,
                 int kw,
                 int kh,
                 int dx,
                 int dy,
                 int sx,
                 int sy,
                 int nT,
                 const Option& opt) {
  return conv_gemm_int8_with(bottom, top, weights, kw, kh, dx, dy, sx, sy, nT,
                             opt, pack_conv_gemm_input_tile_int8_i8mm,
                             GemmTileI8mm);
}

// Pairs of pixels: one SMMLA per two output channels (weights 8 o + c);
// a single pixel: its bytes twice, dot products per half, halves added.
struct I8mmDirect {
  int32x4_t acc[2][4];
  int32_t scalar[2][8];
  int npix;

  void clear() {
    for (int p = 0; p < 2; p++) {
      for (int q = 0; q < 4; q++)
        acc[p][q] = vdupq_n_s32(0);
      for (int o = 0; o < 8; o++)
        scalar[p][o] = 0;
    }
    npix = 0;
  }
  template <int B>
  void group(const int8_t* chunk, const int8_t* const* x, int n) {
    npix = n;
    if (B == 1) {
      for (int p = 0; p < n; p++)
        for (int c = 0; c < 8; c++)
          scalar[p][0] += chunk[c] * x[p][c];
      return;
    }
    if (n == 2 && B >= 4) {
      const int8x16_t xx = vcombine_s8(vld1_s8(x[0]), vld1_s8(x[1]));
      for (int q = 0; q < B / 2; q++)
        acc[0][q] = vmmlaq_s32(acc[0][q], vld1q_s8(chunk + 16 * q), xx);
      return;
    }
    for (int p = 0; p < n; p++) {
      const int8x8_t v = vld1_s8(x[p]);
      const int8x16_t xx = vcombine_s8(v, v);
      for (int q = 0; q < B / 2; q++)
        acc[p][q] = vdotq_s32(acc[p][q], vld1q_s8(chunk + 16 * q), xx);
    }
  }
  template <int B>
  void finish(int n, int32_t out[2][8]) const {
    for (int p = 0; p < n; p++)
      for (int o = 0; o < B; o++)
        out[p][o] = scalar[p][o];
    if (B == 1)
      return;
    for (int q = 0; q < B / 2; q++) {
      if (n == 2 && B >= 4) {
        int32_t l[4];
        vst1q_s32(l, acc[0][q]);
        out[0][2 * q] += l[0];
        out[1][2 * q] += l[1];
        out[0][2 * q + 1] += l[2];
        out[1][2 * q + 1] += l[3];
        continue;
      }
      for (int p = 0; p < n; p++) {
        int32_t l[4];
        vst1q_s32(l, acc[p][q]);
        out[p][2 * q] += l[0] + l[1];
        out[p][2 * q + 1] += l[2] + l[3];
      }
    }
  }
};

void DirectConvI8mm(const Tensor& bottom,
                    Tensor& top,
                    const Tensor& weights,
                    int kw,
                    int kh,
                    int dx,
                    int dy,
                    int sx,
                    int sy) {
  int8_internal::DirectConvBlocked<I8mmDirect>(bottom, top, weights, kw, kh, dx,
                                               dy, sx, sy);
}

}  // namespace

extern const ConvolutionInt8I8mmKernels kConvolutionInt8I8mmKernels;
const ConvolutionInt8I8mmKernels kConvolutionInt8I8mmKernels = {
    DirectConvI8mm,
    GemmTileI8mm,
    ConvGemmI8mm,
};

}  // namespace qvex
