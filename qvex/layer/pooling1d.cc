/*
 * Reduces each row of a float tensor along its width by maximum or average. load_param stores the
 * settings that forward reads, and forward takes the first path that applies: global, then
 * adaptive, then sliding window. The window path borders a temporary copy before it sizes the
 * output, because the output width follows from the bordered width. Refusals return -1 and failed
 * allocations -100.
 */
#include "qvex/layer/pooling1d.h"

#include <float.h>

#include "qvex/tensor_helpers.h"

namespace qvex {

Pooling1D::Pooling1D()
    : pool_op(0), window_w(0), step_w(1), border_left(0), border_right(0),
      global_reduce(0), border_mode(0), average_counts_border(0),
      adaptive(0), adaptive_w(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Pooling1D::load_param(const ParamDict& pd) {
  pool_op = pd.get_int(0, 0);
  window_w = pd.get_int(1, 0);
  step_w = pd.get_int(2, 1);
  border_left = pd.get_int(3, 0);
  border_right = pd.get_int(14, border_left);
  global_reduce = pd.get_int(4, 0);
  border_mode = pd.get_int(5, 0);
  average_counts_border = pd.get_int(6, 0);
  adaptive = pd.get_int(7, 0);
  adaptive_w = pd.get_int(8, 0);
  if (pool_op != 0 && pool_op != 1)
    return -1;
  return 0;
}

int Pooling1D::forward(const Tensor& bottom_blob, Tensor& top_blob,
                       const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (dims > 2 || bottom_blob.elempack != 1 || bottom_blob.elemsize != 4)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h;
  const bool avg = pool_op == 1;
  Allocator* a = opt.blob_allocator;
  if (global_reduce) {
    top_blob.create_1d(h, 4u, a);
    if (top_blob.empty())
      return -100;
    for (int r = 0; r < h; r++) {
      const float* p = bottom_blob.ptr<const float>() + static_cast<size_t>(r) * w;
      float v = avg ? 0.f : p[0];
      for (int i = avg ? 0 : 1; i < w; i++)
        v = avg ? v + p[i] : (p[i] > v ? p[i] : v);
      top_blob.ptr<float>()[r] = avg ? v / w : v;
    }
    return 0;
  }
  if (adaptive) {
    if (adaptive_w < 1)
      return -1;
    const int ow = adaptive_w;
    top_blob.create_2d(ow, h, 4u, a);
    if (top_blob.empty())
      return -100;
    for (int r = 0; r < h; r++) {
      const float* p = bottom_blob.ptr<const float>() + static_cast<size_t>(r) * w;
      for (int j = 0; j < ow; j++) {
        // The start rounds down and the end rounds up, so neighbouring regions can overlap and no
        // cell is left out: w 5 to ow 3 gives [0, 2), [1, 4), [3, 5). The products are 64-bit
        // because j * w can exceed an int.
        const int x0 = static_cast<int>(static_cast<long long>(j) * w / ow);
        const int x1 = static_cast<int>((static_cast<long long>(j + 1) * w + ow - 1) / ow);
        float v = avg ? 0.f : p[x0];
        for (int x = x0; x < x1; x++)
          v = avg ? v + p[x] : (p[x] > v ? p[x] : v);
        top_blob.ptr<float>()[static_cast<size_t>(r) * ow + j] = avg ? v / (x1 - x0) : v;
      }
    }
    return 0;
  }
  if (window_w < 1 || step_w < 1 || border_left < 0 || border_right < 0)
    return -1;
  const int kw = window_w, sw = step_w;
  int left = 0, right = 0, tail = 0;
  bool call = false;
  if (border_mode == 0) {
    // With w 8, window 3, stride 2 and no borders, 5 % 2 leaves 1, so tail is 1 and 9 cells hold 4
    // windows.
    const int rw = (w + border_left + border_right - kw) % sw;
    tail = rw != 0 ? sw - rw : 0;
    left = border_left, right = border_right + tail;
    call = true;
  } else if (border_mode == 1) {
    left = border_left, right = border_right;
    call = true;
  } else if (border_mode == 2 || border_mode == 3) {
    // w 4, window 3, stride 2 gives 2 - 3 % 2 = 1, added right in mode 2 and left in mode 3. A
    // stride longer than the window can make this negative, and then nothing is added.
    const int wpad = kw - 1 - (w - 1) % sw;
    if (wpad > 0) {
      left = border_mode == 2 ? wpad / 2 : wpad - wpad / 2;
      right = wpad - left;
      call = true;
    }
  }
  Tensor bordered = bottom_blob;
  if (call) {
    Option scratch = opt;
    scratch.blob_allocator = opt.workspace_allocator;
    // Zeros add nothing to a sum, and -FLT_MAX cannot beat a finite cell in a maximum.
    copy_make_border(bottom_blob, bordered, 0, 0, left, right, 0,
                     avg ? 0.f : -FLT_MAX, scratch);
    if (bordered.empty())
      return -100;
  }
  const int bw = bordered.w;
  if (bw < kw)
    return -1;
  const int outw = (bw - kw) / sw + 1;
  top_blob.create_2d(outw, h, 4u, a);
  if (top_blob.empty())
    return -100;
  // The counted range is in bordered coordinates and comes from the border parameters, not from
  // left and right, so with zero parameters the padding of modes 2 and 3 is counted.
  const int x0 = border_left, x1 = bw - border_right - tail;
  for (int r = 0; r < h; r++) {
    const float* p = bordered.ptr<const float>() + static_cast<size_t>(r) * bw;
    float* out = top_blob.ptr<float>() + static_cast<size_t>(r) * outw;
    for (int j = 0; j < outw; j++) {
      const float* win = p + j * sw;
      if (!avg) {
        float m = win[0];
        for (int k = 1; k < kw; k++)
          m = win[k] > m ? win[k] : m;
        out[j] = m;
      } else if (average_counts_border) {
        float sum = 0.f;
        for (int k = 0; k < kw; k++)
          sum += win[k];
        out[j] = sum / kw;
      } else {
        float sum = 0.f;
        int area = 0;
        for (int k = 0; k < kw; k++) {
          const int x = j * sw + k;
          if (x < x0 || x >= x1)
            continue;
          sum += win[k];
          area++;
        }
        out[j] = sum / area;
      }
    }
  }
  return 0;
}

}  // namespace qvex
