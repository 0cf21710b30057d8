/*
 * Centres a fixed set of boxes on each feature-map cell and writes their corners as fractions of
 * the image, cell by cell along each row. load_param fills the fields and forward only reads them.
 * The relative branch writes a 1-D tensor and returns early; the other branch works in pixels,
 * divides by the image size as it stores each corner, then adds the variance row. Both allocate
 * from a computed box count before writing, so that count must match what the loops write.
 */
#include "qvex/layer/prior_box.h"

#include <math.h>

namespace qvex {
namespace {

// An absent array counts as zero entries, which forward also uses to decide whether to take a data
// pointer.
int Count(const Tensor& array) {
  return array.empty() ? 0 : array.w;
}

}  // namespace

PriorBox::PriorBox()
    : variance_x(0.1f),
      variance_y(0.1f),
      variance_w(0.2f),
      variance_h(0.2f),
      flip_ratios(1),
      clip_to_unit(0),
      image_width(0),
      image_height(0),
      step_x(-233.f),
      step_y(-233.f),
      center_offset(0.f),
      ceil_steps(false),
      center_on_step_minus_one(false) {
  one_blob_only = false;
  support_inplace = false;
}

int PriorBox::load_param(const ParamDict& pd) {
  min_box_sizes = pd.get_array(0, Tensor());
  max_box_sizes = pd.get_array(1, Tensor());
  aspect_ratios = pd.get_array(2, Tensor());
  variance_x = pd.get_float(3, 0.1f);
  variance_y = pd.get_float(4, 0.1f);
  variance_w = pd.get_float(5, 0.2f);
  variance_h = pd.get_float(6, 0.2f);
  flip_ratios = pd.get_int(7, 1);
  clip_to_unit = pd.get_int(8, 0);
  image_width = pd.get_int(9, 0);
  image_height = pd.get_int(10, 0);
  step_x = pd.get_float(11, -233.f);
  step_y = pd.get_float(12, -233.f);
  center_offset = pd.get_float(13, 0.f);
  ceil_steps = pd.get_int(14, 0) != 0;
  center_on_step_minus_one = pd.get_int(15, 0) != 0;
  return 0;
}

int PriorBox::forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty())
    return -1;
  const int W = bottom_blobs[0].w, H = bottom_blobs[0].h;
  const int n_min = Count(min_box_sizes), n_max = Count(max_box_sizes),
            n_ar = Count(aspect_ratios);
  const float* mins = n_min ? min_box_sizes.ptr<const float>() : nullptr;
  const float* maxs = n_max ? max_box_sizes.ptr<const float>() : nullptr;
  const float* ratios = n_ar ? aspect_ratios.ptr<const float>() : nullptr;
  Tensor& top = top_blobs[0];

  if (bottom_blobs.size() == 1 && image_width == -233 && image_height == -233 &&
      n_max == 0) {
    if (n_ar == 0)
      return -1;
    const float sx = step_x == -233.f ? 1.f / W : step_x;
    const float sy = step_y == -233.f ? 1.f / H : step_y;
    // The ratio loop below starts at 1, so the first ratio adds no box: 2 minimum sizes and 3
    // ratios give 2 + 3 - 1 = 4 boxes per cell.
    const long long priors = n_min + n_ar - 1;
    const long long values = 4LL * W * H * priors;
    // The product is formed in 64 bits so that it can be tested before the cast to int; a map with
    // no cells also ends here.
    if (values <= 0 || values > 0x7fffffffLL)
      return -100;
    top.create_1d(static_cast<int>(values), 4u, opt.blob_allocator);
    if (top.empty())
      return -100;
    float* box = top.ptr<float>();
    for (int i = 0; i < H; i++) {
      // With W 4, a derived step and center_offset 0.5, the centres along x are 0.125, 0.375,
      // 0.625 and 0.875.
      const float cy = sy * i + sy * center_offset;
      float cx = sx * center_offset;
      for (int j = 0; j < W; j++) {
        for (int k = 0; k < n_min; k++) {
          // Sizes are fractions of the height, and H / W converts them to fractions of the width:
          // size 0.2 on a map 20 wide and 10 high is 0.1 wide and 0.2 high.
          const float hw = mins[k] * H / W * 0.5f, hh = mins[k] * 0.5f;
          *box++ = cx - hw, *box++ = cy - hh, *box++ = cx + hw, *box++ = cy + hh;
        }
        // Further ratios are combined with the first minimum size only.
        for (int r = 1; r < n_ar; r++) {
          const float root = sqrtf(ratios[r]);
          const float hw = mins[0] * H / W * root * 0.5f, hh = mins[0] / root * 0.5f;
          *box++ = cx - hw, *box++ = cy - hh, *box++ = cx + hw, *box++ = cy + hh;
        }
        cx += sx;
      }
    }
    if (clip_to_unit)
      for (int k = 0; k < top.w; k++)
        top.ptr<float>()[k] = fminf(fmaxf(top.ptr<float>()[k], 0.f), 1.f);
    return 0;
  }

  // Maximum size k is paired with minimum size k below, hence the equal lengths.
  if (n_max != 0 && n_max != n_min)
    return -1;
  if ((image_width == -233 || image_height == -233) && bottom_blobs.size() < 2)
    return -1;
  const float image_w = static_cast<float>(image_width == -233 ? bottom_blobs[1].w : image_width);
  const float image_h = static_cast<float>(image_height == -233 ? bottom_blobs[1].h : image_height);
  float sx = step_x, sy = step_y;
  if (sx == -233.f) {
    sx = image_w / W;
    // For example, 300 / 38 = 7.89 becomes a step of 8.
    if (ceil_steps)
      sx = ceilf(sx);
  }
  if (sy == -233.f) {
    sy = image_h / H;
    if (ceil_steps)
      sy = ceilf(sy);
  }
  // One minimum size, one maximum size and one ratio with flipping give 1 + 1 + 2 = 4 boxes per
  // cell.
  const long long priors = n_min + n_max + static_cast<long long>(n_min) * n_ar * (flip_ratios ? 2 : 1);
  const long long width = 4LL * W * H * priors;
  // The bound is half the int range because the tensor holds two rows of this width.
  if (width <= 0 || width > 0x3fffffffLL)
    return -100;
  top.create_2d(static_cast<int>(width), 2, 4u, opt.blob_allocator);
  if (top.empty())
    return -100;
  // With step 16 and center_offset 0.5 the first centre is at 8, or at 7.5 when the step is
  // reduced by one.
  const float ox = center_offset * (center_on_step_minus_one ? sx - 1.f : sx);
  const float oy = center_offset * (center_on_step_minus_one ? sy - 1.f : sy);
  float* box = top.ptr<float>();
  // Captures the write pointer by reference, so each call moves it on by one box of four values.
  auto put = [&](float cx, float cy, float hw, float hh) {
    *box++ = (cx - hw) / image_w;
    *box++ = (cy - hh) / image_h;
    *box++ = (cx + hw) / image_w;
    *box++ = (cy + hh) / image_h;
  };
  for (int i = 0; i < H; i++) {
    const float cy = sy * i + oy;
    float cx = ox;
    for (int j = 0; j < W; j++) {
      for (int k = 0; k < n_min; k++) {
        const float s = mins[k];
        put(cx, cy, s * 0.5f, s * 0.5f);
        if (n_max > 0) {
          // The geometric mean of both sizes gives a square in between: 30 and 120 give side 60.
          const float side = sqrtf(s * maxs[k]);
          put(cx, cy, side * 0.5f, side * 0.5f);
        }
        for (int r = 0; r < n_ar; r++) {
          // The root keeps the area at s * s: size 30 with ratio 4 gives 60 x 15, and the flipped
          // box 15 x 60.
          const float root = sqrtf(ratios[r]);
          const float hw = s * root * 0.5f, hh = s / root * 0.5f;
          put(cx, cy, hw, hh);
          if (flip_ratios)
            put(cx, cy, hh, hw);
        }
      }
      cx += sx;
    }
  }
  float* row0 = top.ptr<float>();
  // top.w spans row 0 alone, so clipping never reaches the variances.
  if (clip_to_unit)
    for (int k = 0; k < top.w; k++)
      row0[k] = fminf(fmaxf(row0[k], 0.f), 1.f);
  float* row1 = row0 + top.w;
  for (int k = 0; k < top.w / 4; k++) {
    row1[4 * k] = variance_x;
    row1[4 * k + 1] = variance_y;
    row1[4 * k + 2] = variance_w;
    row1[4 * k + 3] = variance_h;
  }
  return 0;
}

}  // namespace qvex
