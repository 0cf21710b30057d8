// Builds the models the runtime's tests load: parameter text with scrambled
// parameter blocks, weight images, and their encrypted files.
//
//   qvex::testing::ParamWriter param;
//   param.AddLayer("Input", "in", {}, {"data"}, "0=4");
//   param.AddLayer("Padding", "pad", {"data"}, {"out"}, "0=1 1=1");
//   std::string text = param.Text();   // "7767517\n2 2\nInput in 0 1 data = 12 ..."
//   std::string file = qvex::testing::EncryptModel(text, 0);
#ifndef QVEX_TESTING_MODEL_WRITER_H_
#define QVEX_TESTING_MODEL_WRITER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace qvex {
namespace testing {

// Encodes |params| as a parameter block ("= L HEX"), advancing |counter| as
// the loader does.
std::string ScrambleParams(const std::string& params, int* counter);

class ParamWriter {
 public:
  // Appends a layer; |params| empty writes no parameter block.
  void AddLayer(const std::string& type, const std::string& name,
                const std::vector<std::string>& bottoms,
                const std::vector<std::string>& tops,
                const std::string& params = std::string());
  // Overrides the counts the header announces (default: what was added).
  void SetCounts(int layer_count, int blob_count);
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
  int blob_count_ = 0;
  int layer_count_override_ = -1;
  int blob_count_override_ = -1;
  int counter_ = 48592;
};

class WeightWriter {
 public:
  // Type-1 blob: raw floats.
  void AddRaw(const std::vector<float>& values);
  // Type-0 blobs.
  void AddFloat32(const std::vector<float>& values, uint32_t flag = 0x0002C056);
  void AddInt8(const std::vector<int8_t>& values);
  void AddFloat16(const std::vector<uint16_t>& values);
  void AddTable(const std::vector<float>& table, const std::vector<uint8_t>& indexes,
                uint32_t flag = 1);
  const std::string& Bytes() const { return bytes_; }

 private:
  void Pad4();
  std::string bytes_;
};

// AES-128-CBC with PKCS#7 of |plain| under the key of |slot|; a weight
// image (slot 1) gets its 32 leading bytes when |weight_header| is set.
std::string EncryptModel(const std::string& plain, int slot,
                         bool weight_header = false);

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_MODEL_WRITER_H_
