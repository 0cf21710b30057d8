// Recognition results are network input: runs the timeline processor's
// FilterText on arbitrary "word_list" text with times taken from the input's
// first bytes, over a time line labelled as target and non-target. A result,
// never a crash.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

namespace {

using nuvela::voxcore::SpeakerVerificationEngine;
using nuvela::voxcore::VoiceprintDenoiseTimelineProcessor;

struct Fixture {
  Fixture() {
    SpeakerVerificationEngine::Settings settings;
    settings.request_model = [](std::weak_ptr<nuvela::ModelFileObserver>) {};
    settings.use_vad = false;
    engine = SpeakerVerificationEngine::Create(std::move(settings));
    timeline = std::make_shared<VoiceprintDenoiseTimelineProcessor>(engine);
    timeline->StartDetection();
    // Ten seconds of labels (the engine is fail-open: target).
    for (int64_t t = 0; t < 10000; t += 20)
      timeline->AddLabel(t);
  }
  std::shared_ptr<SpeakerVerificationEngine> engine;
  std::shared_ptr<VoiceprintDenoiseTimelineProcessor> timeline;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  int32_t times[3] = {0, 0, 0};
  const size_t head = size < sizeof(times) ? size : sizeof(times);
  memcpy(times, data, head);
  const std::string json(reinterpret_cast<const char*>(data) + head,
                         size - head);
  std::string out = "untouched";
  fixture->timeline->FilterText(json, times[0], times[1], times[2],
                                (size & 1) != 0, "text", &out);
  return 0;
}
