/*
 * Reduces a tensor over chosen axes in two stages: a kernel accumulates the raw values, then a
 * pass over the finished output turns them into the requested result. Several operations share one
 * kernel and differ only in that second pass, so a mean is a sum that is scaled afterwards and an
 * L2 norm is the root of a sum of squares. Parameter loading has to come first, since it fixes the
 * operation and the axes that forward reads. The helpers in reduction_internal shape the output
 * and find a flat index in it.
 */
#include "qvex/layer/reduction.h"

#include <math.h>

#include "qvex/allocator.h"
#include "qvex/layer/reduction_kernel.h"

namespace qvex {

namespace reduction_internal {

bool create_output(const Tensor& in,
                   const Shape4& s,
                   bool keep,
                   Tensor& out,
                   const Option& opt) {
  int e[4];
  for (int k = 0; k < 4; k++)
    e[k] = s.fold[k] ? 1 : s.e[k];
  if (keep) {
    out.create_nd_packed(in.dims, e[0], e[1], e[2], e[3], in.elemsize, 1,
                         opt.blob_allocator);
    return !out.empty();
  }
  int kept[4] = {1, 1, 1, 1};
  int n = 0;
  for (int k = 0; k < 4; k++) {
    // Width and height always count as present, depth only in 4-D and channels from 3-D on.
    // Folding the height of a 3-D input with w = 4, h = 5, c = 6 leaves {4, 6} and so a 2-D
    // output.
    const bool exists =
        k < 2 || (k == 2 && in.dims == 4) || (k == 3 && in.dims >= 3);
    if (exists && !s.fold[k])
      kept[n++] = s.e[k];
  }
  if (n == 0)
    out.create_1d(1, in.elemsize, opt.blob_allocator);
  else if (n == 1)
    out.create_1d(kept[0], in.elemsize, opt.blob_allocator);
  else if (n == 2)
    out.create_2d(kept[0], kept[1], in.elemsize, opt.blob_allocator);
  else
    out.create_3d(kept[0], kept[1], kept[2], in.elemsize, opt.blob_allocator);
  return !out.empty();
}

float* output_slot(const Tensor& out, size_t index) {
  // Goes through the channel pointer because channels need not follow each other without gaps.
  // With 6 values per channel, index 8 is value 2 of channel 1.
  const size_t per_channel = static_cast<size_t>(out.w) * out.h * out.d;
  return out.channel_ptr<float>(static_cast<int>(index / per_channel)) +
         index % per_channel;
}

}  // namespace reduction_internal

namespace {

template <typename F>
void for_each_output_value(Tensor& t, F f) {
  if (t.dims < 1 || t.dims > 4)
    return;
  // Walks channel by channel over the w x h x d values, so padding between channels is not
  // touched. A tensor with no dimensions is left as it is.
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    for (size_t i = 0; i < n; i++)
      p[i] = f(p[i]);
  }
}

// Product of the reduced extents, in 32-bit integers.
int ReducedCount(const Tensor& in, bool w, bool h, bool d, bool c) {
  switch (in.dims) {
    // A 1-D input counts in full without looking at |w|, matching forward, which folds its only
    // axis whatever the list says.
    case 1:
      return in.w;
    case 2:
      return (w ? in.w : 1) * (h ? in.h : 1);
    case 3:
      return (w ? in.w : 1) * (h ? in.h : 1) * (c ? in.c : 1);
    case 4:
      return (w ? in.w : 1) * (h ? in.h : 1) * (d ? in.d : 1) * (c ? in.c : 1);
  }
  return 1;
}

}  // namespace

void scale_in_place(Tensor& t, float factor) {
  for_each_output_value(t, [factor](float v) { return v * factor; });
}

void log_in_place(Tensor& t) {
  for_each_output_value(t, [](float v) { return logf(v); });
}

Reduction::Reduction() {
  one_blob_only = true;
}

int Reduction::load_param(const ParamDict& pd) {
  reduce_op = pd.get_int(0, 0);
  reduce_every_axis = pd.get_int(1, 1);
  coefficient = pd.get_float(2, 1.f);
  axis_list = pd.get_array(3, Tensor());
  keep_reduced_dims = pd.get_int(4, 0);
  const int new_param_flag = pd.get_int(5, 0);
  // A list of axes is accepted only together with the flag in parameter 5; without a list the flag
  // does not matter.
  if (!axis_list.empty() && new_param_flag == 0) {
    qvex_log(2, "param is too old, please regenerate!");
    return -1;
  }
  // An unknown code would leave every output unwritten.
  if (reduce_op < kSum || reduce_op > kLogSumExp)
    return -1;
  return 0;
}

