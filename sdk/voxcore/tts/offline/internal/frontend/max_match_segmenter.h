// MaxMatchSegmenter: cuts a stretch of a decoded text into phrases of the
// Chinese phrase dictionary by forward maximum matching.
//
//   MaxMatchSegmenter mm;
//   mm.Initialize(&resources);               // loaded ChineseG2pResources
//   DecodeUtf8("银行行长吗", &cps);
//   mm.Segment(text, cps, 0, 5, &spans);     // {[0,4), [4,5)}
//
// A phrase counts only when its reading has one syllable per character, and
// matching never crosses the requested end.
//
// Threading: Initialize once; then Segment may run on any thread while the
// resources live.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_

#include <stddef.h>

#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

class ChineseG2pResources;

// A half-open range of code-point indices.
struct CodePointSpan {
  size_t begin = 0;
  size_t end = 0;
};

class MaxMatchSegmenter {
 public:
  MaxMatchSegmenter() = default;
  MaxMatchSegmenter(const MaxMatchSegmenter&) = delete;
  MaxMatchSegmenter& operator=(const MaxMatchSegmenter&) = delete;

  // Borrows |resources|, which must be loaded and outlive this. 0 or -1.
  int Initialize(const ChineseG2pResources* resources);

  // Spans tiling [begin, end) of |cps| (the DecodeUtf8 result of |text|).
  // -1 for a bad range or null output (output untouched), or when not
  // initialized (output cleared).
  int Segment(std::string_view text,
              const std::vector<DecodedCodePoint>& cps,
              size_t begin,
              size_t end,
              std::vector<CodePointSpan>* spans) const;

 private:
  const ChineseG2pResources* resources_ = nullptr;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_MAX_MATCH_SEGMENTER_H_
