/*
 * Pools each channel over ever finer square grids, from 1x1 up to 2^(L-1) bins a side, and appends
 * each result through one running output pointer. Each level picks a window size, adds a zero
 * border when the windows would overrun the plane, then steps across it without overlap. forward
 * tests the level count again because the field is public and can change after load_param.
 */
#include "qvex/layer/spp.h"

#include <math.h>

#include <vector>

#include "qvex/tensor_helpers.h"

namespace qvex {

SPP::SPP() : pool_op(0), pyramid_levels(1) {
  one_blob_only = true;
  support_inplace = false;
}

int SPP::load_param(const ParamDict& pd) {
  pool_op = pd.get_int(0, 0);
  pyramid_levels = pd.get_int(1, 1);
  // 4^L bins must stay an int.
  if (pyramid_levels < 1 || pyramid_levels > 15)
    return -1;
  if (pool_op != 0 && pool_op != 1)
    return -1;
  return 0;
}

int SPP::forward(const Tensor& bottom_blob, Tensor& top_blob,
                 const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (dims != 3 || bottom_blob.elempack != 1 || bottom_blob.elemsize != 4 ||
      pyramid_levels < 1 || pyramid_levels > 15)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h, c = bottom_blob.c;
  // The sum 1 + 4 + ... + 4^(L-1): three levels give 63 / 3 = 21 bins per channel.
  const long long bins = ((1LL << (2 * pyramid_levels)) - 1) / 3;
  if (bins * c > 0x7fffffffLL)
    return -100;
  top_blob.create_1d(static_cast<int>(bins * c), 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  float* out = top_blob.ptr<float>();
  for (int level = 0; level < pyramid_levels; level++) {
    const int n = 1 << level;
    const int kh = static_cast<int>(ceilf(h / static_cast<float>(n)));
    const int kw = static_cast<int>(ceilf(w / static_cast<float>(n)));
    // For h = 5 and n = 4, kh is 2 and rh is 3, so bh = 2 on both sides; the plane grows to 9 rows
    // and the last one is not read.
    const int rh = kh * n - h, rw = kw * n - w;
    Tensor bordered = bottom_blob;
    if (rh > 0 || rw > 0) {
      const int bh = (rh + 1) / 2, bw = (rw + 1) / 2;
      copy_make_border(bottom_blob, bordered, bh, bh, bw, bw, 0, 0.f, opt);
      if (bordered.empty())
        return -100;
    }
    const int W = bordered.w;
    if (W < kw * n || bordered.h < kh * n)
      return -1;
    // Offsets depend on the bordered width, so each level builds its own.
    std::vector<int> offsets(static_cast<size_t>(kh) * kw);
    for (int ky = 0, i = 0; ky < kh; ky++)
      for (int kx = 0; kx < kw; kx++)
        offsets[i++] = ky * W + kx;
    const int maxk = kh * kw;
    for (int q = 0; q < c; q++) {
      const float* p = bordered.channel_ptr<const float>(q);
      for (int oy = 0; oy < n; oy++)
        for (int ox = 0; ox < n; ox++) {
          const float* win = p + static_cast<size_t>(oy) * kh * W + ox * kw;
          float v = pool_op == 1 ? 0.f : win[0];
          // Border zeros take part in both modes: they count in the average's divisor, and a
          // window of negative values touching the border has maximum 0.
          for (int k = pool_op == 1 ? 0 : 1; k < maxk; k++)
            v = pool_op == 1 ? v + win[offsets[k]]
                                  : (win[offsets[k]] > v ? win[offsets[k]] : v);
          if (pool_op == 1)
            v /= maxk;
          *out++ = v;
        }
    }
  }
  return 0;
}

}  // namespace qvex
