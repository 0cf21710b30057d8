// The log prefix and severities of the realtime synthesis pipeline and its
// parts: every line begins "[voxcore-tts]".
//
//   REALTIME_TTS_LOG(kRealtimeTtsWarning, "appendText after end, reject");
#ifndef SDK_VOXCORE_TTS_INTERNAL_REALTIME_TTS_LOG_H_
#define SDK_VOXCORE_TTS_INTERNAL_REALTIME_TTS_LOG_H_

#include <stdint.h>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace voxcore {
namespace tts {

// LogPrint's severities.
inline constexpr int32_t kRealtimeTtsInfo = 0;
inline constexpr int32_t kRealtimeTtsWarning = 1;
inline constexpr int32_t kRealtimeTtsError = 2;

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#define REALTIME_TTS_LOG(severity, format, ...)      \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, \
                     "[voxcore-tts]" format, ##__VA_ARGS__)

#endif  // SDK_VOXCORE_TTS_INTERNAL_REALTIME_TTS_LOG_H_
