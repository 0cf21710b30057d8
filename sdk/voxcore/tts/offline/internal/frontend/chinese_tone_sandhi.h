// ChineseToneSandhi: rewrites the tones of one run of Chinese syllables as
// speech changes them: 不 and 一 before other tones, neutral tones of
// particles, suffixes and listed words, and third tones before third tones.
// The run is re-segmented into tagged words first, and some words are merged
// (不 with what follows, 看一看, repeated words, third-tone words, 儿).
//
//   ChineseToneSandhi sandhi;
//   sandhi.Initialize(&resources, &jieba);     // borrowed from the converter
//   // syllables of 不怕: bu4, pa4
//   sandhi.Apply(text, cps, 0, 2, &syllables);  // bu2, pa4
//
// Tones are 1 to 5, 5 the neutral tone.
//
// Threading: as the borrowed segmenter: any thread once initialised.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/jieba_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

class ChineseG2pResources;

struct ChineseSyllable {
  // "Ø" (U+00D8) for a syllable without initial.
  std::string initial;
  std::string final;
  int32_t tone = 5;
};

// ASCII and full-width digits and the ideographs that write numbers.
bool IsChineseNumeric(uint32_t code_point);

class ChineseToneSandhi {
 public:
  ChineseToneSandhi() = default;
  ChineseToneSandhi(const ChineseToneSandhi&) = delete;
  ChineseToneSandhi& operator=(const ChineseToneSandhi&) = delete;

  // Borrows both; the resources must be loaded with a part-of-speech model.
  // 0 or -1.
  int Initialize(const ChineseG2pResources* resources,
                 const JiebaSegmenter* jieba);

  // Rewrites the tones of |syllables|, one per code point of [a, b) of
  // |cps| (the DecodeUtf8 result of |text|). 0 or -1. |tagged|, when given,
  // is what JiebaSegmenter::SegmentWithTags gives for [a, b), which the
  // caller already has; otherwise it is computed here.
  int Apply(std::string_view text,
            const std::vector<DecodedCodePoint>& cps,
            size_t a,
            size_t b,
            std::vector<ChineseSyllable>* syllables,
            const std::vector<TaggedSpan>* tagged = nullptr) const;

  // As Apply, on the tones alone (one per code point of [a, b)), with
  // |words| holding what JiebaSegmenter::SegmentWithTags gives for [a, b):
  // they become the merged words of MergedWords, in place. A long run then
  // holds neither its initials and finals nor its words twice.
  int ApplyToTones(std::string_view text,
                   const std::vector<DecodedCodePoint>& cps,
                   size_t a,
                   size_t b,
                   std::vector<int32_t>* tones,
                   std::vector<TaggedSpan>* words) const;

  // The words the rules of Apply run on: the tagged words of [a, b) after
  // the merges (不, 一, repeated words, third tones, 儿). Arguments and
  // status as Apply.
  int MergedWords(std::string_view text,
                  const std::vector<DecodedCodePoint>& cps,
                  size_t a,
                  size_t b,
                  std::vector<ChineseSyllable>* syllables,
                  std::vector<TaggedSpan>* words,
                  const std::vector<TaggedSpan>* tagged = nullptr) const;

 private:
  struct Run;
  // |*tagged|, or the tagged words of [a, b) when null, into |words|,
  // after checking the arguments. 0 or -1.
  int TaggedWords(std::string_view text,
                  const std::vector<DecodedCodePoint>& cps,
                  size_t a,
                  size_t b,
                  const std::vector<int32_t>& tones,
                  const std::vector<TaggedSpan>* tagged,
                  std::vector<TaggedSpan>* words) const;
  void MergeWords(std::string_view text,
                  const std::vector<DecodedCodePoint>& cps,
                  size_t a,
                  std::vector<int32_t>* tones,
                  std::vector<TaggedSpan>* words) const;
  bool SplitWord(const Run& run,
                 const TaggedSpan& word,
                 size_t* first_part) const;
  void BuSandhi(const Run& run, const TaggedSpan& word) const;
  void YiSandhi(const Run& run, const TaggedSpan& word) const;
  void NeutralSandhi(const Run& run, const TaggedSpan& word) const;
  void ThreeSandhi(const Run& run, const TaggedSpan& word) const;

  const ChineseG2pResources* resources_ = nullptr;
  const JiebaSegmenter* jieba_ = nullptr;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TONE_SANDHI_H_
