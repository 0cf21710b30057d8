// Interp (registry index 50): resizes tensors in space by nearest-neighbour,
// bilinear or bicubic interpolation.
//
//   resize_type 2, width_scale 2, height_scale 2, 3-D 4x4x3  ->  8x8x3
//   1-D of 3 values, width_scale 4, height_scale 2           ->  4x2x3, each
//                                                                channel constant
//   2-D input: only the width changes (rows are resized one by one)
//
// Parameters: 0 resize_type (1 nearest, 2 bilinear, 3 bicubic; anything
// else is refused at load time), 1 height_scale, 2 width_scale,
// 3 output_height, 4 output_width (both non-zero: explicit size),
// 5 size_from_reference (1: two inputs, the second's w and h are the size),
// 6 align_corners. Unpacked float32 tensors of 1 to 3 dims; a 4-D input or
// a negative scale is refused (-1). An unchanged size shares the input.
//
// Positions an interpolation needs beyond the edge of a short axis (fewer
// than 2 samples for bilinear, 4 for bicubic) carry weight 0 and are never
// read; a one-sample axis replicates its sample.
#ifndef QVEX_LAYER_INTERP_H_
#define QVEX_LAYER_INTERP_H_

#include <stdint.h>

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Interp : public Layer {
 public:
  Interp();

  int load_param(const ParamDict& pd) override;
  // Inputs: the tensor and the size reference (only its w and h are read).
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int resize_type;
  float height_scale;
  float width_scale;
  int output_height;
  int output_width;
  int size_from_reference;
  int align_corners;
};

// One axis resized from |in| to |out| samples: |offsets| (out entries) and
// the weight pair (bilinear) or quadruple (bicubic) of each output index.
// Offset s weighs samples s, s+1 (bilinear) or s-1 ... s+2 (bicubic).
void build_linear_weights(int in, int out, int* offsets, float* weights,
                          int align_corners);
void build_cubic_weights(int in, int out, int* offsets, float* weights,
                         int align_corners);

namespace internal {

// Horizontal passes (one input row of one channel, or of one packed element
// of channels, resized along the width) that resizes have run on this
// thread. Tests read it to see that the row cache computes each input row
// once per channel: layers are made by the registry without arguments and
// hold only their parameters, so no constructor seam can carry a counter.
uint64_t& horizontal_pass_count();

// Source position of output |i| on an axis resized from |in| to |out|,
// split into its floor |s| and single-precision fraction |t|.
void SourceCoordinate(int in, int out, int i, int align_corners, int* s,
                      float* t);

// Source index of output |i| for nearest resizing with |ratio|, clamped to
// the axis.
inline int NearestIndex(float ratio, int i, int in) {
  const float f = ratio * static_cast<float>(i);
  if (f >= static_cast<float>(in))
    return in - 1;
  if (!(f >= 0.f))
    return 0;
  const int s = static_cast<int>(f);
  return s < in ? s : in - 1;
}

}  // namespace internal
}  // namespace qvex

#endif  // QVEX_LAYER_INTERP_H_
