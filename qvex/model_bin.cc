/*
 * Fetches a flat run of values through the virtual load and reshapes it, and serves ready-made
 * tensors from a caller's array through a cursor that moves on with each tensor handed out.
 */
#include "qvex/model_bin.h"

namespace qvex {

ModelBin::~ModelBin() = default;

Tensor ModelBin::load_2d(int w, int h, int type) const {
  Tensor m = load(w * h, type);
  return m.empty() ? m : m.reshape_2d(w, h, nullptr);
}

Tensor ModelBin::load_3d(int w, int h, int c, int type) const {
  Tensor m = load(w * h * c, type);
  return m.empty() ? m : m.reshape_3d(w, h, c, nullptr);
}

Tensor ModelBin::load_4d(int w, int h, int d, int c, int type) const {
  Tensor m = load(w * h * d * c, type);
  return m.empty() ? m : m.reshape_4d(w, h, d, c, nullptr);
}

// Keeps pointers into the caller's array, which must outlive the loads. A null array makes both
// pointers null, so load returns an empty tensor whatever the count.
ModelBinFromTensorArray::ModelBinFromTensorArray(const Tensor* weights,
                                                 size_t count)
    : cursor_(weights), end_(weights ? weights + count : nullptr) {}

ModelBinFromTensorArray::~ModelBinFromTensorArray() = default;

Tensor ModelBinFromTensorArray::load(int, int) const {
  if (!cursor_ || cursor_ == end_)
    return Tensor();
  return *cursor_++;
}

}  // namespace qvex
