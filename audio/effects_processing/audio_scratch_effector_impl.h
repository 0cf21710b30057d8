// AudioScratchEffectorImpl: plays pushed PCM at a variable rate (the
// "scratch" speed, -12..12 times normal, negative for reverse), ramping the
// rate linearly across each pulled frame and, when the direction turns,
// down to standstill over the frame's first half and up again over its
// second. It always reads its input forwards; reversing the input is the
// caller's part.
//
//   nuvela::AudioScratchEffectorImpl scratch;
//   scratch.SetEnabled(1);
//   scratch.PushFrame(frame);            // input waits in a 53760-byte ring
//   scratch.SetRate(-1.0f);
//   auto out = scratch.PullFrame20ms();  // 20 ms through zero to -1, or
//                                        // null while input is short
//
// Frames are interleaved 16-bit PCM; a frame of another rate or channel
// count than the previous ones starts the stream over. Pushed bytes that
// do not fit the ring are dropped ("Drop frame. data size: %zu").
//
// Threading: every operation takes the effector's one lock.
#ifndef AUDIO_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_IMPL_H_
#define AUDIO_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_IMPL_H_

#include <stdint.h>

#include <memory>
#include <mutex>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/pooled_memory.h"
#include "nuvela_base/core/ring_buffer.h"

namespace nuvela {

class AudioScratchEffectorImpl {
 public:
  AudioScratchEffectorImpl();
  AudioScratchEffectorImpl(const AudioScratchEffectorImpl&) = delete;
  AudioScratchEffectorImpl& operator=(const AudioScratchEffectorImpl&) = delete;
  virtual ~AudioScratchEffectorImpl();

  // A change resets the rates to 1 and the stream.
  virtual void SetEnabled(int32_t enabled);
  virtual int32_t IsEnabled();
  // Only while enabled: clamped to -12..12.
  virtual void SetRate(float rate);
  virtual void PushFrame(const AudioFrame& frame);
  virtual std::shared_ptr<AudioFrame> PullFrame20ms();
  // ms x rate / 1000 sample frames, or null when disabled or short of input.
  virtual std::shared_ptr<AudioFrame> PullFrame(int32_t ms);
  // Empties the input; the next frame starts at the current rate.
  virtual void Restart();
  virtual void Disable();

 private:
  void ResetStreamLocked();
  int64_t InputBytes(double from, double to, int64_t frames) const;
  // Writes |frames| output frames from |out| on, the speed going from |from|
  // to |to|; reads at most |*budget| bytes of input.
  void RunRamp(double from, double to, int64_t frames, int16_t* out,
               int64_t* budget);
  bool RefillLocked(int64_t* budget);

  std::mutex mutex_;
  int32_t enabled_ = 0;
  RingBufferHolder ring_;
  PooledByteArray work_;
  int64_t work_samples_ = 0;  // 16-bit samples in |work_|
  bool initialised_ = false;
  int32_t rate_hz_ = 0;
  int32_t channels_ = 0;
  int16_t last_left_ = 0;
  int16_t last_right_ = 0;
  double position_ = 0;
  double frame_start_position_ = 0;
  bool restart_ = false;
  double rate_ = 1.0;
  double previous_rate_ = 1.0;
  int extra_reads_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_EFFECTS_PROCESSING_AUDIO_SCRATCH_EFFECTOR_IMPL_H_
