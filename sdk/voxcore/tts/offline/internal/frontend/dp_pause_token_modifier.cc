/*
 * Handles the two halves of a repair, with a new duration prediction by the caller in between.
 * Insertion copies the tokens, puts a comma and a PAD before each reported position and saves the
 * old frames of the two tokens in front. Scaling then writes those saved frames, shortened, over
 * the new prediction. The edits link the halves, as their indices already refer to the new tokens.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_token_modifier.h"

#include <math.h>

#include <limits>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

bool ScaleFrames(int32_t n, float f, int32_t* out) {
  if (n <= 0 || !std::isfinite(f) || !(f > 0.0f) || f > 1.0f)
    return false;
  // As a float, 0.7 is slightly below 0.7, so 10 frames give 6.9999999 and round up to 7, not 8.
  const double c = ceil(static_cast<double>(n) * static_cast<double>(f));
  if (!std::isfinite(c) || c > std::numeric_limits<int32_t>::max())
    return false;
  *out = c < 1.0 ? 1 : static_cast<int32_t>(c);
  return true;
}

int32_t InsertDpPauseTokens(const FrontendOutput& output,
                            const std::vector<int32_t>& durations,
                            const std::vector<size_t>& positions,
                            int32_t comma_id,
                            int32_t pad_id,
                            DpPauseTokenModification* result) {
  const std::vector<int32_t>& tokens = output.token_ids;
  if (result == nullptr || comma_id < 0 || pad_id < 0 || positions.empty() ||
      tokens.empty() || durations.size() != tokens.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "DP pause token modification input is invalid");
    return -1;
  }
  *result = DpPauseTokenModification();
  result->token_ids.reserve(tokens.size() + 2 * positions.size());
  result->index_map.reserve(tokens.size());
  size_t next = 0;
  for (size_t i = 0; i < tokens.size(); i++) {
    while (next < positions.size() && positions[next] <= i) {
      const size_t s = positions[next];
      // A position at or before the one already done was skipped over.
      if (s != i || s < 2 || s > durations.size() ||
          (next > 0 && s <= positions[next - 1]) ||
          result->token_ids.size() < 2) {
        *result = DpPauseTokenModification();
        OFFLINE_TTS_LOG(kOfflineTtsError, "DP pause anomaly positions are invalid");
        return -1;
      }
      PauseTokenEdit edit;
      // The output size already counts earlier insertions: for positions 5 and 17 the commas land
      // on 5 and 19.
      edit.token_index = result->token_ids.size();
      edit.tone_frames = durations[s - 2];
      edit.pad_frames = durations[s - 1];
      result->edits.push_back(edit);
      result->token_ids.push_back(comma_id);
      result->token_ids.push_back(pad_id);
      next++;
    }
    // Taken after any insertion at |i|, so a repaired word maps to its own first token and not to
    // the comma: 9 becomes 11.
    result->index_map.push_back(result->token_ids.size());
    result->token_ids.push_back(tokens[i]);
  }
  // The walk ended before reaching this position, so it is at or beyond the token count.
  if (next < positions.size()) {
    *result = DpPauseTokenModification();
    OFFLINE_TTS_LOG(kOfflineTtsError, "DP pause anomaly does not map to a Token");
    return -1;
  }
  return 0;
}

int32_t ScaleDpPauseDurations(const std::vector<PauseTokenEdit>& edits,
                              std::vector<int32_t>* durations,
                              std::vector<size_t>* inserted,
                              float tone_scale,
                              float pad_scale) {
  if (inserted != nullptr)
    inserted->clear();
  if (edits.empty() || durations == nullptr || inserted == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "DP pause duration scaling input is invalid");
    return -1;
  }
  std::vector<int32_t>& d = *durations;
  for (const PauseTokenEdit& edit : edits) {
    const size_t k = edit.token_index;
    // The edit touches two tokens before the comma and one after it, so all three must exist.
    if (k <= 1 || k + 1 >= d.size()) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "DP pause duration edit is invalid");
      return -1;
    }
    int32_t tone = 0;
    int32_t pad = 0;
    if (!ScaleFrames(edit.tone_frames, tone_scale, &tone) ||
        !ScaleFrames(edit.pad_frames, pad_scale, &pad)) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "DP pause duration scale is invalid");
      return -1;
    }
    // Overwrites the new prediction with the shortened old one: saved frames 10 and 11 become 7
    // and 8 at a scale of 0.7.
    d[k - 2] = tone;
    d[k - 1] = pad;
    if (d[k + 1] < 1) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "DP pause PAD duration is invalid");
      return -1;
    }
    inserted->push_back(k);
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
