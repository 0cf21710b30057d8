// JiebaSegmenter: cuts Chinese text into words the jieba way: the route of
// highest log frequency through the lexicon's word graph, a four-state
// hidden Markov model for stretches the lexicon leaves as single
// characters, and a part-of-speech model for tagged words.
//
//   JiebaSegmenter jieba;
//   jieba.Initialize(&resources);  // loaded ChineseG2pResources
//   DecodeUtf8("银行行长a", &cps);
//   jieba.Segment(text, cps, 0, 5, &spans);           // {[0,4), [4,5)}
//   jieba.SegmentWithTags(text, cps, 0, 5, &tagged);  // ..., {4, 5, "x"}
//
// Only U+4E00-9FD5 are words; every other character is a span of its own
// (tag "x"). Ties go to the longer word on the route and to the
// higher-numbered state in both models.
//
// Threading: Initialize once; then any thread while the resources live.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/max_match_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

class ChineseG2pResources;

// A word: code-point indices [begin, end) and its part-of-speech tag.
struct TaggedSpan {
  size_t begin = 0;
  size_t end = 0;
  std::string tag;
};

class JiebaSegmenter {
 public:
  JiebaSegmenter() = default;
  JiebaSegmenter(const JiebaSegmenter&) = delete;
  JiebaSegmenter& operator=(const JiebaSegmenter&) = delete;

  // Borrows |resources| (loaded, with a non-zero total frequency). 0 or -1.
  int Initialize(const ChineseG2pResources* resources);

  // Words tiling [begin, end) of |cps|, the DecodeUtf8 result of |text|.
  // Each entry point returns 0 or -1 (logged); a failed call's output is
  // to be discarded.
  int Segment(std::string_view text,
              const std::vector<DecodedCodePoint>& cps,
              size_t begin,
              size_t end,
              std::vector<CodePointSpan>* spans) const;
  // As Segment, with each word of more than two characters preceded by its
  // inner two-, then three-character lexicon words.
  int SegmentForSearch(std::string_view text,
                       const std::vector<DecodedCodePoint>& cps,
                       size_t begin,
                       size_t end,
                       std::vector<CodePointSpan>* spans) const;
  // Words with their tags; needs the part-of-speech model.
  int SegmentWithTags(std::string_view text,
                      const std::vector<DecodedCodePoint>& cps,
                      size_t begin,
                      size_t end,
                      std::vector<TaggedSpan>* spans) const;

 private:
  // The length of the first word of the best route from each position of
  // the Han stretch [a, b), indexed from a.
  std::vector<uint32_t> Route(std::string_view text,
                            const std::vector<DecodedCodePoint>& cps,
                            size_t a,
                            size_t b) const;
  // Appends the words of the Han stretch [a, b).
  int CutStretch(std::string_view text,
                 const std::vector<DecodedCodePoint>& cps,
                 size_t a,
                 size_t b,
                 std::vector<CodePointSpan>* spans) const;
  int CutStretchWithTags(std::string_view text,
                         const std::vector<DecodedCodePoint>& cps,
                         size_t a,
                         size_t b,
                         std::vector<TaggedSpan>* spans) const;
  // The word-splitting model over [a, b).
  void CutByHmm(const std::vector<DecodedCodePoint>& cps,
                size_t a,
                size_t b,
                std::vector<CodePointSpan>* spans) const;
  // The tagging model over [a, b); -1 when no state path is finite.
  int CutByPosModel(const std::vector<DecodedCodePoint>& cps,
                    size_t a,
                    size_t b,
                    std::vector<TaggedSpan>* spans) const;
  std::string TagOf(std::string_view text,
                    const std::vector<DecodedCodePoint>& cps,
                    size_t first,
                    size_t end) const;

  const ChineseG2pResources* resources_ = nullptr;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_JIEBA_SEGMENTER_H_
