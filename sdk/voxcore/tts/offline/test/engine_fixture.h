// Offline synthesis resources for tests, benchmarks, fuzzing and the demo's
// tools: a common resource file with the front-end tests' Chinese lexicon
// and small English resources (enciphered with the pack's own key), and a
// tiny voice (inference/test/tiny_voice.h) whose symbols cover both.
//
//   WriteCommonResources(dir + "/common");            // common_resources.bin
//   CommonResourceData data;                           // what it writes
//   data.chinese.characters.push_back({0x732B, {"mao1"}});
//   WriteCommonResources(dir + "/common", data);
//   EngineVoiceSpec voice;                             // 16 kHz, "aurela"
//   WriteEngineVoice(dir + "/voice", voice, 16000);    // config_16k.json, ...
//
// The test thread only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_TEST_ENGINE_FIXTURE_H_
#define SDK_VOXCORE_TTS_OFFLINE_TEST_ENGINE_FIXTURE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/test/chinese_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/inference/test/tiny_voice.h"

namespace voxcore {
namespace offline {
namespace test {

// The front end's voice symbols plus the six sibilant initials.
std::vector<std::string> EngineVoiceSymbols();

struct EngineVoiceSpec {
  EngineVoiceSpec();
  // The tiny voice; its config.symbols default to EngineVoiceSymbols() and
  // its speaker map to {"aurela": 0}.
  TinyVoiceSpec tiny;
};

// The sections of the common resource file.
struct CommonResourceData {
  // FrontendLexicon(), and SmallEnglishResources() with the OOV model
  // steered to the "z" words.
  CommonResourceData();
  ChineseResourceData chinese;
  EnglishResourceData english;
};

// Creates |dir| if needed. False on a write error.
bool WriteCommonResources(const std::string& dir);
bool WriteCommonResources(const std::string& dir,
                          const CommonResourceData& data);
bool WriteEngineVoice(const std::string& dir,
                      const EngineVoiceSpec& spec,
                      int32_t model_rate);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_TEST_ENGINE_FIXTURE_H_
