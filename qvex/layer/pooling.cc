/*
 * Max and average pooling over 4-byte float planes, one channel at a time. Loading parameters
 * fills the fields that forward later reads, and forward then picks one of three paths: global
 * first, then adaptive, then the sliding window. Only the window path uses windows, strides and
 * borders; it asks make_pooling_border for an input with its border already in place, so its loops
 * need no bounds checks on memory. The border helpers take the layer as an argument and also
 * handle packed rows and 1-byte elements, which forward itself refuses.
 */
#include "qvex/layer/pooling.h"

#include <float.h>

#include <vector>

#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Inputs below three dimensions have no channel axis, so their whole data serves as the single
// plane 0.
const float* PlaneOf(const Tensor& t, int q) {
  return t.dims >= 3 ? t.channel_ptr<const float>(q) : t.ptr<const float>();
}

// Same-size padding of one axis; a negative total leaves the axis alone.
int SamePad(int n, int k, int s) {
  // The last window starts (n - 1) % s cells before the last input cell, and the window's
  // remaining k - 1 cells must be covered from there. With n 6, k 3, s 2 this is 2 - 5 % 2 = 1;
  // with n 5 it is 2 - 0 = 2.
  const int pad = k - 1 - (n - 1) % s;
  return pad > 0 ? pad : 0;
}

}  // namespace

Pooling::Pooling()
    : pool_op(0), window_w(0), window_h(0), step_w(1), step_h(1),
      border_left(0), border_right(0), border_top(0), border_bottom(0), global_reduce(0),
      border_mode(0), average_counts_border(0), adaptive(0), adaptive_w(0),
      adaptive_h(0) {
  one_blob_only = true;
  support_inplace = false;
}

// The order of the reads matters, because several defaults are fields read just before: the height
// follows the width, right and top borders follow the left one, and bottom follows top. Giving
// only key 3 as 1 therefore sets all four borders to 1.
int Pooling::load_param(const ParamDict& pd) {
  pool_op = pd.get_int(0, 0);
  window_w = pd.get_int(1, 0);
  window_h = pd.get_int(11, window_w);
  step_w = pd.get_int(2, 1);
  step_h = pd.get_int(12, step_w);
  border_left = pd.get_int(3, 0);
  border_right = pd.get_int(14, border_left);
  border_top = pd.get_int(13, border_left);
  border_bottom = pd.get_int(15, border_top);
  global_reduce = pd.get_int(4, 0);
  border_mode = pd.get_int(5, 0);
  average_counts_border = pd.get_int(6, 0);
  adaptive = pd.get_int(7, 0);
  adaptive_w = pd.get_int(8, 0);
  adaptive_h = pd.get_int(18, adaptive_w);
  if (pool_op != 0 && pool_op != 1)
    return -1;
  return 0;
}

int pooling_border(const Pooling& l, const Tensor& bottom, PoolingBorder* b) {
  *b = PoolingBorder{};
  // Strides must be checked before the remainders below, where a zero stride would divide by zero.
  if (l.window_w < 1 || l.window_h < 1 || l.step_w < 1 || l.step_h < 1 ||
      l.border_left < 0 || l.border_right < 0 || l.border_top < 0 || l.border_bottom < 0)
    return -1;
  const int w = bottom.w;
  // A packed 2-D tensor stores elempack rows in each h step, so the real row count is the product:
  // h 3 with elempack 4 is 12 rows.
  const int h = bottom.dims == 2 ? bottom.h * bottom.elempack : bottom.h;
  const int kw = l.window_w, kh = l.window_h, sw = l.step_w, sh = l.step_h;
  if (l.border_mode == 0) {
    // Full mode widens the right and bottom until the last stride fits exactly. For w 6, window 3,
    // stride 2 and no border, the remainder is 3 % 2 = 1, the tail is 1, and the width of 7 yields
    // 3 outputs instead of 2.
    const int rw = (w + l.border_left + l.border_right - kw) % sw;
    const int rh = (h + l.border_top + l.border_bottom - kh) % sh;
    b->tail_w = rw != 0 ? sw - rw : 0;
    b->tail_h = rh != 0 ? sh - rh : 0;
    b->top = l.border_top, b->bottom = l.border_bottom + b->tail_h;
    b->left = l.border_left, b->right = l.border_right + b->tail_w;
  } else if (l.border_mode == 1) {
    b->top = l.border_top, b->bottom = l.border_bottom;
    b->left = l.border_left, b->right = l.border_right;
  } else if (l.border_mode == 2 || l.border_mode == 3) {
    const int wpad = SamePad(w, kw, sw);
    const int hpad = SamePad(h, kh, sh);
    if (wpad > 0 || hpad > 0) {
      // An odd total cannot be split evenly: with hpad 3, mode 2 gives top 1 and bottom 2, while
      // mode 3 gives top 2 and bottom 1.
      const bool start = l.border_mode == 3;
      b->top = start ? hpad - hpad / 2 : hpad / 2;
      b->bottom = hpad - b->top;
      b->left = start ? wpad - wpad / 2 : wpad / 2;
      b->right = wpad - b->left;
      b->any = true;
    }
    return 0;
  }
  // Modes 0 and 1 set this even when all amounts are zero; an unlisted mode leaves it false and
  // still succeeds.
  b->any = l.border_mode == 0 || l.border_mode == 1;
  return 0;
}

