/*
 * Refuses whatever it is asked to open: the answer is -1 for every URL, which is not among the
 * codes that end the factory's search.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_dummy.h"

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {
constexpr int32_t kDummyOpenLogSeverity = 0;  // info
constexpr int32_t kOpenLogInterval = 1000;
}  // namespace

int32_t MusicResourceDecoderDummy::Open(const std::string&) {
  LogPrintLimited(kDummyOpenLogSeverity, __FILE__, __LINE__, kOpenLogInterval,
                  "Used ffmpeg dummy decoder to open file!");
  return -1;
}

}  // namespace nuvela
