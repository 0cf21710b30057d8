// FrameSplitter: cuts 16-bit PCM pieces of any length into frames of one
// fixed duration (20 ms in this system), carrying each piece's frame
// information; where a frame is assembled from several pieces their
// information is merged, weighted by duration. Frames that get no
// timestamp from their input are stamped by the timestamp correction.
//
//   auto splitter = nuvela::CreateFrameSplitter(20);
//   splitter->Push(pcm, 1920, 48000, 2, 0);   // 10 ms
//   splitter->CachedMs();                      // 10
//   splitter->Push(pcm, 1920, 48000, 2, 0);
//   auto frame = splitter->Pop();              // 3840 bytes, 20 ms
//
// The frame size is 2 x channels x (duration x rate / 1000) bytes. A change
// of rate or channels drops the unfinished partial frame. Pieces with a rate
// or channel count <= 0, or whose frame size is 0, are dropped (one limited
// warning); trailing bytes short of a whole sample frame are cut.
//
// Threading: not locked; the owner serialises the calls.
#ifndef AUDIO_ENGINE2_FRAME_SPLITTER_H_
#define AUDIO_ENGINE2_FRAME_SPLITTER_H_

#include <stdint.h>

#include <memory>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class PresentationTimestamp;

// The per-frame information that travels with the samples.
struct AudioFrameInfo {
  float voice_probability = -1;
  int16_t level = 0;
  bool muted = false;
  uint32_t capture_timestamp = 0;
  int32_t music_detect_result = 0;
  SharedByteBuffer side_data;
};

// The information of |frame|; side data shared when not empty.
AudioFrameInfo ReadFrameInfo(const AudioFrame& frame);
// Level, mute (zeroing the frame's bytes), probability, capture timestamp,
// music result and, when present, a copy of the side data.
void ApplyFrameInfo(AudioFrame* frame, const AudioFrameInfo& info);
// Level and probability weighted by the durations (ms); muted when either
// is muted and they differ, else their common flag. Other fields fresh.
AudioFrameInfo MergeFrameInfo(const AudioFrameInfo& a,
                              const AudioFrameInfo& b,
                              float weight_a,
                              float weight_b);

class FrameSplitter {
 public:
  virtual ~FrameSplitter() = default;
  // Pushes |length| bytes of interleaved PCM; |timestamp| 0 asks the
  // timestamp correction for one.
  virtual void Push(const void* bytes,
                    int32_t length,
                    int32_t sample_rate,
                    int32_t channels,
                    uint32_t timestamp) = 0;
  // Pushes a PCM frame's bytes, format, timestamp and information.
  virtual void Push(const AudioFrame& frame) = 0;
  // The oldest complete frame, removed; null when none.
  virtual std::shared_ptr<AudioFrame> Pop() = 0;
  // Duration of the complete frames plus the partial frame, in whole ms.
  virtual int32_t CachedMs() = 0;
  // Drops the complete frames, empties the partial one and resets the
  // timestamp correction.
  virtual void Clear() = 0;
};

// |timestamps| and |tick_clock| (null: the process-wide ones) must outlive
// the splitter.
std::shared_ptr<FrameSplitter> CreateFrameSplitter(
    int32_t duration_ms,
    PresentationTimestamp* timestamps = nullptr,
    const base::TickClock* tick_clock = nullptr);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_FRAME_SPLITTER_H_
