// The folding kernel of Reduction: one template over the fold (initial
// value, element step, combine step), instantiated per operation.
//
//   int r = reduce_kernel<reduce_sum>(in, out, fold_w, fold_h, fold_d, fold_c,
//                                    keep, opt);
//
// Output shape: the axes not reduced, in the order w, h, d, c, become the
// output's w, h and c (a 1-D tensor of one value when every axis is
// reduced); with |keep| the input's dims with each reduced axis of extent 1.
// Order: when the outermost axis (h of 2-D, c of 3-D and 4-D) is reduced
// with another axis, each outermost slice is folded into partial values
// first (a workspace tensor), which are then combined in slice order
// starting from the initial value; otherwise each output value folds its
// input values in memory order starting from the initial value. A 1-D input
// is folded whole. Returns 0; -1 when no axis of the input is selected;
// -100 when the output or the workspace cannot be allocated.
#ifndef QVEX_LAYER_REDUCTION_KERNEL_H_
#define QVEX_LAYER_REDUCTION_KERNEL_H_

#include <math.h>
#include <stddef.h>

#include "qvex/option.h"
#include "qvex/tensor.h"

namespace qvex {

struct reduce_sum {
  static constexpr float kInit = 0.f;
  static float step(float a, float x) { return a + x; }
  static float combine(float a, float p) { return a + p; }
};
struct reduce_abs_sum {
  static constexpr float kInit = 0.f;
  static float step(float a, float x) { return a + fabsf(x); }
  static float combine(float a, float p) { return a + p; }
};
struct reduce_sum_of_squares {
  static constexpr float kInit = 0.f;
  static float step(float a, float x) { return a + x * x; }
  static float combine(float a, float p) { return a + p; }
};
struct reduce_exp_sum {
  static constexpr float kInit = 0.f;
  static float step(float a, float x) { return a + expf(x); }
  static float combine(float a, float p) { return a + p; }
};
struct reduce_max {
  static constexpr float kInit = -3.40282347e+38f;
  static float step(float a, float x) { return a < x ? x : a; }
  static float combine(float a, float p) { return a < p ? p : a; }
};
struct reduce_min {
  static constexpr float kInit = 3.40282347e+38f;
  static float step(float a, float x) { return x < a ? x : a; }
  static float combine(float a, float p) { return p < a ? p : a; }
};
struct reduce_product {
  static constexpr float kInit = 1.f;
  static float step(float a, float x) { return a * x; }
  static float combine(float a, float p) { return a * p; }
};

namespace reduction_internal {

// Extents of an input seen as 4-D (w, h, d, c) and the flags per axis.
struct Shape4 {
  int e[4];  // w, h, d, c
  bool fold[4];
  int outer;  // index of the outermost axis in e
};

// Creates |out| for the folded shape; false when it comes back empty.
bool create_output(const Tensor& in,
                   const Shape4& s,
                   bool keep,
                   Tensor& out,
                   const Option& opt);
// The value slot of output element |index| (counted over the folded
// shape, w fastest).
float* output_slot(const Tensor& out, size_t index);
// Calls f(value, output index, outermost index) for every input value in
// memory order.
template <typename F>
void for_each_value(const Tensor& in, const Shape4& s, F f) {
  const int ow = s.fold[0] ? 1 : s.e[0], oh = s.fold[1] ? 1 : s.e[1];
  const int od = s.fold[2] ? 1 : s.e[2];
  for (int q = 0; q < s.e[3]; q++) {
    const float* p = in.channel_ptr<const float>(q);
    const int oq = s.fold[3] ? 0 : q;
    for (int z = 0; z < s.e[2]; z++) {
      const int oz = s.fold[2] ? 0 : z;
      for (int y = 0; y < s.e[1]; y++) {
        const int oy = s.fold[1] ? 0 : y;
        const size_t base =
            ((static_cast<size_t>(oq) * od + oz) * oh + oy) * ow;
        const int outer = s.outer == 3 ? q : y;
        for (int x = 0; x < s.e[0]; x++)
          f(*p++, base + (s.fold[0] ? 0 : x), outer);
      }
    }
  }
}

}  // namespace reduction_internal

template <typename Op>
int reduce_kernel(const Tensor& in,
                  Tensor& out,
                  bool fold_w,
                  bool fold_h,
                  bool fold_d,
                  bool fold_c,
                  int keep_reduced_dims,
                  const Option& opt) {
  using namespace reduction_internal;
  if (in.dims < 1 || in.dims > 4)
    return 0;
  if (in.dims == 1) {
    out.create_1d(1, in.elemsize, opt.blob_allocator);
    if (out.empty())
      return -100;
    float a = Op::kInit;
    const float* p = in.ptr<const float>();
    for (int x = 0; x < in.w; x++)
      a = Op::step(a, p[x]);
    out.ptr<float>()[0] = a;
    return 0;
  }
  Shape4 s;
  s.e[0] = in.w;
  s.e[1] = in.h;
  s.e[2] = in.dims == 4 ? in.d : 1;
  s.e[3] = in.dims >= 3 ? in.c : 1;
  s.fold[0] = fold_w;
  s.fold[1] = fold_h;
  s.fold[2] = in.dims == 4 && fold_d;
  s.fold[3] = in.dims >= 3 && fold_c;
  s.outer = in.dims == 2 ? 1 : 3;
  if (!s.fold[0] && !s.fold[1] && !s.fold[2] && !s.fold[3])
    return -1;
  if (!create_output(in, s, keep_reduced_dims != 0, out, opt))
    return -100;
  size_t count = 1;
  for (int k = 0; k < 4; k++)
    count *= s.fold[k] ? 1 : static_cast<size_t>(s.e[k]);

  bool two_stage = false;
  if (s.fold[s.outer])
    for (int k = 0; k < 4; k++)
      two_stage |= k != s.outer && s.fold[k];

  if (!two_stage) {
    for (size_t i = 0; i < count; i++)
      *output_slot(out, i) = Op::kInit;
    for_each_value(in, s, [&](float x, size_t i, int) {
      float* slot = output_slot(out, i);
      *slot = Op::step(*slot, x);
    });
    return 0;
  }

  const int slices = s.e[s.outer];
  Tensor partial_results;
  partial_results.create_2d(static_cast<int>(count), slices, in.elemsize,
                            opt.workspace_allocator);
  if (partial_results.empty())
    return -100;
  float* pp = partial_results.ptr<float>();
  for (size_t i = 0; i < count * slices; i++)
    pp[i] = Op::kInit;
  for_each_value(in, s, [&](float x, size_t i, int outer) {
    float* slot = pp + static_cast<size_t>(outer) * count + i;
    *slot = Op::step(*slot, x);
  });
  for (size_t i = 0; i < count; i++) {
    float a = Op::kInit;
    for (int o = 0; o < slices; o++)
      a = Op::combine(a, pp[static_cast<size_t>(o) * count + i]);
    *output_slot(out, i) = a;
  }
  return 0;
}

}  // namespace qvex

#endif  // QVEX_LAYER_REDUCTION_KERNEL_H_
