// The English tokenizer: cuts sanitised ASCII text into words (letters,
// with "-" and "'" only between two letters) and punctuation ("!", ",",
// ":", ";", "?", or a run of "."). Everything else separates tokens and is
// dropped.
//
//   std::vector<EnglishToken> tokens;
//   EnglishTokenizer::Tokenize("Wait... don't-go!", &tokens);
//   // {0 "Wait" "wait"}, {1 "..."}, {0 "don't-go" "don't-go"}, {1 "!"}
//
// Stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

struct EnglishToken {
  // 0 word, 1 punctuation.
  int32_t kind = 0;
  std::string text;
  // A word lowered (A to Z only); punctuation as it is.
  std::string lower;
};

// The byte at |index| has a neighbour on each side and both are letters.
bool IsInnerWordJoiner(std::string_view text, size_t index);

class EnglishTokenizer {
 public:
  // 0, or -1 for a null output (logged). |*tokens| is cleared first.
  static int Tokenize(std::string_view text, std::vector<EnglishToken>* tokens);
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TOKENIZER_H_
