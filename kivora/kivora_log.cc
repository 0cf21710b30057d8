#include "kivora/kivora_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

namespace kivora {

namespace {

constexpr size_t kMessageBufferSize = 16384;

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash)
    return slash + 1;
  const char* backslash = strrchr(path, '\\');
  return backslash ? backslash + 1 : path;
}

}  // namespace

void KivoraLog(const char* file, int line, const char* /*function*/,
               const char* format, ...) {
  // Per thread, so that audio threads neither allocate nor share a buffer.
  thread_local char message[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  if (vsnprintf(message, sizeof(message), format, args) < 0)
    message[0] = '\0';
  va_end(args);
  // Standard output belongs to the program that links the runtime.
  fprintf(stderr, "[%s:%d] %s\n", BaseName(file ? file : ""), line, message);
}

int64_t KivoraSteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool KivoraLogThrottle::ShouldLog() {
  const int64_t now = clock_();
  if (last_ms_ != 0 && now - last_ms_ <= interval_ms_)
    return false;
  last_ms_ = now;
  return true;
}

}  // namespace kivora
