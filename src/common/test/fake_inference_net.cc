#include "src/common/test/fake_inference_net.h"

#include <utility>

namespace {

std::shared_ptr<FakeNetScript>& CurrentScript() {
  static std::shared_ptr<FakeNetScript> script;
  return script;
}

class FakeMat : public InferenceMat {
 public:
  FakeMat(std::shared_ptr<FakeNetScript> script, size_t size)
      : script_(std::move(script)), data_(size) {
    ++script_->live_mats;
  }
  ~FakeMat() override { --script_->live_mats; }
  void Fill(float value) override {
    for (float& v : data_)
      v = value;
  }
  float* Data() override { return data_.empty() ? nullptr : data_.data(); }
  size_t Size() const override { return data_.size(); }
  std::vector<float>& values() { return data_; }

 private:
  std::shared_ptr<FakeNetScript> script_;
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
    if (script_->record)
      script_->calls.push_back("in " + std::to_string(index));
    if (!mat || index == script_->failing_input)
      return -1;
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
    static_cast<FakeMat*>(mat)->values() = std::move(blob);
    return 0;
  }

 private:
  std::shared_ptr<FakeNetScript> script_;
  FakeNetScript::Inputs inputs_;
};

}  // namespace

FakeInferenceNet::~FakeInferenceNet() { ++script_->nets_deleted; }

int32_t FakeInferenceNet::LoadModel(const char* structure_path,
                                    const char* weights_path) {
  ++script_->loads;
  script_->structure_path = structure_path ? structure_path : "";
  script_->weights_path = weights_path ? weights_path : "";
  return script_->load_result;
}

InferenceMat* FakeInferenceNet::CreateMat() { return new FakeMat(script_, 0); }

InferenceMat* FakeInferenceNet::CreateMat(int32_t width, int32_t height) {
  return new FakeMat(script_, static_cast<size_t>(width) * height);
}

InferenceMat* FakeInferenceNet::CreateMat(int32_t width, int32_t height,
                                          int32_t channels) {
  return new FakeMat(script_, static_cast<size_t>(width) * height * channels);
}

InferenceExtractor* FakeInferenceNet::CreateExtractor() {
  if (script_->no_extractor)
    return nullptr;
  return new FakeExtractor(script_);
}

FakeNetFactoryScope::FakeNetFactoryScope(std::shared_ptr<FakeNetScript> script) {
  CurrentScript() = std::move(script);
}

FakeNetFactoryScope::~FakeNetFactoryScope() { CurrentScript().reset(); }

InferenceNet* FakeNetFactory(void*) {
  std::shared_ptr<FakeNetScript> script = CurrentScript();
  if (!script)
    script = std::make_shared<FakeNetScript>();
  return new FakeInferenceNet(script);
}
