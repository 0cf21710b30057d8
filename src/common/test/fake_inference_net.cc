/*
 * Implements a network whose answers come from a FakeNetScript instead of a model.
 * FakeNetFactoryScope puts the script in a process-wide slot, FakeNetFactory builds a net on it,
 * and the net hands the same script to its mats and extractors. An extractor copies what Input
 * feeds it and passes those copies to the script's output function on Extract, so inputs have to
 * come first. Shared ownership keeps the script alive until the last of these objects is gone,
 * even after the scope has closed.
 */
#include "src/common/test/fake_inference_net.h"

#include <utility>

namespace {

std::shared_ptr<FakeNetScript>& CurrentScript() {
  static std::shared_ptr<FakeNetScript> script;
  return script;
}

class FakeMat : public InferenceMat {
 public:
  FakeMat(std::shared_ptr<FakeNetScript> script, int32_t w, int32_t h,
          int32_t c)
      : script_(std::move(script)),
        w_(w),
        h_(h),
        c_(c),
        data_(static_cast<size_t>(w) * h * c) {
    // Goes through the member because the parameter of nearly the same name has been moved from
    // and is null by now.
    ++script_->live_mats;
  }
  ~FakeMat() override { --script_->live_mats; }
  void Fill(float value) override {
    for (float& v : data_)
      v = value;
  }
  float* Data() override { return data_.empty() ? nullptr : data_.data(); }
  size_t Size() const override { return data_.size(); }
  // Channels lie one after another without padding: in a 4 x 2 mat, channel 1 starts at float 8.
  // Row counts from the start of channel 0.
  float* Channel(int32_t q) override {
    return Data() + static_cast<size_t>(w_) * h_ * q;
  }
  float* Row(int32_t y) override { return Data() + static_cast<size_t>(w_) * y; }
  int32_t Width() const override { return w_; }
  int32_t Height() const override { return h_; }
  int32_t Channels() const override { return c_; }
  size_t Total() const override { return data_.size(); }
  bool Empty() const override { return data_.empty(); }
  void Reshape(int32_t width) override {
    // Only a width equal to the float count keeps the values. A 4 x 2 mat reshaped to 8 becomes
    // one row, while 6 leaves it empty although Width answers 6.
    if (static_cast<size_t>(width) != data_.size())
      data_.clear();
    w_ = width;
    h_ = c_ = 1;
  }
  // An extracted blob is one row of its values.
  void Assign(std::vector<float> values) {
    // Replaces the storage, so pointers taken earlier from Data, Channel or Row no longer hold.
    data_ = std::move(values);
    w_ = static_cast<int32_t>(data_.size());
    h_ = c_ = 1;
  }

 private:
  std::shared_ptr<FakeNetScript> script_;
  int32_t w_, h_, c_;
  std::vector<float> data_;
};

class FakeExtractor : public InferenceExtractor {
 public:
  explicit FakeExtractor(std::shared_ptr<FakeNetScript> script)
      : script_(std::move(script)) {
    ++script_->live_extractors;
    ++script_->extractors;
    if (script_->record)
      script_->calls.push_back("new");
  }
  ~FakeExtractor() override { --script_->live_extractors; }

  int32_t Input(int32_t index, InferenceMat* mat) override {
    // Recorded before the checks, so refused calls appear in |calls| too.
    if (script_->record)
      script_->calls.push_back("in " + std::to_string(index));
    if (!mat || index == script_->failing_input)
      return -1;
    // A copy, so the caller may refill or delete the mat before Extract. It is made even with
    // |record| off, because the output function needs it.
    inputs_[index].assign(mat->Data(), mat->Data() + mat->Size());
    if (script_->record)
      script_->all_inputs[index] = inputs_[index];
    return 0;
  }

  int32_t Extract(int32_t index, InferenceMat* mat) override {
    if (script_->record)
      script_->calls.push_back("out " + std::to_string(index));
    if (!mat || index == script_->failing_extract)
      return -1;
    std::vector<float> blob =
        script_->output ? script_->output(index, inputs_) : std::vector<float>(1);
    // The cast requires a mat made by this fake's CreateMat.
    static_cast<FakeMat*>(mat)->Assign(std::move(blob));
    return 0;
  }

  // The fake's blobs have no names.
  int32_t Input(const char*, InferenceMat*) override { return -1; }
  int32_t Extract(const char*, InferenceMat*) override { return -1; }

 private:
  std::shared_ptr<FakeNetScript> script_;
  FakeNetScript::Inputs inputs_;
};

}  // namespace

FakeInferenceNet::~FakeInferenceNet() { ++script_->nets_deleted; }

int32_t FakeInferenceNet::LoadModel(const char* structure_path,
                                    const char* weights_path) {
  ++script_->loads;
  // A std::string cannot be built from null, so a null path is kept as an empty one.
  script_->structure_path = structure_path ? structure_path : "";
  script_->weights_path = weights_path ? weights_path : "";
  return script_->load_result;
}

InferenceMat* FakeInferenceNet::CreateMat() {
  return new FakeMat(script_, 0, 0, 0);
}

InferenceMat* FakeInferenceNet::CreateMat(int32_t width, int32_t height) {
  return new FakeMat(script_, width, height, 1);
}

InferenceMat* FakeInferenceNet::CreateMat(int32_t width, int32_t height,
                                          int32_t channels) {
  return new FakeMat(script_, width, height, channels);
}

std::vector<int32_t> FakeInferenceNet::GetInputIndexes() const {
  return script_->input_indexes;
}

std::vector<int32_t> FakeInferenceNet::GetOutputIndexes() const {
  return script_->output_indexes;
}

size_t FakeInferenceNet::GetOutputCount() const {
  return script_->output_indexes.size();
}

InferenceExtractor* FakeInferenceNet::CreateExtractor() {
  // Returns before anything is built, so neither the counters nor |calls| change.
  if (script_->no_extractor)
    return nullptr;
  return new FakeExtractor(script_);
}

FakeNetFactoryScope::FakeNetFactoryScope(std::shared_ptr<FakeNetScript> script) {
  CurrentScript() = std::move(script);
}

// Empties the slot rather than restoring an earlier script, so scopes do not nest.
FakeNetFactoryScope::~FakeNetFactoryScope() { CurrentScript().reset(); }

InferenceNet* FakeNetFactory(void*) {
  std::shared_ptr<FakeNetScript> script = CurrentScript();
  if (!script)
    script = std::make_shared<FakeNetScript>();
  return new FakeInferenceNet(script);
}
