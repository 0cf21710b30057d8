/*
 * Decodes padded base64 in two layers: Base64Decode owns a scratch string, and Base64DecodeCore
 * writes into a raw buffer, looking each character up in a constant table. The core settles length
 * and padding first, then turns whole groups into three bytes each, then a partial group into one
 * or two. Since bad characters surface midway, the wrapper swaps its scratch into the output only
 * after success.
 */
#include "base/base64.h"

#include <utility>

#include "base/logging.h"

namespace base {

namespace {

constexpr signed char kInvalid = -1;

// Maps each byte to its 6-bit value, or kInvalid outside the alphabet
// ('=' included: padding is removed before decoding).
struct DecodeTable {
  constexpr DecodeTable() : values() {
    for (int i = 0; i < 256; ++i)
      values[i] = kInvalid;
    for (int i = 0; i < 26; ++i) {
      values['A' + i] = static_cast<signed char>(i);
      values['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
      values['0' + i] = static_cast<signed char>(52 + i);
    values[static_cast<unsigned char>('+')] = 62;
    values[static_cast<unsigned char>('/')] = 63;
  }
  signed char values[256];
};

constexpr DecodeTable kDecodeTable;

int SextetAt(const char* src, size_t i) {
  // The cast maps bytes from 0x80 up to indexes 128 to 255; as signed chars they would index
  // before the table.
  return kDecodeTable.values[static_cast<unsigned char>(src[i])];
}

}  // namespace

bool Base64Decode(StringView input, std::string* output) {
  DCHECK(output);
  // The core writes at most (size / 4) * 3 bytes, 6 for eight characters; the 2 extra are slack
  // that resize() trims.
  std::string scratch((input.size() / 4) * 3 + 2, '\0');
  const ptrdiff_t written =
      Base64DecodeCore(&scratch[0], input.data(), input.size());
  if (written < 0)
    return false;
  scratch.resize(static_cast<size_t>(written));
  output->swap(scratch);
  return true;
}

ptrdiff_t Base64DecodeCore(char* dest, const char* src, size_t src_len) {
  if (src_len == 0)
    return 0;
  if (src_len < 4 || src_len % 4 != 0)
    return -1;

  size_t length = src_len;
  if (src[length - 1] == '=') {
    --length;
    if (src[length - 1] == '=')
      --length;
  }

  const size_t full_groups = length / 4;
  char* out = dest;
  for (size_t g = 0; g < full_groups; ++g) {
    const size_t i = g * 4;
    const int a = SextetAt(src, i);
    const int b = SextetAt(src, i + 1);
    const int c = SextetAt(src, i + 2);
    const int d = SextetAt(src, i + 3);
    // kInvalid is negative, so one bad sextet makes the whole OR negative.
    if ((a | b | c | d) < 0)
      return -1;
    const unsigned bits =
        (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
        (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    *out++ = static_cast<char>(bits >> 16);
    *out++ = static_cast<char>((bits >> 8) & 0xff);
    *out++ = static_cast<char>(bits & 0xff);
  }

  // After removing at most two '=' from a multiple of four, a partial group
  // has two or three characters.
  const size_t tail = length % 4;
  // "Zm8=" arrives here as 25, 38, 60: (25 << 2) | (38 >> 4) is 102, 'f', and (6 << 4) | (60 >> 2)
  // is 111, 'o'.
  if (tail != 0) {
    const size_t i = full_groups * 4;
    const int a = SextetAt(src, i);
    const int b = SextetAt(src, i + 1);
    const int c = tail == 3 ? SextetAt(src, i + 2) : 0;
    if ((a | b | c) < 0)
      return -1;
    *out++ = static_cast<char>((a << 2) | (b >> 4));
    if (tail == 3)
      *out++ = static_cast<char>(((b & 0xf) << 4) | (c >> 2));
  }
  return out - dest;
}

}  // namespace base
