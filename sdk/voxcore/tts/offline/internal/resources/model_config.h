// A voice's configuration and its phoneme symbol table. Load reads
// "config.json" (with the model-rate suffix) from the voice directory with a
// small JSON reader of its own, validates it, builds the map from phoneme
// symbols to model ids and checks that the four graph files are there.
//
//   VoiceModelConfig config;
//   PhonemeSymbolTable symbols;
//   if (VoiceModelConfig::Load("voices/xiaoyu", &config, &symbols, 16000))
//     return -1;                        // reads config_16k.json, logged
//   symbols.IdOf("^");                  // the start id, -1 when absent
//
// Threading: plain values; Load runs on the caller's thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>

namespace voxcore {
namespace offline {

// Symbol string to model id, with the ids of "^", "$" and "_".
class PhonemeSymbolTable {
 public:
  PhonemeSymbolTable() = default;

  // Takes |ids|; bos, eos and pad are looked up. False (and the table
  // emptied) when any of the three is missing.
  bool Assign(std::unordered_map<std::string, int32_t> ids);
  void Clear();

  // The id of |symbol|, -1 when absent.
  int32_t IdOf(const std::string& symbol) const;
  int32_t BosId() const { return bos_id_; }
  int32_t EosId() const { return eos_id_; }
  int32_t PadId() const { return pad_id_; }
  size_t Size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, int32_t> ids_;
  int32_t bos_id_ = -1;
  int32_t eos_id_ = -1;
  int32_t pad_id_ = -1;
};

struct VoiceModelConfig {
  // Must be "mixed".
  std::string phoneme_type;
  std::map<std::string, int32_t> speaker_id_map;
  // Hz, 1 to 384000.
  int32_t sample_rate = 0;
  int32_t num_symbols = 0;
  // Exactly 1.
  int32_t num_speakers = 0;
  int32_t hidden_channels = 192;
  // Samples per latent frame, 1 to 8192.
  int32_t hop_length = 0;
  // Both 0 (trim off), or both above 0 with threshold >= target; frames.
  int32_t long_pad_threshold_frames = 0;
  int32_t long_pad_target_frames = 0;
  float noise_scale = -1.0f;
  float length_scale = -1.0f;
  float noise_w = -1.0f;

  // Reads, validates and checks the voice in |model_dir| for
  // |model_sample_rate| (16000 and 22050 select suffixed file names).
  // 0, or -1 with the reason logged.
  static int32_t Load(const std::string& model_dir,
                      VoiceModelConfig* config,
                      PhonemeSymbolTable* symbols,
                      int32_t model_sample_rate);
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_
