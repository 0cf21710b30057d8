// Writes a tiny voice for tests, benchmarks, fuzzing and the demo: a real
// configuration and two real graphs small enough to reason about by hand.
// It proves the plumbing, not speech.
//
//   encdp:   tokens (T ints) -> Power(scale 0, shift L) -> log durations,
//            all L; noise [T, 2] -> Split -> encoder mean and log scale
//   flowdec: latent [F, 2] -> Flip(axes) -> TanH -> PCM (2 samples a frame)
//
//   TinyVoiceSpec spec;                  // hidden_channels 2, hop_length 2
//   spec.log_duration = logf(2.5f);      // 3 frames a token
//   WriteTinyVoice(dir, spec, 16000);    // config_16k.json, encdp_16k..., ...
//
// The test thread only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_TINY_VOICE_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_TINY_VOICE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/resources/test/voice_directory_writer.h"

namespace voxcore {
namespace offline {
namespace test {

// One way to break a written voice.
enum class TinyVoiceFault {
  kNone,
  // encdp takes a third, unused input (3 inputs, 4 outputs).
  kEncdpThreeInputs,
  // flowdec hands out its latent too (1 input, 2 outputs).
  kFlowdecTwoOutputs,
  // The rate-suffixed flowdec weight file is missing.
  kMissingFlowdecWeights,
  // The encdp parameter file holds bytes that are no cipher text.
  kGarbageEncdpParam,
};

struct TinyVoiceSpec {
  TinyVoiceSpec();
  // hidden_channels 2, hop_length 2, sample_rate 16000, noise_scale 0,
  // length_scale 1, noise_w 1 unless changed.
  VoiceConfigSpec config;
  // Every token's predicted log duration.
  float log_duration = 0.0f;
  // Axes of flowdec's Flip: [0] swaps the two latent rows.
  std::vector<int> flip_axes = {0};
  TinyVoiceFault fault = TinyVoiceFault::kNone;
};

// The parameter texts (plain).
std::string TinyEncdpText(const TinyVoiceSpec& spec);
std::string TinyFlowdecText(const TinyVoiceSpec& spec);

// Writes the configuration and the four enciphered graph files into |dir|,
// named for |model_rate|. False on a write error.
bool WriteTinyVoice(const std::string& dir,
                    const TinyVoiceSpec& spec,
                    int32_t model_rate);

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_TEST_TINY_VOICE_H_
