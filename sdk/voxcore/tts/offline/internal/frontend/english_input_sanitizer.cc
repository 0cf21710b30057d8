/*
 * Rewrites text into the small character set the tokenizer works on, in one pass over the decoded
 * code points. Each one is dropped, turned into a pending space, kept, or replaced through the
 * Unicode map. The output is cleared first, so failures after the null check leave it empty.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_input_sanitizer.h"

#include <string.h>

#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// strchr also matches the terminating NUL, so zero has to be excluded explicitly; the bound of 128
// keeps larger code points away from the search.
bool IsKeptAscii(uint32_t cp) {
  return IsAsciiLetter(cp) ||
         (cp != 0 && cp < 128 && strchr(" !',-.:;?", static_cast<int>(cp)));
}

}  // namespace

int EnglishInputSanitizer::Sanitize(const EnglishG2pResources* resources,
                                    std::string_view text,
                                    std::string* sanitized) {
  if (sanitized == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "sanitized text must not be null");
    return -1;
  }
  sanitized->clear();
  if (resources == nullptr || !resources->loaded) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "English G2P resources are not initialized");
    return -1;
  }
  if (text.empty())
    return 0;
  std::vector<DecodedCodePoint> cps;
  if (int status = DecodeUtf8(text, &cps))
    return status;
  // A space is only remembered here and written before the next piece, so leading and trailing
  // ones disappear: "  a \t b  " gives "a b".
  bool pending_space = false;
  for (const DecodedCodePoint& d : cps) {
    const uint32_t cp = d.code_point;
    // Skipped without setting a pending space, so a quote does not split a word: "a", quote, "b"
    // gives "ab".
    if (cp == 0x22 || cp == 0x201C || cp == 0x201D || cp == 0xFF02)
      continue;
    if (IsAsciiSpace(cp) || cp == 0x3000 || cp == 0xA0) {
      pending_space = pending_space || !sanitized->empty();
      continue;
    }
    std::string piece;
    if (cp < 128 && IsKeptAscii(cp)) {
      piece.push_back(static_cast<char>(cp));
    } else {
      const EnglishUnicodeMapEntry* e =
          FindUnicodeMapping(resources->unicode_map, cp);
      if (e == nullptr) {
        pending_space = pending_space || !sanitized->empty();
        continue;
      }
      piece = e->replacement;
    }
    for (char c : piece) {
      if (!IsKeptAscii(static_cast<unsigned char>(c))) {
        sanitized->clear();
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "Unicode mapping contains a disallowed character");
        return -1;
      }
    }
    if (pending_space)
      sanitized->push_back(' ');
    *sanitized += piece;
    pending_space = false;
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
