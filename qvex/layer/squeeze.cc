/*
 * Marks the axes to drop in a table ordered w, h, d, c, collects the remaining extents innermost
 * first, and reshapes the input to that shorter list. The marks come from the axes array when it
 * has entries and from the four flags otherwise; in both cases an axis whose extent is not 1
 * stays.
 */
#include "qvex/layer/squeeze.h"

namespace qvex {

Squeeze::Squeeze() : drop_w(0), drop_h(0), drop_d(0), drop_c(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Squeeze::load_param(const ParamDict& pd) {
  drop_w = pd.get_int(0, 0);
  drop_h = pd.get_int(1, 0);
  drop_d = pd.get_int(11, 0);
  drop_c = pd.get_int(2, 0);
  axes = pd.get_array(3, Tensor());
  return 0;
}

int Squeeze::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  const int dims = bottom_blob.dims;
  // Extents from the innermost: w, h, d, c.
  const int extent[4] = {bottom_blob.w, bottom_blob.h, bottom_blob.d,
                         bottom_blob.c};
  bool drop[4] = {false, false, false, false};
  if (!axes.empty()) {
    const int* a = axes.ptr<const int>();
    for (int i = 0; i < axes.w; i++) {
      int axis = a[i];
      if (axis < 0)
        axis += dims;
      // An axis outside the tensor is skipped without an error: on 2-D input, -3 becomes -1 and is
      // ignored.
      if (axis < 0 || axis >= dims)
        continue;
      // Outermost first: c (3-D, 4-D), d (4-D), h, w.
      int which = dims - 1 - axis;
      // A 3-D tensor has no d, so axis 0, which lands on slot 2, has to move to c in slot 3.
      if (dims == 3 && which == 2)
        which = 3;
      drop[which] = extent[which] == 1;
    }
  } else {
    drop[0] = drop_w && extent[0] == 1;
    drop[1] = drop_h && extent[1] == 1;
    drop[2] = drop_d && extent[2] == 1;
    drop[3] = drop_c && extent[3] == 1;
  }
  // The axes the input has, innermost first.
  int kept[4];
  int count = 0;
  int has = 0;
  const int order[4] = {0, 1, 2, 3};
  for (int which : order) {
    const bool present = which == 0 || (which == 1 && dims >= 2) ||
                         (which == 2 && dims == 4) || (which == 3 && dims >= 3);
    if (!present)
      continue;
    // Counts the axes the input really has; when count reaches the same number nothing was dropped
    // and the input passes through unchanged.
    has++;
    if (!drop[which])
      kept[count++] = extent[which];
  }
  top_blob = bottom_blob;
  if (count == has || dims < 1 || dims > 4) {
    return top_blob.empty() ? -100 : 0;
  }
  if (count == 0)
    top_blob = bottom_blob.reshape_1d(1, opt.blob_allocator);
  else if (count == 1)
    top_blob = bottom_blob.reshape_1d(kept[0], opt.blob_allocator);
  else if (count == 2)
    top_blob = bottom_blob.reshape_2d(kept[0], kept[1], opt.blob_allocator);
  else
    top_blob = bottom_blob.reshape_3d(kept[0], kept[1], kept[2], opt.blob_allocator);
  return top_blob.empty() ? -100 : 0;
}

}  // namespace qvex
