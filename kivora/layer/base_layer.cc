/*
 * Reads the parts common to every layer from the model file and supplies helpers for concrete
 * layers. Read takes the header first, which ends with the length of the layer's data, then hands
 * over to the virtual ReadLayerData. LayerDataBlock keeps a running byte count against such a
 * length, so fields and weights must be read in file order and closed with Finish. Sizes are
 * checked against the remaining bytes before memory is allocated for them, and failures travel up
 * as false. CreateLayer picks the concrete class; at run time, EnsureOutput and ApplyActivations
 * serve the forward pass.
 */
#include "kivora/layer/base_layer.h"

#include <stdint.h>

#include "kivora/kivora_log.h"
#include "kivora/layer/activation/activation.h"
#include "kivora/layer/convolution1d_layer.h"
#include "kivora/layer/dense_layer.h"
#include "kivora/layer/gru_layer.h"

namespace kivora {

// These base versions refuse everything. CreateLayer returns a plain BaseLayer for types without a
// class of their own, so such a layer reports itself unsupported and fails to read or run.
bool BaseLayer::IsSupported() const {
  return false;
}

bool BaseLayer::Forward(const KivoraTensor& /*input*/) {
  return false;
}

bool BaseLayer::ReadLayerData(BinaryReader* /*reader*/,
                              int32_t /*tensor_type*/) {
  return false;
}

bool BaseLayer::Read(BinaryReader* reader, int32_t tensor_type) {
  if (!ReadLayerHeader(reader)) {
    KIVORA_LOG("BaseLayer read layer header failed");
    return false;
  }
  if (!ReadLayerData(reader, tensor_type)) {
    KIVORA_LOG("BaseLayer read layer data failed");
    return false;
  }
  return true;
}

namespace {

// Reads a count of int32 entries that must fit in what is left of the file.
bool ReadCount(BinaryReader* reader, const char* what, int32_t* count) {
  if (!reader->ReadInt32(count))
    return false;
  // The sign test comes first because a negative count would turn huge as unsigned. Widening to 64
  // bits keeps the product from wrapping; a count of 3 needs 12 bytes left. This also bounds the
  // reserve calls in ReadLayerHeader by the file's size.
  if (*count < 0 ||
      static_cast<uint64_t>(*count) * 4u > reader->Remaining()) {
    KIVORA_LOG("%s count is invalid: %d", what, *count);
    return false;
  }
  return true;
}

}  // namespace

bool BaseLayer::ReadLayerHeader(BinaryReader* reader) {
  int32_t input_count;
  if (!ReadCount(reader, "input", &input_count))
    return false;
  inputs_.reserve(input_count);
  for (int32_t i = 0; i < input_count; ++i) {
    int32_t index;
    if (!reader->ReadInt32(&index))
      return false;
    inputs_.push_back(index);
  }

  int32_t activation_count;
  if (!ReadCount(reader, "activation", &activation_count))
    return false;
  activations_.reserve(activation_count);
  for (int32_t i = 0; i < activation_count; ++i) {
    int32_t id;
    if (!reader->ReadInt32(&id))
      return false;
    // An unknown id is stored as kActivationInvalid and reading goes on; ApplyActivations returns
    // false when it reaches that entry.
    id = ConvertToActivationType(id);
    activations_.push_back(id);
    KIVORA_LOG("activatino: %s", ActivationTypeName(id));
  }

  int32_t reserve_length;
  if (!reader->ReadInt32(&reserve_length))
    return false;
  if (reserve_length > kMaxReserveDataLength) {
    KIVORA_LOG("reserve data length is invalid, length[%d] > "
               "kMaxReserveDataLength[%d]",
               reserve_length, kMaxReserveDataLength);
    return false;
  }
  if (reserve_length > 0) {
    if (static_cast<size_t>(reserve_length) > reader->Remaining()) {
      KIVORA_LOG("read reserve data failed, reserve_data_length[%d]",
                 reserve_length);
      return false;
    }
    reserve_.resize(reserve_length);
    if (!reader->ReadBytes(reserve_.data(), reserve_.size()))
      return false;
  }

  if (!reader->ReadInt32(&data_length_))
    return false;
  if (data_length_ < 0) {
    KIVORA_LOG("layer data length is invalid: %d", data_length_);
    return false;
  }
  return true;
}

// Converts count stored values to float one by one. The caller provides room for all of them; if
// reading fails midway, the values already converted stay in the output.
bool BaseLayer::ReadWeight(BinaryReader* reader, int64_t count, float* out,
                           int32_t tensor_type) {
  if (count <= 0 || !out)
    return false;
  const int32_t element_size = ElementSize(tensor_type);
  if (element_size == 0) {
    KIVORA_LOG("ReadWeight failed, unsupported tensor type: %d", tensor_type);
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    switch (tensor_type) {
      case kTensorTypeInt8Scaled:
      case kTensorTypeInt8: {
        int8_t v;
        if (!reader->ReadInt8(&v)) {
          KIVORA_LOG("ReadWeight read int8 failed");
          return false;
        }
        // Scaling maps the signed byte range to about -0.502 (-128) through 0.498 (127), while the
        // unscaled type keeps the integer value.
        out[i] = tensor_type == kTensorTypeInt8Scaled ? v * 0.003921569f
                                                      : static_cast<float>(v);
        break;
      }
      case kTensorTypeInt16Scaled:
      case kTensorTypeInt16: {
        int16_t v;
        if (!reader->ReadInt16(&v)) {
          KIVORA_LOG("ReadWeight read int16 failed");
          return false;
        }
        out[i] = tensor_type == kTensorTypeInt16Scaled ? v * 1.5259022e-5f
                                                       : static_cast<float>(v);
        break;
      }
      default: {
        if (!reader->ReadFloat(&out[i])) {
          KIVORA_LOG("ReadWeight read float failed");
          return false;
        }
        break;
      }
    }
  }
  return true;
}

int32_t BaseLayer::ConvertToTensorType(int32_t type) {
  if (type >= kTensorTypeInt8Scaled && type <= kTensorTypeFloat)
    return type;
  KIVORA_LOG("Unsupported tensor type: %d", type);
  return kTensorTypeInvalid;
}

int32_t BaseLayer::ConvertToLayerType(int32_t type) {
  if (type >= kLayerTypeConv1d && type <= kLayerTypeGru)
    return type;
  KIVORA_LOG("Unsupported layer type: %d", type);
  return kLayerTypeInvalid;
}

// Returns bytes per stored value, with 0 meaning unsupported; callers must test for 0 before using
// the size.
int32_t BaseLayer::ElementSize(int32_t tensor_type) {
  switch (tensor_type) {
    case kTensorTypeInt8Scaled:
    case kTensorTypeInt8:
      return 1;
    case kTensorTypeInt16Scaled:
    case kTensorTypeInt16:
      return 2;
    case kTensorTypeFloat:
      return 4;
    default:
      return 0;
  }
}

// Runs the activations in file order, each on the previous one's result. An empty list succeeds
// and changes nothing; a failure leaves the earlier activations applied.
bool BaseLayer::ApplyActivations(float* values, int count) const {
  for (int32_t id : activations_) {
    if (!DoActivationFunction(values, values, count, id))
      return false;
  }
  return true;
}

// The first call fixes the size; later calls ignore their argument and return the same tensor,
// still holding its previous values. The layer keeps ownership.
KivoraTensor* BaseLayer::EnsureOutput(int32_t size) {
  if (!output_)
    output_.reset(new KivoraTensor(1, 1, size));
  return output_.get();
}

int32_t ConvertToActivationType(int32_t type) {
  if (type >= kActivationSigmoid && type <= kActivationLeakyRelu)
    return type;
  KIVORA_LOG("Unsupported activation type: %d", type);
  return kActivationInvalid;
}

// Never returns null: an id without a case gets the refusing base class, so callers find out
// through IsSupported.
std::unique_ptr<BaseLayer> CreateLayer(int32_t layer_type) {
  switch (layer_type) {
    case kLayerTypeConv1d:
      return std::unique_ptr<BaseLayer>(new Convolution1dLayer);
    case kLayerTypeLinear:
      return std::unique_ptr<BaseLayer>(new DenseLayer);
    case kLayerTypeGru:
      return std::unique_ptr<BaseLayer>(new GruLayer);
    default:
      return std::unique_ptr<BaseLayer>(new BaseLayer);
  }
}

// Called before a read, to refuse one that would start exactly at the block's end.
bool LayerDataBlock::CheckNotEnded() {
  if (read_ == data_length_) {
    KIVORA_LOG("layer[%s] data ends early, layer_data_length[%d]", name_,
               data_length_);
    return false;
  }
  return true;
}

bool LayerDataBlock::CheckWithin() {
  if (read_ > data_length_) {
    KIVORA_LOG("check layer data size failed, expect_size[%d] "
               "total_read_size[%d]",
               data_length_, static_cast<int>(read_));
    return false;
  }
  return true;
}

// The count is checked again after the read because a field may straddle the end: in a 6-byte
// block the second field brings the count to 8 and is refused.
bool LayerDataBlock::ReadField(int32_t* value) {
  if (!CheckNotEnded() || !reader_->ReadInt32(value))
    return false;
  read_ += 4;
  return CheckWithin();
}

// Reads a byte count and then the weights themselves. The stored byte count must agree with the
// number of values the caller derived from the layer's sizes, so 12 int16 values need exactly 24.
bool LayerDataBlock::ReadWeights(int64_t count, std::vector<float>* values) {
  int32_t bytes;
  if (!ReadField(&bytes) || !CheckNotEnded())
    return false;
  const int32_t element_size = BaseLayer::ElementSize(tensor_type_);
  // Must precede the size check below, which divides by the element size.
  if (element_size == 0) {
    KIVORA_LOG("ReadWeight failed, unsupported tensor type: %d", tensor_type_);
    return false;
  }
  // Dividing the limit first keeps the product within int32 range. As the product is positive, a
  // negative byte count cannot match it, which makes the unsigned cast further down valid.
  if (count <= 0 || count > INT32_MAX / element_size ||
      count * element_size != bytes) {
    KIVORA_LOG("layer[%s] weight byte count[%d] does not match its sizes, "
               "values[%lld] x element_size[%d]",
               name_, bytes, static_cast<long long>(count), element_size);
    return false;
  }
  // Refuse before allocating: the values must lie inside the block and the
  // file.
  if (read_ + bytes > data_length_ ||
      static_cast<uint64_t>(bytes) > reader_->Remaining()) {
    KIVORA_LOG("check layer data size failed, expect_size[%d] "
               "total_read_size[%d]",
               data_length_, static_cast<int>(read_ + bytes));
    return false;
  }
  values->assign(static_cast<size_t>(count), 0.0f);
  if (!BaseLayer::ReadWeight(reader_, count, values->data(), tensor_type_))
    return false;
  read_ += bytes;
  return true;
}

// Call after the last field: bytes left unread mean the layer's sizes and its declared length
// disagree, and the next layer would start at the wrong place.
bool LayerDataBlock::Finish() {
  if (read_ != data_length_) {
    KIVORA_LOG("check layer data size failed, expect_size[%d] "
               "total_read_size[%d]",
               data_length_, static_cast<int>(read_));
    return false;
  }
  return true;
}

}  // namespace kivora