float pooling_border_value(const Pooling& l, const Tensor& bottom) {
  // Zeros add nothing to an average's sum, and the lowest value of the element type cannot beat a
  // real cell in a maximum.
  return l.pool_op == 1 ? 0.f : (bottom.elemsize == 1 ? -128.f : -FLT_MAX);
}

int make_pooling_border(const Pooling& l, const Tensor& bottom,
                        Tensor& bordered, const Option& opt, int* tail_w,
                        int* tail_h) {
  bordered = bottom;
  PoolingBorder b;
  const int ret = pooling_border(l, bottom, &b);
  *tail_w = b.tail_w;
  *tail_h = b.tail_h;
  if (ret != 0)
    return ret;
  Option scratch = opt;
  // The bordered copy is only an intermediate, so it comes from the workspace allocator rather
  // than the one for outputs.
  scratch.blob_allocator = opt.workspace_allocator;
  if (b.any) {
    copy_make_border(bottom, bordered, b.top, b.bottom, b.left, b.right, 0,
                     pooling_border_value(l, bottom), scratch);
    if (bordered.empty())
      return -100;
  }
  const int kw = l.window_w, kh = l.window_h;
  const int bh = bordered.dims == 2 ? bordered.h * bordered.elempack : bordered.h;
  // Checked after bordering, since a window larger than the raw input may fit once the border is
  // added. It also keeps the output size formula in forward from going below 1.
  if (bordered.w < kw || bh < kh)
    return -1;
  return 0;
}

