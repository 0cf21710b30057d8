/*
 * Hands audio frames between a capture and a playout thread through two queues under one mutex,
 * and decides from a model name whether a device is slow. Pushes raise running counts that pops
 * leave alone, so the lag is measured over all pushes since the last clear, not by queue length.
 * PushProcessed() compares the counts and empties everything once capture has led too often.
 */
#include "sdk/extensions/audio_vek_dsp/impl/vek_capture_cache_buffer.h"

#include <string.h>

#include <utility>

#include "audio/engine2/audio_device2/ios/device_model.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"vek-dsp", true};
constexpr int32_t kLogInfo = 0;

// A macro, so that __LINE__ is that of each call and not of one shared helper.
#define CACHE_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// Capture may run this many frames ahead before a push counts as overflow.
constexpr int32_t kMaxLead = 3;
// Overflowing pushes tolerated before the buffer is emptied.
constexpr int32_t kMaxOverflows = 100;

// A text shorter than the prefix, even an empty one, simply does not match.
bool StartsWithText(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

void VekCaptureCacheBuffer::PushCaptured(const AudioFrame& frame) {
  // The audio is copied before the lock is taken, so the other thread does not wait for the copy.
  auto copy = std::make_unique<AudioFrame>(frame.Clone());
  std::lock_guard<std::mutex> lock(mutex_);
  captured_.push_back(std::move(copy));
  ++captured_count_;
}

bool VekCaptureCacheBuffer::HasCaptured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !captured_.empty();
}

bool VekCaptureCacheBuffer::HasProcessed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !processed_.empty();
}

std::unique_ptr<AudioFrame> VekCaptureCacheBuffer::PopCaptured() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (captured_.empty())
    return nullptr;
  std::unique_ptr<AudioFrame> frame = std::move(captured_.front());
  captured_.pop_front();
  return frame;
}

std::unique_ptr<AudioFrame> VekCaptureCacheBuffer::PopProcessed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (processed_.empty())
    return nullptr;
  std::unique_ptr<AudioFrame> frame = std::move(processed_.front());
  processed_.pop_front();
  return frame;
}

void VekCaptureCacheBuffer::PushProcessed(std::unique_ptr<AudioFrame> frame) {
  if (!frame)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  processed_.push_back(std::move(frame));
  ++processed_count_;
  if (!cache_in_use_logged_) {
    cache_in_use_logged_ = true;
    CACHE_LOG(kLogInfo, "use cache buffer to queue dsp feeding.");
  }
  // With 5 frames captured and 1 processed the lead is 4, which is above 3 and counts. The count
  // is not lowered when the lead shrinks again, so overflows add up until a clear.
  if (captured_count_ - processed_count_ > kMaxLead)
    ++overflow_count_;
  if (overflow_count_ > kMaxOverflows) {
    CACHE_LOG(kLogInfo,
              "clean buffer because capture frame is too much than processed "
              "frame");
    // This also drops the frame queued just above. Clear() would lock mutex_ a second time, which
    // std::mutex does not allow.
    ClearLocked();
  }
}

void VekCaptureCacheBuffer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
}

// The caller must hold mutex_.
void VekCaptureCacheBuffer::ClearLocked() {
  captured_.clear();
  processed_.clear();
  captured_count_ = 0;
  processed_count_ = 0;
  overflow_count_ = 0;
  // Lets the next PushProcessed() announce the use of the buffer again.
  cache_in_use_logged_ = false;
  CACHE_LOG(kLogInfo, "clean buffer.");
}

// Numbers inside the names are compared as numbers: "iPhone10,1" ranks after "iPhone9,0", though
// plain text order would put it before. Names of other families, and an empty name, are not
// low-performance.
bool IsLowPerformanceDeviceModel(const std::string& model) {
  if (StartsWithText(model, "iPhone"))
    return CompareNumeric(model, "iPhone9,0") < 0;
  if (StartsWithText(model, "iPad"))
    return CompareNumeric(model, "iPad6,0") < 0;
  return StartsWithText(model, "iPod") || StartsWithText(model, "Watch");
}

bool IsLowPerformanceDevice() {
  static const bool low = IsLowPerformanceDeviceModel(CurrentDeviceModel());
  return low;
}

}  // namespace nuvela
