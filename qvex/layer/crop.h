// Crop (registry index 7): cuts an axis-aligned box out of a tensor. The box
// comes from offsets and size bounds (ids 0-8, 13-15), from per-axis starts
// and ends (ids 9-11), from the extents of a second input (reference form),
// or from the integers a second input holds (width offset -233).
//
//   3-D w 10, h 8, c 6; woffset 2, trailing width cut 3, outw/outh/outc -233
//   -> w 5, h 8, c 6
//   starts [-2], ends [0], axes [-1] -> the last two columns
//
// With no sizes, trailing cuts or starts/ends the layer takes two inputs.
// A box reaching outside the input is refused with -1.
#ifndef QVEX_LAYER_CROP_H_
#define QVEX_LAYER_CROP_H_

#include "qvex/layer.h"

namespace qvex {

// A box in unpacked extents.
struct CropRegion {
  int woffset = 0, hoffset = 0, doffset = 0, coffset = 0;
  int outw = 0, outh = 0, outd = 0, outc = 0;
};

class Crop : public Layer {
 public:
  Crop();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int woffset, hoffset, doffset, coffset;
  int outw, outh, outd, outc;
  int woffset2, hoffset2, doffset2, coffset2;
  Tensor starts;
  Tensor ends;
  Tensor axes;

 protected:
  // The box of the single-input forms for an input of that unpacked shape.
  CropRegion resolve_crop_region(int dims, int w, int h, int d, int c) const;
  // The box of the two-input forms; false when the second input cannot
  // describe one.
  bool resolve_two_input_region(const Tensor& bottom, const Tensor& reference,
                                CropRegion* region) const;
  // Cuts |region| out of an unpacked |bottom|.
  int crop_unpacked(const Tensor& bottom, Tensor& top, const CropRegion& region,
                    const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_CROP_H_
