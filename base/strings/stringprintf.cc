#include "base/strings/stringprintf.h"

#include <errno.h>
#include <stdio.h>

#include <memory>

namespace base {

namespace {

constexpr size_t kStackBufferSize = 1024;
// Larger outputs are taken for a runaway format rather than a real line.
constexpr size_t kMaxHeapBufferSize = 32 * 1024 * 1024;

// Restores errno on every way out of StringAppendV.
class ScopedErrnoRestorer {
 public:
  ScopedErrnoRestorer() { SaveAndClearErrno(&saved_errno_); }
  ScopedErrnoRestorer(const ScopedErrnoRestorer&) = delete;
  ScopedErrnoRestorer& operator=(const ScopedErrnoRestorer&) = delete;
  ~ScopedErrnoRestorer() { errno = saved_errno_; }

 private:
  int saved_errno_;
};

int FormatWithCopy(char* buffer, size_t size, const char* format, va_list ap)
    PRINTF_FORMAT(3, 0);

int FormatWithCopy(char* buffer, size_t size, const char* format, va_list ap) {
  va_list ap_copy;
  va_copy(ap_copy, ap);
  int result = vsnprintf(buffer, size, format, ap_copy);
  va_end(ap_copy);
  return result;
}

}  // namespace

void SaveAndClearErrno(int* saved_errno) {
  *saved_errno = errno;
  errno = 0;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  ScopedErrnoRestorer errno_restorer;

  char stack_buffer[kStackBufferSize];
  int result = FormatWithCopy(stack_buffer, sizeof(stack_buffer), format, ap);
  if (result >= 0 && static_cast<size_t>(result) < sizeof(stack_buffer)) {
    dst->append(stack_buffer, result);
    return;
  }

  size_t size = sizeof(stack_buffer);
  for (;;) {
    if (result < 0) {
      // Only a result too large for an int is worth a bigger buffer; other
      // errors (a bad wide character, a bad format) do not go away.
      if (errno != 0 && errno != EOVERFLOW)
        return;
      size *= 2;
    } else {
      size = static_cast<size_t>(result) + 1;
    }
    if (size > kMaxHeapBufferSize)
      return;

    std::unique_ptr<char[]> heap_buffer(new char[size]());
    result = FormatWithCopy(heap_buffer.get(), size, format, ap);
    if (result >= 0 && static_cast<size_t>(result) < size) {
      dst->append(heap_buffer.get(), result);
      return;
    }
  }
}

}  // namespace base
