// Feeds arbitrary bytes to the typing emitter's chunk splitter: a text
// either fails to split, or splits into strictly increasing boundaries
// that end at its length, each on a character boundary (never before a
// UTF-8 continuation byte).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/voxcore/asr/zr_typing_emitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<size_t> boundaries;
  bool ok = nuvela::voxcore::TypingEmitter::SplitChunks(text, &boundaries);
  if (!ok) {
    if (!boundaries.empty())
      abort();
    return 0;
  }
  if (text.empty() != boundaries.empty())
    abort();
  size_t previous = 0;
  for (size_t b : boundaries) {
    if (b <= previous || b > text.size())
      abort();
    if (b < text.size() && (static_cast<uint8_t>(text[b]) & 0xC0) == 0x80)
      abort();
    previous = b;
  }
  if (!boundaries.empty() && boundaries.back() != text.size())
    abort();
  return 0;
}
