// A scriptable InferenceNet for the AI filters' tests. A FakeNetScript,
// shared by the test and every network made from it, decides what loads,
// inputs and extracts answer and what each output holds, and records every
// call.
//
//   auto script = std::make_shared<FakeNetScript>();
//   script->output = [](int32_t index, const FakeNetScript::Inputs& in) {
//     return std::vector<float>(257, 0.5f);            // any blob: 257 halves
//   };
//   FakeNetFactoryScope scope(script);
//   AiecFilter* f = CreateAiecFilter95mMdf(&FakeNetFactory);
//   f->SetModelFilePath("m", "p");                     // script->loads == 1
//
// Mats are contiguous float vectors. Single-threaded, like the filters.
#ifndef SRC_COMMON_TEST_FAKE_INFERENCE_NET_H_
#define SRC_COMMON_TEST_FAKE_INFERENCE_NET_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/common/inference_net.h"

struct FakeNetScript {
  using Inputs = std::map<int32_t, std::vector<float>>;

  // What LoadModel answers.
  int32_t load_result = 0;
  // CreateExtractor answers null when set.
  bool no_extractor = false;
  // Input / Extract of this blob index answer -1 (-1: none).
  int32_t failing_input = -1;
  int32_t failing_extract = -1;
  // The blob an extract yields, from the inputs of its extractor; unset
  // answers one zero.
  std::function<std::vector<float>(int32_t index, const Inputs& inputs)> output;
  // What the graph's blob index lists answer.
  std::vector<int32_t> input_indexes = {0};
  std::vector<int32_t> output_indexes = {1};

  // Off: calls and inputs are not kept, so that a benchmark measures the
  // filters rather than the record.
  bool record = true;
  // Recorded.
  int loads = 0;
  std::string structure_path;
  std::string weights_path;
  int extractors = 0;
  int live_extractors = 0;
  int live_mats = 0;
  int nets_deleted = 0;
  // "new", "in <index>", "out <index>" in call order.
  std::vector<std::string> calls;
  // Every input fed since the test last cleared it, by blob index.
  Inputs all_inputs;
};

class FakeInferenceNet : public InferenceNet {
 public:
  explicit FakeInferenceNet(std::shared_ptr<FakeNetScript> script)
      : script_(std::move(script)) {}
  ~FakeInferenceNet() override;

  int32_t LoadModel(const char* structure_path,
                    const char* weights_path) override;
  InferenceMat* CreateMat() override;
  InferenceMat* CreateMat(int32_t width, int32_t height) override;
  InferenceMat* CreateMat(int32_t width, int32_t height,
                          int32_t channels) override;
  InferenceExtractor* CreateExtractor() override;
  std::vector<int32_t> GetInputIndexes() const override;
  std::vector<int32_t> GetOutputIndexes() const override;
  size_t GetOutputCount() const override;

 private:
  std::shared_ptr<FakeNetScript> script_;
};

// The script FakeNetFactory uses while the scope lives.
class FakeNetFactoryScope {
 public:
  explicit FakeNetFactoryScope(std::shared_ptr<FakeNetScript> script);
  ~FakeNetFactoryScope();
};

// A NetFactory over the current scope's script (a fresh default script
// when no scope is open).
InferenceNet* FakeNetFactory(void* holder);

#endif  // SRC_COMMON_TEST_FAKE_INFERENCE_NET_H_
