/*
 * Loads a model from a BinaryReader and runs it one frame at a time. Loading walks the file
 * strictly in order: header, output indices, then layer records, each of which a BaseLayer reads
 * for itself. The output indices wait in a local list until the layers are known, and loaded_ is
 * set last, so Inference refuses to run before a load has passed all checks. Inference fills one
 * input buffer per layer from earlier layers' outputs or the model input, calls Forward in file
 * order, and copies the chosen outputs at the end.
 */
#include "kivora/kivora_inference_engine.h"

#include <stdio.h>
#include <string.h>

#include "kivora/kivora_types.h"
#include "platform/sys/sysctl.h"

namespace kivora {

namespace {

constexpr char kMagic[] = "kivora";
constexpr size_t kMagicLength = 6;
constexpr size_t kModelNameLength = 32;
constexpr size_t kModelVersionLength = 16;

bool IsSupportedCpu() {
  int32_t type = 0;
  size_t size = sizeof(type);
  // A failed query counts as an unsupported processor, so loading stops there.
  if (sysctlbyname("hw.cputype", &type, &size, nullptr, 0) != 0)
    return false;
  int32_t subtype = 0;
  size = sizeof(subtype);
  sysctlbyname("hw.cpusubtype", &subtype, &size, nullptr, 0);
  return type == kKivoraCpuTypeArm64;
}

// Reads a count of int32 entries that must fit in what is left of the file.
bool ReadEntryCount(BinaryReader* reader, const char* failure,
                    const char* what, int32_t* count) {
  if (!reader->ReadInt32(count)) {
    KIVORA_LOG("%s", failure);
    return false;
  }
  // The count is widened to 64 bits before the multiplication: 1 << 30 entries make 4294967296
  // bytes, which would wrap to 0 in 32 bits and pass. When the source length is unknown,
  // Remaining() is SIZE_MAX and just the sign is tested.
  if (*count < 0 ||
      static_cast<uint64_t>(*count) * 4u > reader->Remaining()) {
    KIVORA_LOG("%s is invalid: %d", what, *count);
    return false;
  }
  return true;
}

}  // namespace

KivoraInferenceEngine::KivoraInferenceEngine() = default;
KivoraInferenceEngine::~KivoraInferenceEngine() = default;

bool KivoraInferenceEngine::LoadModel(const char* path) {
  if (!IsSupportedCpu()) {
    KIVORA_LOG("unsupported cpu for instruction");
    return false;
  }
  if (loaded_.load()) {
    KIVORA_LOG("repeated loading is not allowed");
    return false;
  }
  if (!path) {
    KIVORA_LOG("filename is null");
    return false;
  }
  FILE* file = fopen(path, "rb");
  if (!file) {
    KIVORA_LOG("open [%s] failed, please check model file path", path);
    return false;
  }
  BinaryReader reader(file);
  // The reader does not own the FILE, so it is closed here whether or not the parse succeeded.
  const bool ok = LoadModelInternal(&reader);
  fclose(file);
  return ok;
}

bool KivoraInferenceEngine::LoadModelInternal(BinaryReader* reader) {
  // The extra zero byte ends the string, since a wrong magic is printed with %s below.
  char magic[kMagicLength + 1] = {};
  if (!reader->ReadBytes(magic, kMagicLength)) {
    KIVORA_LOG("read kivora name failed");
    return false;
  }
  if (memcmp(magic, kMagic, kMagicLength) != 0) {
    KIVORA_LOG("kivora name is invalid, name: %s", magic);
    return false;
  }
  char name[kModelNameLength];
  if (!reader->ReadBytes(name, sizeof(name))) {
    KIVORA_LOG("read model name failed");
    return false;
  }
  char version[kModelVersionLength];
  if (!reader->ReadBytes(version, sizeof(version))) {
    KIVORA_LOG("read model version failed");
    return false;
  }
  int32_t format_version;
  if (!reader->ReadInt32(&format_version)) {
    KIVORA_LOG("read model format version failed");
    return false;
  }
  // Just versions above the supported one are refused; version 0 still loads.
  if (format_version > kModelFormatVersion) {
    KIVORA_LOG("model format version is invalid, version[%d] > "
               "kModelFormatVersion[%d]",
               format_version, kModelFormatVersion);
    return false;
  }
  int32_t reserve_length;
  if (!reader->ReadInt32(&reserve_length)) {
    KIVORA_LOG("read reserve data length failed");
    return false;
  }
  if (reserve_length > kMaxReserveDataLength) {
    KIVORA_LOG("reserve data length is invalid, length[%d] > "
               "kMaxReserveDataLength[%d]",
               reserve_length, kMaxReserveDataLength);
    return false;
  }
  // A negative length passes the limit above and is treated like zero, with nothing skipped.
  if (reserve_length > 0 && !reader->Skip(static_cast<size_t>(reserve_length))) {
    KIVORA_LOG("read reserve data failed, reserve_data_length[%d]",
               reserve_length);
    return false;
  }
  int32_t tensor_type;
  if (!reader->ReadInt32(&tensor_type)) {
    KIVORA_LOG("read tensor type failed");
    return false;
  }
  // The conversion serves as a check here; the layers are given the raw number and not the
  // converted one.
  if (BaseLayer::ConvertToTensorType(tensor_type) == kTensorTypeInvalid) {
    KIVORA_LOG("tensor_type[%d] is invalid", tensor_type);
    return false;
  }

  int32_t output_count;
  if (!ReadEntryCount(reader, "read output layer count failed",
                      "output layer count", &output_count)) {
    return false;
  }
  // The reservation is bounded because ReadEntryCount has compared the count with the bytes left.
  std::vector<int32_t> outputs;
  outputs.reserve(output_count);
  for (int32_t i = 0; i < output_count; ++i) {
    int32_t index;
    if (!reader->ReadInt32(&index)) {
      KIVORA_LOG("read output layer index failed");
      return false;
    }
    outputs.push_back(index);
  }

  int32_t layer_count;
  if (!reader->ReadInt32(&layer_count)) {
    KIVORA_LOG("read layer count failed");
    return false;
  }
  // No upper bound is needed here, since layers are created one at a time and a count that is too
  // high ends at the first record that cannot be read.
  if (layer_count < 0) {
    KIVORA_LOG("layer count is invalid: %d", layer_count);
    return false;
  }
  KIVORA_LOG("layer_count: %d", layer_count);

  for (int32_t position = 0; position < layer_count; ++position) {
    int32_t layer_index;
    if (!reader->ReadInt32(&layer_index)) {
      KIVORA_LOG("read layer index failed");
      return false;
    }
    int32_t layer_type;
    if (!reader->ReadInt32(&layer_type)) {
      KIVORA_LOG("read layer type failed");
      return false;
    }
    const char* type_name = LayerTypeName(layer_type);
    std::unique_ptr<BaseLayer> layer =
        CreateLayer(BaseLayer::ConvertToLayerType(layer_type));
    // A type number that is not known also ends here, logged as "unknown".
    if (!layer->IsSupported()) {
      KIVORA_LOG("LoadModel failed, unsupported layer type: %s", type_name);
      return false;
    }
    if (!layer->Read(reader, tensor_type)) {
      KIVORA_LOG("read layer[%s] failed", type_name);
      return false;
    }
    // A layer's inputs must have run before it.
    for (int32_t input : layer->inputs()) {
      // The comparison uses the place in the file, not the stored layer_index, which is merely
      // logged. The first layer can therefore take nothing but negative indices, meaning the model
      // input.
      if (input >= position) {
        KIVORA_LOG("layer_index[%d] input layer index[%d] is not an earlier "
                   "layer",
                   position, input);
        return false;
      }
    }
    KIVORA_LOG("layer_index[%d] layer_type[%s] input_layer_index_count[%lu] "
               "activation_count[%lu] layer_data_length[%d]\n ",
               layer_index, type_name,
               static_cast<unsigned long>(layer->inputs().size()),
               static_cast<unsigned long>(layer->activations().size()),
               layer->data_length());
    layers_.push_back(std::move(layer));
  }

  // The indices come before the layers in the file, so their range can be tested only now.
  // Inference uses them without a further check.
  for (int32_t index : outputs) {
    if (index < 0 || index >= layer_count) {
      KIVORA_LOG("output layer index[%d] is invalid, layer_count[%d]", index,
                 layer_count);
      return false;
    }
  }
  output_indices_ = std::move(outputs);
  loaded_.store(true);
  return true;
}

bool KivoraInferenceEngine::Inference(const KivoraTensor& input,
                                      std::vector<KivoraTensor>* outputs) {
  if (!loaded_.load()) {
    KIVORA_LOG_THROTTLED(throttle_,
                         "kivora inference failed, model is not loaded");
    return false;
  }
  // New slots are null, and each buffer is made when its layer first runs, then kept for later
  // frames.
  if (input_buffers_.size() < layers_.size())
    input_buffers_.resize(layers_.size());

  for (size_t i = 0; i < layers_.size(); ++i) {
    BaseLayer* layer = layers_[i].get();
    const std::vector<int32_t>& inputs = layer->inputs();
    const int count = static_cast<int>(inputs.size());
    if (count <= 0) {
      KIVORA_LOG_THROTTLED(
          throttle_, "kivora inference failed, layer_index[%d] input_io_nums[%d]",
          static_cast<int>(i), count);
      return false;
    }

    std::unique_ptr<KivoraTensor>& buffer = input_buffers_[i];
    if (!buffer) {
      // The model input brings its own shape, so an empty tensor is enough; the copy step below
      // sets the sizes.
      if (count == 1 && inputs[0] < 0) {
        buffer.reset(new KivoraTensor);
      } else if (count == 1) {
        const KivoraTensor* source = layers_[inputs[0]]->output();
        buffer.reset(source ? new KivoraTensor(source->outer, source->middle,
                                               source->inner)
                            : new KivoraTensor);
      } else {
        // Several inputs are laid end to end in one flat row: outputs of 2 and 1 floats give a
        // buffer of 3.
        int64_t total = 0;
        for (int32_t index : inputs) {
          const KivoraTensor* source =
              index >= 0 ? layers_[index]->output() : nullptr;
          total += source ? static_cast<int64_t>(source->size()) : 0;
        }
        buffer.reset(new KivoraTensor(1, 1, static_cast<int32_t>(total)));
      }
    }

    size_t offset = 0;
    for (int32_t index : inputs) {
      // A negative index wins over the rest of the list: floats copied from earlier entries are
      // replaced and later entries are not looked at.
      if (index < 0) {
        // The model input takes the whole buffer over.
        buffer->inner = input.inner;
        buffer->middle = input.middle;
        buffer->outer = input.outer;
        buffer->data.assign(input.data.begin(), input.data.end());
        break;
      }
      const KivoraTensor* source = layers_[index]->output();
      const size_t size = source ? source->size() : 0;
      // The buffer keeps the size it got on the first frame, so the bound stops a source from
      // being copied past its end.
      if (size > 0 && offset + size <= buffer->size())
        memcpy(buffer->data.data() + offset, source->data.data(),
               size * sizeof(float));
      offset += size;
    }

    // Stopping here leaves the caller's list untouched, although the layers before this one have
    // already run for the frame.
    if (!layer->Forward(*buffer)) {
      KIVORA_LOG_THROTTLED(throttle_, "kivora inference failed, layer_index[%d]",
                           static_cast<int>(i));
      return false;
    }
  }

  // Outputs follow the order of the index list and not that of the layers, and an index listed
  // twice is copied twice.
  for (int32_t index : output_indices_)
    outputs->push_back(*layers_[index]->output());
  return true;
}

}  // namespace kivora