int Pooling::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (dims == 4 || bottom_blob.elempack != 1 || bottom_blob.elemsize != 4)
    return -1;
  const int w = bottom_blob.w, h = bottom_blob.h;
  const int channels = dims >= 3 ? bottom_blob.c : 1;
  const bool avg = pool_op == 1;
  Allocator* a = opt.blob_allocator;

  if (global_reduce) {
    top_blob.create_1d(channels, 4u, a);
    if (top_blob.empty())
      return -100;
    const int size = w * h;
    for (int q = 0; q < channels; q++) {
      const float* p = PlaneOf(bottom_blob, q);
      float* out = top_blob.ptr<float>() + q;
      if (avg) {
        float sum = 0.f;
        for (int i = 0; i < size; i++)
          sum += p[i];
        *out = sum / size;
      } else if (pool_op == 0) {
        float m = p[0];
        for (int i = 1; i < size; i++)
          m = p[i] > m ? p[i] : m;
        *out = m;
      }
    }
    return 0;
  }

  if (adaptive) {
    const int ow = adaptive_w == -233 ? w : adaptive_w;
    const int oh = adaptive_h == -233 ? h : adaptive_h;
    if (ow < 1 || oh < 1)
      return -1;
    // An unchanged size makes each region a single cell, whose maximum and average are the cell
    // itself, so the input is passed on with its own shape.
    if (ow == w && oh == h) {
      top_blob = bottom_blob;
      return 0;
    }
    top_blob.create_3d(ow, oh, channels, 4u, a);
    if (top_blob.empty())
      return -100;
    for (int q = 0; q < channels; q++) {
      const float* p = PlaneOf(bottom_blob, q);
      float* out = top_blob.channel_ptr<float>(q);
      for (int i = 0; i < oh; i++) {
        // The start rounds down and the end rounds up, so no region is empty and neighbours may
        // overlap. For h 7 to oh 3, i 1 gives 7 / 3 = 2 and (14 + 2) / 3 = 5, rows [2, 5). The
        // products are formed in long long to avoid int overflow.
        const int y0 = static_cast<int>(static_cast<long long>(i) * h / oh);
        const int y1 = static_cast<int>((static_cast<long long>(i + 1) * h + oh - 1) / oh);
        for (int j = 0; j < ow; j++) {
          const int x0 = static_cast<int>(static_cast<long long>(j) * w / ow);
          const int x1 = static_cast<int>((static_cast<long long>(j + 1) * w + ow - 1) / ow);
          if (avg) {
            float sum = 0.f;
            for (int y = y0; y < y1; y++)
              for (int x = x0; x < x1; x++)
                sum += p[y * w + x];
            out[i * ow + j] = sum / (y1 - y0) / (x1 - x0);
          } else {
            float m = p[y0 * w + x0];
            for (int y = y0; y < y1; y++)
              for (int x = x0; x < x1; x++)
                m = p[y * w + x] > m ? p[y * w + x] : m;
            out[i * ow + j] = m;
          }
        }
      }
    }
    return 0;
  }

  Tensor bordered;
  int tail_w = 0, tail_h = 0;
  const int ret = make_pooling_border(*this, bottom_blob, bordered, opt, &tail_w, &tail_h);
  if (ret != 0)
    return ret;
  const int bw = bordered.w, bh = bordered.h;
  const int outw = (bw - window_w) / step_w + 1;
  const int outh = (bh - window_h) / step_h + 1;
  top_blob.create_3d(outw, outh, channels, 4u, a);
  if (top_blob.empty())
    return -100;
  const int maxk = window_w * window_h;
  std::vector<int> offsets(maxk);
  // Offsets are relative to the window's top left cell and use the bordered width as row pitch: a
  // 2 by 2 window at bw 5 gives 0, 1, 5, 6.
  for (int ki = 0, n = 0; ki < window_h; ki++)
    for (int kj = 0; kj < window_w; kj++)
      offsets[n++] = ki * bw + kj;
  // The half-open range of columns and rows an average may count, in bordered coordinates. In mode
  // 0 with w 5, borders of 1, window 2 and stride 2, the tail is 1 and bw is 8, so x runs over [1,
  // 6), the five input columns.
  const int count_x0 = border_left, count_x1 = bw - border_right - tail_w;
  const int count_y0 = border_top, count_y1 = bh - border_bottom - tail_h;
  for (int q = 0; q < channels; q++) {
    const float* p = PlaneOf(bordered, q);
    float* out = top_blob.channel_ptr<float>(q);
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        const float* win = p + i * step_h * bw + j * step_w;
        if (pool_op == 0) {
          float m = win[0];
          for (int k = 1; k < maxk; k++)
            m = win[offsets[k]] > m ? win[offsets[k]] : m;
          out[i * outw + j] = m;
        } else if (avg && average_counts_border) {
          float sum = 0.f;
          for (int k = 0; k < maxk; k++)
            sum += win[offsets[k]];
          // The divisor is the full window, tail cells included, so zero border cells pull the
          // average down.
          out[i * outw + j] = sum / maxk;
        } else if (avg) {
          // Here the divisor is the number of counted cells: a 2 by 2 window with one column in
          // the tail divides by 2, not 4.
          float sum = 0.f;
          int area = 0;
          for (int ki = 0; ki < window_h; ki++) {
            const int y = i * step_h + ki;
            if (y < count_y0 || y >= count_y1)
              continue;
            for (int kj = 0; kj < window_w; kj++) {
              const int x = j * step_w + kj;
              if (x < count_x0 || x >= count_x1)
                continue;
              sum += win[ki * bw + kj];
              area++;
            }
          }
          out[i * outw + j] = sum / area;
        }
      }
    }
  }
  return 0;
}

}  // namespace qvex
