// The grapheme-to-phoneme interface of the offline front end: IG2p turns one
// language run into phonemes, and G2pOutput is what it returns.
// ValidateG2pOutput is the alignment check every consumer runs on it.
//
//   G2pOutput out;
//   if (g2p->Convert("中国", &out) != 0) return -1;
//   // out.phonemes = {"zh", "ong", "g", "uo"}, out.tones = {1, 1, 2, 2},
//   // out.word_ends = {0, 0, 0, 1}, out.words = {{"中国", 1}}
//   ValidateG2pOutput(out, "Chinese G2P");  // 0
//
// Threading: a converter is used by one thread at a time.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

struct G2pWord {
  std::string text;
  // 1 when the Chinese converter found the word in its lexicon.
  uint8_t dictionary_flag = 0;
};

// The first four vectors run in parallel, one element per phoneme.
struct G2pOutput {
  std::vector<std::string> phonemes;
  // A Chinese initial and its final carry the syllable's tone (1 to 5);
  // 0 or less means no tone.
  std::vector<int32_t> tones;
  // 0 Chinese, 1 English.
  std::vector<int32_t> languages;
  // 1 on the last phoneme of a word; may be empty (no word information).
  std::vector<uint8_t> word_ends;
  std::vector<G2pWord> words;
};

class IG2p {
 public:
  virtual ~IG2p() = default;
  // Converts one UTF-8 run into |output| (cleared first). 0 or -1.
  virtual int Convert(std::string_view text, G2pOutput* output) = 0;
};

// 0 when phonemes, tones and languages have one length, word_ends is empty
// or as long, and, when words are given, one word ends per word; otherwise
// logs "<label> returned unaligned ..." with the sizes and returns -1.
int ValidateG2pOutput(const G2pOutput& output, const char* label);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_G2P_H_
