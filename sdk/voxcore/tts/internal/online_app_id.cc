/*
 * Turns the text of an id into a number in one pass, stopping at the first non-digit.
 */
#include "sdk/voxcore/tts/internal/online_app_id.h"

namespace nuvela {
namespace voxcore {
namespace tts {

uint32_t OnlineAppIdFromString(const std::string& text) {
  size_t p = 0;
  while (p < text.size() &&
         (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) {
    ++p;
  }
  uint64_t value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(text[p] - '0');
    // Checked after each digit, so the 64-bit value can never wrap.
    if (value > UINT32_MAX)
      return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
