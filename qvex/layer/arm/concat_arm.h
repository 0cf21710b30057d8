// ConcatArm: Concat over packed tensors and 16-bit storage. A join along
// the packed axis chooses the packing of the joined extent and copies each
// input in whole blocks when its packing already matches; otherwise the
// join is written once, at the smallest packing, and repacked once.
//
//   c 8 + c 12, both packed by 4     ->  5 channels packed by 4, two copies
//   c 3 + c 5, unpacked              ->  joined unpacked, repacked to 2 x 4
//   16-bit c 8 packed by 8 + c 4 by 4 (no half arithmetic) -> elempack 4,
//   the first input split into two 4-lane channels
//
// Joins along other axes keep the inputs' packing (all must share it).
// Lanes other than 16 and 32 bits go through Concat unpacked.
#ifndef QVEX_LAYER_ARM_CONCAT_ARM_H_
#define QVEX_LAYER_ARM_CONCAT_ARM_H_

#include "qvex/layer/concat.h"

namespace qvex {

class ConcatArm : public Concat {
 public:
  ConcatArm();

  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONCAT_ARM_H_
