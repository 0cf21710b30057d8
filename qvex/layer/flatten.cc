/*
 * Copies the channels one after another into a single 1-D tensor, leaving out the gaps that may
 * separate them in the input.
 */
#include "qvex/layer/flatten.h"

#include <string.h>

namespace qvex {

Flatten::Flatten() {
  one_blob_only = true;
  support_inplace = false;
}

int Flatten::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;
  const size_t elemsize = bottom_blob.elemsize;
  // Counts only real elements, whereas channels may start further apart; one copy of the whole
  // buffer would carry the padding along.
  const size_t per_channel = static_cast<size_t>(w) * h * d;
  top_blob.create_1d(static_cast<int>(per_channel * c), elemsize,
                     opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  unsigned char* out = top_blob.ptr<unsigned char>();
  // Offsets are in bytes, so any element size works. With 6 elements per channel, channel 1 starts
  // at element 6.
  for (int q = 0; q < c; q++)
    memcpy(out + q * per_channel * elemsize,
           bottom_blob.channel_ptr<const unsigned char>(q),
           per_channel * elemsize);
  return 0;
}

}  // namespace qvex
