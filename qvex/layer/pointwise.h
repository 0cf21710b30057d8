// What the pointwise layers share: the walk over each channel's values and
// the count of per-entry parameters a tensor needs.
//
//   qvex::for_each_channel_run(t, [](float* p, size_t n, int q) {
//     for (size_t i = 0; i < n; i++) p[i] *= 2;   // every value of channel q
//   });
//   qvex::per_entry_count(t);  // 3-D tensor of 8 channels packed by 4: 8
#ifndef QVEX_LAYER_POINTWISE_H_
#define QVEX_LAYER_POINTWISE_H_

#include <stddef.h>

#include "qvex/tensor.h"

namespace qvex {

// Calls f(pointer, count, q) for every channel q; the run holds the
// channel's w * h * d packed elements, elempack scalars each.
template <typename T, typename F>
void for_each_channel_run(const Tensor& t, F f) {
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d * t.elempack;
  for (int q = 0; q < t.c; q++)
    f(t.channel_ptr<T>(q), n, q);
}

template <typename F>
void for_each_channel_run(const Tensor& t, F f) {
  for_each_channel_run<float>(t, f);
}

// The entries a per-entry parameter vector must hold for |t|: elements of a
// 1-D tensor, rows of a 2-D one, channels otherwise, counted unpacked.
inline size_t per_entry_count(const Tensor& t) {
  const size_t outer = t.dims == 1 ? t.w : t.dims == 2 ? t.h : t.c;
  return outer * (t.elempack > 0 ? t.elempack : 1);
}

// The scalars of a 1-D parameter tensor.
inline size_t entries(const Tensor& v) {
  return v.empty() ? 0 : static_cast<size_t>(v.w) * v.h * v.d * v.c * v.elempack;
}

}  // namespace qvex

#endif  // QVEX_LAYER_POINTWISE_H_
