/*
 * Turns the permutation index into one input stride per output axis, then walks the output in
 * storage order and fetches each element through those strides. load_param only stores the index;
 * forward checks it against the number of axes, allocates the output and copies. Two, three and
 * four axes share one loop nest, with missing outer axes given extent 1.
 */
#include "qvex/layer/permute.h"

#include <string.h>

#include <algorithm>

namespace qvex {

Permute::Permute() : order_code(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Permute::load_param(const ParamDict& pd) {
  order_code = pd.get_int(0, 0);
  return 0;
}

int Permute::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  // This comes before the range and element checks, so a 1-D input accepts any code and code 0
  // accepts any element size or packing.
  if (dims == 1 || order_code == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int count = dims == 2 ? 2 : dims == 3 ? 6 : 24;
  if (order_code < 0 || order_code >= count)
    return -1;
  if (bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  // The permutation of index order_code among those of |dims| axes.
  int perm[4] = {0, 1, 2, 3};
  // For three axes, code 3 steps from 0 1 2 through 0 2 1 and 1 0 2 to 1 2 0.
  for (int i = 0; i < order_code; i++)
    std::next_permutation(perm, perm + dims);
  // Input extents and element strides, outermost axis first.
  int extent[4];
  size_t stride[4];
  const size_t w = bottom_blob.w, h = bottom_blob.h;
  if (dims == 2) {
    extent[0] = bottom_blob.h, extent[1] = bottom_blob.w;
    stride[0] = w, stride[1] = 1;
  } else if (dims == 3) {
    extent[0] = bottom_blob.c, extent[1] = bottom_blob.h, extent[2] = bottom_blob.w;
    // Channels lie cstep elements apart, which may exceed w * h.
    stride[0] = bottom_blob.cstep, stride[1] = w, stride[2] = 1;
  } else {
    extent[0] = bottom_blob.c, extent[1] = bottom_blob.d;
    extent[2] = bottom_blob.h, extent[3] = bottom_blob.w;
    stride[0] = bottom_blob.cstep, stride[1] = w * h, stride[2] = w, stride[3] = 1;
  }
  int out_extent[4] = {1, 1, 1, 1};
  size_t in_stride[4] = {0, 0, 0, 0};
  for (int j = 0; j < dims; j++) {
    // Output axis j runs along input axis perm[j], so it takes that axis's extent and stride.
    out_extent[j] = extent[perm[j]];
    in_stride[j] = stride[perm[j]];
  }
  Allocator* a = opt.blob_allocator;
  if (dims == 2)
    top_blob.create_2d(out_extent[1], out_extent[0], 4u, a);
  else if (dims == 3)
    top_blob.create_3d(out_extent[2], out_extent[1], out_extent[0], 4u, a);
  else
    top_blob.create_4d(out_extent[3], out_extent[2], out_extent[1],
                       out_extent[0], 4u, a);
  if (top_blob.empty())
    return -100;
  // Pad to four axes (outer ones of extent 1) and walk the output in
  // storage order.
  const int shift = 4 - dims;
  int e[4] = {1, 1, 1, 1};
  size_t s[4] = {0, 0, 0, 0};
  for (int j = 0; j < dims; j++) {
    e[j + shift] = out_extent[j];
    s[j + shift] = in_stride[j];
  }
  const float* in = bottom_blob.ptr<const float>();
  const size_t outer_step = dims >= 3 ? top_blob.cstep : 0;
  // A stride of 1 means that a whole output row is consecutive in the input and can be copied at
  // once. This also holds for an input of w 1 whose rows become the innermost axis.
  const bool inner_kept = in_stride[dims - 1] == 1;
  for (int i0 = 0; i0 < e[0]; i0++) {
    for (int i1 = 0; i1 < e[1]; i1++) {
      // dims 4: i0 is the channel; dims 3: i1 is the channel.
      float* out;
      if (dims == 4)
        out = top_blob.ptr<float>() + i0 * outer_step + i1 * static_cast<size_t>(e[2]) * e[3];
      else if (dims == 3)
        out = top_blob.ptr<float>() + i1 * outer_step;
      else
        out = top_blob.ptr<float>();
      const float* base = in + i0 * s[0] + i1 * s[1];
      for (int i2 = 0; i2 < e[2]; i2++) {
        const float* row = base + i2 * s[2];
        float* dst = out + static_cast<size_t>(i2) * e[3];
        if (inner_kept) {
          memcpy(dst, row, e[3] * sizeof(float));
        } else {
          for (int i3 = 0; i3 < e[3]; i3++)
            dst[i3] = row[i3 * s[3]];
        }
      }
    }
  }
  return 0;
}

}  // namespace qvex
