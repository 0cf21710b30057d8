/*
 * Ranks the values of a tensor and writes the positions of the first k, with or without the values
 * themselves. load_param sets the two fields that forward reads. forward checks k, creates the
 * output, copies the values into a list of entries with their positions, and sorts only the front
 * of that list with RanksAbove. The input is left unchanged.
 */
#include "qvex/layer/arg_max.h"

#include <math.h>

#include <algorithm>
#include <vector>

namespace qvex {

ArgMax::ArgMax() {
  one_blob_only = true;
}

int ArgMax::load_param(const ParamDict& pd) {
  emit_values = pd.get_int(0, 0);
  result_count = pd.get_int(1, 1);
  return 0;
}

namespace {

struct Entry {
  float value;
  int position;
};

// a ranks above b: greater value, or neither less and a later position.
// NaN ranks below every number, so the order stays a strict weak one.
bool RanksAbove(const Entry& a, const Entry& b) {
  const bool nan_a = isnan(a.value), nan_b = isnan(b.value);
  if (nan_a != nan_b)
    return nan_b;
  if (!nan_a && a.value > b.value)
    return true;
  if (!nan_a && a.value < b.value)
    return false;
  return a.position > b.position;
}

}  // namespace

int ArgMax::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  const int k = result_count;
  const size_t per_channel =
      in.dims <= 2 ? in.total() : static_cast<size_t>(in.w) * in.h * in.d;
  const int channels = in.dims <= 2 ? 1 : in.c;
  const size_t count = per_channel * channels;
  // The limit counts real values: two channels of 3 with cstep 4 give 6, so k 7 is refused.
  if (k < 0 || static_cast<size_t>(k) > count)
    return -1;
  out.create_2d(k, emit_values ? 2 : 1, 4u, opt.blob_allocator);
  if (out.empty())
    return -100;

  std::vector<Entry> entries;
  entries.reserve(count);
  for (int q = 0; q < channels; q++) {
    const float* p = in.channel_ptr<const float>(q);
    for (size_t s = 0; s < per_channel; s++)
      entries.push_back({p[s], static_cast<int>(q * in.cstep + s)});
  }
  // std::partial_sort is not stable, but positions are distinct, so RanksAbove leaves no two
  // entries tied and the result is fixed.
  std::partial_sort(entries.begin(), entries.begin() + k, entries.end(),
                    RanksAbove);
  float* row0 = out.ptr<float>();
  for (int i = 0; i < k; i++) {
    if (emit_values) {
      row0[i] = entries[i].value;
      row0[k + i] = static_cast<float>(entries[i].position);
    } else {
      row0[i] = static_cast<float>(entries[i].position);
    }
  }
  return 0;
}

}  // namespace qvex
