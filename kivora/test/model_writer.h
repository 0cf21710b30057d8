// Writes small-runtime model files byte by byte for tests, benchmarks and
// fuzz seeds, so that every field (and every fault) can be set on purpose.
//
//   KivoraModelSpec spec;
//   spec.outputs = {0};
//   spec.layers.push_back(DenseLayerSpec({-1}, 2, 1, {0.5f, -1.0f}, {0.25f}));
//   std::vector<uint8_t> bytes = WriteKivoraModel(spec);
#ifndef KIVORA_TEST_MODEL_WRITER_H_
#define KIVORA_TEST_MODEL_WRITER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace kivora {
namespace test {

// Little-endian byte sink.
class ByteWriter {
 public:
  void Int32(int32_t v);
  void Bytes(const void* data, size_t n);
  // |text| zero-padded (or cut) to |width| bytes.
  void Text(const std::string& text, size_t width);
  // |values| stored as |tensor_type| (1 to 5), preceded by nothing.
  void Values(const std::vector<float>& values, int32_t tensor_type);
  // A weight block: byte count, then the values.
  void WeightBlock(const std::vector<float>& values, int32_t tensor_type);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Bytes per value of |tensor_type| (0 for an unknown type).
int32_t StoredSize(int32_t tensor_type);

struct KivoraLayerSpec {
  int32_t index = 0;
  int32_t type = 3;
  std::vector<int32_t> inputs = {-1};
  std::vector<int32_t> activations;
  int32_t reserve_length = 0;  // that many zero bytes follow
  std::vector<uint8_t> data;   // the data block
  // The data length written; the block's real size when negative.
  int32_t data_length = -1;
};

struct KivoraModelSpec {
  std::string magic = "kivora";
  std::string name = "test-model";
  std::string version = "1.0.0";
  int32_t format_version = 1;
  int32_t reserve_length = 0;  // that many bytes of 0x5A follow
  int32_t tensor_type = 5;
  std::vector<int32_t> outputs;
  std::vector<KivoraLayerSpec> layers;
};

std::vector<uint8_t> WriteKivoraModel(const KivoraModelSpec& spec);

// Data blocks in |tensor_type| storage (float by default).
std::vector<uint8_t> DenseData(int32_t input_size, int32_t output_size,
                               const std::vector<float>& weights,
                               const std::vector<float>& bias,
                               int32_t tensor_type = 5);
std::vector<uint8_t> Conv1dData(int32_t input_channels,
                                int32_t output_channels, int32_t kernel_size,
                                const std::vector<float>& weights,
                                const std::vector<float>& bias,
                                int32_t tensor_type = 5);
std::vector<uint8_t> GruData(int32_t input_size, int32_t hidden_size,
                             bool reset_after,
                             const std::vector<float>& input_weights,
                             const std::vector<float>& recurrent_weights,
                             const std::vector<float>& bias,
                             int32_t tensor_type = 5);

// Layer records with those blocks.
KivoraLayerSpec DenseLayerSpec(std::vector<int32_t> inputs, int32_t input_size,
                               int32_t output_size, std::vector<float> weights,
                               std::vector<float> bias,
                               std::vector<int32_t> activations = {});

// Seeded uniform values in [-scale, scale).
std::vector<float> RandomValues(size_t n, unsigned seed, float scale = 0.5f);

// Writes |bytes| to a new file under the test temporary directory and
// returns its path.
std::string WriteTempFile(const std::vector<uint8_t>& bytes);

}  // namespace test
}  // namespace kivora

#endif  // KIVORA_TEST_MODEL_WRITER_H_
