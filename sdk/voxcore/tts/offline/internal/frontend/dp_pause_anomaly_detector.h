// Finds dictionary words inside which the duration predictor put an
// over-long pause: a tone token and the in-word PAD after it lasting
// |threshold| frames or more. A word is reported (by the index of its first
// token) only when it follows a completed syllable and its boundary PAD,
// since only there can a comma and a PAD be inserted in front of it.
//
//   std::vector<size_t> positions;
//   DetectDpPauseAnomalies(out, durations, 18, pad_id, &positions);
//   // {9}: the word starting at token 9 gets "，" "_" in front of it
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"

namespace voxcore {
namespace offline {

// |positions| gets the first token of each anomalous word, increasing, at
// most one per word. 0, or -1 (logged) for misaligned metadata or bad
// options.
int32_t DetectDpPauseAnomalies(const FrontendOutput& output,
                               const std::vector<int32_t>& durations,
                               int32_t threshold,
                               int32_t pad_id,
                               std::vector<size_t>* positions);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_ANOMALY_DETECTOR_H_
