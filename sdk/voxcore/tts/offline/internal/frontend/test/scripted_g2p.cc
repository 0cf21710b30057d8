/*
 * Builds ready-made G2pOutput values for a scripted converter, with tones and languages kept as
 * long as phonemes.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/test/scripted_g2p.h"

namespace voxcore {
namespace offline {
namespace test {

G2pOutput EnglishPhonemes(const std::vector<std::string>& symbols) {
  G2pOutput out;
  out.phonemes = symbols;
  out.tones.assign(symbols.size(), 0);
  out.languages.assign(symbols.size(), 1);
  return out;
}

G2pOutput ChinesePhonemes(const std::vector<ChinesePhoneme>& phonemes,
                          const std::vector<std::string>& words) {
  G2pOutput out;
  for (const ChinesePhoneme& p : phonemes) {
    out.phonemes.push_back(p.symbol);
    out.tones.push_back(p.tone);
    out.languages.push_back(0);
    // The Chinese answer also fills word_ends, one per phoneme; EnglishPhonemes() leaves it and
    // words as constructed.
    out.word_ends.push_back(p.word_end);
  }
  for (const std::string& w : words)
    out.words.push_back({w, 1});
  return out;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
