// The front end driver: turns one synthesis group (its segments, the
// clauses) into the voice model's token ids with per-token flags, word
// links and clause separators. Each segment is cut into language runs;
// Chinese runs are normalised and sent to the Chinese converter, English
// runs to the English one, and the phonemes become tokens: a Chinese
// syllable is initial, final, tone, PAD; any other phoneme is symbol, PAD.
//
//   Frontend frontend;
//   frontend.Initialize(symbols, std::move(chinese_g2p), std::move(english_g2p));
//   std::string document;
//   frontend.NormalizeDocument(request_text, &document);
//   FrontendOutput out;
//   frontend.Process({"你好，", "world."}, &out);
//   // token_ids: ^ ， _ n i 3 _ h ao 3 _ ， _ EN:W _ ... EN:. _ $
//   // clause_separators: {index of the first "，" after "hao"}
//
// Threading: Initialize once; Process from one thread at a time (it keeps
// no state between calls).
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/g2p.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {

// A word of the group, located in the group text when possible.
struct FrontendWord {
  std::string text;
  uint8_t dictionary_flag = 0;
  // Byte range in the group text; both all-ones when not located.
  size_t byte_begin = static_cast<size_t>(-1);
  size_t byte_end = static_cast<size_t>(-1);
};

// One synthesis group as model tokens. The first four vectors have one
// entry per token.
struct FrontendOutput {
  std::vector<int32_t> token_ids;
  // 1 for a PAD after a phoneme that does not end its word.
  std::vector<uint8_t> pad_inside_word;
  std::vector<uint8_t> is_tone;
  // Index into words, or -1.
  std::vector<int32_t> word_index;
  std::vector<FrontendWord> words;
  // For each segment but the last, the index of its separator token.
  std::vector<size_t> clause_separators;
};

// "," "." "?" "!" ";" ":" "-" to their full-width forms; anything else as
// it is.
std::string ToFullWidthPunctuation(const std::string& symbol);
// Removes tab, line feed, vertical tab, form feed, carriage return and
// space from both ends.
std::string_view TrimAsciiSpace(std::string_view text);

struct LanguageRun;
// The segment's first two runs are an English "A" (after trimming) and
// Chinese, as in a share class name.
bool IsLeadingLetterA(const std::vector<LanguageRun>& runs);

class Frontend {
 public:
  Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;
  ~Frontend();

  // Takes a copy of |symbols| and ownership of the converters (any
  // installed before are destroyed). The English converter may be null.
  // 0, or -1 for an empty table or a null Chinese converter.
  int Initialize(const PhonemeSymbolTable& symbols,
                 std::unique_ptr<IG2p> chinese_g2p,
                 std::unique_ptr<IG2p> english_g2p);

  // The common normaliser, then the Chinese document normaliser.
  int NormalizeDocument(std::string_view text, std::string* normalized) const;

  // One synthesis group of |count| non-empty segments into |*output|
  // (reset first; empty after a failure). 0, -1 or a callee's status.
  int Process(const std::string* segments, size_t count,
              FrontendOutput* output) const;
  int Process(const std::vector<std::string>& segments,
              FrontendOutput* output) const;

 private:
  int AppendG2pTokens(const G2pOutput& g2p, int64_t word_base,
                      FrontendOutput* output) const;

  PhonemeSymbolTable symbols_;
  std::unique_ptr<IG2p> chinese_g2p_;
  std::unique_ptr<IG2p> english_g2p_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_FRONTEND_H_
