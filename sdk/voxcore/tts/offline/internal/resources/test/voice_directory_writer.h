// Writes voice directories for tests: "config.json" (plain, "_16k" or
// "_22k" by the model rate) from a VoiceConfigSpec, and placeholder graph
// files. Every field of the configuration can be changed or left out to
// break one rule at a time.
//
//   VoiceConfigSpec spec;                       // valid, four symbols
//   spec.symbols = VoiceSymbols();              // the front end's symbol set
//   WriteVoiceDirectory(dir, spec, 16000);      // config_16k.json + graphs
//   VoiceConfigJson(spec);                      // the JSON text alone
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_VOICE_DIRECTORY_WRITER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_VOICE_DIRECTORY_WRITER_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voxcore {
namespace offline {
namespace test {

struct VoiceConfigSpec {
  // Written as raw JSON values; unset leaves the key out.
  std::optional<std::string> phoneme_type = "\"mixed\"";
  std::optional<std::string> sample_rate = "16000";
  std::optional<std::string> num_speakers = "1";
  std::optional<std::string> hidden_channels;
  std::optional<std::string> hop_length = "256";
  std::optional<std::string> long_pad_threshold_frames;
  std::optional<std::string> long_pad_target_frames;
  std::optional<std::string> noise_scale = "0.667";
  std::optional<std::string> length_scale = "1.0";
  std::optional<std::string> noise_w = "0.8";
  std::optional<std::string> speaker_id_map = "{\"default\": 0}";
  // Symbols get ids 0, 1, ... in order; "num_symbols" is their count unless
  // set. Ignored when phoneme_id_map is set.
  std::vector<std::string> symbols = {"_", "^", "$", "a"};
  std::optional<std::string> num_symbols;
  std::optional<std::string> phoneme_id_map;
  // Appended members, raw ("\"extra\": [1, 2]").
  std::vector<std::string> extra_members;
};

// The configuration text of |spec|.
std::string VoiceConfigJson(const VoiceConfigSpec& spec);

// The graph file names every voice holds.
const std::vector<std::string>& VoiceGraphFileNames();

// Writes the configuration and the four graph files (a few placeholder
// bytes each) into |dir|, named for |model_rate|. False on a write error.
bool WriteVoiceDirectory(const std::string& dir,
                         const VoiceConfigSpec& spec,
                         int32_t model_rate);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_TEST_VOICE_DIRECTORY_WRITER_H_
