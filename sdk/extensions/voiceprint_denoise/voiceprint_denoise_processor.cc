#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

#include <mutex>
#include <utility>

namespace nuvela {
namespace voxcore {
namespace {

struct StandInState {
  std::mutex lock;
  VoiceprintStandInScript script;
  VoiceprintStandInCounters counters;
};

StandInState& State() {
  static StandInState* state = new StandInState();
  return *state;
}

class StandInProcessor : public VoiceprintDenoiseProcessor {
 public:
  void Start() override {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.starts;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.stops;
  }
  void Configure(const VoiceprintDenoiseConfig&) override {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.configures;
  }
  int NeedsWordInfo() override {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().script.needs_word_info;
  }
  void Process(int16_t*, size_t, int64_t) override {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.frames;
  }
  void OnResult(const std::string& word_list_json,
                int32_t,
                int32_t,
                int32_t,
                bool is_final,
                const std::string& text,
                std::string* filtered_text) override {
    std::function<std::string(const std::string&, bool)> filter;
    {
      std::lock_guard<std::mutex> lock(State().lock);
      ++State().counters.results;
      State().counters.last_word_list_json = word_list_json;
      filter = State().script.filter;
    }
    if (filter && filtered_text)
      *filtered_text = filter(text, is_final);
  }
};

}  // namespace

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseRealtimeProcessor::Create() {
  {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.created_realtime;
  }
  return std::make_shared<StandInProcessor>();
}

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseTimelineProcessor::Create() {
  {
    std::lock_guard<std::mutex> lock(State().lock);
    ++State().counters.created_timeline;
  }
  return std::make_shared<StandInProcessor>();
}

void SetVoiceprintStandInScript(VoiceprintStandInScript script) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().script = std::move(script);
}

VoiceprintStandInCounters GetVoiceprintStandInCounters() {
  std::lock_guard<std::mutex> lock(State().lock);
  return State().counters;
}

void ResetVoiceprintStandIns() {
  std::lock_guard<std::mutex> lock(State().lock);
  State().script = VoiceprintStandInScript();
  State().counters = VoiceprintStandInCounters();
}

}  // namespace voxcore
}  // namespace nuvela
