/*
 * Turns an outer frame back into its plaintext in two steps. OpenQualityPacket checks the length
 * field, cuts off the 18-byte header and has TeaDecipher undo the chained block cipher; it then
 * strips the padding the stream itself describes.
 */
#include "nuvela_base/data_report/test/quality_packet_opener.h"

namespace nuvela {
namespace test {
namespace {

constexpr size_t kOuterHeaderSize = 18;

uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> TeaDecipher(const std::vector<uint8_t>& cipher,
                                 const uint8_t key[16]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i)
    k[i] = ReadU32(key + 4 * i);
  std::vector<uint8_t> out(cipher.size());
  uint8_t previous_cipher[8] = {};
  uint8_t previous_pre[8] = {};
  for (size_t offset = 0; offset + 8 <= cipher.size(); offset += 8) {
    uint8_t t[8];
    // Chaining uses two values of the previous block: its deciphered form before the final XOR
    // goes in here, and its ciphertext is XORed out below. Both start as zeros.
    for (int i = 0; i < 8; ++i)
      t[i] = cipher[offset + i] ^ previous_pre[i];
    uint32_t y = ReadU32(t), z = ReadU32(t + 4);
    // Deciphering runs the 16 rounds backwards, so the sum starts at its final value, 0xE3779B90
    // modulo 2^32, and counts down.
    uint32_t sum = 0x9E3779B9u * 16;
    for (int r = 0; r < 16; ++r) {
      z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
      y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
      sum -= 0x9E3779B9u;
    }
    uint8_t x[8];
    WriteU32(x, y);
    WriteU32(x + 4, z);
    for (int i = 0; i < 8; ++i) {
      out[offset + i] = x[i] ^ previous_cipher[i];
      previous_cipher[i] = cipher[offset + i];
      previous_pre[i] = x[i];
    }
  }
  return out;
}

std::vector<uint8_t> OpenQualityPacket(const std::vector<uint8_t>& packet,
                                       const uint8_t key[16]) {
  if (packet.size() < kOuterHeaderSize || ReadU32(packet.data()) != packet.size())
    return {};
  const std::vector<uint8_t> cipher(packet.begin() + kOuterHeaderSize,
                                    packet.end());
  const std::vector<uint8_t> stream = TeaDecipher(cipher, key);
  if (stream.empty())
    return {};
  // The low three bits of the first byte give the padding length. With 6, an 80-byte plaintext
  // fills a 96-byte stream: it begins at 9, and the zeros take 89 to 95.
  const size_t pad = stream[0] & 7;
  const size_t begin = 1 + pad + 2;
  if (stream.size() < begin + 7)
    return {};
  for (size_t i = stream.size() - 7; i < stream.size(); ++i) {
    if (stream[i] != 0)
      return {};
  }
  return std::vector<uint8_t>(stream.begin() + begin, stream.end() - 7);
}

}  // namespace test
}  // namespace nuvela
