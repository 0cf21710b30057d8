/*
 * Two table lookups turn engine answers into completion codes, and a writer and a reader share the
 * text form of turn and id. The turn comes first, so the reader can stop at the first "#" and
 * leave any later one to the id.
 */
#include "sdk/voxcore/tts/internal/tts_completion_codes.h"

namespace nuvela {
namespace voxcore {
namespace tts {

int32_t MapOfflineStatus(int32_t status) {
  static constexpr int32_t kCodes[] = {0, 101, 2, 102, 103, 104, 105};
  // The bound comes from the table itself, so it follows when an entry is added.
  if (status < 0 || status >= static_cast<int32_t>(sizeof(kCodes) /
                                                   sizeof(kCodes[0]))) {
    return 100;
  }
  return kCodes[status];
}

int32_t MapOnlineCode(int32_t code) {
  static constexpr int32_t kCodes[] = {0, 200, 2, 1, 203, 201, 202};
  if (code < 0 ||
      code >= static_cast<int32_t>(sizeof(kCodes) / sizeof(kCodes[0]))) {
    return 200;
  }
  return kCodes[code];
}

std::string EncodeOfflineTextId(int32_t turn, const std::string& text_id) {
  return std::to_string(turn) + "#" + text_id;
}

bool ParseOfflineTextId(const std::string& encoded,
                        int32_t* turn,
                        std::string* text_id) {
  size_t p = 0;
  const size_t size = encoded.size();
  while (p < size && (encoded[p] == ' ' || (encoded[p] >= '\t' &&
                                            encoded[p] <= '\r'))) {
    ++p;
  }
  bool negative = false;
  if (p < size && (encoded[p] == '+' || encoded[p] == '-')) {
    negative = encoded[p] == '-';
    ++p;
  }
  const size_t digits_begin = p;
  // Unsigned arithmetic wraps instead of overflowing; only the low 32 bits
  // are kept anyway.
  uint64_t value = 0;
  while (p < size && encoded[p] >= '0' && encoded[p] <= '9') {
    value = value * 10 + static_cast<uint64_t>(encoded[p] - '0');
    ++p;
  }
  // Without a digit, p has not moved past digits_begin, so "+#t" fails here, before either output
  // is written.
  if (p == digits_begin || p >= size || encoded[p] != '#')
    return false;
  // Two's complement negation: for "-3" value becomes 2^64 - 3, whose low 32 bits, 0xFFFFFFFD,
  // read as -3.
  if (negative)
    value = ~value + 1;
  *turn = static_cast<int32_t>(static_cast<uint32_t>(value));
  text_id->assign(encoded, p + 1, std::string::npos);
  return true;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
