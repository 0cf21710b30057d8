#include "platform/foundation/ns_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace {

// Writes all of |data|, retrying after signals and short writes, so that one
// message stays one piece on the terminal when threads log at once.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

void NSLog(const char* format, ...) {
  // The system log must not disturb the caller's errno.
  const int saved_errno = errno;

  char stack_buffer[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(stack_buffer, sizeof(stack_buffer), format, args);
  va_end(args);
  if (length < 0) {
    errno = saved_errno;
    return;
  }
  if (static_cast<size_t>(length) < sizeof(stack_buffer)) {
    WriteAll(STDERR_FILENO, stack_buffer, static_cast<size_t>(length));
    errno = saved_errno;
    return;
  }

  const size_t size = static_cast<size_t>(length) + 1;
  std::unique_ptr<char[]> heap_buffer(new char[size]);
  va_start(args, format);
  length = vsnprintf(heap_buffer.get(), size, format, args);
  va_end(args);
  if (length >= 0)
    WriteAll(STDERR_FILENO, heap_buffer.get(), static_cast<size_t>(length));
  errno = saved_errno;
}
