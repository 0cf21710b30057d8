// MemoryData (registry index 19): a weight blob as a graph value. Every
// forward hands out a fresh copy, so in-place consumers never alter it.
//
// Parameters: 0 w, 1 h, 11 d, 2 c (default 0; the highest non-zero extent
// chooses the 1-D to 4-D load), 21 blob_encoding (load type, default 1).
// With all extents 0 the value is one float 0.
#ifndef QVEX_LAYER_MEMORY_DATA_H_
#define QVEX_LAYER_MEMORY_DATA_H_

#include "qvex/layer.h"

namespace qvex {

class MemoryData : public Layer {
 public:
  MemoryData();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int w;
  int h;
  int d;
  int c;
  int blob_encoding;
  Tensor data;
};

}  // namespace qvex

#endif  // QVEX_LAYER_MEMORY_DATA_H_
