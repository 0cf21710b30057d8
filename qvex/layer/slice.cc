/*
 * Copies consecutive runs of one axis of the first input into separate output tensors. forward
 * turns the axis into its place counted from the innermost, has run_lengths work out and check the
 * lengths, and then calls copy_run once per output with a growing offset. The number of runs is
 * the size top_blobs already has on entry, so the caller must set it first.
 */
#include "qvex/layer/slice.h"

#include <string.h>

namespace qvex {

Slice::Slice() : axis(0) {}

int Slice::load_param(const ParamDict& pd) {
  slices = pd.get_array(0, Tensor());
  axis = pd.get_int(1, 0);
  indices = pd.get_array(2, Tensor());
  return 0;
}

int Slice::inner_axis(int dims) const {
  if (dims == 1)
    return 0;
  const int a = axis < 0 ? axis + dims : axis;
  if (a < 0 || a >= dims)
    return -1;
  const int inner = dims - 1 - a;
  // A 3-D tensor has no d, so its outermost axis is c: axis 0 gives inner 2, which becomes 3.
  return dims == 3 && inner == 2 ? 3 : inner;
}

bool Slice::run_lengths(int length, int n, std::vector<int>* lengths) const {
  lengths->assign(n, 0);
  // 64-bit sums keep offset + len from overflowing when a given length is close to the int limit.
  long long offset = 0;
  const bool by_indices = !indices.empty();
  if (by_indices) {
    // The last run takes whatever is left, so n outputs need only n - 1 ends.
    if (indices.w < n - 1)
      return false;
  } else if (slices.empty() || slices.w < n) {
    return false;
  }
  for (int i = 0; i < n; i++) {
    long long len;
    if (by_indices) {
      if (i == n - 1) {
        len = length - offset;
      } else {
        long long e = indices.ptr<const int>()[i];
        if (e < 0)
          e += length;
        if (e > length)
          return false;
        // Ends that go backwards make len negative, which the shared check below refuses.
        len = e - offset;
      }
    } else {
      const int s = slices.ptr<const int>()[i];
      // Shares the rest among the runs still to come, so the last one absorbs the rounding: length
      // 10 with three -233 entries gives 10 / 3 = 3, 7 / 2 = 3, 4 / 1 = 4.
      len = s == -233 ? (length - offset) / (n - i) : s;
    }
    if (len < 0 || offset + len > length)
      return false;
    (*lengths)[i] = static_cast<int>(len);
    offset += len;
  }
  return true;
}

int Slice::copy_run(const Tensor& in, Tensor& top, int inner, int offset,
                    int len, Allocator* a) const {
  const int dims = in.dims;
  const int w = in.w, h = in.h, d = in.d, c = in.c;
  const size_t es = in.elemsize;
  const int p = in.elempack;
  if (dims == 1) {
    top.create_1d_packed(len, es, p, a);
    if (top.empty())
      return -100;
    memcpy(top.data, in.ptr<const unsigned char>() + offset * es, len * es);
  } else if (dims == 2 && inner == 1) {
    top.create_2d_packed(w, len, es, p, a);
    if (top.empty())
      return -100;
    memcpy(top.data, in.ptr<const unsigned char>() + static_cast<size_t>(offset) * w * es,
           static_cast<size_t>(len) * w * es);
  } else if (dims == 2) {
    top.create_2d_packed(len, h, es, p, a);
    if (top.empty())
      return -100;
    for (int y = 0; y < h; y++)
      memcpy(top.ptr<unsigned char>() + static_cast<size_t>(y) * len * es,
             in.ptr<const unsigned char>() + (static_cast<size_t>(y) * w + offset) * es,
             len * es);
  } else {
    const int ow = inner == 0 ? len : w;
    const int oh = inner == 1 ? len : h;
    const int od = inner == 2 ? len : d;
    const int oc = inner == 3 ? len : c;
    top.create_nd_packed(dims, ow, oh, od, oc, es, p, a);
    if (top.empty())
      return -100;
    // Channels lie cstep elements apart, so a run of them is one block, padding included. The
    // single copy needs input and output to have the same cstep.
    if (inner == 3) {
      memcpy(top.data, in.channel_ptr<const unsigned char>(offset),
             top.cstep * len * es);
    } else {
      // Cutting inside a channel changes its size and perhaps its cstep, so each channel is
      // located through its own tensor.
      for (int q = 0; q < c; q++) {
        const unsigned char* src = in.channel_ptr<const unsigned char>(q);
        unsigned char* dst = top.channel_ptr<unsigned char>(q);
        if (inner == 2) {
          memcpy(dst, src + static_cast<size_t>(offset) * w * h * es,
                 static_cast<size_t>(len) * w * h * es);
          continue;
        }
        for (int z = 0; z < d; z++) {
          const unsigned char* slab = src + static_cast<size_t>(z) * w * h * es;
          unsigned char* out = dst + static_cast<size_t>(z) * ow * oh * es;
          if (inner == 1) {
            memcpy(out, slab + static_cast<size_t>(offset) * w * es,
                   static_cast<size_t>(len) * w * es);
          } else {
            for (int y = 0; y < h; y++)
              memcpy(out + static_cast<size_t>(y) * len * es,
                     slab + (static_cast<size_t>(y) * w + offset) * es, len * es);
          }
        }
      }
    }
  }
  return 0;
}

int Slice::forward(const std::vector<Tensor>& bottom_blobs,
                   std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.empty())
    return -1;
  const Tensor& in = bottom_blobs[0];
  const int dims = in.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (in.elempack != 1)
    return -1;
  const int inner = inner_axis(dims);
  if (inner < 0)
    return -1;
  const int w = in.w, h = in.h, d = in.d, c = in.c;
  const int length = inner == 0 ? w : inner == 1 ? h : inner == 2 ? d : c;
  std::vector<int> lengths;
  if (!run_lengths(length, static_cast<int>(top_blobs.size()), &lengths))
    return -1;
  int offset = 0;
  for (size_t i = 0; i < top_blobs.size(); i++) {
    // A failed creation stops the loop; outputs before it keep their finished copies.
    if (copy_run(in, top_blobs[i], inner, offset, lengths[i], opt.blob_allocator) != 0)
      return -100;
    offset += lengths[i];
  }
  return 0;
}

}  // namespace qvex
