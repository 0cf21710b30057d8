/*
 * Pools one region of a feature map into a fixed grid of cells per channel, in three ways. Each
 * forward first has ReadInputs check the blobs and fetch the ROI, then allocates the output,
 * scales the corners to map coordinates and divides the region evenly into bins. The first two
 * layers round the bin edges to whole map cells and take a maximum or a mean; ROIAlign keeps
 * fractional positions and averages Bilinear samples. A bin left without any map area yields 0
 * instead of an error.
 */
#include "qvex/layer/roi_pooling.h"

#include <math.h>

namespace qvex {
namespace {

// An integer from a float computed from model or graph values: far-away
// and NaN positions become values no map reaches.
int ToInt(float v) {
  // Written as a negated comparison so that NaN takes this branch too; converting NaN or an
  // out-of-range float to int is undefined. The bound also leaves room for later sums: x2 - x1 + 1
  // is at most 200000001, which fits an int.
  if (!(v > -1e8f))
    return -100000000;
  if (v > 1e8f)
    return 100000000;
  return static_cast<int>(v);
}

// n itself is allowed, because the results serve as ends of half-open ranges; a bin wholly past
// the map becomes n to n, which is empty.
int Clamp(int v, int n) {
  return v < 0 ? 0 : (v > n ? n : v);
}

// NaN fails both comparisons and comes back unchanged, so callers must compare the results in a
// way that rejects it.
float ClampF(float v, float n) {
  return v < 0.f ? 0.f : (v > n ? n : v);
}

// Feature map and ROI usable; the ROI's four floats in |roi|.
bool ReadInputs(const std::vector<Tensor>& bottoms, const std::vector<Tensor>& tops,
                float roi[4]) {
  if (bottoms.size() < 2 || tops.empty())
    return false;
  const Tensor& map = bottoms[0];
  const Tensor& r = bottoms[1];
  if (map.dims != 3 || map.elemsize != 4 || map.elempack != 1 || r.empty() ||
      r.elemsize != 4 || r.elempack != 1 || r.total() < 4)
    return false;
  // The four floats are read consecutively from the start, so from 3-D on they must all lie in the
  // first channel: an ROI with w 1, h 1 and four channels is refused.
  if (r.dims >= 3 && static_cast<size_t>(r.w) * r.h * r.d < 4)
    return false;
  for (int k = 0; k < 4; k++)
    roi[k] = r.ptr<const float>()[k];
  return true;
}

// Bilinear value at (y, x), y and x at least 0; a sample whose integer part
// reaches the last row or column takes it.
float Bilinear(const float* plane, int W, int H, float y, float x) {
  int y_low = 0, x_low = 0, y_high, x_high;
  float hy, ly, hx, lx;
  // Below H - 1 the next row exists, so y_low + 1 stays inside the plane: y 1.25 blends rows 1 and
  // 2 with weights 0.75 and 0.25. Anything else, NaN included, takes the last row with full
  // weight.
  if (!(y < static_cast<float>(H - 1))) {
    y_low = y_high = H - 1;
    hy = 1.f, ly = 0.f;
  } else {
    y_low = static_cast<int>(y);
    y_high = y_low + 1;
    hy = static_cast<float>(y_high) - y;
    ly = y - static_cast<float>(y_low);
  }
  if (!(x < static_cast<float>(W - 1))) {
    x_low = x_high = W - 1;
    hx = 1.f, lx = 0.f;
  } else {
    x_low = static_cast<int>(x);
    x_high = x_low + 1;
    hx = static_cast<float>(x_high) - x;
    lx = x - static_cast<float>(x_low);
  }
  auto v = [&](int r, int c) { return plane[static_cast<size_t>(r) * W + c]; };
  return hy * (hx * v(y_low, x_low) + lx * v(y_low, x_high)) +
         ly * (hx * v(y_high, x_low) + lx * v(y_high, x_high));
}

// Sample counts per bin side beyond this are refused: the loops would run
// for as long as a model file asks.
const float kMaxGrid = 65536.f;

}  // namespace

ROIPooling::ROIPooling() : pooled_width(0), pooled_height(0), spatial_scale(1.f) {
  one_blob_only = false;
  support_inplace = false;
}

int ROIPooling::load_param(const ParamDict& pd) {
  pooled_width = pd.get_int(0, 0);
  pooled_height = pd.get_int(1, 0);
  spatial_scale = pd.get_float(2, 1.f);
  return 0;
}

int ROIPooling::forward(const std::vector<Tensor>& bottom_blobs,
                        std::vector<Tensor>& top_blobs, const Option& opt) const {
  float roi[4];
  if (!ReadInputs(bottom_blobs, top_blobs, roi))
    return -1;
  const Tensor& map = bottom_blobs[0];
  const int W = map.w, H = map.h, C = map.c;
  Tensor& top = top_blobs[0];
  if (pooled_width < 1 || pooled_height < 1)
    return -100;
  top.create_3d(pooled_width, pooled_height, C, map.elemsize, opt.blob_allocator);
  if (top.empty())
    return -100;
  // The corners are scaled first and rounded afterwards, and both ends belong to the region, hence
  // the + 1 in its size. Reversed corners still give a size of 1.
  const int x1 = ToInt(roundf(roi[0] * spatial_scale)), y1 = ToInt(roundf(roi[1] * spatial_scale));
  const int x2 = ToInt(roundf(roi[2] * spatial_scale)), y2 = ToInt(roundf(roi[3] * spatial_scale));
  const int roi_w = x2 - x1 + 1 > 1 ? x2 - x1 + 1 : 1;
  const int roi_h = y2 - y1 + 1 > 1 ? y2 - y1 + 1 : 1;
  const float bin_w = static_cast<float>(roi_w) / pooled_width;
  const float bin_h = static_cast<float>(roi_h) / pooled_height;
  for (int q = 0; q < C; q++) {
    const float* in = map.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    for (int ph = 0; ph < pooled_height; ph++)
      for (int pw = 0; pw < pooled_width; pw++) {
        // Starts round down and ends round up, so neighbouring bins may overlap but leave no gap:
        // a region 5 wide in 2 cells has bin_w 2.5 and covers columns 0 to 2 and 2 to 4.
        const int hstart = Clamp(ToInt(floorf(ph * bin_h)) + y1, H);
        const int hend = Clamp(ToInt(ceilf((ph + 1) * bin_h)) + y1, H);
        const int wstart = Clamp(ToInt(floorf(pw * bin_w)) + x1, W);
        const int wend = Clamp(ToInt(ceilf((pw + 1) * bin_w)) + x1, W);
        float value = 0.f;
        if (hend > hstart && wend > wstart) {
          // Starting from a value in the bin, not from 0, keeps the maximum right when the whole
          // bin is negative.
          value = in[static_cast<size_t>(hstart) * W + wstart];
          for (int y = hstart; y < hend; y++)
            for (int x = wstart; x < wend; x++)
              if (value < in[static_cast<size_t>(y) * W + x])
                value = in[static_cast<size_t>(y) * W + x];
        }
        out[ph * pooled_width + pw] = value;
      }
  }
  return 0;
}

PSROIPooling::PSROIPooling()
    : pooled_width(7), pooled_height(7), spatial_scale(0.0625f), output_channels(0) {
  one_blob_only = false;
  support_inplace = false;
}

int PSROIPooling::load_param(const ParamDict& pd) {
  pooled_width = pd.get_int(0, 7);
  pooled_height = pd.get_int(1, 7);
  spatial_scale = pd.get_float(2, 0.0625f);
  output_channels = pd.get_int(3, 0);
  return 0;
}

int PSROIPooling::forward(const std::vector<Tensor>& bottom_blobs,
                          std::vector<Tensor>& top_blobs, const Option& opt) const {
  float roi[4];
  if (!ReadInputs(bottom_blobs, top_blobs, roi))
    return -1;
  const Tensor& map = bottom_blobs[0];
  const int W = map.w, H = map.h;
  if (static_cast<long long>(output_channels) * pooled_width * pooled_height != map.c)
    return -1;
  Tensor& top = top_blobs[0];
  // The signs need their own test, since two negative sizes can pass the channel check: 1 x -7 x
  // -7 matches a map of 49 channels.
  if (pooled_width < 1 || pooled_height < 1 || output_channels < 1)
    return -100;
  top.create_3d(pooled_width, pooled_height, output_channels, map.elemsize,
                opt.blob_allocator);
  if (top.empty())
    return -100;
  // Here the corners are rounded before scaling, and the far ones after adding 1. Corners 0 and 15
  // at scale 0.0625 give 0 and 16 * 0.0625 = 1, a region one map cell wide; with 2 cells per side
  // both bins then read that same cell.
  const float sx = roundf(roi[0]) * spatial_scale, sy = roundf(roi[1]) * spatial_scale;
  const float ex = roundf(roi[2] + 1.f) * spatial_scale, ey = roundf(roi[3] + 1.f) * spatial_scale;
  // The minimum keeps the bins at a positive width when the corners coincide or are reversed.
  const float roi_w = fmaxf(ex - sx, 0.1f), roi_h = fmaxf(ey - sy, 0.1f);
  const float bin_w = roi_w / pooled_width, bin_h = roi_h / pooled_height;
  for (int q = 0; q < output_channels; q++) {
    float* out = top.channel_ptr<float>(q);
    for (int ph = 0; ph < pooled_height; ph++)
      for (int pw = 0; pw < pooled_width; pw++) {
        const int hstart = Clamp(ToInt(floorf(sy + ph * bin_h)), H);
        const int hend = Clamp(ToInt(ceilf(sy + (ph + 1) * bin_h)), H);
        const int wstart = Clamp(ToInt(floorf(sx + pw * bin_w)), W);
        const int wend = Clamp(ToInt(ceilf(sx + (pw + 1) * bin_w)), W);
        // Channels are grouped by output channel, then cell row, then cell column: with 2x2 cells,
        // q 1, ph 1, pw 0 reads channel (1 * 2 + 1) * 2 + 0 = 6.
        const float* in =
            map.channel_ptr<const float>((q * pooled_height + ph) * pooled_width + pw);
        float value = 0.f;
        if (hend > hstart && wend > wstart) {
          float sum = 0.f;
          for (int y = hstart; y < hend; y++)
            for (int x = wstart; x < wend; x++)
              sum += in[static_cast<size_t>(y) * W + x];
          value = sum / ((hend - hstart) * (wend - wstart));
        }
        out[ph * pooled_width + pw] = value;
      }
  }
  return 0;
}

ROIAlign::ROIAlign()
    : pooled_width(0),
      pooled_height(0),
      spatial_scale(1.f),
      sampling_ratio(0),
      aligned(false),
      version(0) {
  one_blob_only = false;
  support_inplace = false;
}

int ROIAlign::load_param(const ParamDict& pd) {
  pooled_width = pd.get_int(0, 0);
  pooled_height = pd.get_int(1, 0);
  spatial_scale = pd.get_float(2, 1.f);
  sampling_ratio = pd.get_int(3, 0);
  aligned = pd.get_int(4, 0) != 0;
  version = pd.get_int(5, 0);
  // Other variants would leave the output unwritten.
  return version == 0 || version == 1 ? 0 : -1;
}

int ROIAlign::forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option& opt) const {
  float roi[4];
  // The version is tested again because the field is public and can be set without load_param.
  if (!ReadInputs(bottom_blobs, top_blobs, roi) || (version != 0 && version != 1))
    return -1;
  const Tensor& map = bottom_blobs[0];
  const int W = map.w, H = map.h, C = map.c;
  Tensor& top = top_blobs[0];
  if (pooled_width < 1 || pooled_height < 1)
    return -100;
  top.create_3d(pooled_width, pooled_height, C, map.elemsize, opt.blob_allocator);
  if (top.empty())
    return -100;
  const float ax = roi[0] * spatial_scale, ay = roi[1] * spatial_scale;
  const float bx = roi[2] * spatial_scale, by = roi[3] * spatial_scale;
  float start_x, start_y, roi_w, roi_h;
  // The aligned form moves both corners by half a cell and sets no minimum size, so roi_w and
  // roi_h can be zero or negative there; the other form makes them at least 1.
  if (aligned) {
    start_x = ax - 0.5f, start_y = ay - 0.5f;
    roi_w = (bx - 0.5f) - (ax - 0.5f);
    roi_h = (by - 0.5f) - (ay - 0.5f);
  } else {
    start_x = ax, start_y = ay;
    roi_w = fmaxf(bx - ax, 1.f);
    roi_h = fmaxf(by - ay, 1.f);
  }
  const float bin_w = roi_w / pooled_width, bin_h = roi_h / pooled_height;
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);

  if (version == 1) {
    // Without a fixed ratio there is about one sample per map cell: a bin 2.5 high gets 3 rows of
    // samples. A bin of zero or negative size gets a grid of 0, so its cells come out as 0.
    const float gh = sampling_ratio > 0 ? static_cast<float>(sampling_ratio) : ceilf(bin_h);
    const float gw = sampling_ratio > 0 ? static_cast<float>(sampling_ratio) : ceilf(bin_w);
    if (!(gh < kMaxGrid) || !(gw < kMaxGrid))
      return -1;
    const int grid_h = gh > 0.f ? static_cast<int>(gh) : 0;
    const int grid_w = gw > 0.f ? static_cast<int>(gw) : 0;
    const int count = grid_h * grid_w > 1 ? grid_h * grid_w : 1;
    for (int q = 0; q < C; q++) {
      const float* in = map.channel_ptr<const float>(q);
      float* out = top.channel_ptr<float>(q);
      for (int ph = 0; ph < pooled_height; ph++)
        for (int pw = 0; pw < pooled_width; pw++) {
          float sum = 0.f;
          for (int iy = 0; iy < grid_h; iy++) {
            // Samples sit at the centres of equal parts of the bin: start 0, bin_h 2 and grid_h 2
            // give 0.5 and 1.5.
            float y = (start_y + bin_h * ph) + bin_h * (iy + 0.5f) / grid_h;
            for (int ix = 0; ix < grid_w; ix++) {
              float x = (start_x + bin_w * pw) + bin_w * (ix + 0.5f) / grid_w;
              // Samples more than one cell before the map or past its extent, and NaN positions,
              // add nothing to the sum but still count in the divisor, which pulls cells at the
              // border towards 0. Those between -1 and 0 are moved to 0.
              if (!(y >= -1.f && y <= fh && x >= -1.f && x <= fw))
                continue;
              const float yy = y <= 0.f ? 0.f : y, xx = x <= 0.f ? 0.f : x;
              sum += Bilinear(in, W, H, yy, xx);
            }
          }
          out[ph * pooled_width + pw] = sum / count;
        }
    }
    return 0;
  }

  for (int q = 0; q < C; q++) {
    const float* in = map.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    for (int ph = 0; ph < pooled_height; ph++)
      for (int pw = 0; pw < pooled_width; pw++) {
        // Unlike version 1, this variant cuts the bin to the map before it chooses the sample
        // grid.
        const float hstart = ClampF(start_y + bin_h * ph, fh);
        const float hend = ClampF(start_y + bin_h * (ph + 1), fh);
        const float wstart = ClampF(start_x + bin_w * pw, fw);
        const float wend = ClampF(start_x + bin_w * (pw + 1), fw);
        float value = 0.f;
        // Also false when an edge is NaN, so such a cell stays 0. Past this test both differences
        // are positive, so an adaptive grid has at least one sample per side.
        if (hend > hstart && wend > wstart) {
          const float gh = sampling_ratio > 0 ? static_cast<float>(sampling_ratio) : ceilf(hend - hstart);
          const float gw = sampling_ratio > 0 ? static_cast<float>(sampling_ratio) : ceilf(wend - wstart);
          if (!(gh < kMaxGrid) || !(gw < kMaxGrid))
            return -1;
          const int grid_h = static_cast<int>(gh), grid_w = static_cast<int>(gw);
          float sum = 0.f;
          for (int iy = 0; iy < grid_h; iy++) {
            // The spacing uses the uncut bin_h: a bin from -1 to 1 is cut to 0 to 1 and gets one
            // sample, at 0 + 2 * 0.5 / 1 = 1.
            const float y = hstart + bin_h * (iy + 0.5f) / grid_h;
            for (int ix = 0; ix < grid_w; ix++) {
              const float x = wstart + bin_w * (ix + 0.5f) / grid_w;
              // Samples spread a whole bin from a clamped start may pass the
              // map: they take its last row or column.
              sum += Bilinear(in, W, H, y < 0.f ? 0.f : y, x < 0.f ? 0.f : x);
            }
          }
          value = sum / (grid_w * grid_h);
        }
        out[ph * pooled_width + pw] = value;
      }
  }
  return 0;
}

}  // namespace qvex
