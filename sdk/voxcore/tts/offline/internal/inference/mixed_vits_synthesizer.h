// The VITS synthesizer: one synthesis group's model token ids become mono
// float PCM in steps the engine drives, so that the pause repair can look at
// (and redo) the durations before the latent is built:
//
//   MixedVitsSynthesizer synth;
//   synth.Initialize(voice_dir, config, 1, false, 16000);   // both graphs
//   PreparedSynthesis prepared;
//   synth.Prepare(ids, &prepared, &encoder_us, speed);      // frames per token
//   qvex::Tensor latent; int32_t frames;
//   synth.BuildLatent(prepared, &latent, &frames);          // [frames, C]
//   synth.ReleaseEncoderOutputs(&prepared);
//   std::vector<ClauseLatentRange> ranges;
//   synth.BuildClauseLatentRanges(prepared.durations, separators, &ranges);
//   std::vector<float> pcm;
//   synth.DecodeLatentRanges(latent, ranges, &pcm, &decoder_us);
//   // pcm.size() == frames * hop_length
//
// Random numbers are reproducible: every call that draws starts a SplitMix64
// generator at 1234, so the same tokens and settings give the same audio.
// Every operation returns 0 or -1 with an error logged through
// OfflineTtsLog. Threading: the offline synthesis thread only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "qvex/tensor.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_model.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {

// The duration preflight's result: frames per token and the encoder
// outputs the latent is built from.
struct PreparedSynthesis {
  // One per token id, each >= 1.
  std::vector<int32_t> durations;
  // [0] encoder mean, [1] encoder log scale (C x T each), [2] log
  // durations (released once the durations exist).
  std::array<qvex::Tensor, 3> encoder_outputs;
};

// One clause's frames of the latent and the context decoded around it.
struct ClauseLatentRange {
  int32_t begin_frame = 0;
  // One past the last frame.
  int32_t end_frame = 0;
  int32_t left_context_frames = 0;
  int32_t right_context_frames = 0;
};

// SplitMix64 from a given state; NextUniform lies in [0, 1].
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) : state_(state) {}
  uint64_t Next();
  float NextUniform();
  // Box-Muller from two uniforms (u1 first): r = sqrt(-2 ln max(u1, 1e-7)),
  // angle = 2 pi u2.
  void NextGaussianPolar(float* r, float* angle);

 private:
  uint64_t state_;
};

// The seed of every call that draws numbers.
constexpr uint64_t kSynthesisSeed = 1234;

// Checks a float tensor: unpacked, 4-byte elements, positive extents, sizes
// that fit 64 bits. |per_channel| and |total| (may be null) get w*h*d and
// w*h*d*c. Logs "<name> tensor ..." on failure.
int32_t CheckFloatTensor(const qvex::Tensor& tensor,
                         const char* name,
                         uint64_t* per_channel,
                         uint64_t* total);

// Expands the encoder statistics to frames: frame f of token t, channel c
// gets mean(c, t) plus, when |noise_scale| > 0, exp(clamp(log scale(c, t),
// -10, 10)) * N(0, 1) * noise_scale drawn from a generator at 1234.
int32_t PathAttention(const std::vector<int32_t>& durations,
                      const qvex::Tensor& mean,
                      const qvex::Tensor& log_scale,
                      int64_t token_count,
                      float noise_scale,
                      int32_t channels,
                      qvex::Tensor* latent,
                      int32_t* frames);

class MixedVitsSynthesizer {
 public:
  MixedVitsSynthesizer();
  MixedVitsSynthesizer(const MixedVitsSynthesizer&) = delete;
  MixedVitsSynthesizer& operator=(const MixedVitsSynthesizer&) = delete;
  virtual ~MixedVitsSynthesizer();

  // Loads the voice's graphs for |rate| and takes hop_length, length_scale,
  // noise_scale and noise_w from |config| (refused unless hop_length >= 1,
  // length_scale > 0 and both noise scales >= 0).
  int32_t Initialize(const std::string& voice_dir,
                     const VoiceModelConfig& config,
                     int32_t num_threads,
                     bool use_local_pool_allocator,
                     int32_t rate);
  bool initialized() const { return model_.loaded; }
  int32_t SampleRate() const { return model_.sample_rate; }
  int32_t HopLength() const { return model_.hop_length; }

  // The duration preflight: runs encdp on |token_ids| with seeded duration
  // noise and turns the log durations into frames, ceil(exp(l) / (speed /
  // length_scale)), at least 1 (speed 0 counts as 1). Empty ids give an
  // empty result. |encoder_us| (may be null) gets the graph's time.
  // Virtual so that tests can script the predictor.
  virtual int32_t Prepare(const std::vector<int32_t>& token_ids,
                          PreparedSynthesis* result,
                          int64_t* encoder_us,
                          float speed);
  // The latent [w = frames, h = hidden_channels] of |prepared|.
  int32_t BuildLatent(const PreparedSynthesis& prepared,
                      qvex::Tensor* latent,
                      int32_t* frames) const;
  void ReleaseEncoderOutputs(PreparedSynthesis* prepared) const;
  // One range per clause: separators (strictly increasing, each below
  // T - 1) end clauses; a clause's context is the separator before it and
  // the token after it.
  int32_t BuildClauseLatentRanges(const std::vector<int32_t>& durations,
                                  const std::vector<size_t>& separators,
                                  std::vector<ClauseLatentRange>* ranges) const;
  // Runs flowdec on each range (with its context) and appends the range's
  // own samples to |*pcm|. |decoder_us| (may be null) gets the total time.
  int32_t DecodeLatentRanges(const qvex::Tensor& latent,
                             const std::vector<ClauseLatentRange>& ranges,
                             std::vector<float>* pcm,
                             int64_t* decoder_us);

 private:
  int32_t DecodeLatentRange(const qvex::Tensor& latent,
                            const ClauseLatentRange& range,
                            std::vector<float>* pcm,
                            int64_t* decoder_us);

  MixedVitsModel model_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_SYNTHESIZER_H_
