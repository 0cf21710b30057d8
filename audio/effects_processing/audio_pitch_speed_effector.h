// AudioPitchSpeedEffector: changes the pitch (in octaves, -1..1) and the
// tempo (0.25..2) of a PCM stream through SoundTouch. Frames are pushed in
// and durations pulled out; the engine's output waits in a 19200-byte ring.
//
//   nuvela::AudioPitchSpeedEffector effector;
//   effector.SetPitch(0.5f);     // half an octave up
//   effector.SetSpeed(1.25f);    // 25 % faster
//   effector.PushFrame(frame);   // 20 ms of 48 kHz stereo
//   auto out = effector.PullFrame20ms();   // 3840 bytes, or null while the
//                                          // ring holds fewer
//
// ProcessInPlace changes the pitch of a frame in place (speed 1 only). The
// engine is made at the first push (or in-place call) and takes that
// frame's rate and channel count; a frame of another format makes a new
// engine. Samples are interleaved 16-bit; rates 1..384000 Hz, 1..16
// channels (other frames are ignored).
//
// Threading: every operation takes the effector's one lock, so control on
// one thread and pulls on the audio thread may meet.
#ifndef AUDIO_EFFECTS_PROCESSING_AUDIO_PITCH_SPEED_EFFECTOR_H_
#define AUDIO_EFFECTS_PROCESSING_AUDIO_PITCH_SPEED_EFFECTOR_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/ring_buffer.h"

namespace soundtouch {
class SoundTouch;
}  // namespace soundtouch

namespace nuvela {

class AudioPitchSpeedEffector {
 public:
  AudioPitchSpeedEffector();
  AudioPitchSpeedEffector(const AudioPitchSpeedEffector&) = delete;
  AudioPitchSpeedEffector& operator=(const AudioPitchSpeedEffector&) = delete;
  virtual ~AudioPitchSpeedEffector();

  // Octaves, clamped to -1..1.
  virtual void SetPitch(float octaves);
  virtual bool HasPitchChange();
  // Tempo factor, clamped to 0.25..2.
  virtual void SetSpeed(float speed);
  virtual bool HasSpeedChange();
  // An engine exists, or the pitch or the speed is changed.
  virtual bool IsActive();
  // Pitch-only processing at speed 1: the frame keeps its length (the
  // engine's latency shows as leading zeros). Nothing at another speed.
  virtual void ProcessInPlace(AudioFrame* frame);
  virtual int64_t BufferedBytes();
  virtual void PushFrame(const AudioFrame& frame);
  virtual std::shared_ptr<AudioFrame> PullFrame20ms();
  // rate x ms / 1000 sample frames at the pushed format, or null.
  virtual std::shared_ptr<AudioFrame> PullFrame(int32_t ms);
  // Makes the engine's remaining samples available.
  virtual void Flush();
  // Drops the engine and the ring; pitch and speed stay.
  virtual void Clear();
  // Clear, then pitch 0 and speed 1.
  virtual void Reset();

 private:
  bool EnsureEngineLocked(int32_t rate, int32_t channels);
  void DrainLocked();
  void ClearLocked();

  std::mutex mutex_;
  std::unique_ptr<soundtouch::SoundTouch> engine_;
  AudioFrame scratch_;
  RingBufferHolder ring_;
  int32_t bytes_per_frame_ = 0;
  int32_t engine_rate_ = 0;
  int32_t engine_channels_ = 0;
  float pitch_ = 0.0f;
  float speed_ = 1.0f;
  std::vector<float> floats_;
};

}  // namespace nuvela

#endif  // AUDIO_EFFECTS_PROCESSING_AUDIO_PITCH_SPEED_EFFECTOR_H_
