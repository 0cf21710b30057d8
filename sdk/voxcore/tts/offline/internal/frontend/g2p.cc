/*
 * Checks that a converter's parallel vectors line up before a consumer indexes them together. The
 * tests run in order, from phoneme, tone and language counts to word ends and words, and the first
 * mismatch is logged with its sizes and returns -1.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/g2p.h"

#include <stddef.h>

#include <string>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

int ValidateG2pOutput(const G2pOutput& output, const char* label) {
  const size_t phonemes = output.phonemes.size();
  if (output.tones.size() != phonemes || output.languages.size() != phonemes) {
    std::string message = std::string(label) +
                          " returned unaligned output: phonemes=" +
                          std::to_string(phonemes) +
                          " tones=" + std::to_string(output.tones.size()) +
                          " languages=" + std::to_string(output.languages.size());
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message.c_str());
    return -1;
  }
  // Empty word_ends means no word information and passes, provided no words are given.
  if (!output.word_ends.empty() && output.word_ends.size() != phonemes) {
    std::string message =
        std::string(label) +
        " returned unaligned word boundaries: phonemes=" +
        std::to_string(phonemes) +
        " word_ends=" + std::to_string(output.word_ends.size());
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message.c_str());
    return -1;
  }
  if (!output.words.empty()) {
    // Any non-zero flag counts as one word end. Flags {0, 1, 0, 1} need two words; words given
    // with empty word_ends leave the count at 0 and are rejected.
    size_t ends = 0;
    for (uint8_t e : output.word_ends)
      ends += e != 0;
    if (ends != output.words.size()) {
      std::string message = std::string(label) +
                            " returned unaligned words: word_ends=" +
                            std::to_string(ends) +
                            " words=" + std::to_string(output.words.size());
      OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message.c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
