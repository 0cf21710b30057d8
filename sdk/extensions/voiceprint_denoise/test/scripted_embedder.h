// A SpeakerEmbedder for the tests of the speaker verification engine and
// its processors: every voiceprint file embeds as the unit vector e0, and
// each Extract answers a vector whose cosine similarity with e0 is the next
// scripted value (the last one repeats; -1 before any is scripted).
//
// Differs from the extractor: no network, no audio analysis; a file name
// containing "bad" gives no embedding. The test thread only, but the engine
// may hold it on another thread: the script has its own lock.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_TEST_SCRIPTED_EMBEDDER_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_TEST_SCRIPTED_EMBEDDER_H_

#include <math.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/extensions/voiceprint_denoise/impl/speaker_verification_engine.h"

namespace nuvela {
namespace voxcore {
namespace test {

struct EmbedderScript {
  std::mutex mutex;
  std::deque<float> similarities;
  float last = -1.0f;
  int extracts = 0;
  int32_t last_count = 0;
  std::vector<std::string> files;
  bool initialize_ok = true;
};

class ScriptedEmbedder : public SpeakerEmbedder {
 public:
  explicit ScriptedEmbedder(std::shared_ptr<EmbedderScript> script)
      : script_(std::move(script)) {}

  // Unit vector at similarity |s| to e0.
  static std::vector<float> AtSimilarity(float s) {
    std::vector<float> v(192, 0.0f);
    v[0] = s;
    v[1] = sqrtf(std::max(0.0f, 1.0f - s * s));
    return v;
  }

  bool Initialize(const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->initialize_ok;
  }
  std::vector<float> Extract(const int16_t*, int32_t count) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->extracts;
    script_->last_count = count;
    if (!script_->similarities.empty()) {
      script_->last = script_->similarities.front();
      script_->similarities.pop_front();
    }
    return AtSimilarity(script_->last);
  }
  std::vector<float> ExtractFromFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->files.push_back(path);
    if (path.find("bad") != std::string::npos)
      return {};
    return AtSimilarity(1.0f);
  }

 private:
  std::shared_ptr<EmbedderScript> script_;
};

}  // namespace test
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_TEST_SCRIPTED_EMBEDDER_H_
