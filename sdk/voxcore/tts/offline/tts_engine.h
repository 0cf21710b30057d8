// TtsEngine: the offline synthesis engine of one voice. Initialized once
// from a voice directory and the common resource directory, it turns one
// text (a sentence slice) into mono 16-bit PCM with timing figures:
// normalisation, synthesis groups, the front end, the duration-predictor
// pause repair, the VITS synthesizer, the F0 denoise of sibilants, the
// long-pause trim and the pause blend, then 16-bit conversion.
//
//   TtsEngineHolder holder;
//   TtsEngineOptions options;
//   options.model_dir = "voices/aurela";
//   options.voice_name = "aurela";
//   options.frontend_resource_dir = "common";   // common_resources.bin
//   options.model_sample_rate = 16000;          // the _16k files
//   if (holder.Initialize(options) != 0) return;
//   TtsSynthesisResult result;
//   holder.Synthesize("你好，world.", TtsSynthesisOptions(), &result);
//   // result.pcm at result.sample_rate, result.timings
//
// Every failure is an error line through OfflineTtsLog and -1. Threading:
// not thread-safe; one thread (the offline synthesis thread) uses an engine.
#ifndef SDK_VOXCORE_TTS_OFFLINE_TTS_ENGINE_H_
#define SDK_VOXCORE_TTS_OFFLINE_TTS_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/rtf_statistics.h"

namespace voxcore {
namespace offline {

class F0DenoisePostProcessor;
class Frontend;
class MixedVitsSynthesizer;
class TextSegmenter;
struct FrontendOutput;
struct PreparedSynthesisInput;

struct TtsEngineOptions {
  // The voice directory: configuration and the two graphs.
  std::string model_dir;
  // A key of the configuration's "speaker_id_map".
  std::string voice_name;
  // Holds "common_resources.bin".
  std::string frontend_resource_dir;
  // >= 1.
  int32_t num_inference_threads = 1;
  bool use_local_pool_allocator = false;
  // 0, 16000 or 22050: picks the rate-suffixed file names.
  int32_t model_sample_rate = 0;
};

struct TtsSynthesisOptions {
  // Speech rate factor; 0 counts as 1.
  float speed = 1.0f;
  // Linear gain, finite and >= 0.
  float volume = 1.0f;
  bool pause_repair_enabled = true;
  int32_t anomaly_limit = 18;
  float first_scale = 0.7f;
  float second_scale = 0.7f;
  bool f0_denoise_enabled = true;
};

struct TtsSynthesisResult {
  std::vector<int16_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  OfflineTtsTimings timings;
};

// Appends |samples| x |volume| as int16 (rounded half away from zero,
// clipped; NaN and infinities give 0; volume 0 gives silence).
void ConvertToPcm16(const std::vector<float>& samples,
                    float volume,
                    std::vector<int16_t>* pcm);

class TtsEngine {
 public:
  TtsEngine();
  TtsEngine(const TtsEngine&) = delete;
  TtsEngine& operator=(const TtsEngine&) = delete;
  ~TtsEngine();

  int32_t ValidateOptions(const TtsEngineOptions& options) const;
  int32_t Initialize(const TtsEngineOptions& options);
  // |result| is written only on success.
  int32_t Synthesize(const std::string& text,
                     const TtsSynthesisOptions& options,
                     TtsSynthesisResult* result);

  int32_t output_sample_rate() const { return output_sample_rate_; }
  const std::vector<int32_t>& punctuation_ids() const { return punctuation_ids_; }
  const std::vector<int32_t>& f0_target_ids() const { return f0_target_ids_; }

  // Replaces the synthesizer before Initialize. The duration preflight is
  // the model's own output, which no voice file of a test can steer to a
  // chosen pause; a subclass that scripts it is the seam.
  void SetSynthesizerForTesting(std::unique_ptr<MixedVitsSynthesizer> synthesizer);

 private:
  bool HasPronounceableToken(const FrontendOutput& output) const;
  int32_t SynthesizeGroup(PreparedSynthesisInput* input,
                          size_t segment_count,
                          std::vector<float>* pcm,
                          int64_t* network_us);

  TtsEngineOptions options_;
  int32_t output_sample_rate_ = 0;
  int32_t hop_length_ = 0;
  int32_t pad_id_ = -1;
  int32_t bos_id_ = -1;
  int32_t eos_id_ = -1;
  int32_t comma_id_ = -1;
  int32_t long_pad_threshold_frames_ = 0;
  int32_t long_pad_target_frames_ = 0;
  std::vector<int32_t> punctuation_ids_;
  std::vector<int32_t> f0_target_ids_;
  std::unique_ptr<Frontend> frontend_;
  std::unique_ptr<TextSegmenter> segmenter_;
  std::unique_ptr<MixedVitsSynthesizer> synthesizer_;
  std::unique_ptr<MixedVitsSynthesizer> injected_synthesizer_;
  std::unique_ptr<F0DenoisePostProcessor> f0_post_processor_;
};

// Owns at most one engine; refuses a second Initialize.
class TtsEngineHolder {
 public:
  TtsEngineHolder();
  TtsEngineHolder(const TtsEngineHolder&) = delete;
  TtsEngineHolder& operator=(const TtsEngineHolder&) = delete;
  ~TtsEngineHolder();

  int32_t Initialize(const TtsEngineOptions& options);
  // Resets |*result| first; any engine failure is -1.
  int32_t Synthesize(const std::string& text,
                     const TtsSynthesisOptions& options,
                     TtsSynthesisResult* result);
  int32_t OutputSampleRate() const;
  bool HasEngine() const { return engine_ != nullptr; }

  // Before Initialize: the engine it makes uses |synthesizer|.
  void SetSynthesizerForTesting(std::unique_ptr<MixedVitsSynthesizer> synthesizer);

 private:
  std::unique_ptr<TtsEngine> engine_;
  std::unique_ptr<MixedVitsSynthesizer> injected_synthesizer_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_TTS_ENGINE_H_
