#include "qvex/layer/arm/shuffle_channel_arm.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Scalar output channel s takes scalar input channel
// (s mod groups) * (C / groups) + s div groups; each output lane reads one
// input lane of the same pixel.
template <typename Lane, int P>
void ShuffleLanes(const Tensor& bottom, Tensor& top, int groups) {
  const int c = bottom.c;
  const int scalars = c * P;
  const int per_group = scalars / groups;
  const size_t pixels = static_cast<size_t>(bottom.w) * bottom.h;
  std::vector<const Lane*> src(P);
  for (int o = 0; o < c; o++) {
    for (int k = 0; k < P; k++) {
      const int s = o * P + k;
      const int from = (s % groups) * per_group + s / groups;
      src[k] = bottom.channel_ptr<const Lane>(from / P) + from % P;
    }
    Lane* out = top.channel_ptr<Lane>(o);
    for (size_t i = 0; i < pixels; i++)
      for (int k = 0; k < P; k++)
        out[i * P + k] = src[k][i * P];
  }
}

}  // namespace

ShuffleChannelArm::ShuffleChannelArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int ShuffleChannelArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                               const Option& opt) const {
  const int p = bottom_blob.elempack;
  const int c = bottom_blob.c;
  // A 1-D or 2-D tensor is one channel, whatever its packed axis holds.
  const int scalars = bottom_blob.dims >= 3 ? c * p : 1;
  if (group < 1)
    return -100;
  const int groups = reverse ? scalars / group : group;
  if (groups < 1 || scalars % group != 0)
    return -100;
  if (groups == 1) {
    top_blob = bottom_blob;
    return 0;
  }
  if (bottom_blob.dims < 3)
    return -100;
  // Lanes move by their stored size, whatever the storage switches say.
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt) ||
                      bottom_blob.elembits() == 16;
  if (!path16 && bottom_blob.elembits() != 32)
    return ShuffleChannel::forward(bottom_blob, top_blob, opt);
  // 32-bit lanes packed by 8 do not come from the network, but are moved
  // lane by lane all the same rather than read as one wide scalar.
  const bool handled = p == 4 || p == 8;
  if (!handled)
    return ShuffleChannel::forward(bottom_blob, top_blob, opt);

  const bool direct = (groups == 2 && c % 2 == 1) ||
                      (groups >= 2 && groups <= 4 && c % groups == 0);
  if (!direct) {
    Option scratch = shape_arm::scratch_option(opt);
    Tensor unpacked, shuffled;
    convert_packing(bottom_blob, unpacked, 1, scratch);
    if (unpacked.empty())
      return -100;
    const int ret = ShuffleChannel::forward(unpacked, shuffled, scratch);
    if (ret != 0)
      return ret;
    convert_packing(shuffled, top_blob, p, opt);
    return top_blob.empty() ? -100 : 0;
  }

  top_blob.create_3d_packed(bottom_blob.w, bottom_blob.h, c, bottom_blob.elemsize,
                            p, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  if (path16) {
    if (p == 8)
      ShuffleLanes<uint16_t, 8>(bottom_blob, top_blob, groups);
    else
      ShuffleLanes<uint16_t, 4>(bottom_blob, top_blob, groups);
  } else if (p == 8) {
    ShuffleLanes<uint32_t, 8>(bottom_blob, top_blob, groups);
  } else {
    ShuffleLanes<uint32_t, 4>(bottom_blob, top_blob, groups);
  }
  return 0;
}

}  // namespace qvex
