// Runs arbitrary bytes through the text front end's first stages: strict
// decoding, both sentence-splitting modes, synthesis groups and the common
// normaliser. Invalid UTF-8 must fail cleanly; valid text must split into
// pieces that concatenate back to the input, and into groups of at most
// three non-empty-group segments.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voxcore::offline;
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<DecodedCodePoint> cps;
  const bool valid = DecodeUtf8(text, &cps) == 0;
  // Small limits reach every cutting path with short inputs.
  const TextSegmenterLimits limits[] = {TextSegmenterLimits(), {4, 12, 2, 6}};
  for (const TextSegmenterLimits& l : limits) {
    for (int mode = 0; mode <= 1; ++mode) {
      std::vector<std::string> sentences;
      int status = SplitSentences(text, mode, l, &sentences);
      Require((status == 0) == valid);
      std::string joined;
      for (const std::string& s : sentences) {
        Require(!s.empty());
        joined += s;
      }
      Require(!valid || joined == text);
    }
    std::vector<std::vector<std::string>> groups;
    int status = TextSegmenter(l).BuildSynthesisGroups(text, &groups);
    Require((status == 0) == valid);
    for (const auto& g : groups)
      Require(!g.empty() && g.size() <= 3);
  }
  std::string normalized;
  int status = CommonTextNormalizer().Normalize(text, &normalized);
  Require((status == 0) == valid);
  if (valid) {
    std::vector<DecodedCodePoint> out;
    Require(DecodeUtf8(normalized, &out) == 0);
  }
  return 0;
}
