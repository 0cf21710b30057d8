#include "src/common/vek_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The delegate and its user data change together. Readers (any thread, the
// audio thread included) take no lock: a sequence counter that is odd while a
// writer is between its two stores makes them read again. Writers, which only
// run at configuration time, are serialised by a mutex.
std::atomic<uint32_t> g_sequence{0};
std::atomic<VekLogDelegate> g_delegate{nullptr};
std::atomic<void*> g_user_data{nullptr};
std::mutex g_writer_mutex;

// All accesses are sequentially consistent, so the two counter reads bracket
// the pair reads in one total order: equal even counts mean no writer stored
// in between.
void LoadDelegate(VekLogDelegate* delegate, void** user_data) {
  for (int attempt = 0;; ++attempt) {
    const uint32_t before = g_sequence.load();
    if ((before & 1) == 0) {
      *delegate = g_delegate.load();
      *user_data = g_user_data.load();
      if (g_sequence.load() == before)
        return;
    }
    if (attempt > 64)
      std::this_thread::yield();
  }
}

constexpr size_t kInitialBufferSize = 2048;

// The failure record of the stream this thread is processing, if any.
thread_local VekFailureRecord* t_failure_record = nullptr;

}  // namespace

VekFailureScope::VekFailureScope(VekFailureRecord* record)
    : previous_(t_failure_record) {
  t_failure_record = record;
}

VekFailureScope::~VekFailureScope() {
  t_failure_record = previous_;
}

void VekLog_InferenceFailed(const char* file, int line, const char* function,
                            const char* text) {
  VekFailureRecord* record = t_failure_record;
  if (record) {
    ++record->failures;
    if (record->said)
      return;
    record->said = 1;
  }
  VekLog_Print(file, line, function, kVekLogInferenceFailed, "%s", text);
}

void VekLog_SetDelegate(VekLogDelegate delegate, void* user_data) {
  std::lock_guard<std::mutex> lock(g_writer_mutex);
  g_sequence.fetch_add(1);
  g_delegate.store(delegate);
  g_user_data.store(user_data);
  g_sequence.fetch_add(1);
}

void VekLog_Print(const char* /*file*/, int /*line*/, const char* /*function*/,
                  int32_t level, const char* format, ...) {
  char* buffer = static_cast<char*>(malloc(kInitialBufferSize));
  if (!buffer)
    return;

  va_list args;
  va_start(args, format);
  va_list retry;
  va_copy(retry, args);
  const int needed = vsnprintf(buffer, kInitialBufferSize, format, args);
  va_end(args);
  if (needed < 0) {
    buffer[0] = '\0';
  } else if (static_cast<size_t>(needed) >= kInitialBufferSize) {
    // Keep the truncated text when the larger buffer cannot be had.
    char* larger = static_cast<char*>(realloc(buffer, needed + 1u));
    if (larger) {
      buffer = larger;
      vsnprintf(buffer, needed + 1u, format, retry);
    }
  }
  va_end(retry);

  VekLogDelegate delegate;
  void* user_data;
  LoadDelegate(&delegate, &user_data);
  // Standard output belongs to the host program: without a delegate the
  // line goes to standard error, in one write so that lines of concurrent
  // threads do not interleave.
  if (delegate) {
    delegate(user_data, level, buffer);
  } else {
    const size_t length = strlen(buffer);
    buffer[length] = '\n';
    fwrite(buffer, 1, length + 1, stderr);
  }
  free(buffer);
}
