// BaseLayer: one layer of the small runtime, read from the model file and
// run one frame per call, keeping what it needs of earlier frames itself.
//
//   std::unique_ptr<BaseLayer> layer = CreateLayer(kLayerTypeLinear);
//   if (!layer->IsSupported() || !layer->Read(&reader, kTensorTypeFloat)) ...
//   layer->Forward(input);            // output() now holds the frame's result
//
// A layer record is a header (input indices, activation ids, a reserve block
// and the byte length of the data) followed by the type's data block. The
// loader refuses a block that ends before every weight is in, whose byte
// counts disagree with its sizes, or whose sizes exceed the forward passes'
// scratch limits, so a loaded layer can always run. Forward refuses an input
// shorter than the layer's input size.
//
// Threads: a layer belongs to one engine and runs on its thread.
#ifndef KIVORA_LAYER_BASE_LAYER_H_
#define KIVORA_LAYER_BASE_LAYER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "kivora/binary_reader.h"
#include "kivora/kivora_tensor.h"
#include "kivora/kivora_types.h"

namespace kivora {

class BaseLayer {
 public:
  BaseLayer() = default;
  BaseLayer(const BaseLayer&) = delete;
  BaseLayer& operator=(const BaseLayer&) = delete;
  virtual ~BaseLayer() = default;

  // True for the types the runtime builds.
  virtual bool IsSupported() const;
  // Runs one frame; false when the input is too short or an activation
  // fails. The output tensor is made on the first call.
  virtual bool Forward(const KivoraTensor& input);
  // Reads the type's data block; the header has been read.
  virtual bool ReadLayerData(BinaryReader* reader, int32_t tensor_type);

  // Header, then data; logs "BaseLayer read layer header failed" or
  // "BaseLayer read layer data failed".
  bool Read(BinaryReader* reader, int32_t tensor_type);
  bool ReadLayerHeader(BinaryReader* reader);
  // Reads |count| values stored as |tensor_type| into |out| as floats.
  static bool ReadWeight(BinaryReader* reader, int64_t count, float* out,
                         int32_t tensor_type);
  // The id when in range, else 0 with "Unsupported tensor type: %d" or
  // "Unsupported layer type: %d".
  static int32_t ConvertToTensorType(int32_t type);
  static int32_t ConvertToLayerType(int32_t type);
  // Bytes per stored value: 1, 2 or 4; 0 for an unknown type.
  static int32_t ElementSize(int32_t tensor_type);

  const std::vector<int32_t>& inputs() const { return inputs_; }
  const std::vector<int32_t>& activations() const { return activations_; }
  const std::vector<uint8_t>& reserve() const { return reserve_; }
  int32_t data_length() const { return data_length_; }
  // Null until the first Forward.
  const KivoraTensor* output() const { return output_.get(); }

 protected:
  // Applies the layer's activations in order, in place.
  bool ApplyActivations(float* values, int count) const;
  // Makes the output tensor on first use.
  KivoraTensor* EnsureOutput(int32_t size);

  std::vector<int32_t> inputs_;
  std::vector<int32_t> activations_;
  std::vector<uint8_t> reserve_;
  int32_t data_length_ = 0;
  std::unique_ptr<KivoraTensor> output_;
};

// Activation id when in range, else 0 with "Unsupported activation type: %d".
int32_t ConvertToActivationType(int32_t type);

// The layer object for a file's layer type: the dense, conv1d and GRU layers,
// or a BaseLayer (unsupported) for any other type.
std::unique_ptr<BaseLayer> CreateLayer(int32_t layer_type);

// Reads one layer's data block field by field against the header's data
// length, so that each type states its layout once.
class LayerDataBlock {
 public:
  LayerDataBlock(BinaryReader* reader, const char* layer_name,
                 int32_t data_length, int32_t tensor_type)
      : reader_(reader),
        name_(layer_name),
        data_length_(data_length),
        tensor_type_(tensor_type) {}

  // Reads one int32 field. Fails when the block already ended (data length
  // reached), when the read fails, or when it runs past the data length.
  bool ReadField(int32_t* value);
  // Reads a weight block (byte count, then values) that must hold exactly
  // |count| values; fills |values|.
  bool ReadWeights(int64_t count, std::vector<float>* values);
  // True when every byte of the block was read: the final size check.
  bool Finish();

 private:
  bool CheckNotEnded();
  bool CheckWithin();

  BinaryReader* reader_;
  const char* name_;
  int32_t data_length_;
  int32_t tensor_type_;
  int64_t read_ = 0;
};

}  // namespace kivora

#endif  // KIVORA_LAYER_BASE_LAYER_H_
