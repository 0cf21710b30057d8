/*
 * Reduces each channel of a 4-D float tensor over width, height and depth by maximum or average.
 * forward tries the global path, then the adaptive one, then the sliding window, so the window
 * settings are not checked when an earlier path applies. The window path asks AxisBorder for the
 * amounts of each axis, borders a temporary copy if needed, and derives output sizes and cell
 * offsets from the bordered extents. Cells are indexed with x fastest, then y, then z.
 */
#include "qvex/layer/pooling3d.h"

#include <float.h>

#include <vector>

#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Border amounts of one axis: |start| and |end| from the mode, |tail| the
// extra end amount of mode 0.
void AxisBorder(int mode, int n, int k, int s, int pad0, int pad1, int* start,
                int* end, int* tail) {
  *tail = 0;
  // n 3, k 2, s 2 without borders leaves 1 % 2 = 1, so the tail is 1 and the extent of 4 holds two
  // windows. The tail is also reported on its own because the average must be able to leave it out
  // of its cell count.
  if (mode == 0) {
    const int r = (n + pad0 + pad1 - k) % s;
    *tail = r != 0 ? s - r : 0;
    *start = pad0;
    *end = pad1 + *tail;
  } else if (mode == 1) {
    *start = pad0;
    *end = pad1;
  } else if (mode == 2 || mode == 3) {
    // n 3, k 2, s 2 gives 1 - 2 % 2 = 1. Mode 2 halves it to start 0 and end 1, mode 3 to start 1
    // and end 0.
    int pad = k - 1 - (n - 1) % s;
    if (pad < 0)
      pad = 0;  // a negative total leaves this axis unbordered
    *start = mode == 2 ? pad / 2 : pad - pad / 2;
    *end = pad - *start;
  } else {
    *start = *end = 0;
  }
}

}  // namespace

Pooling3D::Pooling3D()
    : pool_op(0), window_w(0), window_h(0), window_d(0), step_w(1),
      step_h(1), step_d(1), border_left(0), border_right(0), border_top(0),
      border_bottom(0), border_front(0), border_behind(0), global_reduce(0),
      border_mode(0), average_counts_border(0), adaptive(0),
      adaptive_w(0), adaptive_h(0), adaptive_d(0) {
  one_blob_only = true;
  support_inplace = false;
}

// The order of reads matters: height and depth default to the width value, right and top to left,
// bottom to top, front to left, and behind to front. Each default must already hold its final
// value when it is passed on.
int Pooling3D::load_param(const ParamDict& pd) {
  pool_op = pd.get_int(0, 0);
  window_w = pd.get_int(1, 0);
  window_h = pd.get_int(11, window_w);
  window_d = pd.get_int(21, window_w);
  step_w = pd.get_int(2, 1);
  step_h = pd.get_int(12, step_w);
  step_d = pd.get_int(22, step_w);
  border_left = pd.get_int(3, 0);
  border_right = pd.get_int(14, border_left);
  border_top = pd.get_int(13, border_left);
  border_bottom = pd.get_int(15, border_top);
  border_front = pd.get_int(23, border_left);
  border_behind = pd.get_int(16, border_front);
  global_reduce = pd.get_int(4, 0);
  border_mode = pd.get_int(5, 0);
  average_counts_border = pd.get_int(6, 0);
  adaptive = pd.get_int(7, 0);
  adaptive_w = pd.get_int(8, 0);
  adaptive_h = pd.get_int(18, adaptive_w);
  adaptive_d = pd.get_int(28, adaptive_w);
  if (pool_op != 0 && pool_op != 1)
    return -1;
  return 0;
}

