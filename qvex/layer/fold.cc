/*
 * Converts between images and matrices of sliding patches. Unfold pads the image if asked, then
 * writes one output row per channel and patch cell, with one column per patch position. Fold walks
 * its input in the same order and adds each value back to the pixel it belongs to, then cuts the
 * margins off. Both share the parameters and checks of PatchLayer and address pixels with the same
 * formula, so a change to the loop order or addressing in one must be made in the other.
 */
#include "qvex/layer/fold.h"

#include <string.h>

#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Patch positions along an axis of |size| for a patch extent and stride;
// 0 when the patch does not fit.
int Positions(int size, int extent, int stride) {
  if (size < extent)
    return 0;
  // The division rounds down: size 8, extent 3, stride 2 gives 3 positions, and the last column is
  // not covered.
  return (size - extent) / stride + 1;
}

// Span from first to last cell of a dilated patch: 3 cells at dilation 2 cover 5 pixels. The long
// long result lets valid_patch detect spans beyond an int.
long long Extent(int patch, int dilation) {
  return static_cast<long long>(patch - 1) * dilation + 1;
}

}  // namespace

PatchLayer::PatchLayer()
    : patch_w(0),
      patch_h(0),
      dilation_x(1),
      dilation_y(1),
      stride_x(1),
      stride_y(1),
      margin_left(0),
      margin_right(0),
      margin_top(0),
      margin_bottom(0),
      folded_w(0),
      folded_h(0),
      margin_value(0.f) {
  one_blob_only = true;
  support_inplace = false;
}

// Many defaults are fields read just before, so the order of reads matters. Setting only key 4
// fills all four margins, which is also how one -233 or -234 there selects automatic padding.
int PatchLayer::load_param(const ParamDict& pd) {
  patch_w = pd.get_int(1, 0);
  patch_h = pd.get_int(11, patch_w);
  dilation_x = pd.get_int(2, 1);
  dilation_y = pd.get_int(12, dilation_x);
  stride_x = pd.get_int(3, 1);
  stride_y = pd.get_int(13, stride_x);
  margin_left = pd.get_int(4, 0);
  margin_right = pd.get_int(15, margin_left);
  margin_top = pd.get_int(14, margin_left);
  margin_bottom = pd.get_int(16, margin_top);
  folded_w = pd.get_int(20, 0);
  folded_h = pd.get_int(21, folded_w);
  margin_value = pd.get_float(18, 0.f);
  return 0;
}

// Only positive values count, so the negative codes -233 and -234 do not pass for real margins.
bool PatchLayer::has_margins() const {
  return margin_left > 0 || margin_right > 0 || margin_top > 0 ||
         margin_bottom > 0;
}

// Must hold before Positions is called: it rules out a division by a zero stride and lets the
// extents be narrowed to int.
bool PatchLayer::valid_patch() const {
  return patch_w >= 1 && patch_h >= 1 && dilation_x >= 1 && dilation_y >= 1 &&
         stride_x >= 1 && stride_y >= 1 &&
         Extent(patch_w, dilation_x) <= 0x7fffffffLL &&
         Extent(patch_h, dilation_y) <= 0x7fffffffLL;
}

