/*
 * Accumulates a tensor along one axis in place. After the rank and axis checks, which come before
 * any write to a 2-D or 3-D tensor, one of three loops runs: along rows, from row to row, or from
 * channel to channel.
 */
#include "qvex/layer/cumulative_sum.h"

namespace qvex {

CumulativeSum::CumulativeSum() {
  one_blob_only = true;
  support_inplace = true;
}

int CumulativeSum::load_param(const ParamDict& pd) {
  sum_axis = pd.get_int(0, 0);
  return 0;
}

namespace {

// Adds the left neighbour, which is already a sum: 1, 2, 3 becomes 1, 3, 6. Lengths 0 and 1 change
// nothing.
void RunningSum(float* p, int n) {
  for (int i = 1; i < n; i++)
    p[i] = p[i] + p[i - 1];
}

}  // namespace

int CumulativeSum::forward_inplace(Tensor& t, const Option&) const {
  if (t.dims == 1) {
    RunningSum(t.ptr<float>(), t.w);
    return 0;
  }
  if (t.dims != 2 && t.dims != 3)
    return -100;
  const int axis = sum_axis < 0 ? sum_axis + t.dims : sum_axis;
  if (axis < 0 || axis >= t.dims)
    return -100;
  const int inner = t.dims - 1;  // w
  if (axis == inner) {
    for (int q = 0; q < t.c; q++)
      for (int y = 0; y < t.h; y++)
        RunningSum(t.channel_ptr<float>(q) + static_cast<size_t>(y) * t.w, t.w);
    return 0;
  }
  if (axis == inner - 1) {  // h
    for (int q = 0; q < t.c; q++) {
      float* p = t.channel_ptr<float>(q);
      // Rows must be visited in ascending order, since prev has to hold finished sums.
      for (int y = 1; y < t.h; y++) {
        float* row = p + static_cast<size_t>(y) * t.w;
        const float* prev = row - t.w;
        for (int x = 0; x < t.w; x++)
          row[x] = row[x] + prev[x];
      }
    }
    return 0;
  }
  // c of a 3-D tensor.
  const size_t n = static_cast<size_t>(t.w) * t.h;
  for (int q = 1; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    const float* prev = t.channel_ptr<const float>(q - 1);
    for (size_t i = 0; i < n; i++)
      p[i] = p[i] + prev[i];
  }
  return 0;
}

}  // namespace qvex
