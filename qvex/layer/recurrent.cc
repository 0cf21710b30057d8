/*
 * Converts recurrent state tensors between storage types, choosing the route by type code. If
 * either side is type 4, the bits are shifted here, channel by channel; other pairs go through a
 * temporary Cast layer.
 */
#include "qvex/layer/recurrent.h"

#include <stdint.h>

#include "qvex/layer/arm/cast_arm.h"

namespace qvex {

void recurrent_cast_state(int from_type, int to_type, const Tensor& src,
                          Tensor& dst, const Option& opt) {
  if (from_type == 4 || to_type == 4) {
    // bfloat16 by truncation whatever the processor offers, so that every
    // build stores the same bits.
    const bool narrow = to_type == 4;
    dst.create_nd_packed(src.dims, src.w, src.h, src.d, src.c, narrow ? 2u : 4u, 1,
                         opt.blob_allocator);
    if (dst.empty())
      return;
    for (int q = 0; q < src.c; q++) {
      const size_t n = static_cast<size_t>(src.w) * src.h * src.d;
      if (narrow) {
        const uint32_t* s = src.channel_ptr<const uint32_t>(q);
        uint16_t* o = dst.channel_ptr<uint16_t>(q);
        // Keeps sign, exponent and the top 7 mantissa bits: 0x3f80ffff becomes 0x3f80, which is
        // 1.0. Widening fills the low half with zeros and is exact.
        for (size_t i = 0; i < n; i++)
          o[i] = static_cast<uint16_t>(s[i] >> 16);
      } else {
        const uint16_t* s = src.channel_ptr<const uint16_t>(q);
        uint32_t* o = dst.channel_ptr<uint32_t>(q);
        for (size_t i = 0; i < n; i++)
          o[i] = static_cast<uint32_t>(s[i]) << 16;
      }
    }
    return;
  }
  CastArm cast;
  ParamDict pd;
  pd.set_int(0, from_type);
  pd.set_int(1, to_type);
  cast.load_param(pd);
  cast.create_pipeline(opt);
  cast.forward(src, dst, opt);
  cast.destroy_pipeline(opt);
}

}  // namespace qvex
