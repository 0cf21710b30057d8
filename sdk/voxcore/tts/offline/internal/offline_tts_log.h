// OfflineTtsLog: the one log entry of the offline synthesis front end and
// engine. Every line goes through the SDK logging pipeline with the tag
// "[OfflineTTS]" and the caller's source file and line.
//
//   OFFLINE_TTS_LOG(2, "invalid UTF-8 at byte %zu: %s", at, what);
//   // "... [OfflineTTS] invalid UTF-8 at byte 3: ..." at error severity
//
// Severities: 0 info, 1 warning, 2 error. The message is formatted in full
// before the pipeline's level filter sees it, and is always passed as one
// "%s" argument, so the pipeline's value-change filter never drops it.
//
// Threading: callable on any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_LOG_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_LOG_H_

#include <stdint.h>

#include "base/compiler_specific.h"

namespace voxcore {
namespace offline {

// Severities accepted by OfflineTtsLog.
enum OfflineTtsSeverity : int32_t {
  kOfflineTtsInfo = 0,
  kOfflineTtsWarning = 1,
  kOfflineTtsError = 2,
};

// The tag text every line carries (in brackets).
extern const char kOfflineTtsTag[];

// Formats |format| with printf rules and logs it tagged at |severity|.
void OfflineTtsLog(int32_t severity,
                   const char* file,
                   int32_t line,
                   const char* format,
                   ...) PRINTF_FORMAT(4, 5);

}  // namespace offline
}  // namespace voxcore

#define OFFLINE_TTS_LOG(severity, ...) \
  ::voxcore::offline::OfflineTtsLog((severity), __FILE__, __LINE__, __VA_ARGS__)

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_OFFLINE_TTS_LOG_H_
