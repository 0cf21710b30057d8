/*
 * Turns the parameters into one repeat count per axis, then builds the output with memcpy from the
 * inside out. Rows are widened first, then the finished rows are repeated along h, the finished
 * slices along d and the finished channels along c. The order matters because every step after the
 * first copies from the output itself.
 */
#include "qvex/layer/tile.h"

#include <string.h>

namespace qvex {

Tile::Tile() : axis(0), tile_count(1) {
  one_blob_only = true;
  support_inplace = false;
}

int Tile::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  tile_count = pd.get_int(1, 1);
  repeat_list = pd.get_array(2, Tensor());
  return 0;
}

int Tile::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  int rw = 1, rh = 1, rd = 1, rc = 1;
  const int n = repeat_list.empty() ? 0 : repeat_list.w;
  if (n > 0) {
    const int* r = repeat_list.ptr<const int>();
    if (n == 1) {
      rw = r[0];
    } else if (n == 2) {
      rh = r[0], rw = r[1];
    } else if (n == 3) {
      // Three entries align with the innermost axes, so the first means d on 4-D input and c on
      // lower ranks.
      if (dims == 4)
        rd = r[0];
      else
        rc = r[0];
      rh = r[1], rw = r[2];
    } else if (n == 4) {
      rc = r[0], rd = r[1], rh = r[2], rw = r[3];
    }
  } else if (dims == 1) {
    rw = tile_count;
  } else if (axis >= 0 && axis < dims) {
    // Indexed from the innermost axis: axis 0 of a 3-D tensor gives slot 2, which is c there but d
    // on 4-D input.
    int* by_inner[4] = {&rw, &rh, dims == 4 ? &rd : &rc, &rc};
    *by_inner[dims - 1 - axis] = tile_count;
  }
  if (rw < 0 || rh < 0 || rd < 0 || rc < 0)
    return -1;
  // A list longer than the input's rank raises the rank: 1-D input with [2, 3] becomes 2-D.
  const int out_dims = dims > n ? dims : n;
  // Counts of one share the input only if the rank stays the same; [1, 1] on 1-D input still
  // builds a 2-D tensor.
  if (rw == 1 && rh == 1 && rd == 1 && rc == 1 && (n == 0 || n == dims)) {
    top_blob = bottom_blob;
    return 0;
  }
  // A list of five or more entries sets no count above and ends here.
  if (out_dims > 4)
    return -100;
  const int w = bottom_blob.w;
  const int h = dims >= 2 ? bottom_blob.h : 1;
  const int d = dims == 4 ? bottom_blob.d : 1;
  const int c = dims >= 3 ? bottom_blob.c : 1;
  const long long big = static_cast<long long>(w) * rw * h * rh * d * rd * c * rc;
  if (big > 0x7fffffffLL)
    return -100;
  const int outw = w * rw, outh = h * rh, outd = d * rd, outc = c * rc;
  top_blob.create_nd_packed(out_dims, outw, outh, outd, outc, 4u, 1,
                            opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  for (int i = 0; i < c; i++) {
    const float* in =
        dims >= 3 ? bottom_blob.channel_ptr<const float>(i) : bottom_blob.ptr<const float>();
    float* out = top_blob.channel_ptr<float>(i);
    for (int j = 0; j < d; j++) {
      for (int k = 0; k < h; k++) {
        // Input rows lie w apart and output rows outw apart; output slices are outh rows apart,
        // leaving room for the repeats along h.
        const float* row = in + (static_cast<size_t>(j) * h + k) * w;
        float* dst = out + (static_cast<size_t>(j) * outh + k) * outw;
        for (int t = 0; t < rw; t++)
          memcpy(dst + static_cast<size_t>(t) * w, row, w * sizeof(float));
      }
      float* block = out + static_cast<size_t>(j) * outh * outw;
      const size_t block_size = static_cast<size_t>(outw) * h;
      for (int t = 1; t < rh; t++)
        memcpy(block + t * block_size, block, block_size * sizeof(float));
    }
    const size_t slab = static_cast<size_t>(outw) * outh * d;
    for (int t = 1; t < rd; t++)
      memcpy(out + t * slab, out, slab * sizeof(float));
  }
  // cstep spans any padding between channels, so the copy keeps the channel spacing.
  const size_t channels = top_blob.cstep * c;
  for (int t = 1; t < rc; t++)
    memcpy(top_blob.ptr<float>() + t * channels, top_blob.ptr<float>(),
           channels * sizeof(float));
  return 0;
}

}  // namespace qvex
