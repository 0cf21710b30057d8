/*
 * Cuts a code-point range greedily from left to right. Initialize keeps a borrowed pointer to
 * loaded resources; Segment then asks them, position by position, for the longest phrase starting
 * there and continues from its end. Segment changes no member, so that pointer is the only state,
 * and a failed Initialize leaves it as it was.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/max_match_segmenter.h"

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

int MaxMatchSegmenter::Initialize(const ChineseG2pResources* resources) {
  if (!resources || !resources->IsLoaded()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "max-match segmenter resources are invalid");
    return -1;
  }
  resources_ = resources;
  return 0;
}

int MaxMatchSegmenter::Segment(std::string_view text,
                               const std::vector<DecodedCodePoint>& cps,
                               size_t begin,
                               size_t end,
                               std::vector<CodePointSpan>* spans) const {
  if (!spans || end < begin || end > cps.size()) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "max-match segmenter input range is invalid");
    return -1;
  }
  spans->clear();
  // Each span holds at least one character.
  spans->reserve(end - begin);
  if (!resources_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "max-match segmenter is not initialized");
    return -1;
  }
  size_t a = begin;
  while (a < end) {
    size_t match = resources_->LongestPhraseEnd(text, cps, a, end);
    // A result not past |a| means no phrase: the character becomes a span of its own. Advancing by
    // at least one is what ends the loop.
    size_t next = match > a ? match : a + 1;
    spans->push_back({a, next});
    a = next;
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
