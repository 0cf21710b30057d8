// TTSExperimentalSettings: the synthesis settings that the application
// sets through the experimental-API call, as JSON, on any thread, and that
// the pipeline reads on "nuvela_main" when it starts engines, submits
// requests and cuts sentences.
//
//   TTSExperimentalSettings settings;
//   settings.Apply(R"({"api": "setOfflineVoiceResourcePath",
//                      "params": {"path": "/res/voice"}})");
//   settings.offline_voice_resource_path();    // "/res/voice"
//   settings.Apply(R"({"api": "setExtraSentenceDelimiters",
//                      "params": {"delimiters": [",", "", 3]}})");
//   settings.extra_sentence_delimiters();      // {","}
//
// Calls: "setOfflineCommonResourcePath" and "setOfflineVoiceResourcePath"
// take the string "path"; "setOnlineTTSExtraParams" keeps the whole
// "params" dictionary, merged into every later online request;
// "setExtraSentenceDelimiters" replaces the list with the non-empty strings
// of the list "delimiters" (none without it); "setPrivateConfig" sets the
// process-wide configuration keys (private_config.h), kept by the config
// centre rather than here. A call that is not JSON (nesting deeper than 199
// levels included), has no string "api", no dictionary "params", an
// unknown "api" or a missing argument is logged as a warning and changes
// nothing, except that the delimiter call always empties the list.
//
// Threading: every method may be called on any thread; one lock guards the
// settings, and readers get copies.
#ifndef SDK_VOXCORE_TTS_INTERNAL_TTS_EXPERIMENTAL_SETTINGS_H_
#define SDK_VOXCORE_TTS_INTERNAL_TTS_EXPERIMENTAL_SETTINGS_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/values.h"

namespace nuvela {
namespace voxcore {
namespace tts {

class TTSExperimentalSettings {
 public:
  TTSExperimentalSettings();
  TTSExperimentalSettings(const TTSExperimentalSettings&) = delete;
  TTSExperimentalSettings& operator=(const TTSExperimentalSettings&) = delete;
  ~TTSExperimentalSettings();

  // Applies one experimental-API call, given as JSON text.
  void Apply(const std::string& json_params);

  std::string offline_common_resource_path() const;
  std::string offline_voice_resource_path() const;
  // A dictionary once set, a null value before.
  base::Value online_extra_params() const;
  std::vector<std::string> extra_sentence_delimiters() const;

 private:
  mutable std::mutex lock_;
  std::string offline_common_resource_path_;
  std::string offline_voice_resource_path_;
  base::Value online_extra_params_;
  std::vector<std::string> extra_sentence_delimiters_;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_TTS_EXPERIMENTAL_SETTINGS_H_
