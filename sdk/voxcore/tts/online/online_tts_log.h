// The log prefixes and severities of the online synthesis engine: lines of
// the engine begin "[voxcore-tts][online]", those of its event client
// "[voxcore-tts][sseclient]".
//
//   ONLINE_TTS_LOG(kOnlineTtsWarning, "DeliverPcmFrames client gone ...");
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LOG_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LOG_H_

#include <stdint.h>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace voxcore {
namespace tts {

// LogPrint's severities.
inline constexpr int32_t kOnlineTtsInfo = 0;
inline constexpr int32_t kOnlineTtsWarning = 1;
inline constexpr int32_t kOnlineTtsError = 2;

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#define ONLINE_TTS_LOG(severity, format, ...)        \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, \
                     "[voxcore-tts][online]" format, ##__VA_ARGS__)
#define SSE_CLIENT_LOG(severity, format, ...)        \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, \
                     "[voxcore-tts][sseclient]" format, ##__VA_ARGS__)

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LOG_H_
