// ModelBin: how a layer reads its weights in load_model, one blob per call in
// the order the layer asks for them.
//
//   qvex::ModelBinFromDataReader mb(dr);
//   qvex::Tensor weights = mb.load(16, 0);  // flag word, then the payload
//   qvex::Tensor bias = mb.load(4, 1);      // 4 raw floats
//
// Weight blobs (little-endian). Type 1: w floats. Type 0: a 4-byte flag word,
// then by flag 0x0002C056 or 0: w floats; 0x000D4B38: w int8 values padded
// to 4 bytes; 0x01306B47: w halves padded to 4 bytes, widened to floats;
// any other: a 256-float table, then w byte indexes padded to 4 bytes.
// From a reader that hands out references (memory), float and int8 blobs
// point into the image instead of being copied.
//
// A failed or short read yields an empty tensor and a log line.
#ifndef QVEX_MODEL_BIN_H_
#define QVEX_MODEL_BIN_H_

#include <stddef.h>

#include "qvex/tensor.h"

namespace qvex {

class DataReader;

class ModelBin {
 public:
  virtual ~ModelBin();
  // |w| values of load |type| (0 or 1) as a 1-D tensor; empty on failure.
  virtual Tensor load(int w, int type) const = 0;
  // load() of the product, reshaped (an empty result is returned as is).
  virtual Tensor load_2d(int w, int h, int type) const;
  virtual Tensor load_3d(int w, int h, int c, int type) const;
  virtual Tensor load_4d(int w, int h, int d, int c, int type) const;
};

class ModelBinFromDataReader : public ModelBin {
 public:
  // Keeps a reference to |dr|, which must outlive this object.
  explicit ModelBinFromDataReader(const DataReader& dr);
  ModelBinFromDataReader(const ModelBinFromDataReader&) = delete;
  ModelBinFromDataReader& operator=(const ModelBinFromDataReader&) = delete;
  ~ModelBinFromDataReader() override;

  Tensor load(int w, int type) const override;

 private:
  const DataReader& dr_;
};

// Hands out ready-made tensors in order, whatever |w| and |type| say; an
// empty tensor once the |count| tensors are used up.
class ModelBinFromTensorArray : public ModelBin {
 public:
  ModelBinFromTensorArray(const Tensor* weights, size_t count);
  ModelBinFromTensorArray(const ModelBinFromTensorArray&) = delete;
  ModelBinFromTensorArray& operator=(const ModelBinFromTensorArray&) = delete;
  ~ModelBinFromTensorArray() override;

  Tensor load(int w, int type) const override;

 private:
  mutable const Tensor* cursor_;
  const Tensor* const end_;
};

}  // namespace qvex

#endif  // QVEX_MODEL_BIN_H_
