// What the int8 convolution members share: block sizes, the int32 output
// addressing and the loops of the blocked direct convolution, over a
// micro-kernel that consumes one group of 8 input channels at one kernel
// position for one or two output pixels. Internal to the int8 kernels.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_INT8_INTERNAL_H_
#define QVEX_LAYER_ARM_CONVOLUTION_INT8_INTERNAL_H_

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "qvex/tensor.h"

namespace qvex {
namespace int8_internal {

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

// Walks a tile of |rows| x |cols| in the blocks BlockAt gives, rows outer,
// calling block(std::integral_constant<int, R>(), C, a, b, partial, i, j)
// for each block of R rows and C columns: the starts of its A rows and B
// columns (|depth| bytes each), of its partial sums (or null) and its
// output channel and pixel.
template <typename Block>
inline void WalkTileBlocks(const int8_t* a_tile, const int8_t* b_tile,
                           int32_t* partial, int i0, int rows, int j0,
                           int cols, int depth, const Block& block) {
  for (int ii = 0; ii < rows;) {
    const int R = BlockAt(ii, rows);
    const int8_t* a = a_tile + static_cast<size_t>(ii) * depth;
    for (int jj = 0; jj < cols;) {
      const int C = BlockAt(jj, cols);
      const int8_t* b = b_tile + static_cast<size_t>(jj) * depth;
      int32_t* p = partial ? partial + ii * cols + jj * R : nullptr;
      switch (R) {
        case 8:
          block(std::integral_constant<int, 8>(), C, a, b, p, i0 + ii, j0 + jj);
          break;
        case 4:
          block(std::integral_constant<int, 4>(), C, a, b, p, i0 + ii, j0 + jj);
          break;
        case 2:
          block(std::integral_constant<int, 2>(), C, a, b, p, i0 + ii, j0 + jj);
          break;
        default:
          block(std::integral_constant<int, 1>(), C, a, b, p, i0 + ii, j0 + jj);
          break;
      }
      jj += C;
    }
    ii += R;
  }
}

// Output channel |m| at pixel |n| of an int32 tensor of any elempack.
inline int32_t* SumAt(const Tensor& top, int m, int n) {
  const int e = top.elempack;
  return static_cast<int32_t*>(top.data) +
         static_cast<size_t>(m / e) * top.cstep * e +
         static_cast<size_t>(n) * e + m % e;
}

// One output block of |B| channels over all pixels. Micro provides clear(),
// group<B>(chunk, x, npix) with x[p] the 8 input bytes of pixel p,
// finish<B>(npix, out), pair8(weights, bottom, groups, ks, offsets,
// origin0, origin1, out): all groups of 8 of a block of 8 for two pixels
// of an elempack-8 input, and run<P>(weights, x, steps, nsteps, out): the
// same for P pixels starting at x[0 .. P - 1] (P = 4, 8, ... up to its
// kWidestRun), |steps| the offsets of every group and kernel position from
// a pixel's start, |out| 8 sums per pixel.
template <class Micro, int B>
void DirectBlock(const Tensor& bottom,
                 const Tensor& top,
                 const int8_t* w,
                 int oc,
                 int ks,
                 const std::vector<size_t>& offsets,
                 const std::vector<size_t>& steps,
                 int sx,
                 int sy) {
  const int ep = bottom.elempack;
  const int W = bottom.w;
  const int Cin = bottom.c * ep;
  const int groups = Cin / 8;
  const int OW = top.w;
  const int N = top.w * top.h;
  auto origin_of = [&](int n) {
    return (static_cast<size_t>(n / OW) * sy * W +
            static_cast<size_t>(n % OW) * sx) *
           ep;
  };
  const int8_t* rest_weights = w + static_cast<size_t>(groups) * ks * 8 * B;
  // Adds the remaining input channels and stores |npix| pixels from |n|.
  auto finish_pixels = [&](int n, int npix, const size_t* origin,
                           int32_t(*out)[8]) {
    const int8_t* rest = rest_weights;
    for (int q = 8 * groups; q < Cin; q++) {
      const int8_t* plane = bottom.channel_ptr<const int8_t>(q);
      for (int u = 0; u < ks; u++) {
        for (int p = 0; p < npix; p++) {
          const int32_t v = plane[origin[p] + offsets[u]];
          for (int o = 0; o < B; o++)
            out[p][o] += rest[o] * v;
        }
        rest += B;
      }
    }
    if (B == 8 && top.elempack == 8) {
      for (int p = 0; p < npix; p++)
        memcpy(SumAt(top, oc, n + p), out[p], 8 * sizeof(int32_t));
      return;
    }
    for (int p = 0; p < npix; p++)
      for (int o = 0; o < B; o++)
        *SumAt(top, oc + o, n + p) = out[p][o];
  };
  int n = 0;
  if (B == 8 && ep == 8) {
    // Runs of as many pixels as the kernel takes, then of fewer down to 4,
    // share every weight load, and an output packed by 8 takes their sums
    // in place. With elempack 8 every input channel is in a group of 8, so
    // no remaining channel is added.
    const size_t row_step = static_cast<size_t>(sy) * W * ep;
    const size_t col_step = static_cast<size_t>(sx) * ep;
    const int8_t* base = static_cast<const int8_t*>(bottom.data);
    size_t row = 0, at = 0;
    int col = 0;
    const int nsteps = static_cast<int>(steps.size());
    for (int P = Micro::kWidestRun; P >= 4; P -= 4) {
      for (; N - n >= P; n += P) {
        const int8_t* x[12];
        for (int p = 0; p < P; p++) {
          x[p] = base + at;
          at += col_step;
          if (++col == OW) {
            col = 0;
            row += row_step;
            at = row;
          }
        }
        int32_t out[12][8];
        int32_t* sums = top.elempack == 8 ? SumAt(top, oc, n) : out[0];
        if (P == 12) {
          if constexpr (Micro::kWidestRun >= 12)
            Micro::template run<12>(w, x, steps.data(), nsteps, sums);
        } else if (P == 8) {
          Micro::template run<8>(w, x, steps.data(), nsteps, sums);
        } else {
          Micro::template run<4>(w, x, steps.data(), nsteps, sums);
        }
        if (top.elempack != 8)
          finish_pixels(n, P, nullptr, out);
      }
    }
  }
  for (; n < N; n += 2) {
    const int npix = std::min(2, N - n);
    size_t origin[2];
    for (int p = 0; p < npix; p++)
      origin[p] = origin_of(n + p);
    int32_t out[2][8];
    if (B == 8 && ep == 8 && npix == 2) {
      // Both pixels' groups of 8 in one pass with the sums in registers.
      Micro::pair8(w, bottom, groups, ks, offsets.data(), origin[0], origin[1],
                   out);
    } else {
      Micro m;
      m.clear();
      int8_t gathered[2][8];
      const int8_t* x[2] = {gathered[0], gathered[1]};
      for (int g = 0; g < groups; g++) {
        for (int u = 0; u < ks; u++) {
          const int8_t* chunk = w + (static_cast<size_t>(g) * ks + u) * 8 * B;
          for (int p = 0; p < npix; p++) {
            const size_t at = origin[p] + offsets[u];
            if (ep == 8) {
              x[p] = bottom.channel_ptr<const int8_t>(g) + at;
            } else {
              for (int l = 0; l < 8; l++)
                gathered[p][l] =
                    bottom.channel_ptr<const int8_t>(8 * g + l)[at];
            }
          }
          m.template group<B>(chunk, x, npix);
        }
      }
      m.template finish<B>(npix, out);
    }
    finish_pixels(n, npix, origin, out);
  }
}

template <class Micro>
void DirectConvBlocked(const Tensor& bottom,
                       Tensor& top,
                       const Tensor& weights,
                       int kw,
                       int kh,
                       int dx,
                       int dy,
                       int sx,
                       int sy) {
  const int ks = kw * kh;
  const int ep = bottom.elempack;
  std::vector<size_t> offsets(ks);
  for (int ky = 0; ky < kh; ky++)
    for (int kx = 0; kx < kw; kx++)
      offsets[ky * kw + kx] = (static_cast<size_t>(ky) * dy * bottom.w +
                               static_cast<size_t>(kx) * dx) *
                              ep;
  // Every group and kernel position in the order of the weight stream.
  std::vector<size_t> steps;
  if (ep == 8) {
    const size_t channel_bytes = bottom.cstep * bottom.elemsize;
    steps.resize(static_cast<size_t>(bottom.c) * ks);
    for (int g = 0; g < bottom.c; g++)
      for (int u = 0; u < ks; u++)
        steps[static_cast<size_t>(g) * ks + u] = g * channel_bytes + offsets[u];
  }
  const int Cout = top.c * top.elempack;
  int chan = 0;
  for (int oc = 0; oc < Cout; chan++) {
    const int b = BlockAt(oc, Cout);
    const int8_t* w = weights.channel_ptr<const int8_t>(chan);
    switch (b) {
      case 8:
        DirectBlock<Micro, 8>(bottom, top, w, oc, ks, offsets, steps, sx, sy);
        break;
      case 4:
        DirectBlock<Micro, 4>(bottom, top, w, oc, ks, offsets, steps, sx, sy);
        break;
      case 2:
        DirectBlock<Micro, 2>(bottom, top, w, oc, ks, offsets, steps, sx, sy);
        break;
      default:
        DirectBlock<Micro, 1>(bottom, top, w, oc, ks, offsets, steps, sx, sy);
        break;
    }
    oc += b;
  }
}

}  // namespace int8_internal
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_INT8_INTERNAL_H_
