/*
 * Expands a printf-style message into a string and passes it, with the caller's file and line, to
 * the SDK logger under one fixed tag.
 */
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

#include <stdarg.h>

#include <string>

#include "base/strings/stringprintf.h"
#include "nuvela_base/logger/logging.h"

namespace voxcore {
namespace offline {

const char kOfflineTtsTag[] = "OfflineTTS";

void OfflineTtsLog(int32_t severity,
                   const char* file,
                   int32_t line,
                   const char* format,
                   ...) {
  std::string message;
  va_list args;
  va_start(args, format);
  base::StringAppendV(&message, format, args);
  va_end(args);
  static const nuvela::LogTag kTag{kOfflineTtsTag, true};
  // The message is already expanded, so a percent sign inside it must not be parsed again.
  nuvela::LogPrintTagged(severity, file, line, &kTag, "%s", message.c_str());
}

}  // namespace offline
}  // namespace voxcore
