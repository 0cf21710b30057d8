/*
 * Builds the dump file name from a row of underscores, copying over only those id bytes that pass
 * the name test.
 */
#include "sdk/voxcore/tts/internal/tts_receive_dump.h"

#include <algorithm>

namespace nuvela {
namespace voxcore {
namespace tts {

namespace {

bool IsPlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string TtsReceiveDumpFileName(const std::string& text_id,
                                   int32_t sample_rate,
                                   int32_t channels) {
  const size_t size = std::min(text_id.size(), kMaxDumpTextIdBytes);
  std::string name(size, '_');
  for (size_t i = 0; i < size; ++i) {
    const char c = text_id[i];
    // Neighbours are looked up in the uncut id: a dot in the last kept position becomes "_" if the
    // first byte cut off is a dot too.
    const bool lone_dot = c == '.' && (i == 0 || text_id[i - 1] != '.') &&
                          (i + 1 >= text_id.size() || text_id[i + 1] != '.');
    if (IsPlainNameByte(c) || lone_dot)
      name[i] = c;
  }
  return name + "_" + std::to_string(sample_rate) + "-" +
         std::to_string(channels) + ".pcm";
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
