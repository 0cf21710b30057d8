/*
 * Regroups the scalars along a tensor's packed axis into elements of another lane count. Inputs
 * that need no conversion, or whose axis does not divide evenly when padding is off, are handed on
 * as they are. A 1-D tensor is one run of scalars and needs at most a block copy, while 2-D to 4-D
 * tensors share a loop that moves single lanes. The target and the padding choice come from
 * load_param, which must run before forward.
 */
#include "qvex/layer/packing.h"

#include <string.h>

namespace qvex {
namespace {

// Expects a >= 0 and b > 0, with a + b - 1 fitting an int: 6 over 4 gives 9 / 4 = 2.
int CeilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

Packing::Packing() : target_pack(1), pad_partial_pack(0), reserved_params{} {
  one_blob_only = true;
  support_inplace = false;
}

int Packing::load_param(const ParamDict& pd) {
  target_pack = pd.get_int(0, 1);
  pad_partial_pack = pd.get_int(1, 0);
  for (int i = 0; i < 4; i++)
    reserved_params[i] = pd.get_int(2 + i, 0);
  return 0;
}

int Packing::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  const int elempack = bottom_blob.elempack;
  if (elempack == target_pack) {
    top_blob = bottom_blob;
    return 0;
  }
  const int dims = bottom_blob.dims;
  // Both pack sizes are used as divisors below, so zero must not get past this check.
  if (dims < 1 || dims > 4 || elempack <= 0 || target_pack <= 0)
    return 0;
  // elemsize covers all lanes of an element: 16 bytes at elempack 4 means 4-byte lanes.
  const size_t lane_size = bottom_blob.elemsize / elempack;
  const size_t out_elemsize = lane_size * target_pack;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;

  if (!pad_partial_pack) {
    const int axis = dims == 1 ? w : (dims == 2 ? h : c);
    if ((axis * elempack) % target_pack != 0) {
      top_blob = bottom_blob;
      return 0;
    }
  }

  if (dims == 1) {
    // Packed 1-D scalars already lie in sequence, so only the shape fields change: w = 2 at
    // elempack 4 becomes w = 8 at elempack 1.
    if (target_pack == 1) {
      top_blob = bottom_blob;
      top_blob.w = w * elempack;
      top_blob.cstep = static_cast<size_t>(top_blob.w);
      top_blob.elemsize = lane_size;
      top_blob.elempack = 1;
      return 0;
    }
    top_blob.create_1d_packed(CeilDiv(w * elempack, target_pack), out_elemsize,
                              target_pack, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    memcpy(top_blob.data, bottom_blob.data, w * bottom_blob.elemsize);
    return 0;
  }

  // Rows of a 2-D tensor and channels of a 3-D or 4-D one are regrouped the
  // same way: |outer| packed entries of |inner| elements each.
  const int outer = dims == 2 ? h : c;
  const int outer_out = CeilDiv(outer * elempack, target_pack);
  top_blob.create_nd_packed(dims, w, dims == 2 ? outer_out : h, d, outer_out,
                            out_elemsize, target_pack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;

  const size_t inner = dims == 2 ? static_cast<size_t>(w)
                                 : static_cast<size_t>(w) * h * d;
  // Steps count elements, not bytes. Rows of a 2-D tensor follow each other directly, but channels
  // are cstep apart.
  const size_t in_step = dims == 2 ? inner : bottom_blob.cstep;
  const size_t out_step = dims == 2 ? inner : top_blob.cstep;
  const unsigned char* in = bottom_blob.ptr<const unsigned char>();
  unsigned char* out = top_blob.ptr<unsigned char>();
  for (int i = 0; i < outer_out; i++) {
    unsigned char* out_row = out + i * out_step * out_elemsize;
    for (size_t j = 0; j < inner; j++) {
      for (int k = 0; k < target_pack; k++) {
        // s is the scalar's logical index on the packed axis. Going from 4 to 8 lanes, i = 1 and k
        // = 5 give s = 13, which is lane 1 of source entry 3.
        const int s = i * target_pack + k;
        const int src_row = s / elempack;
        const int src_lane = s % elempack;
        // Happens only when the last entry is partial: 6 channels packed by 4 stop at i = 1, k =
        // 2, where s = 6.
        if (src_row >= outer)
          break;
        const unsigned char* src = in + src_row * in_step * bottom_blob.elemsize +
                                   j * bottom_blob.elemsize + src_lane * lane_size;
        memcpy(out_row + j * out_elemsize + k * lane_size, src, lane_size);
      }
    }
  }
  return 0;
}

}  // namespace qvex
