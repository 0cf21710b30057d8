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
  if (mode == 0) {
    const int r = (n + pad0 + pad1 - k) % s;
    *tail = r != 0 ? s - r : 0;
    *start = pad0;
    *end = pad1 + *tail;
  } else if (mode == 1) {
    *start = pad0;
    *end = pad1;
  } else if (mode == 2 || mode == 3) {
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
    : pooling_type(0), kernel_w(0), kernel_h(0), kernel_d(0), stride_w(1),
      stride_h(1), stride_d(1), pad_left(0), pad_right(0), pad_top(0),
      pad_bottom(0), pad_front(0), pad_behind(0), global_pooling(0),
      pad_mode(0), avgpool_count_include_pad(0), adaptive_pooling(0),
      out_w(0), out_h(0), out_d(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Pooling3D::load_param(const ParamDict& pd) {
  pooling_type = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  kernel_d = pd.get_int(21, kernel_w);
  stride_w = pd.get_int(2, 1);
  stride_h = pd.get_int(12, stride_w);
  stride_d = pd.get_int(22, stride_w);
  pad_left = pd.get_int(3, 0);
  pad_right = pd.get_int(14, pad_left);
  pad_top = pd.get_int(13, pad_left);
  pad_bottom = pd.get_int(15, pad_top);
  pad_front = pd.get_int(23, pad_left);
  pad_behind = pd.get_int(16, pad_front);
  global_pooling = pd.get_int(4, 0);
  pad_mode = pd.get_int(5, 0);
  avgpool_count_include_pad = pd.get_int(6, 0);
  adaptive_pooling = pd.get_int(7, 0);
  out_w = pd.get_int(8, 0);
  out_h = pd.get_int(18, out_w);
  out_d = pd.get_int(28, out_w);
  if (pooling_type != 0 && pooling_type != 1)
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
  const bool avg = pooling_type == 1;
  if (global_pooling) {
    top_blob.create_1d(c, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    const size_t size = static_cast<size_t>(w) * h * d;
    for (int q = 0; q < c; q++) {
      const float* p = bottom_blob.channel_ptr<const float>(q);
      float v = avg ? 0.f : p[0];
      for (size_t i = avg ? 0 : 1; i < size; i++)
        v = avg ? v + p[i] : (p[i] > v ? p[i] : v);
      top_blob.ptr<float>()[q] = avg ? v / size : v;
    }
    return 0;
  }
  if (adaptive_pooling) {
    const int ow = out_w == -233 ? w : out_w;
    const int oh = out_h == -233 ? h : out_h;
    const int od = out_d == -233 ? d : out_d;
    if (ow < 1 || oh < 1 || od < 1)
      return -1;
    if (ow == w && oh == h && od == d) {
      top_blob = bottom_blob;
      return 0;
    }
    top_blob.create_4d(ow, oh, od, c, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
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
            if (avg)
              v = v / (y1 - y0) / (x1 - x0) / (z1 - z0);
            out[(static_cast<size_t>(z) * oh + i) * ow + j] = v;
          }
    }
    return 0;
  }
  if (kernel_w < 1 || kernel_h < 1 || kernel_d < 1 || stride_w < 1 ||
      stride_h < 1 || stride_d < 1 || pad_left < 0 || pad_right < 0 ||
      pad_top < 0 || pad_bottom < 0 || pad_front < 0 || pad_behind < 0)
    return -1;
  int left, right, tw, top, bottom, th, front, behind, td;
  AxisBorder(pad_mode, w, kernel_w, stride_w, pad_left, pad_right, &left, &right, &tw);
  AxisBorder(pad_mode, h, kernel_h, stride_h, pad_top, pad_bottom, &top, &bottom, &th);
  AxisBorder(pad_mode, d, kernel_d, stride_d, pad_front, pad_behind, &front, &behind, &td);
  const bool call = pad_mode == 0 || pad_mode == 1 ||
                    ((pad_mode == 2 || pad_mode == 3) &&
                     (left + right > 0 || top + bottom > 0 || front + behind > 0));
  Tensor bordered = bottom_blob;
  if (call) {
    Option scratch = opt;
    scratch.blob_allocator = opt.workspace_allocator;
    scratch.use_packing_layout = false;
    copy_make_border_3d(bottom_blob, bordered, top, bottom, left, right, front,
                        behind, 0, avg ? 0.f : -FLT_MAX, scratch);
    if (bordered.empty())
      return -100;
  }
  const int bw = bordered.w, bh = bordered.h, bd = bordered.d;
  if (bw < kernel_w || bh < kernel_h || bd < kernel_d)
    return -1;
  const int outw = (bw - kernel_w) / stride_w + 1;
  const int outh = (bh - kernel_h) / stride_h + 1;
  const int outd = (bd - kernel_d) / stride_d + 1;
  top_blob.create_4d(outw, outh, outd, c, 4u, nullptr);
  if (top_blob.empty())
    return -100;
  const int maxk = kernel_w * kernel_h * kernel_d;
  std::vector<int> offsets(maxk);
  for (int kz = 0, n = 0; kz < kernel_d; kz++)
    for (int ky = 0; ky < kernel_h; ky++)
      for (int kx = 0; kx < kernel_w; kx++)
        offsets[n++] = (kz * bh + ky) * bw + kx;
  for (int q = 0; q < c; q++) {
    const float* p = bordered.channel_ptr<const float>(q);
    float* out = top_blob.channel_ptr<float>(q);
    for (int z = 0; z < outd; z++)
      for (int i = 0; i < outh; i++)
        for (int j = 0; j < outw; j++) {
          const float* win =
              p + (static_cast<size_t>(z) * stride_d * bh + i * stride_h) * bw +
              j * stride_w;
          float v;
          if (!avg) {
            v = win[0];
            for (int k = 1; k < maxk; k++)
              v = win[offsets[k]] > v ? win[offsets[k]] : v;
          } else if (avgpool_count_include_pad) {
            v = 0.f;
            for (int k = 0; k < maxk; k++)
              v += win[offsets[k]];
            v /= maxk;
          } else {
            v = 0.f;
            int area = 0;
            for (int kz = 0; kz < kernel_d; kz++) {
              const int zz = z * stride_d + kz;
              if (zz < pad_front || zz >= bd - pad_behind - td)
                continue;
              for (int ky = 0; ky < kernel_h; ky++) {
                const int y = i * stride_h + ky;
                if (y < pad_top || y >= bh - pad_bottom - th)
                  continue;
                for (int kx = 0; kx < kernel_w; kx++) {
                  const int x = j * stride_w + kx;
                  if (x < pad_left || x >= bw - pad_right - tw)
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
