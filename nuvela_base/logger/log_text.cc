#include "nuvela_base/logger/log_text.h"

namespace nuvela {
namespace {

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest UTF-8 character.
constexpr size_t kMaxCharacterBytes = 4;

}  // namespace

std::string TextForLog(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  size_t cut = max_bytes;
  // Back to the start of the character the cut falls in; invalid input
  // (continuation bytes without a start) is cut where it is.
  while (cut > 0 && max_bytes - cut < kMaxCharacterBytes - 1 &&
         IsContinuationByte(text[cut])) {
    --cut;
  }
  if (IsContinuationByte(text[cut]))
    cut = max_bytes;
  std::string out(text.substr(0, cut));
  out += "...(";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace nuvela
