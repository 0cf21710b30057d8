/*
 * Registers itself as the log delegate and stores each line under a mutex, which the readers take
 * as well.
 */
#include "src/common/test/log_capture.h"

#include "src/common/vek_log.h"

VekLogCapture::VekLogCapture() {
  VekLog_SetDelegate(&VekLogCapture::OnLine, this);
}

VekLogCapture::~VekLogCapture() {
  // Detaches in the destructor body, while |mutex_| and |lines_| still exist; members are
  // destroyed only after it.
  VekLog_SetDelegate(nullptr, nullptr);
}

std::vector<VekLogLine> VekLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t VekLogCapture::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const VekLogLine& line : lines_)
    count += line.text.find(fragment) != std::string::npos ? 1 : 0;
  return count;
}

void VekLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void VekLogCapture::OnLine(void* self, int32_t level, const char* text) {
  VekLogCapture* capture = static_cast<VekLogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  // The text is copied into a std::string, so the caller's pointer is not kept.
  capture->lines_.push_back({level, text});
}
