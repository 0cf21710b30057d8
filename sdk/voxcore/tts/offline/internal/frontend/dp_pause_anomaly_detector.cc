/*
 * Walks the tokens once and stops at each in-word PAD that follows a tone of the same dictionary
 * word, adding up the frames of the two. When the sum reaches the threshold, it steps back to the
 * word's first token and reports that index if a boundary PAD with a tone before it comes right in
 * front. The per-token arrays must all match the token count, since the walk reads them side by
 * side.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

int32_t DetectDpPauseAnomalies(const FrontendOutput& output,
                               const std::vector<int32_t>& durations,
                               int32_t threshold,
                               int32_t pad_id,
                               std::vector<size_t>* positions) {
  const size_t n = output.token_ids.size();
  if (output.pad_inside_word.size() != n || output.is_tone.size() != n ||
      output.word_index.size() != n || durations.size() != n) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "DP pause anomaly token metadata is misaligned");
    return -1;
  }
  if (threshold < 1 || pad_id < 0 || positions == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "DP pause anomaly detector options are invalid");
    return -1;
  }
  positions->clear();
  int64_t last_word = -1;
  bool reported = false;
  for (size_t j = 1; j < n; j++) {
    const int32_t w = output.word_index[j];
    if (output.token_ids[j] != pad_id || output.pad_inside_word[j] == 0 ||
        output.is_tone[j - 1] == 0 || w < 0 ||
        output.word_index[j - 1] != w ||
        static_cast<size_t>(w) >= output.words.size() ||
        output.words[w].dictionary_flag == 0 ||
        int64_t{durations[j - 1]} + durations[j] < threshold ||
        (reported && w == last_word))
      continue;
    // With a word at tokens 5 to 12 and its in-word PAD at 8, this goes from 7 back to 5; tokens 4
    // and 3 must then be PAD and tone.
    size_t s = j - 1;
    while (s > 0 && output.word_index[s - 1] == w)
      s--;
    if (s == 0)
      continue;
    if (s > 1 && output.token_ids[s - 1] == pad_id &&
        output.pad_inside_word[s - 1] == 0 && output.is_tone[s - 2] != 0) {
      positions->push_back(s);
      last_word = w;
      reported = true;
    }
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
