// ChineseG2p: the Chinese grapheme-to-phoneme converter. A Chinese run
// becomes two phonemes per syllable (initial and final, both with the
// syllable's tone), word ends and the run's words. Readings come from the
// phrase dictionary (longest phrase first), else from the character
// dictionary, where polyphone rules pick a reading by the part-of-speech
// tag of a character that stands alone as a word; tone sandhi follows.
// Characters without a reading become silent tokens: their own text, tone 0.
//
//   ChineseG2p g2p;
//   if (g2p.Initialize(pack) != 0) return -1;  // a loaded CommonResourcePack
//   G2pOutput out;
//   g2p.Convert("中国", &out);
//   // phonemes {"zh", "ong", "g", "uo"}, tones {1, 1, 2, 2},
//   // word_ends {0, 0, 0, 1}, words {{"中国", 1}}
//
// Threading: Initialize once; Convert from one thread at a time.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_tone_sandhi.h"
#include "sdk/voxcore/tts/offline/internal/frontend/g2p.h"
#include "sdk/voxcore/tts/offline/internal/frontend/jieba_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/max_match_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

class CommonResourcePack;

// Splits a reading such as "zhong1" into initial "zh", final "ong", tone 1.
// No tone digit gives tone 5; no initial (or only one, as in "m2") gives
// "Ø". An empty reading gives {"Ø", "", 5}.
ChineseSyllable SplitSyllable(std::string_view reading);

// Appends the syllable's initial (word end 0) and final (|word_end|).
void AppendSyllable(const ChineseSyllable& syllable,
                    uint8_t word_end,
                    G2pOutput* output);

class ChineseG2p : public IG2p {
 public:
  ChineseG2p() = default;
  ChineseG2p(const ChineseG2p&) = delete;
  ChineseG2p& operator=(const ChineseG2p&) = delete;
  ~ChineseG2p() override = default;

  // Loads the Chinese sections of |pack| and the segmenters over them.
  // 0, or the first failing step's -1 (logged).
  int Initialize(const CommonResourcePack& pack);

  int Convert(std::string_view text, G2pOutput* output) override;

  // How known stretches are cut into words; the engine uses 2, the only
  // mode there is: max-match phrases, re-cut where the word segmenter finds
  // a word over a single-character phrase.
  int32_t segmentation_mode() const { return segmentation_mode_; }

  // The steps of Convert for a stretch [a, b) of characters with readings
  // in |cps| (the DecodeUtf8 result of |text|), each 0 or -1 (logged).
  // Appends the stretch's syllables and words to |output|.
  int ConvertSpan(std::string_view text,
                  const std::vector<DecodedCodePoint>& cps,
                  size_t a,
                  size_t b,
                  G2pOutput* output) const;
  // The final segments: max-match phrases, re-cut around the words of
  // |words| (the tagged words of [a, b)) that cover a single-character
  // phrase.
  int SegmentSpan(std::string_view text,
                  const std::vector<DecodedCodePoint>& cps,
                  size_t a,
                  size_t b,
                  const std::vector<TaggedSpan>& words,
                  std::vector<CodePointSpan>* segments) const;
  // One syllable and one word-end flag per character of |segments|;
  // |tags| holds each character's tag (indexed from |a|) or null.
  int SpansToSyllables(std::string_view text,
                       const std::vector<DecodedCodePoint>& cps,
                       size_t a,
                       const std::vector<CodePointSpan>& segments,
                       const std::vector<const std::string*>& tags,
                       std::vector<ChineseSyllable>* syllables,
                       std::vector<uint8_t>* word_ends) const;

 private:
  // Calls |emit(syllable, word_end)| for each syllable of |segments| in
  // order, with SpansToSyllables' arguments and status.
  template <typename Emit>
  int EmitSyllables(std::string_view text,
                    const std::vector<DecodedCodePoint>& cps,
                    size_t a,
                    const std::vector<CodePointSpan>& segments,
                    const std::vector<const std::string*>& tags,
                    Emit emit) const;

  ChineseG2pResources resources_;
  MaxMatchSegmenter max_match_;
  JiebaSegmenter jieba_;
  ChineseToneSandhi sandhi_;
  int32_t segmentation_mode_ = 2;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_G2P_H_
