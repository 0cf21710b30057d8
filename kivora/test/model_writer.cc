/*
 * Builds model files in memory for tests, writing integers low byte first. The data helpers turn
 * sizes and weights into a layer's data block, the block goes into a layer spec, and
 * WriteKivoraModel lays out the file header, the output list and the layer records in the order
 * they are stored. Sizes are not checked against each other, so a spec can also describe a
 * malformed model.
 */
#include "kivora/test/model_writer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>

namespace kivora {
namespace test {

void ByteWriter::Int32(int32_t v) {
  // Shifting the unsigned copy keeps negative values well defined: -2 becomes FE FF FF FF.
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i)
    bytes_.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void ByteWriter::Bytes(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}

// Writes exactly |width| bytes. Shorter text is padded with zeros; longer text is cut, and text
// that fills the field has no terminator.
void ByteWriter::Text(const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i)
    bytes_.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Must agree with the bytes Values writes per element, because WeightBlock derives the byte count
// from it.
int32_t StoredSize(int32_t tensor_type) {
  switch (tensor_type) {
    case 1: case 3: return 1;
    case 2: case 4: return 2;
    case 5: return 4;
    default: return 0;
  }
}

void ByteWriter::Values(const std::vector<float>& values, int32_t tensor_type) {
  for (float v : values) {
    switch (tensor_type) {
      case 1: case 3: {
        // Type 1 is scaled by 255 and type 3 is stored unscaled; both are rounded and clamped to
        // int8. In type 1, 0.25 becomes 64, while 1.0 would be 255 and is held at 127.
        const double scaled = tensor_type == 1 ? v * 255.0 : v;
        bytes_.push_back(static_cast<uint8_t>(
            static_cast<int8_t>(fmax(-128, fmin(127, lrint(scaled))))));
        break;
      }
      case 2: case 4: {
        // The same scheme in 16 bits: in type 2, 0.25 becomes 16384, written as 00 40.
        const double scaled = tensor_type == 2 ? v * 65535.0 : v;
        const uint16_t u = static_cast<uint16_t>(
            static_cast<int16_t>(fmax(-32768, fmin(32767, lrint(scaled)))));
        bytes_.push_back(static_cast<uint8_t>(u));
        bytes_.push_back(static_cast<uint8_t>(u >> 8));
        break;
      }
      default: {
        int32_t bits;
        // Copies the float's bit pattern, so the value survives exactly; memcpy avoids the
        // aliasing rules a pointer cast would break.
        memcpy(&bits, &v, sizeof(bits));
        Int32(bits);
        break;
      }
    }
  }
}

void ByteWriter::WeightBlock(const std::vector<float>& values,
                             int32_t tensor_type) {
  // The count is in bytes, not values: ten values of type 2 are announced as 20.
  Int32(static_cast<int32_t>(values.size()) * StoredSize(tensor_type));
  Values(values, tensor_type);
}

std::vector<uint8_t> WriteKivoraModel(const KivoraModelSpec& spec) {
  ByteWriter w;
  w.Bytes(spec.magic.data(), spec.magic.size());
  w.Text(spec.name, 32);
  w.Text(spec.version, 16);
  w.Int32(spec.format_version);
  w.Int32(spec.reserve_length);
  // A negative length is still written to the header above, but no filler follows it.
  for (int32_t i = 0; i < spec.reserve_length; ++i) {
    const uint8_t filler = 0x5A;
    w.Bytes(&filler, 1);
  }
  w.Int32(spec.tensor_type);
  w.Int32(static_cast<int32_t>(spec.outputs.size()));
  for (int32_t index : spec.outputs)
    w.Int32(index);
  w.Int32(static_cast<int32_t>(spec.layers.size()));
  for (const KivoraLayerSpec& layer : spec.layers) {
    w.Int32(layer.index);
    w.Int32(layer.type);
    w.Int32(static_cast<int32_t>(layer.inputs.size()));
    for (int32_t input : layer.inputs)
      w.Int32(input);
    w.Int32(static_cast<int32_t>(layer.activations.size()));
    for (int32_t id : layer.activations)
      w.Int32(id);
    w.Int32(layer.reserve_length);
    // The clamp matters: a negative length converted to a vector size would be enormous. The
    // record keeps the negative number and gets no reserve bytes.
    const std::vector<uint8_t> zeros(
        layer.reserve_length > 0 ? layer.reserve_length : 0, 0);
    w.Bytes(zeros.data(), zeros.size());
    // A length of zero or more replaces the real size, which lets a test make the header disagree
    // with the data; a negative one means use the real size.
    w.Int32(layer.data_length >= 0 ? layer.data_length
                                   : static_cast<int32_t>(layer.data.size()));
    w.Bytes(layer.data.data(), layer.data.size());
  }
  return w.bytes();
}

std::vector<uint8_t> DenseData(int32_t input_size, int32_t output_size,
                               const std::vector<float>& weights,
                               const std::vector<float>& bias,
                               int32_t tensor_type) {
  ByteWriter w;
  w.Int32(input_size);
  w.Int32(output_size);
  w.WeightBlock(weights, tensor_type);
  w.WeightBlock(bias, tensor_type);
  return w.bytes();
}

std::vector<uint8_t> Conv1dData(int32_t input_channels,
                                int32_t output_channels, int32_t kernel_size,
                                const std::vector<float>& weights,
                                const std::vector<float>& bias,
                                int32_t tensor_type) {
  ByteWriter w;
  w.Int32(input_channels);
  w.Int32(output_channels);
  w.Int32(kernel_size);
  w.Int32(1);  // the two parameters the forward pass does not consult
  w.Int32(0);
  w.WeightBlock(weights, tensor_type);
  w.WeightBlock(bias, tensor_type);
  return w.bytes();
}

std::vector<uint8_t> GruData(int32_t input_size, int32_t hidden_size,
                             bool reset_after,
                             const std::vector<float>& input_weights,
                             const std::vector<float>& recurrent_weights,
                             const std::vector<float>& bias,
                             int32_t tensor_type) {
  ByteWriter w;
  w.Int32(input_size);
  w.Int32(hidden_size);
  // A nonzero flag makes the reader expect 6 x hidden biases instead of 3 x hidden, so |bias| must
  // be sized to match.
  w.Int32(reset_after ? 1 : 0);
  w.WeightBlock(input_weights, tensor_type);
  w.WeightBlock(recurrent_weights, tensor_type);
  w.WeightBlock(bias, tensor_type);
  return w.bytes();
}

KivoraLayerSpec DenseLayerSpec(std::vector<int32_t> inputs, int32_t input_size,
                               int32_t output_size, std::vector<float> weights,
                               std::vector<float> bias,
                               std::vector<int32_t> activations) {
  KivoraLayerSpec layer;
  layer.type = 3;
  layer.inputs = std::move(inputs);
  layer.activations = std::move(activations);
  // Uses DenseData's default tensor type, so the model spec has to name that same type.
  layer.data = DenseData(input_size, output_size, weights, bias);
  return layer;
}

// Uniform values from -scale up to scale. A given seed repeats the same values within one standard
// library; the distribution's exact output may differ between libraries.
std::vector<float> RandomValues(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v)
    x = dist(rng);
  return v;
}

// Returns the path of a new file, or an empty string when it cannot be created. The file is not
// removed here, so that is left to the caller.
std::string WriteTempFile(const std::vector<uint8_t>& bytes) {
  const char* dir = getenv("TEST_TMPDIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/kivora_model_XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs the string's own writable buffer.
  const int fd = mkstemp(&path[0]);
  if (fd < 0)
    return std::string();
  size_t written = 0;
  while (written < bytes.size()) {
    // write may accept fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace test
}  // namespace kivora
