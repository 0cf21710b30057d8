/*
 * Converts a tensor between float and narrower element types, keeping its shape and elempack.
 * prepare_output decides whether there is work, checks the input and allocates the output; forward
 * then passes each channel to convert_channel, which picks the loop for the type pair. load_param
 * must run first, since all three depend on the two type codes.
 */
#include "qvex/layer/cast.h"

#include "qvex/half.h"

namespace qvex {

Cast::Cast() : source_type(0), target_type(0) {
  one_blob_only = true;
  support_inplace = false;
  support_packing = true;
}

int Cast::load_param(const ParamDict& pd) {
  source_type = pd.get_int(0, 0);
  target_type = pd.get_int(1, 0);
  return 0;
}

int Cast::prepare_output(const Tensor& bottom_blob, Tensor& top_blob,
                         const Option& opt, bool* done) const {
  *done = false;
  // With equal types the output is just the input tensor assigned over, and done tells forward to
  // skip the conversion loop.
  if (source_type == target_type) {
    top_blob = bottom_blob;
    *done = true;
    return 0;
  }
  const int elempack = bottom_blob.elempack;
  // A network may place a Cast anywhere: refuse input whose lanes are not
  // of the source type rather than read past its end.
  static const int kLaneBytes[5] = {0, 4, 2, 1, 2};
  // These are the five pairs convert_channel has a loop for. For source type 2 with elempack 4,
  // elemsize must be 2 * 4 = 8 bytes.
  const bool known_pair =
      (source_type == 1 && (target_type == 2 || target_type == 4)) ||
      ((source_type == 2 || source_type == 3 || source_type == 4) &&
       target_type == 1);
  if (known_pair && bottom_blob.dims >= 1 && bottom_blob.dims <= 4 &&
      (elempack <= 0 ||
       bottom_blob.elemsize != static_cast<size_t>(kLaneBytes[source_type]) * elempack))
    return -1;
  // An element holds elempack lanes, so its size is the target's lane size times elempack: 16
  // bytes for target type 1 with elempack 4.
  size_t out_elemsize = bottom_blob.elemsize;
  if (target_type == 1)
    out_elemsize = 4 * elempack;
  else if (target_type == 3)
    out_elemsize = elempack;
  else if (target_type == 2 || target_type == 4)
    out_elemsize = 2 * elempack;
  top_blob.create_nd_packed(bottom_blob.dims, bottom_blob.w, bottom_blob.h,
                            bottom_blob.d, bottom_blob.c, out_elemsize, elempack,
                            opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  return 0;
}

int Cast::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  bool done = false;
  int ret = prepare_output(bottom_blob, top_blob, opt, &done);
  if (ret != 0 || done)
    return ret;
  // n counts lanes, not elements: w 5, h 2, d 1 and elempack 4 give 40. Padding between channels
  // is left out, so each channel starts from its own pointer.
  const size_t n = static_cast<size_t>(bottom_blob.w) * bottom_blob.h *
                   bottom_blob.d * bottom_blob.elempack;
  for (int q = 0; q < bottom_blob.c; q++)
    convert_channel(bottom_blob.channel_ptr<const void>(q),
                    top_blob.channel_ptr<void>(q), n);
  return 0;
}

void Cast::convert_channel(const void* in, void* out, size_t n) const {
  if (source_type == 1 && target_type == 2) {
    for (size_t i = 0; i < n; i++)
      static_cast<uint16_t*>(out)[i] = float32_to_float16(static_cast<const float*>(in)[i]);
  } else if (source_type == 2 && target_type == 1) {
    for (size_t i = 0; i < n; i++)
      static_cast<float*>(out)[i] = float16_to_float32(static_cast<const uint16_t*>(in)[i]);
  } else if (source_type == 3 && target_type == 1) {
    // The explicit signed char matters because plain char is unsigned on some platforms, where -1
    // would read as 255. Every 8-bit value is exact in a float.
    for (size_t i = 0; i < n; i++)
      static_cast<float*>(out)[i] = static_cast<const signed char*>(in)[i];
  } else if (source_type == 1 && target_type == 4) {
    for (size_t i = 0; i < n; i++)
      static_cast<uint16_t*>(out)[i] = float32_to_bfloat16(static_cast<const float*>(in)[i]);
  } else if (source_type == 4 && target_type == 1) {
    for (size_t i = 0; i < n; i++)
      static_cast<float*>(out)[i] = bfloat16_to_float32(static_cast<const uint16_t*>(in)[i]);
  }
}

}  // namespace qvex
