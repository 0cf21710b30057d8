// The tags audio components put on their log lines, and the repeat limit
// of warnings about bad input on audio threads.
//
//   nuvela::LogPrintTaggedLimited(1, __FILE__, __LINE__, &nuvela::kAudioIoLogTag,
//                                 nuvela::kAudioBadInputLogIntervalMs,
//                                 "%sdropped %d bytes", "", n);
//   // "[audio_log][audio-io]dropped 7 bytes", at most once per 20 s
#ifndef AUDIO_COMMON_AUDIO_LOG_TAGS_H_
#define AUDIO_COMMON_AUDIO_LOG_TAGS_H_

#include <stdint.h>

#include "nuvela_base/logger/logging.h"

namespace nuvela {

inline constexpr LogTag kAudioTrackLogTag{"audio_log][audio-track", true};
inline constexpr LogTag kAudioIoLogTag{"audio_log][audio-io", true};
inline constexpr LogTag kAudioDeviceLogTag{"audio_log][audio-device", true};
inline constexpr LogTag kAudioBgmLogTag{"audio_log][audio-bgm", true};

// Bad input arrives once per frame; one line per interval is enough.
inline constexpr int32_t kAudioBadInputLogIntervalMs = 20000;

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_LOG_TAGS_H_
