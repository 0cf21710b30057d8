/*
 * Pastes one tensor into a copy of another. The forward pass settles the four offsets, from the
 * loaded integers or from the start and axis lists, then checks that the source fits, and only
 * then clones the destination and overwrites the box row by row. Loaded parameters are only read
 * during the pass: offsets are resolved into local variables.
 */
#include "qvex/layer/copy_to.h"

#include <string.h>

namespace qvex {

CopyTo::CopyTo() : offset_w(0), offset_h(0), offset_d(0), offset_c(0) {}

int CopyTo::load_param(const ParamDict& pd) {
  offset_w = pd.get_int(0, 0);
  offset_h = pd.get_int(1, 0);
  offset_d = pd.get_int(13, 0);
  offset_c = pd.get_int(2, 0);
  start_list = pd.get_array(9, Tensor());
  axis_list = pd.get_array(11, Tensor());
  return 0;
}

int CopyTo::forward(const std::vector<Tensor>& bottom_blobs,
                    std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& dst = bottom_blobs[0];
  const Tensor& src = bottom_blobs[1];
  Tensor& top = top_blobs[0];
  // Equal shapes are settled before any offset is looked at, so offsets have no effect in this
  // case.
  if (src.dims == dst.dims && src.w == dst.w && src.h == dst.h &&
      src.d == dst.d && src.c == dst.c) {
    top = src;
    return 0;
  }
  const int dims = dst.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const size_t elemsize = dst.elemsize;
  if (elemsize != 4 && elemsize != 2 && elemsize != 1)
    return -1;
  if (src.elemsize != elemsize || src.dims < 1 || src.dims > 4 ||
      src.elempack != 1 || dst.elempack != 1)
    return -1;

  int ow = offset_w, oh = offset_h, od = offset_d, oc = offset_c;
  if (!start_list.empty()) {
    ow = oh = od = oc = 0;
    const int n = axis_list.empty() ? dims : axis_list.w;
    // Arrays come from model files: never index past them.
    if (n > 4 || start_list.w < n)
      return -1;
    const int* starts = start_list.ptr<const int>();
    const int* axes = axis_list.empty() ? nullptr : axis_list.ptr<const int>();
    for (int i = 0; i < n; i++) {
      int axis = axes ? axes[i] : i;
      if (axis < 0)
        axis += dims;
      int* offset = nullptr;
      int extent = 0;
      // Axes from the outermost: c, d (4-D), h, w.
      const int from_inner = dims == 1 ? 0 : dims - 1 - axis;
      if (dims != 1 && (axis < 0 || axis >= dims))
        continue;
      // In 4-D, axes 0 to 3 give from_inner 3 to 0, that is c, d, h, w. In 3-D, axis 0 gives 2,
      // which must miss the d branch and land on c.
      if (from_inner == 0) {
        offset = &ow, extent = dst.w * (dims == 1 ? dst.elempack : 1);
      } else if (from_inner == 1) {
        offset = &oh, extent = dst.h * (dims == 2 ? dst.elempack : 1);
      } else if (from_inner == 2 && dims == 4) {
        offset = &od, extent = dst.d;
      } else {
        offset = &oc, extent = dst.c * dst.elempack;
      }
      // -233 stands for offset 0. Other negative starts count from the end: -2 on an extent of 10
      // gives 8, while -12 stays negative and is refused by fits.
      int s = starts[i];
      if (s == -233)
        s = 0;
      else if (s < 0)
        s += extent;
      *offset = s;
    }
  }
  // The source must fit at the resolved offsets on every axis the
  // destination has.
  auto fits = [](int offset, int size, int extent) {
    // The sum is widened so that a huge offset cannot wrap around and pass. With extent 10 and
    // size 4, offset 6 fits and 7 does not.
    return offset >= 0 && size >= 0 &&
           static_cast<long long>(offset) + size <= extent;
  };
  const int src_rows = src.dims == 1 ? 1 : src.h;
  if (dims == 1) {
    if (!fits(ow, src.w, dst.w) || src.dims != 1)
      return -1;
  } else if (!fits(ow, src.w, dst.w) || !fits(oh, src_rows, dst.h) ||
             (dims >= 3 && !fits(oc, src.c, dst.c)) ||
             (dims == 4 && !fits(od, src.d, dst.d)) || src.dims > dims) {
    return -1;
  }

  // Cloning keeps the destination input unchanged; the source then overwrites only its box.
  top = dst.clone(opt.blob_allocator);
  if (top.empty())
    return -100;
  const size_t row_bytes = static_cast<size_t>(src.w) * elemsize;
  const unsigned char* in = src.ptr<const unsigned char>();
  if (dims == 1) {
    memcpy(top.ptr<unsigned char>() + ow * elemsize, in, row_bytes);
    return 0;
  }
  if (dims == 2) {
    for (int r = 0; r < src_rows; r++)
      memcpy(top.ptr<unsigned char>() +
                 ((static_cast<size_t>(oh) + r) * top.w + ow) * elemsize,
             in + r * row_bytes, row_bytes);
    return 0;
  }
  // A source of lower rank counts as one channel and one depth slice.
  const int src_c = src.dims >= 3 ? src.c : 1;
  const int src_d = src.dims == 4 ? src.d : 1;
  for (int i = 0; i < src_c; i++) {
    const unsigned char* channel =
        src.dims >= 3 ? src.channel_ptr<const unsigned char>(i) : in;
    unsigned char* out = top.channel_ptr<unsigned char>(oc + i);
    for (int k = 0; k < src_d; k++)
      for (int r = 0; r < src_rows; r++) {
        // Element index within the channel: with top.w 10, top.h 4, slice 1, row 2 and ow 6 it is
        // (1 * 4 + 2) * 10 + 6 = 66.
        const size_t dst_index =
            ((static_cast<size_t>(dims == 4 ? od + k : 0) * top.h + oh + r) *
                 top.w + ow);
        memcpy(out + dst_index * elemsize,
               channel + ((static_cast<size_t>(k) * src_rows + r) * src.w) * elemsize,
               row_bytes);
      }
  }
  return 0;
}

}  // namespace qvex
