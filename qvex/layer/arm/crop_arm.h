// CropArm: Crop that keeps packed tensors packed when the cut along the
// packed axis starts and ends on pack boundaries; other cuts of packed
// tensors are unpacked under the workspace allocator and cut by Crop
// (elempack 1 result, never a partial repack).
//
//   3-D c 32 packed by 8: channels [8, 24)  ->  elempack 8, 2 channels
//                         channels [4, 12)  ->  elempack 1, 8 channels
//
// Bits are moved, never converted, so half, bfloat16 and float32 differ only
// in element size.
#ifndef QVEX_LAYER_ARM_CROP_ARM_H_
#define QVEX_LAYER_ARM_CROP_ARM_H_

#include "qvex/layer/crop.h"

namespace qvex {

class CropArm : public Crop {
 public:
  CropArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

 private:
  // 1 when |region| (unpacked) was cut in packed form or shared, 0 when the
  // caller must fall back, or the layer's negative result.
  int crop_packed(const Tensor& bottom, Tensor& top, const CropRegion& region,
                  const Option& opt, bool* done) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CROP_ARM_H_
