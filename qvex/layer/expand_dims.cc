/*
 * Inserts axes of extent 1 by reshaping. Both ways of asking for an axis, the position list and
 * the separate flags, are first reduced to four booleans, and the input's rank then decides which
 * of them matter and which reshape is used. Values keep their order; only the extents change.
 */
#include "qvex/layer/expand_dims.h"

namespace qvex {

ExpandDims::ExpandDims() : insert_w(0), insert_h(0), insert_d(0), insert_c(0) {
  one_blob_only = true;
  support_inplace = false;
}

int ExpandDims::load_param(const ParamDict& pd) {
  insert_w = pd.get_int(0, 0);
  insert_h = pd.get_int(1, 0);
  insert_d = pd.get_int(11, 0);
  insert_c = pd.get_int(2, 0);
  axes = pd.get_array(3, Tensor());
  return 0;
}

int ExpandDims::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  const int dims = bottom_blob.dims;
  bool fw = false, fh = false, fd = false, fc = false;
  if (!axes.empty()) {
    const int* a = axes.ptr<const int>();
    for (int i = 0; i < axes.w; i++) {
      int pos = a[i];
      // Negative positions count back from the output's rank, dims + 1: for a 3-D input, -1
      // becomes 3 (w) and -4 becomes 0 (c).
      if (pos < 0)
        pos += dims + 1;
      // Positions run from the outermost axis inwards. One that matches no entry for this rank
      // sets no flag.
      if (dims == 1) {
        if (pos == 0) fh = true;
        if (pos == 1) fw = true;
      } else if (dims == 2) {
        if (pos == 0) fc = true;
        if (pos == 1) fh = true;
        if (pos == 2) fw = true;
      } else if (dims == 3) {
        if (pos == 0) fc = true;
        if (pos == 1) fd = true;
        if (pos == 2) fh = true;
        if (pos == 3) fw = true;
      }
    }
  } else {
    fw = insert_w != 0;
    fh = insert_h != 0;
    fd = insert_d != 0;
    fc = insert_c != 0;
  }
  const int w = bottom_blob.w, h = bottom_blob.h, c = bottom_blob.c;
  Allocator* a = opt.blob_allocator;
  // Stands as the result when no branch below applies, as for 4-D input.
  top_blob = bottom_blob;
  if (dims == 1) {
    if (fw && fh)
      top_blob = bottom_blob.reshape_3d(1, w, 1, a);
    else if (fw)
      top_blob = bottom_blob.reshape_2d(1, w, a);
    else if (fh)
      top_blob = bottom_blob.reshape_2d(w, 1, a);
  } else if (dims == 2) {
    // The first flag set in the order w, h, c decides. For w 4, h 3, fh gives w 4, h 1, c 3.
    if (fw)
      top_blob = bottom_blob.reshape_3d(1, w, h, a);
    else if (fh)
      top_blob = bottom_blob.reshape_3d(w, 1, h, a);
    else if (fc)
      top_blob = bottom_blob.reshape_3d(w, h, 1, a);
  } else if (dims == 3) {
    // Existing axes shift outwards to make room: fw moves the old w to h and h to d, while fc
    // turns the old channels into depth.
    if (fw)
      top_blob = bottom_blob.reshape_4d(1, w, h, c, a);
    else if (fh)
      top_blob = bottom_blob.reshape_4d(w, 1, h, c, a);
    else if (fd)
      top_blob = bottom_blob.reshape_4d(w, h, 1, c, a);
    else if (fc)
      top_blob = bottom_blob.reshape_4d(w, h, c, 1, a);
  }
  return top_blob.empty() ? -100 : 0;
}

}  // namespace qvex
