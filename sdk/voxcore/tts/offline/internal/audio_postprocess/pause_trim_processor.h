// Long-pause trim: every PAD token the duration predictor made longer than
// |threshold| frames, away from the group's ends and from punctuation, is
// cut down to |target| frames: it keeps its first (target + 1) / 2 frames
// and its last target / 2, joined by a linear crossfade of at most 32
// samples. Frames are |hop| samples; token i owns samples [o[i], o[i+1])
// with o the running sum of hop * duration.
//
//   PauseTrimStatistics stats;
//   PauseTrimProcessor(ids, &durations, pad_id, punctuation_ids, 256,
//                      40, 4, &pcm, &stats);
//   // a 60-frame PAD keeps 2 + 2 frames: pcm loses 56 * 256 samples,
//   // durations[j] == 4, stats.trimmed_pauses == 1
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_

#include <stdint.h>

#include <vector>

namespace voxcore {
namespace offline {

struct PauseTrimStatistics {
  uint64_t trimmed_pauses = 0;
  int64_t removed_frames = 0;
};

// Whether |id| is one of |punctuation_ids|.
bool IsPunctuationToken(int32_t id, const std::vector<int32_t>& punctuation_ids);

// 0, or -1 (logged) with |*durations| and |*pcm| unchanged. |statistics|
// may be null.
int32_t PauseTrimProcessor(const std::vector<int32_t>& token_ids,
                           std::vector<int32_t>* durations,
                           int32_t pad_id,
                           const std::vector<int32_t>& punctuation_ids,
                           int32_t hop,
                           int32_t threshold,
                           int32_t target,
                           std::vector<float>* pcm,
                           PauseTrimStatistics* statistics);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_
