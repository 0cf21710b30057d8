// GridSample (registry index 97): samples an image at the positions a grid
// gives, in normalised coordinates where -1 and +1 are the two ends of each
// axis. Inputs: the image (3-D w x h x c, sampled in the plane, or 4-D
// w x h x d x c, sampled in the volume) and the grid; all channels share the
// positions.
//
//   grid layout, planar_grid 0:  3-D w 2, h out_w, c out_h (x, y pairs);
//                                4-D w 3, h out_w, d out_h, c out_d
//   planar_grid non-zero:        3-D out_w x out_h x 2 (x plane, y plane);
//                                4-D out_w x out_h x out_d x 3
//   align_corners 1, x = -1  ->  column 0 exactly; x = +1 -> column w - 1
//
// Parameters: 0 sample_type (1 bilinear or trilinear, 2 nearest, 3 bicubic
// for planes), 1 padding_mode (1 zeros, 2 border, 3 reflection),
// 2 align_corners, 3 planar_grid. Unknown types or modes are refused at
// load time with a message; a grid whose shape does not fit its layout, or
// bicubic sampling of a volume, is refused (-1). 32-bit floats.
#ifndef QVEX_LAYER_GRID_SAMPLE_H_
#define QVEX_LAYER_GRID_SAMPLE_H_

#include "qvex/layer.h"

namespace qvex {

class GridSample : public Layer {
 public:
  GridSample();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int sample_type;
  int padding_mode;
  int align_corners;
  int planar_grid;
};

// Coordinate |p| (in samples) of an axis of |length| samples after the
// padding mode: unchanged (zeros), clamped (border) or folded once at each
// end (reflection).
float apply_padding_mode(int length, int padding_mode, int align_corners,
                         float p);

// The sample at integer (ix, iy) of a w x h plane after the padding mode;
// 0 outside.
float fetch_bounded_sample(const float* plane, int w, int h, int ix, int iy,
                           int padding_mode, int align_corners);

}  // namespace qvex

#endif  // QVEX_LAYER_GRID_SAMPLE_H_
