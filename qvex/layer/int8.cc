/*
 * Allocates a result shaped like the input, replacing only the last axis, so its element size and
 * packing may differ from the input's.
 */
#include "qvex/layer/int8.h"

namespace qvex {

bool create_int8_output(const Tensor& in, int units, size_t elemsize, int elempack,
                        Tensor& out, Allocator* allocator) {
  if (in.dims == 1)
    out.create_1d_packed(units, elemsize, elempack, allocator);
  else if (in.dims == 2)
    out.create_2d_packed(in.w, units, elemsize, elempack, allocator);
  else
    out.create_3d_packed(in.w, in.h, units, elemsize, elempack, allocator);
  return !out.empty();
}

}  // namespace qvex
