/*
 * Reorders whole channels into a new 3-D blob: channel j of group i lands at output slot j *
 * groups + i, after the group count has passed its check.
 */
#include "qvex/layer/shuffle_channel.h"

#include <string.h>

namespace qvex {

ShuffleChannel::ShuffleChannel() : group(1), reverse(0) {
  one_blob_only = true;
  support_inplace = false;
}

int ShuffleChannel::load_param(const ParamDict& pd) {
  group = pd.get_int(0, 1);
  reverse = pd.get_int(1, 0);
  return 0;
}

int ShuffleChannel::forward(const Tensor& bottom_blob, Tensor& top_blob,
                            const Option& opt) const {
  const int w = bottom_blob.w, h = bottom_blob.h, c = bottom_blob.c;
  if (group < 1 || c % group != 0)
    return -100;
  const size_t elemsize = bottom_blob.elemsize;
  top_blob.create_3d(w, h, c, elemsize, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // Undoing a shuffle of g groups is a shuffle of c / g groups: with c 6 and group 3, reverse runs
  // 2 groups of 3.
  const int groups = reverse ? c / group : group;
  const int per_group = c / groups;
  const size_t bytes = static_cast<size_t>(w) * h * elemsize;
  for (int i = 0; i < groups; i++)
    for (int j = 0; j < per_group; j++)
      memcpy(top_blob.channel_ptr<unsigned char>(j * groups + i),
             bottom_blob.channel_ptr<const unsigned char>(i * per_group + j), bytes);
  return 0;
}

}  // namespace qvex
