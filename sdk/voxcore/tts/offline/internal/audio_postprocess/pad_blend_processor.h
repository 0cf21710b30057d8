// Pause blend: removes the comma tokens the pause repair inserted and joins
// their neighbours: the last n samples of the token before and the first n
// of the token after are averaged, n = hop * the shorter neighbour's
// frames. Token i owns samples [o[i], o[i+1]) with o the running sum of
// hop * duration.
//
//   PadBlendProcessor(durations, 256, {5}, &pcm, nullptr);
//   // neighbours of 4 and 2 frames: pcm loses 256 * (durations[5] + 2)
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace voxcore {
namespace offline {

// |blend_indices| increasing, each at least 3 after the one before and
// inside [1, count - 2]. |mask| (one byte a sample, may be null) follows the
// PCM, merged by OR. 0, or -1 (logged) with |*pcm| and |*mask| unchanged.
int32_t PadBlendProcessor(const std::vector<int32_t>& durations,
                          int32_t hop,
                          const std::vector<size_t>& blend_indices,
                          std::vector<float>* pcm,
                          std::vector<uint8_t>* mask);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAD_BLEND_PROCESSOR_H_
