/*
 * Normalises a tensor in place along one axis: forward_inplace resolves the axis and passes each
 * line of values to SoftmaxRun as a start pointer, a length and a stride, so that one routine
 * serves the different layouts.
 */
#include "qvex/layer/softmax.h"

#include <math.h>

#include "qvex/allocator.h"

namespace qvex {
namespace {

// One run of |n| values |stride| floats apart.
void SoftmaxRun(float* p, int n, size_t stride) {
  if (n <= 0)
    return;
  float m = -3.4028235e38f;
  for (int i = 0; i < n; i++)
    m = p[i * stride] > m ? p[i * stride] : m;
  float s = 0.f;
  for (int i = 0; i < n; i++) {
    // Subtracting the maximum keeps exponents at or below 0, so large finite inputs do not
    // overflow and the sum is at least 1: 1000 and 1000 give 1 and 1, then 0.5 each.
    const float e = expf(p[i * stride] - m);
    p[i * stride] = e;
    s += e;
  }
  for (int i = 0; i < n; i++)
    p[i * stride] /= s;
}

}  // namespace

int Softmax::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  const int compat = pd.get_int(1, 0);
  // A nonzero axis is accepted only when key 1 is also nonzero.
  if (compat == 0 && axis != 0) {
    qvex_log(2, "param is too old, please regenerate!");
    return -1;
  }
  return 0;
}

int Softmax::resolved_axis(const Tensor& t) const {
  const int p = axis < 0 ? axis + t.dims : axis;
  return p < 0 || p >= t.dims ? -1 : p;
}

int Softmax::forward_inplace(Tensor& t, const Option&) const {
  if (t.empty())
    return 0;
  const int p = resolved_axis(t);
  const size_t w = t.w, h = t.h, d = t.d;
  float* data = t.ptr<float>();
  // One dimension leaves one possible line, so the axis is not consulted.
  if (t.dims == 1) {
    SoftmaxRun(data, t.w, 1);
    return 0;
  }
  if (p < 0)
    return 0;
  if (t.dims == 2) {
    if (p == 0)
      for (size_t j = 0; j < w; j++)
        SoftmaxRun(data + j, t.h, w);
    else
      for (size_t i = 0; i < h; i++)
        SoftmaxRun(data + i * w, t.w, 1);
    return 0;
  }
  // 3-D tensors are 4-D ones of depth 1 with the axis shifted past d.
  const int q4 = t.dims == 3 ? (p == 0 ? 0 : p + 1) : p;
  if (q4 == 0) {
    // Neighbours along c are cstep floats apart, which can exceed w * h * d.
    for (size_t i = 0; i < w * h * d; i++)
      SoftmaxRun(data + i, t.c, t.cstep);
    return 0;
  }
  for (int q = 0; q < t.c; q++) {
    float* ch = t.channel_ptr<float>(q);
    if (q4 == 1) {
      for (size_t i = 0; i < w * h; i++)
        SoftmaxRun(ch + i, t.d, w * h);
    } else if (q4 == 2) {
      for (size_t z = 0; z < d; z++)
        for (size_t j = 0; j < w; j++)
          SoftmaxRun(ch + z * w * h + j, t.h, w);
    } else {
      for (size_t r = 0; r < h * d; r++)
        SoftmaxRun(ch + r * w, t.w, 1);
    }
  }
  return 0;
}

}  // namespace qvex
