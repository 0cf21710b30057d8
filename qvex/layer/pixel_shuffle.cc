/*
 * Moves elements between blocks of a plane and groups of channels, in both directions.
 * PixelShuffle::forward checks edge, element size and extents, allocates the output and hands the
 * copy to internal::depth_to_space, which picks an integer type by element width. Reorg::forward
 * does the reverse copy itself. Both directions take their channel numbers from DeepChannel, so a
 * change there keeps them inverse to each other.
 */
#include "qvex/layer/pixel_shuffle.h"

#include <stdint.h>
#include <string.h>

namespace qvex {
namespace {

// |wide| matters only in the second order. For n 0, dy 1, dx 1, b 2 and wide 3, mode 0 gives 3 and
// any other mode gives 3 * 3 + 0 = 9.
inline int DeepChannel(int n, int dy, int dx, int b, int wide, int mode) {
  return mode == 0 ? (n * b + dy) * b + dx : (dy * b + dx) * wide + n;
}

// Lane is an unsigned integer of the element's width, so bits are moved without interpreting them.
// |top| must already be w * r by h * r.
template <typename Lane>
void DepthToSpace(const Tensor& bottom, Tensor& top, int r, int mode) {
  const int w = bottom.w, h = bottom.h, outw = top.w, n_out = top.c;
  for (int n = 0; n < n_out; n++) {
    Lane* out = top.channel_ptr<Lane>(n);
    for (int dy = 0; dy < r; dy++)
      for (int dx = 0; dx < r; dx++) {
        const Lane* in = bottom.channel_ptr<const Lane>(DeepChannel(n, dy, dx, r, n_out, mode));
        for (int i = 0; i < h; i++) {
          // The cast widens before the multiplication by outw; i * r + dy itself stays within int
          // because forward has bounded h * r.
          Lane* row = out + static_cast<size_t>(i * r + dy) * outw + dx;
          for (int j = 0; j < w; j++)
            row[static_cast<size_t>(j) * r] = *in++;
        }
      }
  }
}

}  // namespace

namespace internal {

void depth_to_space(const Tensor& bottom, Tensor& top, int r, int mode,
                    size_t lane) {
  if (lane == 2)
    DepthToSpace<uint16_t>(bottom, top, r, mode);
  else
    DepthToSpace<uint32_t>(bottom, top, r, mode);
}

}  // namespace internal

PixelShuffle::PixelShuffle() : upscale_factor(1), mode(0) {
  one_blob_only = true;
  support_inplace = false;
}

int PixelShuffle::load_param(const ParamDict& pd) {
  upscale_factor = pd.get_int(0, 1);
  mode = pd.get_int(1, 0);
  return 0;
}

int PixelShuffle::forward(const Tensor& bottom_blob, Tensor& top_blob,
                          const Option& opt) const {
  const int r = upscale_factor;
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  // 46340 is the largest edge whose square fits in an int: 46340 * 46340 = 2147395600.
  if (r < 1 || r > 46340)
    return -1;
  if (bottom_blob.elempack != 1 || (bottom_blob.elemsize != 4 && bottom_blob.elemsize != 2))
    return -1;
  if (static_cast<long long>(bottom_blob.w) * r > 0x7fffffffLL ||
      static_cast<long long>(bottom_blob.h) * r > 0x7fffffffLL)
    return -100;
  // Integer division leaves surplus channels unread: 9 channels with r 2 give 2 output channels,
  // and input channel 8 is dropped.
  const int n_out = bottom_blob.c / (r * r);
  top_blob.create_3d(bottom_blob.w * r, bottom_blob.h * r, n_out,
                     bottom_blob.elemsize, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  internal::depth_to_space(bottom_blob, top_blob, r, mode, bottom_blob.elemsize);
  return 0;
}

Reorg::Reorg() : stride(1), mode(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Reorg::load_param(const ParamDict& pd) {
  stride = pd.get_int(0, 1);
  mode = pd.get_int(1, 0);
  return 0;
}

int Reorg::forward(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const {
  const int s = stride;
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  if (s < 1 || s > 46340 || bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h, c = bottom_blob.c;
  const int outw = w / s, outh = h / s;
  // Widened first, since c * s * s can pass the int range; with s at most 46340 it stays below
  // 2^62.
  const long long outc = static_cast<long long>(c) * s * s;
  if (outc > 0x7fffffffLL)
    return -100;
  top_blob.create_3d(outw, outh, static_cast<int>(outc), bottom_blob.elemsize,
                     opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  for (int n = 0; n < c; n++) {
    const uint32_t* in = bottom_blob.channel_ptr<const uint32_t>(n);
    for (int dy = 0; dy < s; dy++)
      for (int dx = 0; dx < s; dx++) {
        uint32_t* out = top_blob.channel_ptr<uint32_t>(DeepChannel(n, dy, dx, s, c, mode));
        for (int i = 0; i < outh; i++) {
          // outw * s never exceeds w, so the strided reads stay inside the row: for w 5 and s 2
          // the last column read is 3.
          const uint32_t* row = in + static_cast<size_t>(i * s + dy) * w + dx;
          for (int j = 0; j < outw; j++)
            *out++ = row[static_cast<size_t>(j) * s];
        }
      }
  }
  return 0;
}

}  // namespace qvex
