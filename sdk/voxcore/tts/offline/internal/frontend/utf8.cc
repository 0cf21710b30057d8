/*
 * Converts between UTF-8 bytes and code points, accepting only the shortest valid form. DecodeOne
 * holds the validity rules and names a failure without logging it. DecodeUtf8At adds the log
 * entry, and DecodeUtf8 and ValidateUtf8 loop over that, so both stop at the same byte with the
 * same message. CountUtf8CodePoints calls DecodeOne directly and therefore stays silent.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// True for 0x80 to 0xBF, the bytes whose top two bits are 10.
bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Returns -1 so that a caller can log and fail in one statement.
int Fail(size_t at, const char* what) {
  OFFLINE_TTS_LOG(kOfflineTtsError, "invalid UTF-8 at byte %zu: %s", at, what);
  return -1;
}

// Decodes the sequence at |p|; null on success, else what is wrong.
const char* DecodeOne(const unsigned char* s,
                      size_t n,
                      size_t p,
                      uint32_t* code_point,
                      size_t* length) {
  const unsigned char b0 = s[p];
  if (b0 < 0x80) {
    *code_point = b0;
    *length = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Leads 0xC0 and 0xC1 do not get here, as they could only spell values below 0x80. The length
    // is tested first so that no byte past the end is read.
    if (p + 1 >= n)
      return "truncated two-byte sequence";
    if (!IsContinuation(s[p + 1]))
      return "invalid continuation byte";
    *code_point = (uint32_t{b0} & 0x1F) << 6 | (s[p + 1] & 0x3F);
    *length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // For E4 B8 AD the parts are 0x4000, 0xE00 and 0x2D, together 0x4E2D.
    if (p + 2 >= n)
      return "truncated three-byte sequence";
    if (!IsContinuation(s[p + 1]) || !IsContinuation(s[p + 2]))
      return "invalid continuation byte";
    // After E0 a second byte below A0 would give a value under 0x800, which fits two bytes. After
    // ED one from A0 up would give 0xD800 to 0xDFFF.
    if ((b0 == 0xE0 && s[p + 1] < 0xA0) || (b0 == 0xED && s[p + 1] >= 0xA0))
      return "overlong sequence or UTF-16 surrogate";
    *code_point = (uint32_t{b0} & 0x0F) << 12 |
                  (uint32_t{s[p + 1]} & 0x3F) << 6 | (s[p + 2] & 0x3F);
    *length = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (p + 3 >= n)
      return "truncated four-byte sequence";
    if (!IsContinuation(s[p + 1]) || !IsContinuation(s[p + 2]) ||
        !IsContinuation(s[p + 3])) {
      return "invalid continuation byte";
    }
    // After F0 a second byte below 90 would give a value under 0x10000. After F4 one from 90 up
    // would give 0x110000 or more.
    if ((b0 == 0xF0 && s[p + 1] < 0x90) || (b0 == 0xF4 && s[p + 1] >= 0x90))
      return "codepoint outside Unicode range";
    *code_point = (uint32_t{b0} & 0x07) << 18 |
                  (uint32_t{s[p + 1]} & 0x3F) << 12 |
                  (uint32_t{s[p + 2]} & 0x3F) << 6 | (s[p + 3] & 0x3F);
    *length = 4;
  } else {
    // Reached by stray continuation bytes, C0, C1 and F5 to FF.
    return "invalid leading byte";
  }
  return nullptr;
}

}  // namespace

int DecodeUtf8At(std::string_view text,
                 size_t pos,
                 uint32_t* code_point,
                 size_t* length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // ASCII is answered here without the full decoder. The position is not checked, so it must lie
  // inside the text.
  if (s[pos] < 0x80) {
    *code_point = s[pos];
    *length = 1;
    return 0;
  }
  if (const char* error = DecodeOne(s, text.size(), pos, code_point, length))
    return Fail(pos, error);
  return 0;
}

int DecodeUtf8(std::string_view text,
               std::vector<DecodedCodePoint>* code_points) {
  if (!code_points) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "codepoints must not be null");
    return -1;
  }
  code_points->clear();
  // Every code point has one byte that is not a continuation byte: an exact
  // reservation keeps a long text's table a third of a per-byte one, which
  // matters once it no longer fits the allocator's reusable heap.
  size_t leading = 0;
  for (char c : text)
    leading += !IsContinuation(static_cast<unsigned char>(c));
  code_points->reserve(leading);
  size_t p = 0;
  while (p < text.size()) {
    uint32_t cp = 0;
    size_t len = 0;
    if (DecodeUtf8At(text, p, &cp, &len) != 0)
      return -1;
    code_points->push_back(
        DecodedCodePoint{cp, static_cast<uint32_t>(len), p});
    // A successful decode sets a length of at least 1, so the loop always advances.
    p += len;
  }
  return 0;
}

int ValidateUtf8(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    uint32_t cp = 0;
    size_t len = 0;
    if (DecodeUtf8At(text, p, &cp, &len) != 0)
      return -1;
    p += len;
  }
  return 0;
}

bool CountUtf8CodePoints(std::string_view text, size_t* count) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t p = 0, n = 0;
  while (p < text.size()) {
    uint32_t cp = 0;
    size_t len = 0;
    // On failure the caller's count is left untouched.
    if (DecodeOne(s, text.size(), p, &cp, &len))
      return false;
    p += len;
    ++n;
  }
  *count = n;
  return true;
}

std::string EncodeUtf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Surrogates have no UTF-8 form; the empty string tells the caller so.
    if (cp >= 0xD800 && cp <= 0xDFFF)
      return out;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  // The char argument selects the inline single-character overload, so this does not recurse.
  for (char& c : out)
    c = ToLowerAscii(c);
  return out;
}

}  // namespace offline
}  // namespace voxcore
