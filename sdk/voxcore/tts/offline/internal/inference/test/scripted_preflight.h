// A synthesizer whose duration preflight is scripted (tests only): Prepare
// records the token ids and answers with the script's durations, or fails
// when the script returns none (without a script: the real answer, or a
// failure without a voice). The other steps are the real ones, so a
// scripted synthesizer that was initialized with a voice still builds and
// decodes latents, from the real encoder outputs.
//
//   ScriptedPreflight synth;
//   synth.script = [](const std::vector<int32_t>& ids) {
//     return std::vector<int32_t>(ids.size(), 4);
//   };
//   resolver(&frontend, &synth, settings).Resolve(...);
//   synth.calls.size();   // preflights run
//
// The test thread only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_SCRIPTED_PREFLIGHT_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_SCRIPTED_PREFLIGHT_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"

namespace voxcore {
namespace offline {
namespace test {

class ScriptedPreflight : public MixedVitsSynthesizer {
 public:
  // Durations for the ids, or nullopt to fail.
  using Script = std::function<std::optional<std::vector<int32_t>>(
      const std::vector<int32_t>& ids)>;

  int32_t Prepare(const std::vector<int32_t>& token_ids,
                  PreparedSynthesis* result,
                  int64_t* encoder_us,
                  float speed) override {
    calls.push_back(token_ids);
    speeds.push_back(speed);
    // The real encoder runs when there is a voice, for the latent's sake.
    if (initialized()) {
      if (MixedVitsSynthesizer::Prepare(token_ids, result, encoder_us, speed) != 0)
        return -1;
    } else {
      *result = PreparedSynthesis();
      if (encoder_us != nullptr)
        *encoder_us = kEncoderMicroseconds;
    }
    if (!script)
      return initialized() ? 0 : -1;
    std::optional<std::vector<int32_t>> d = script(token_ids);
    if (!d) {
      *result = PreparedSynthesis();
      return -1;
    }
    result->durations = std::move(*d);
    return 0;
  }

  // The encoder time reported without a voice.
  static constexpr int64_t kEncoderMicroseconds = 7;

  Script script;
  std::vector<std::vector<int32_t>> calls;
  std::vector<float> speeds;
};

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_SCRIPTED_PREFLIGHT_H_
