// F0 denoise: inside the sibilant initials of a synthesis group ("x", "c",
// "s", "zh", "ch", "sh", and a PAD right before one), 5 ms frames whose
// spectrum is dominated by high-frequency noise are declared unvoiced, the
// region is resynthesized through the vocoder, and the resynthesis is
// blended over those frames with short linear ramps. Every sample outside
// the mask comes back bit for bit.
//
//   std::vector<uint8_t> mask;
//   if (BuildF0DenoiseMask(ids, durations, targets, pcm.size(), hop, pad, &mask)) {
//     F0DenoisePostProcessor post;
//     std::vector<float> out;
//     post.Process(pcm, 16000, mask, &out);     // 0, or -1 with out = pcm
//   }
//
// One object serves every group. It keeps the vocoder's transforms and
// buffers from one call to the next, never anything that changes a result:
// one call at a time per object (the F0 estimator's filter cache is per
// thread besides).
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

namespace voxcore {
namespace offline {

class VocoderWorkspace;
struct F0DenoiseRegionState;

// One byte per sample, 1 inside target tokens (and a PAD right before
// one). False when the durations do not cover exactly |samples| samples
// of |hop| each, or the arguments are bad.
bool BuildF0DenoiseMask(const std::vector<int32_t>& token_ids,
                        const std::vector<int32_t>& durations,
                        const std::vector<int32_t>& target_ids,
                        uint64_t samples,
                        int32_t hop,
                        int32_t pad_id,
                        std::vector<uint8_t>* mask);

// nearest(k * period_ms * fs / 1000), 0 when not positive or not finite,
// capped at n.
size_t FrameToSampleIndex(size_t k, int32_t fs, size_t n, double period_ms);

class F0DenoisePostProcessor {
 public:
  F0DenoisePostProcessor();
  F0DenoisePostProcessor(const F0DenoisePostProcessor&) = delete;
  F0DenoisePostProcessor& operator=(const F0DenoisePostProcessor&) = delete;
  ~F0DenoisePostProcessor();

  // |out| gets the processed PCM (0), or a copy of |pcm| (-1, logged when
  // the input is bad). |out| may be |pcm| itself.
  int32_t Process(const std::vector<float>& pcm,
                  int32_t sample_rate,
                  const std::vector<uint8_t>& mask,
                  std::vector<float>* out) const;

 private:
  // The region record, reused by every call.
  const std::unique_ptr<F0DenoiseRegionState> state_;
};

// The steps, exposed for tests.
namespace f0_denoise_internal {
// Mask runs widened by |margin| each side, merged when they touch.
std::vector<std::pair<size_t, size_t>> Regions(const std::vector<uint8_t>& mask,
                                               size_t margin);
// Flags (one per 5 ms frame) of frames dominated by high-frequency noise.
// A workspace, when given, keeps the transform and the chirp for the next
// call.
bool DetectFricativeFrames(const std::vector<double>& x,
                           const std::vector<uint8_t>& mask,
                           int32_t fs,
                           std::vector<uint8_t>* flags,
                           VocoderWorkspace* workspace = nullptr);
// The region's output: |x| with |y| ramped in over each flagged run.
std::vector<float> BlendResynthesizedRuns(const std::vector<float>& x,
                                          const std::vector<double>& y,
                                          const std::vector<uint8_t>& mask,
                                          const std::vector<uint8_t>& flags,
                                          int32_t fs);
}  // namespace f0_denoise_internal

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_