int Pooling3D::forward(const Tensor& bottom_blob, Tensor& top_blob,
                       const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (dims != 4 || bottom_blob.elempack != 1 || bottom_blob.elemsize != 4)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h, d = bottom_blob.d,
            c = bottom_blob.c;
  const bool avg = pool_op == 1;
  if (global_reduce) {
    top_blob.create_1d(c, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    // The product is formed in size_t, so a channel of more cells than an int can hold is still
    // walked in full.
    const size_t size = static_cast<size_t>(w) * h * d;
    for (int q = 0; q < c; q++) {
      const float* p = bottom_blob.channel_ptr<const float>(q);
      // The maximum starts from the first cell and the loop from the second; the average starts
      // from zero and visits the first cell too.
      float v = avg ? 0.f : p[0];
      for (size_t i = avg ? 0 : 1; i < size; i++)
        v = avg ? v + p[i] : (p[i] > v ? p[i] : v);
      top_blob.ptr<float>()[q] = avg ? v / size : v;
    }
    return 0;
  }
  if (adaptive) {
    // -233 stands for the input's size on that axis. It is resolved before the range check, which
    // would otherwise refuse it as negative.
    const int ow = adaptive_w == -233 ? w : adaptive_w;
    const int oh = adaptive_h == -233 ? h : adaptive_h;
    const int od = adaptive_d == -233 ? d : adaptive_d;
    if (ow < 1 || oh < 1 || od < 1)
      return -1;
    // When no axis changes size each region would be a single cell, so the input is handed on and
    // no output is created.
    if (ow == w && oh == h && od == d) {
      top_blob = bottom_blob;
      return 0;
    }
    top_blob.create_4d(ow, oh, od, c, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    // lo rounds down and hi rounds up, so regions cover the axis and may share cells: n 3 to m 2
    // gives [0, 2) and [1, 3). 64-bit products keep k * n from overflowing.
    auto lo = [](int k, int n, int m) {
      return static_cast<int>(static_cast<long long>(k) * n / m);
    };
    auto hi = [](int k, int n, int m) {
      return static_cast<int>((static_cast<long long>(k + 1) * n + m - 1) / m);
    };
    for (int q = 0; q < c; q++) {
      const float* p = bottom_blob.channel_ptr<const float>(q);
      float* out = top_blob.channel_ptr<float>(q);
      for (int z = 0; z < od; z++)
        for (int i = 0; i < oh; i++)
          for (int j = 0; j < ow; j++) {
            const int z0 = lo(z, d, od), z1 = hi(z, d, od);
            const int y0 = lo(i, h, oh), y1 = hi(i, h, oh);
            const int x0 = lo(j, w, ow), x1 = hi(j, w, ow);
            float v = avg ? 0.f : p[(static_cast<size_t>(z0) * h + y0) * w + x0];
            for (int zz = z0; zz < z1; zz++)
              for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++) {
                  const float e = p[(static_cast<size_t>(zz) * h + y) * w + x];
                  v = avg ? v + e : (e > v ? e : v);
                }
            // Dividing by the three lengths in turn equals dividing by the cell count: 1 ... 8 sum
            // to 36, and 36 / 2 / 2 / 2 is 4.5.
            if (avg)
              v = v / (y1 - y0) / (x1 - x0) / (z1 - z0);
            out[(static_cast<size_t>(z) * oh + i) * ow + j] = v;
          }
    }
    return 0;
  }
  // This must come before AxisBorder, which takes remainders by the step and would divide by zero
  // for a step of 0.
  if (window_w < 1 || window_h < 1 || window_d < 1 || step_w < 1 ||
      step_h < 1 || step_d < 1 || border_left < 0 || border_right < 0 ||
      border_top < 0 || border_bottom < 0 || border_front < 0 || border_behind < 0)
    return -1;
  int left, right, tw, top, bottom, th, front, behind, td;
  AxisBorder(border_mode, w, window_w, step_w, border_left, border_right, &left, &right, &tw);
  AxisBorder(border_mode, h, window_h, step_h, border_top, border_bottom, &top, &bottom, &th);
  AxisBorder(border_mode, d, window_d, step_d, border_front, border_behind, &front, &behind, &td);
  // Modes 0 and 1 go through the border call even when all amounts are zero. Modes 2 and 3 skip it
  // if no axis needs padding, and other modes read the input as it is.
  const bool call = border_mode == 0 || border_mode == 1 ||
                    ((border_mode == 2 || border_mode == 3) &&
                     (left + right > 0 || top + bottom > 0 || front + behind > 0));
  Tensor bordered = bottom_blob;
  if (call) {
    Option scratch = opt;
    scratch.blob_allocator = opt.workspace_allocator;
    // The loops below step through single floats, so packing is switched off in the options of the
    // border call.
    scratch.use_packing_layout = false;
    copy_make_border_3d(bottom_blob, bordered, top, bottom, left, right, front,
                        behind, 0, avg ? 0.f : -FLT_MAX, scratch);
    if (bordered.empty())
      return -100;
  }
  const int bw = bordered.w, bh = bordered.h, bd = bordered.d;
  if (bw < window_w || bh < window_h || bd < window_d)
    return -1;
  const int outw = (bw - window_w) / step_w + 1;
  const int outh = (bh - window_h) / step_h + 1;
  const int outd = (bd - window_d) / step_d + 1;
  top_blob.create_4d(outw, outh, outd, c, 4u, nullptr);
  if (top_blob.empty())
    return -100;
  const int maxk = window_w * window_h * window_d;
  // Offsets of the window's cells from its first cell, valid for every position and channel. They
  // must use the bordered sizes: a 2x2x2 window in a 4x4 slice gives 0 1 4 5 16 17 20 21.
  std::vector<int> offsets(maxk);
  for (int kz = 0, n = 0; kz < window_d; kz++)
    for (int ky = 0; ky < window_h; ky++)
      for (int kx = 0; kx < window_w; kx++)
        offsets[n++] = (kz * bh + ky) * bw + kx;
  for (int q = 0; q < c; q++) {
    const float* p = bordered.channel_ptr<const float>(q);
    float* out = top_blob.channel_ptr<float>(q);
    for (int z = 0; z < outd; z++)
      for (int i = 0; i < outh; i++)
        for (int j = 0; j < outw; j++) {
          const float* win =
              p + (static_cast<size_t>(z) * step_d * bh + i * step_h) * bw +
              j * step_w;
          float v;
          if (!avg) {
            // offsets[0] is 0, so win[0] is the first cell and the loop can start at 1.
            v = win[0];
            for (int k = 1; k < maxk; k++)
              v = win[offsets[k]] > v ? win[offsets[k]] : v;
          } else if (average_counts_border) {
            v = 0.f;
            for (int k = 0; k < maxk; k++)
              v += win[offsets[k]];
            v /= maxk;
          } else {
            v = 0.f;
            int area = 0;
            // This branch needs each cell's bordered coordinates to decide whether it counts, so
            // it rebuilds the index instead of using offsets. Testing z and y in the outer loops
            // drops whole slices and rows at once. For an input depth of 3 with window and step 2,
            // bd is 4 and td 1, so the last window keeps z 2 and drops z 3.
            for (int kz = 0; kz < window_d; kz++) {
              const int zz = z * step_d + kz;
              if (zz < border_front || zz >= bd - border_behind - td)
                continue;
              for (int ky = 0; ky < window_h; ky++) {
                const int y = i * step_h + ky;
                if (y < border_top || y >= bh - border_bottom - th)
                  continue;
                for (int kx = 0; kx < window_w; kx++) {
                  const int x = j * step_w + kx;
                  if (x < border_left || x >= bw - border_right - tw)
                    continue;
                  v += win[(kz * bh + ky) * bw + kx];
                  area++;
                }
              }
            }
            v /= area;
          }
          out[(static_cast<size_t>(z) * outh + i) * outw + j] = v;
        }
  }
  return 0;
}

}  // namespace qvex
