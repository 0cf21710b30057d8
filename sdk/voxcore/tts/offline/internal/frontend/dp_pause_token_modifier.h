// Repairs anomalous words found by the detector: a comma and a PAD go in
// front of each, and after the durations are predicted again for the new
// tokens, the syllable end and the PAD before each inserted comma get their
// first prediction scaled down.
//
//   DpPauseTokenModification mod;
//   InsertDpPauseTokens(out, durations, {9}, comma_id, pad_id, &mod);
//   // mod.token_ids: ... tone _ ， _ <word at 9> ...; index_map[9] == 11
//   ... predict again for mod.token_ids into |d| ...
//   std::vector<size_t> inserted;
//   ScaleDpPauseDurations(mod.edits, &d, &inserted, 0.7f, 0.7f);  // {9}
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_TOKEN_MODIFIER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_TOKEN_MODIFIER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"

namespace voxcore {
namespace offline {

// One inserted comma.
struct PauseTokenEdit {
  // Index of the comma in the new tokens.
  size_t token_index = 0;
  // The first prediction's frames of the two tokens before the word.
  int32_t tone_frames = 0;
  int32_t pad_frames = 0;
};

struct DpPauseTokenModification {
  std::vector<int32_t> token_ids;
  std::vector<PauseTokenEdit> edits;
  // Old token index to new.
  std::vector<size_t> index_map;
};

// ceil(n * f) in double, at least 1. False unless n > 0, 0 < f <= 1 and the
// result fits int32.
bool ScaleFrames(int32_t n, float f, int32_t* out);

int32_t InsertDpPauseTokens(const FrontendOutput& output,
                            const std::vector<int32_t>& durations,
                            const std::vector<size_t>& positions,
                            int32_t comma_id,
                            int32_t pad_id,
                            DpPauseTokenModification* result);

// |inserted| gets each edit's comma index.
int32_t ScaleDpPauseDurations(const std::vector<PauseTokenEdit>& edits,
                              std::vector<int32_t>* durations,
                              std::vector<size_t>* inserted,
                              float tone_scale,
                              float pad_scale);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_PAUSE_TOKEN_MODIFIER_H_
