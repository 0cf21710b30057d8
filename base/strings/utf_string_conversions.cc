#include "base/strings/utf_string_conversions.h"

#include <stdint.h>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

inline bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

inline bool IsLeadSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool IsTrailSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

bool Utf8ToUtf16(const char* src, size_t src_len, String16* output) {
  if (IsStringAscii(src, src_len)) {
    output->assign(src, src + src_len);
    return true;
  }

  // One unit per byte is the most any UTF-8 needs (a 4-byte sequence gives
  // two units), so the loop writes into a buffer sized once.
  output->resize(src_len);
  char16* out = &(*output)[0];
  size_t written = 0;
  bool success = true;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(src);

  for (size_t i = 0; i < src_len; ++i) {
    const unsigned char lead = in[i];
    if (lead < 0x80) {
      out[written++] = lead;
      continue;
    }
    // Two- and three-byte characters decoded inline; everything else,
    // including malformed input, goes through the general decoder.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < src_len &&
        IsContinuation(in[i + 1])) {
      out[written++] =
          static_cast<char16>(((lead & 0x1F) << 6) | (in[i + 1] & 0x3F));
      i += 1;
      continue;
    }
    if (lead >= 0xE0 && lead <= 0xEF && i + 2 < src_len) {
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      if (in[i + 1] >= low && in[i + 1] <= high && IsContinuation(in[i + 2])) {
        out[written++] =
            static_cast<char16>(((lead & 0x0F) << 12) |
                                ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F));
        i += 2;
        continue;
      }
    }

    uint32_t code_point;
    if (!internal::DecodeUtf8Sequence(in, src_len, &i, &code_point)) {
      out[written++] = static_cast<char16>(kUnicodeReplacementCharacter);
      success = false;
    } else if (code_point < 0x10000) {
      out[written++] = static_cast<char16>(code_point);
    } else {
      out[written++] = static_cast<char16>(0xD7C0 + (code_point >> 10));
      out[written++] = static_cast<char16>(0xDC00 | (code_point & 0x3FF));
    }
  }

  output->resize(written);
  output->shrink_to_fit();
  return success;
}

bool Utf16ToUtf8(const char16* src, size_t src_len, std::string* output) {
  if (IsString16Ascii(src, src_len)) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i)
      (*output)[i] = static_cast<char>(src[i]);
    return true;
  }

  // Three bytes per unit covers every case: a pair of units gives four bytes,
  // a lone surrogate becomes the three bytes of U+FFFD.
  output->resize(src_len * 3);
  char* out = &(*output)[0];
  size_t written = 0;
  bool success = true;

  for (size_t i = 0; i < src_len; ++i) {
    uint32_t code_point = src[i];
    if (IsLeadSurrogate(code_point) && i + 1 < src_len &&
        IsTrailSurrogate(src[i + 1])) {
      code_point = (code_point << 10) + src[i + 1] - 0x035FDC00;
      ++i;
    } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      code_point = kUnicodeReplacementCharacter;
      success = false;
    }
    written += internal::EncodeUtf8(code_point, out + written);
  }

  output->resize(written);
  output->shrink_to_fit();
  return success;
}

String16 Utf8ToUtf16(StringView utf8) {
  String16 result;
  Utf8ToUtf16(utf8.data(), utf8.size(), &result);
  return result;
}

std::string Utf16ToUtf8(StringView16 utf16) {
  std::string result;
  Utf16ToUtf8(utf16.data(), utf16.size(), &result);
  return result;
}

}  // namespace base