int Reduction::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  bool fold[4] = {false, false, false, false};  // w, h, d, c
  if (reduce_every_axis) {
    fold[0] = fold[1] = fold[2] = fold[3] = true;
  } else {
    int marks[4] = {0, 0, 0, 0};
    const int n = axis_list.empty() ? 0 : axis_list.w;
    for (int i = 0; i < n; i++) {
      int a = axis_list.ptr<const int>()[i];
      // Negative axes count from the end: -1 becomes 2 for a 3-D input. An axis listed twice sets
      // the same mark again, and one still outside 0 to 3 is ignored.
      if (a < 0)
        a += in.dims;
      if (a >= 0 && a < 4)
        marks[a] = 1;
    }
    // Axis numbers run from the outermost dimension inward while |fold| starts at the width, so
    // the order is turned round. In 3-D, axis 0 is the channels and axis 2 the width.
    switch (in.dims) {
      case 1:
        fold[0] = true;
        break;
      case 2:
        fold[1] = marks[0] == 1;
        fold[0] = marks[1] == 1;
        break;
      case 3:
        fold[3] = marks[0] == 1;
        fold[1] = marks[1] == 1;
        fold[0] = marks[2] == 1;
        break;
      case 4:
        fold[3] = marks[0] == 1;
        fold[2] = marks[1] == 1;
        fold[1] = marks[2] == 1;
        fold[0] = marks[3] == 1;
        break;
    }
  }
  const bool w = fold[0], h = fold[1], d = fold[2], c = fold[3];
  const int keep = keep_reduced_dims;
  int r = 0;
  switch (reduce_op) {
    case kSum:
    case kMean:
    case kLogSum:
      r = reduce_kernel<reduce_sum>(in, out, w, h, d, c, keep, opt);
      break;
    case kAbsSum:
    case kL1:
      r = reduce_kernel<reduce_abs_sum>(in, out, w, h, d, c, keep, opt);
      break;
    case kSumOfSquares:
    case kL2:
      r = reduce_kernel<reduce_sum_of_squares>(in, out, w, h, d, c, keep, opt);
      break;
    case kMax:
      r = reduce_kernel<reduce_max>(in, out, w, h, d, c, keep, opt);
      break;
    case kMin:
      r = reduce_kernel<reduce_min>(in, out, w, h, d, c, keep, opt);
      break;
    case kProduct:
      r = reduce_kernel<reduce_product>(in, out, w, h, d, c, keep, opt);
      break;
    case kLogSumExp:
      r = reduce_kernel<reduce_exp_sum>(in, out, w, h, d, c, keep, opt);
      break;
    default:
      return 0;
  }
  // On failure the output may not be usable, so the second pass must not run on it.
  if (r != 0)
    return r;
  switch (reduce_op) {
    case kSum:
    case kAbsSum:
    case kSumOfSquares:
    case kMax:
    case kMin:
    case kProduct:
      // A coefficient of 1 would change nothing, so the extra pass over the output is skipped.
      if (fabsf(coefficient + -1.f) > 1.1920929e-07f)
        scale_in_place(out, coefficient);
      break;
    case kMean:
      // Division by the count and the coefficient are merged into one factor. Folding the 3 rows
      // of a 2-D input with coefficient 1 scales each sum by 1/3.
      scale_in_place(
          out, coefficient / static_cast<float>(ReducedCount(in, w, h, d, c)));
      break;
    case kL2:
      // Sums below the tiny threshold are set to 0 before the root is taken; NaN fails the
      // comparison and passes through.
      for_each_output_value(
          out, [](float v) { return sqrtf(v < 1.17549435e-38f ? 0.f : v); });
      break;
    case kLogSum:
    case kLogSumExp:
      // The logarithm follows the usual rules of logf: a sum of 0 gives minus infinity and a
      // negative one NaN.
      log_in_place(out);
      break;
  }
  return 0;
}

}  // namespace qvex
