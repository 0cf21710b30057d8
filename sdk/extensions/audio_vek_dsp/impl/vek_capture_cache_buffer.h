// VekCaptureCacheBuffer: two frame queues that let the audio-processing
// filter process capture frames one per playout frame (loudspeaker route with
// playback), so echo cancellation always has the matching far-end frame.
// Captured frames wait in one queue; frames processed during playout wait in
// the other until the next capture call takes them out.
//
//   VekCaptureCacheBuffer cache;
//   cache.PushCaptured(frame);                    // capture thread
//   std::unique_ptr<AudioFrame> f = cache.PopCaptured();   // playout thread
//   ... process *f ...
//   cache.PushProcessed(std::move(f));
//   cache.PopProcessed();                         // capture thread
//
// When capture stays more than 3 frames ahead of processing at more than 100
// processed pushes since the last clear, the buffer empties itself.
//
// IsLowPerformanceDevice: whether the device is an older model (iPhone before
// 9, iPad before 6, any iPod or Watch), worked out once per process from
// SystemInfo::GetDeviceModel ("x86_64" on Linux: not low-performance).
//
// Threading: every operation on any thread; one mutex per buffer, held for
// each operation.
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_CAPTURE_CACHE_BUFFER_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_CAPTURE_CACHE_BUFFER_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "audio/common/audio_frame.h"

namespace nuvela {

class VekCaptureCacheBuffer {
 public:
  VekCaptureCacheBuffer() = default;
  VekCaptureCacheBuffer(const VekCaptureCacheBuffer&) = delete;
  VekCaptureCacheBuffer& operator=(const VekCaptureCacheBuffer&) = delete;

  // Queues a copy of |frame|.
  void PushCaptured(const AudioFrame& frame);
  bool HasCaptured();
  bool HasProcessed();
  // The oldest frame, or null when the queue is empty.
  std::unique_ptr<AudioFrame> PopCaptured();
  std::unique_ptr<AudioFrame> PopProcessed();
  // Queues |frame| (null is ignored), then runs the overflow check.
  void PushProcessed(std::unique_ptr<AudioFrame> frame);
  // Empties both queues and zeroes the counts.
  void Clear();

 private:
  void ClearLocked();

  std::mutex mutex_;
  int32_t captured_count_ = 0;   // guarded by |mutex_|
  int32_t processed_count_ = 0;  // guarded by |mutex_|
  int32_t overflow_count_ = 0;   // guarded by |mutex_|
  bool cache_in_use_logged_ = false;                  // guarded by |mutex_|
  std::deque<std::unique_ptr<AudioFrame>> captured_;  // guarded by |mutex_|
  std::deque<std::unique_ptr<AudioFrame>> processed_;  // guarded by |mutex_|
};

// Cached after the first call.
bool IsLowPerformanceDevice();
// The rule itself, for one model identifier.
bool IsLowPerformanceDeviceModel(const std::string& model);

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_IMPL_VEK_CAPTURE_CACHE_BUFFER_H_
