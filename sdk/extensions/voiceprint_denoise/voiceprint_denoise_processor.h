// The voiceprint (target-speaker) processors of recognition: a realtime one
// (mode 0) and a timeline one (other modes), both filtering 16 kHz mono
// frames in place and possibly rewriting each result's text. These are the
// least stand-ins until speaker verification exists: frames pass unchanged,
// text passes unchanged and no word information is asked for, unless a test
// scripts otherwise through SetVoiceprintStandInScript.
//
//   std::shared_ptr<VoiceprintDenoiseProcessor> p =
//       VoiceprintDenoiseRealtimeProcessor::Create();
//   p->Configure(config);
//   p->Start();
//   p->Process(frame, 320, total_ms);
//   std::string filtered = text;
//   p->OnResult(words_json, 0, 900, 0, true, text, &filtered);
//
// Threading: a processor is used on one thread at a time; the script and
// the counters may be touched from any thread (one lock per process, taken
// only by the stand-ins, which run once per 20 ms at most).
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace nuvela {
namespace voxcore {

struct VoiceprintDenoiseConfig {
  float target_threshold = 0.4f;
  int32_t confirm_frames_to_target = 1;
  int32_t confirm_frames_to_non_target = 6;
  int32_t infer_window_size_ms = 1000;
  int32_t infer_frame_counter = 5;
  std::string voiceprint_file_path;
  int32_t auto_enroll_duration_ms = 10000;
};

class VoiceprintDenoiseProcessor {
 public:
  virtual ~VoiceprintDenoiseProcessor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Configure(const VoiceprintDenoiseConfig& config) = 0;
  // Non-zero: the service's word list is needed with each result.
  virtual int NeedsWordInfo() = 0;
  // Filters |samples| 16 kHz mono samples in place.
  virtual void Process(int16_t* samples, size_t count, int64_t total_ms) = 0;
  // May rewrite |filtered_text| (which starts as a copy of |text|).
  virtual void OnResult(const std::string& word_list_json,
                        int32_t start_ms,
                        int32_t end_ms,
                        int32_t time_offset_ms,
                        bool is_final,
                        const std::string& text,
                        std::string* filtered_text) = 0;
};

class VoiceprintDenoiseRealtimeProcessor {
 public:
  static std::shared_ptr<VoiceprintDenoiseProcessor> Create();
};

class VoiceprintDenoiseTimelineProcessor {
 public:
  static std::shared_ptr<VoiceprintDenoiseProcessor> Create();
};

// What the stand-ins do, for tests.
struct VoiceprintStandInScript {
  int needs_word_info = 0;
  // Given (text, is final), the filtered text; unset keeps the text.
  std::function<std::string(const std::string&, bool)> filter;
};
void SetVoiceprintStandInScript(VoiceprintStandInScript script);

// What the stand-ins saw since the last reset.
struct VoiceprintStandInCounters {
  int created_realtime = 0;
  int created_timeline = 0;
  int starts = 0;
  int stops = 0;
  int configures = 0;
  int64_t frames = 0;
  int results = 0;
  std::string last_word_list_json;
};
VoiceprintStandInCounters GetVoiceprintStandInCounters();
// Clears the counters and the script.
void ResetVoiceprintStandIns();

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_VOICEPRINT_DENOISE_PROCESSOR_H_
