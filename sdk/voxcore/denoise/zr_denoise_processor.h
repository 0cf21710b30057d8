// ZRDenoiseProcessor: the noise-suppression front end of recognition and the
// denoise player, chosen by strategy. This is the least stand-in until the
// AI denoiser exists: strategies 1 to 3 make a pass-through engine (the
// place where AI noise suppression, or the classic one while its model file
// is missing, will run), so audio leaves it unchanged apart from stereo
// being mixed to mono on both channels.
//
//   ZRDenoiseProcessor denoise;
//   if (denoise.SetStrategy(3, 16000, 1))      // true: an engine is made
//     denoise.Process(pcm, 16000, 1, 320);     // in place
//
// Differs from the full processor in that no model file is asked for and no
// suppression happens. Strategy 0 and values outside 0..3 make no engine.
//
// Threading: one thread at a time (the session's "nuvela_main").
#ifndef SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_
#define SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

namespace nuvela {
namespace voxcore {

class ZRDenoiseProcessor {
 public:
  ZRDenoiseProcessor() = default;
  ZRDenoiseProcessor(const ZRDenoiseProcessor&) = delete;
  ZRDenoiseProcessor& operator=(const ZRDenoiseProcessor&) = delete;

  // Logs the request, (re)makes the engine for the format; whether one was
  // made (strategies 1 to 3 with a positive rate and 1 or 2 channels).
  bool SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels);
  // Processes |samples_per_channel| interleaved frames in place; nothing
  // without an engine.
  void Process(int16_t* samples,
               int32_t sample_rate,
               int32_t channels,
               size_t samples_per_channel);

  bool has_engine() const { return has_engine_; }

 private:
  bool has_engine_ = false;
  int32_t strategy_ = 0;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_