int Unfold::forward(const Tensor& bottom_blob, Tensor& top_blob,
                    const Option& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  if (!valid_patch() || bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  // The padded copy is temporary, so it comes from the workspace allocator; packing is turned off
  // because the loops below read single floats.
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  scratch.use_packing_layout = false;

  // Without padding, the input itself is read through this handle.
  Tensor margined = bottom_blob;
  const bool auto_after = margin_left == -233 && margin_right == -233 &&
                          margin_top == -233 && margin_bottom == -233;
  const bool auto_before = margin_left == -234 && margin_right == -234 &&
                           margin_top == -234 && margin_bottom == -234;
  if (has_margins()) {
    margined.release();
    copy_make_border(bottom_blob, margined, margin_top, margin_bottom,
                     margin_left, margin_right, 0, margin_value, scratch);
  } else if (auto_after || auto_before) {
    // Total padding that yields ceil(w / stride_x) positions. For w 6, patch 3, dilation 1, stride
    // 2: 2 - 5 % 2 = 1, the padded width is 7 and 3 positions fit.
    const int tw = (patch_w - 1) * dilation_x - (bottom_blob.w - 1) % stride_x;
    const int th = (patch_h - 1) * dilation_y - (bottom_blob.h - 1) % stride_y;
    if (tw > 0 || th > 0) {
      // An axis whose total is not positive stays as it is.
      const int ttw = tw > 0 ? tw : 0, tth = th > 0 ? th : 0;
      // An odd total is split unevenly: with ttw 1, -233 puts the extra column on the right and
      // -234 on the left.
      const int small_w = ttw / 2, small_h = tth / 2;
      margined.release();
      if (auto_after)
        copy_make_border(bottom_blob, margined, small_h, tth - small_h, small_w,
                         ttw - small_w, 0, margin_value, scratch);
      else
        copy_make_border(bottom_blob, margined, tth - small_h, small_h,
                         ttw - small_w, small_w, 0, margin_value, scratch);
    }
  }
  if (margined.empty())
    return -100;

  const int w = margined.w, h = margined.h, c = margined.c;
  const int cols = Positions(w, static_cast<int>(Extent(patch_w, dilation_x)), stride_x);
  const int rows = Positions(h, static_cast<int>(Extent(patch_h, dilation_y)), stride_y);
  if (cols == 0 || rows == 0)
    return -1;
  const long long size = static_cast<long long>(patch_w) * patch_h;
  // Both output extents are passed as int, so the products are checked in long long first.
  if (size * c > 0x7fffffffLL || static_cast<long long>(cols) * rows > 0x7fffffffLL)
    return -100;
  const int positions = cols * rows;
  // A 4 x 4 single-channel image with a 2 x 2 patch and stride 1 gives 9 columns and 4 rows.
  top_blob.create_2d(positions, static_cast<int>(size * c), margined.elemsize,
                     opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  float* out = top_blob.ptr<float>();
  for (int n = 0; n < c; n++) {
    const float* plane = margined.channel_ptr<const float>(n);
    // The output pointer only moves forward, so this nesting is the layout: channel, patch row,
    // patch column, then position.
    for (int u = 0; u < patch_h; u++)
      for (int v = 0; v < patch_w; v++) {
        for (int y = 0; y < rows; y++) {
          const float* row = plane +
                             static_cast<size_t>(u * dilation_y + y * stride_y) * w +
                             v * dilation_x;
          for (int x = 0; x < cols; x++)
            *out++ = row[static_cast<size_t>(x) * stride_x];
        }
      }
  }
  return 0;
}

int Fold::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  if (!valid_patch() || folded_w < 1 || folded_h < 1 || bottom_blob.elemsize != 4 ||
      bottom_blob.elempack != 1)
    return -1;
  const long long size = static_cast<long long>(patch_w) * patch_h;
  if (size > 0x7fffffffLL)
    return -1;
  // Each output channel takes patch_w * patch_h input rows: 12 rows with a 2 x 2 patch make 3
  // channels.
  const int n_out = static_cast<int>(bottom_blob.h / size);
  const bool margins = has_margins();
  // Positions are counted on the image with its margins, as Unfold saw it after padding.
  const long long wide = static_cast<long long>(folded_w) + margin_left + margin_right;
  const long long high = static_cast<long long>(folded_h) + margin_top + margin_bottom;
  if (wide < 1 || high < 1 || wide > 0x7fffffffLL || high > 0x7fffffffLL)
    return -1;
  const int w = static_cast<int>(wide), h = static_cast<int>(high);
  const int cols = Positions(w, static_cast<int>(Extent(patch_w, dilation_x)), stride_x);
  const int rows = Positions(h, static_cast<int>(Extent(patch_h, dilation_y)), stride_y);
  // The input pointer runs on without row offsets, so the width must equal the position count
  // exactly.
  if (cols == 0 || rows == 0 ||
      static_cast<long long>(cols) * rows != bottom_blob.w)
    return -1;

  Tensor scratch_plane;
  // Without margins the sums go straight into the output; otherwise they collect in a workspace
  // plane that is cut afterwards.
  Tensor& plane = margins ? scratch_plane : top_blob;
  plane.create_3d(w, h, n_out, bottom_blob.elemsize,
                  margins ? opt.workspace_allocator : opt.blob_allocator);
  if (plane.empty())
    return -100;
  const float* in = bottom_blob.ptr<const float>();
  for (int n = 0; n < n_out; n++) {
    float* out = plane.channel_ptr<float>(n);
    // The loop below only adds, so the plane must start at zero; pixels that no patch covers stay
    // 0.
    memset(out, 0, static_cast<size_t>(w) * h * sizeof(float));
    for (int u = 0; u < patch_h; u++)
      for (int v = 0; v < patch_w; v++)
        for (int y = 0; y < rows; y++) {
          float* row = out + static_cast<size_t>(u * dilation_y + y * stride_y) * w +
                       v * dilation_x;
          for (int x = 0; x < cols; x++)
            row[static_cast<size_t>(x) * stride_x] += *in++;
        }
  }
  // Cutting the margins leaves folded_w x folded_h, and unpacked, since packing is off for this
  // step.
  if (margins) {
    Option cut = opt;
    cut.use_packing_layout = false;
    top_blob.release();
    copy_cut_border(scratch_plane, top_blob, margin_top, margin_bottom,
                    margin_left, margin_right, cut);
    if (top_blob.empty())
      return -100;
  }
  return 0;
}

}  // namespace qvex
