/*
 * Averages each channel in a first pass and, if asked, makes a second one that reads those
 * averages back from the output to sum squared differences. The means in the first c slots must be
 * final before the deviations fill the next c.
 */
#include "qvex/layer/statistics_pooling.h"

#include <math.h>

namespace qvex {

StatisticsPooling::StatisticsPooling() : with_deviation(0) {
  one_blob_only = true;
  support_inplace = false;
}

int StatisticsPooling::load_param(const ParamDict& pd) {
  with_deviation = pd.get_int(0, 0);
  return 0;
}

int StatisticsPooling::forward(const Tensor& bottom_blob, Tensor& top_blob,
                               const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (bottom_blob.elempack != 1 || bottom_blob.elemsize != 4)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h, c = bottom_blob.c;
  top_blob.create_1d(with_deviation ? 2 * c : c, 4u, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  const size_t size = static_cast<size_t>(w) * h;
  float* out = top_blob.ptr<float>();
  for (int q = 0; q < c; q++) {
    const float* p = bottom_blob.channel_ptr<const float>(q);
    float sum = 0.f;
    for (size_t i = 0; i < size; i++)
      sum += p[i];
    // Two divisions round separately, so merging them into one by w * h can change the last bit.
    out[q] = sum / w / h;
  }
  if (!with_deviation)
    return 0;
  for (int q = 0; q < c; q++) {
    const float* p = bottom_blob.channel_ptr<const float>(q);
    const float mean = out[q];
    float sum = 0.f;
    for (size_t i = 0; i < size; i++)
      sum += (p[i] - mean) * (p[i] - mean);
    // For 1 2 3 4 the squares sum to 5, and 5 / 2 / 2 = 1.25 goes under the root.
    out[c + q] = sqrtf(sum / w / h);
  }
  return 0;
}

}  // namespace qvex
