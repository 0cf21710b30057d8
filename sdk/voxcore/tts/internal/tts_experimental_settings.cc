/*
 * Turns one JSON call into a change of one stored setting or of process-wide configuration keys.
 * Apply works in stages: it parses the text, finds "api" and "params", then branches on the name,
 * and a stage that fails logs and returns before anything is stored. The getters copy under the
 * lock that Apply stores under, so a caller's result does not change with a later call.
 */
#include "sdk/voxcore/tts/internal/tts_experimental_settings.h"

#include <optional>
#include <utility>

#include "base/json/json_reader.h"
#include "nuvela_base/config_center/private_config.h"
#include "sdk/voxcore/tts/internal/realtime_tts_log.h"

namespace nuvela {
namespace voxcore {
namespace tts {

TTSExperimentalSettings::TTSExperimentalSettings() = default;
TTSExperimentalSettings::~TTSExperimentalSettings() = default;

void TTSExperimentalSettings::Apply(const std::string& json_params) {
  if (json_params.empty()) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "callExperimentalAPI null jsonParams");
    return;
  }
  // The length goes along with the pointer, so a NUL byte is parsed as part of the text; the %s in
  // the log lines below stops at it.
  const std::optional<base::Value> root = base::ParseJson(
      json_params.data(), json_params.size(), 0, base::kJsonMaxDepth);
  if (!root) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "callExperimentalAPI invalid json: %s",
                     json_params.c_str());
    return;
  }
  // A root that is not a dictionary, such as [1], gives a null api just as a missing key does, so
  // one check covers both. Past that check dict is known to be set.
  const base::Value* dict = nullptr;
  const std::string* api =
      root->GetAsDictionary(&dict) ? dict->FindStringKey("api") : nullptr;
  if (!api) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "callExperimentalAPI missing 'api': %s",
                     json_params.c_str());
    return;
  }
  // api, dict and params all point into root, which dies with this call, so whatever is kept must
  // be copied out.
  const base::Value* params = dict->FindDictKey("params");
  if (!params) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "%s missing 'params': %s",
                     api->c_str(), json_params.c_str());
    return;
  }

  if (*api == "setOfflineCommonResourcePath" ||
      *api == "setOfflineVoiceResourcePath") {
    const bool common = *api == "setOfflineCommonResourcePath";
    const std::string* path = params->FindStringKey("path");
    if (!path) {
      REALTIME_TTS_LOG(kRealtimeTtsWarning, "%s missing 'path'", api->c_str());
      return;
    }
    REALTIME_TTS_LOG(kRealtimeTtsInfo, "%s path=%s", api->c_str(),
                     path->c_str());
    std::lock_guard<std::mutex> hold(lock_);
    (common ? offline_common_resource_path_ : offline_voice_resource_path_) =
        *path;
  } else if (*api == "setOnlineTTSExtraParams") {
    // Cloned before the lock is taken, so that readers do not wait for the copy of a large
    // dictionary.
    base::Value copy = params->Clone();
    std::lock_guard<std::mutex> hold(lock_);
    online_extra_params_ = std::move(copy);
  } else if (*api == "setExtraSentenceDelimiters") {
    // Stays empty without a list, or when no element qualifies, and the store below then clears
    // the setting.
    std::vector<std::string> delimiters;
    const base::Value* list = params->FindListKey("delimiters");
    if (!list) {
      REALTIME_TTS_LOG(kRealtimeTtsInfo,
                       "setExtraSentenceDelimiters clear all extra delimiters");
    } else {
      for (const base::Value& element : list->GetList()) {
        std::string delimiter;
        if (element.GetAsString(&delimiter) && !delimiter.empty())
          delimiters.push_back(std::move(delimiter));
      }
      REALTIME_TTS_LOG(kRealtimeTtsInfo, "setExtraSentenceDelimiters count=%zu",
                       delimiters.size());
    }
    std::lock_guard<std::mutex> hold(lock_);
    extra_sentence_delimiters_ = std::move(delimiters);
  } else if (*api == "setPrivateConfig") {
    // Process-wide keys, the same the recognition object sets: a program
    // that only synthesises sets its service's CA file here.
    for (const std::string& key : ApplyPrivateConfig(*params)) {
      // lock_ is not taken in this branch, as no member changes.
      REALTIME_TTS_LOG(kRealtimeTtsWarning,
                       "setPrivateConfig value not found for key[%s]",
                       key.c_str());
    }
  } else {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "callExperimentalAPI unknown api: %s",
                     api->c_str());
  }
}

// Returned by value: a reference would be read after the lock is released, while Apply may be
// writing the string.
std::string TTSExperimentalSettings::offline_common_resource_path() const {
  std::lock_guard<std::mutex> hold(lock_);
  return offline_common_resource_path_;
}

std::string TTSExperimentalSettings::offline_voice_resource_path() const {
  std::lock_guard<std::mutex> hold(lock_);
  return offline_voice_resource_path_;
}

base::Value TTSExperimentalSettings::online_extra_params() const {
  std::lock_guard<std::mutex> hold(lock_);
  return online_extra_params_.Clone();
}

std::vector<std::string> TTSExperimentalSettings::extra_sentence_delimiters()
    const {
  std::lock_guard<std::mutex> hold(lock_);
  return extra_sentence_delimiters_;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
