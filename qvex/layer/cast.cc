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
  if (source_type == target_type) {
    top_blob = bottom_blob;
    *done = true;
    return 0;
  }
  const int elempack = bottom_blob.elempack;
  // A network may place a Cast anywhere: refuse input whose lanes are not
  // of the source type rather than read past its end.
  static const int kLaneBytes[5] = {0, 4, 2, 1, 2};
  const bool known_pair =
      (source_type == 1 && (target_type == 2 || target_type == 4)) ||
      ((source_type == 2 || source_type == 3 || source_type == 4) &&
       target_type == 1);
  if (known_pair && bottom_blob.dims >= 1 && bottom_blob.dims <= 4 &&
      (elempack <= 0 ||
       bottom_blob.elemsize != static_cast<size_t>(kLaneBytes[source_type]) * elempack))
    return -1;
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
  const size_t n = static_cast<size_t>(bottom_blob.w) * bottom_blob.h *
                   bottom_blob.d * bottom_blob.elempack;
  for (int q = 0; q < bottom_blob.c; q++) {
    if (source_type == 1 && target_type == 2) {
      const float* in = bottom_blob.channel_ptr<const float>(q);
      uint16_t* out = top_blob.channel_ptr<uint16_t>(q);
      for (size_t i = 0; i < n; i++)
        out[i] = float32_to_float16(in[i]);
    } else if (source_type == 2 && target_type == 1) {
      const uint16_t* in = bottom_blob.channel_ptr<const uint16_t>(q);
      float* out = top_blob.channel_ptr<float>(q);
      for (size_t i = 0; i < n; i++)
        out[i] = float16_to_float32(in[i]);
    } else if (source_type == 3 && target_type == 1) {
      const signed char* in = bottom_blob.channel_ptr<const signed char>(q);
      float* out = top_blob.channel_ptr<float>(q);
      for (size_t i = 0; i < n; i++)
        out[i] = static_cast<float>(in[i]);
    } else if (source_type == 1 && target_type == 4) {
      const float* in = bottom_blob.channel_ptr<const float>(q);
      uint16_t* out = top_blob.channel_ptr<uint16_t>(q);
      for (size_t i = 0; i < n; i++)
        out[i] = float32_to_bfloat16(in[i]);
    } else if (source_type == 4 && target_type == 1) {
      const uint16_t* in = bottom_blob.channel_ptr<const uint16_t>(q);
      float* out = top_blob.channel_ptr<float>(q);
      for (size_t i = 0; i < n; i++)
        out[i] = bfloat16_to_float32(in[i]);
    }
  }
  return 0;
}

}  // namespace qvex
