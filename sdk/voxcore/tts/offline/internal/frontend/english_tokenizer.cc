/*
 * Splits text into word tokens of kind 0 and punctuation tokens of kind 1 in one pass over the
 * bytes. Letters, and hyphens or apostrophes between two letters, gather in a buffer that any
 * other byte or the end of the text flushes. Spaces, digits and other unlisted bytes end a word
 * but yield no token.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_tokenizer.h"

#include <string.h>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

bool IsInnerWordJoiner(std::string_view text, size_t index) {
  return index > 0 && index + 1 < text.size() &&
         IsAsciiLetter(static_cast<unsigned char>(text[index - 1])) &&
         IsAsciiLetter(static_cast<unsigned char>(text[index + 1]));
}

int EnglishTokenizer::Tokenize(std::string_view text,
                               std::vector<EnglishToken>* tokens) {
  if (tokens == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English tokens must not be null");
    return -1;
  }
  tokens->clear();
  std::string word;
  auto flush = [&] {
    if (word.empty())
      return;
    EnglishToken t;
    t.kind = 0;
    // Has to come before the move below, which leaves word in an unspecified state.
    t.lower = ToLowerAscii(word);
    t.text = std::move(word);
    tokens->push_back(std::move(t));
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAsciiLetter(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '\'') && IsInnerWordJoiner(text, i))) {
      word.push_back(c);
      continue;
    }
    flush();
    if (c == '\0' || strchr("!,.:;?", c) == nullptr)
      continue;
    size_t end = i + 1;
    // A run of dots becomes one token, so "..." is one while "!!" gives two.
    if (c == '.') {
      while (end < text.size() && text[end] == '.')
        ++end;
    }
    EnglishToken t;
    t.kind = 1;
    t.text.assign(text.substr(i, end - i));
    t.lower = t.text;
    tokens->push_back(std::move(t));
    i = end - 1;
  }
  flush();
  return 0;
}

}  // namespace offline
}  // namespace voxcore
