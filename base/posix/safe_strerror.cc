#include "base/posix/safe_strerror.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace base {

namespace {

// strerror_r comes in two flavours. The XSI one returns 0 or an error number
// and always writes into the buffer; it is used as is.
[[maybe_unused]] int AdaptStrerrorResult(int result, char*, size_t) {
  return result;
}

// The GNU one returns the text, which may be a static string instead of the
// buffer; it cannot fail. Copy the text into the buffer, truncating.
[[maybe_unused]] int AdaptStrerrorResult(char* result,
                                         char* buffer,
                                         size_t size) {
  if (result != buffer) {
    size_t length = strnlen(result, size - 1);
    memcpy(buffer, result, length);
    buffer[length] = '\0';
  }
  return 0;
}

}  // namespace

void SafeStrerror(int error, char* buffer, size_t size) {
  if (!buffer || size == 0)
    return;
  int saved_errno = errno;
  errno = 0;
  int result =
      AdaptStrerrorResult(strerror_r(error, buffer, size), buffer, size);
  if (result == 0) {
    buffer[size - 1] = '\0';
  } else {
    // Some implementations report the reason in errno, others as the result.
    int reason = errno != 0 ? errno : result;
    snprintf(buffer, size, "Error %d while retrieving error %d", reason, error);
  }
  errno = saved_errno;
}

std::string SafeStrerror(int error) {
  char buffer[256];
  SafeStrerror(error, buffer, sizeof(buffer));
  return std::string(buffer);
}

}  // namespace base
