/*
 * Multiplies the first half of the input by the sigmoid of the second half along one axis. forward
 * checks the element format, maps a negative axis to one counted from the front and branches on
 * the rank. Each branch creates the output before it gates runs of values, using one offset
 * between partners wherever both halves share a block of memory.
 */
#include "qvex/layer/glu.h"

#include <math.h>

#include "qvex/layer/int8.h"

namespace qvex {
namespace {

// Gate(2, 0) is 2 * 0.5 = 1. With b at minus infinity expf overflows to infinity and the factor
// becomes 0.
inline float Gate(float a, float b) { return a * (1.f / (expf(-b) + 1.f)); }

// out[i] = a[i] * sig(a[i + offset]) for i < n.
void GateRun(const float* a, size_t offset, float* out, size_t n) {
  for (size_t i = 0; i < n; i++)
    out[i] = Gate(a[i], a[i + offset]);
}

}  // namespace

GLU::GLU() : axis(0) { one_blob_only = true; }

int GLU::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  return 0;
}

int GLU::forward(const Tensor& in, Tensor& out, const Option& opt) const {
  // A tensor of rank 0 skips the format test and ends at the -100 below.
  if (in.dims != 0 && !is_float32_unpacked(in))
    return -1;
  const int dims = in.dims;
  const int ax = axis < 0 ? axis + dims : axis;
  Allocator* alloc = opt.blob_allocator;
  if (dims == 1) {
    const int half = in.w / 2;
    // An input of one value gives half = 0; the empty output is then a valid result and not a
    // failed allocation.
    out.create_1d(half, 4u, alloc);
    if (half > 0 && out.empty())
      return -100;
    GateRun(in.ptr<const float>(), half, out.ptr<float>(), half);
    return 0;
  }
  if (dims == 2 && (ax == 0 || ax == 1)) {
    const int w = ax == 1 ? in.w / 2 : in.w;
    const int h = ax == 0 ? in.h / 2 : in.h;
    out.create_2d(w, h, 4u, alloc);
    if (w > 0 && h > 0 && out.empty())
      return -100;
    // Rows are contiguous, so splitting them is one run whose gates start w * h values later.
    if (ax == 0) {
      GateRun(in.ptr<const float>(), static_cast<size_t>(in.w) * h, out.ptr<float>(),
              static_cast<size_t>(in.w) * h);
    } else {
      // Rows of 7 give w = 3: the gate of column x is column x + 3, and column 6 is skipped.
      for (int r = 0; r < h; r++)
        GateRun(in.ptr<const float>() + static_cast<size_t>(r) * in.w, w,
                out.ptr<float>() + static_cast<size_t>(r) * w, w);
    }
    return 0;
  }
  if (dims == 3 && ax >= 0 && ax <= 2) {
    const int c = ax == 0 ? in.c / 2 : in.c;
    const int h = ax == 1 ? in.h / 2 : in.h;
    const int w = ax == 2 ? in.w / 2 : in.w;
    out.create_3d(w, h, c, 4u, alloc);
    if (w > 0 && h > 0 && c > 0 && out.empty())
      return -100;
    const size_t plane = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
      float* o = out.channel_ptr<float>(q);
      // Channels may be padded, so the partner is found through its own channel pointer.
      if (ax == 0) {
        const float* a = in.channel_ptr<const float>(q);
        const float* b = in.channel_ptr<const float>(q + c);
        for (size_t i = 0; i < plane; i++)
          o[i] = Gate(a[i], b[i]);
      } else if (ax == 1) {
        GateRun(in.channel_ptr<const float>(q), plane, o, plane);
      } else {
        for (int r = 0; r < h; r++)
          GateRun(in.channel_ptr<const float>(q) + static_cast<size_t>(r) * in.w, w,
                  o + static_cast<size_t>(r) * w, w);
      }
    }
    return 0;
  }
  return -100;
}

}  // namespace qvex
