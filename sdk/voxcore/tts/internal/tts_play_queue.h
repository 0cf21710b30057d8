// TTSPlayQueue: synthesized audio waiting for the synthesis player. The
// pipeline pushes frames as the engines deliver them; the player pulls a
// few milliseconds at a time on the real-time audio thread; once all
// synthesis is done the pipeline marks the queue draining, and the first
// pull that finds it empty and draining lets the player report the end of
// playback.
//
//   TTSPlayQueue queue;
//   queue.Push(frame);  // 16 kHz mono, 1000 samples (2000 bytes)
//   std::vector<uint8_t> pcm;
//   pcm.reserve(4096);
//   TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
//   // pull.bytes == 640, pull.started == the frame (its playout begins)
//   // ... twice more 640 bytes, then the last 80 ...
//   queue.SetDraining();
//   queue.ReadAudio(20, &pcm).draining;  // true: empty and draining
//   queue.TakeDraining();                 // true once, then false
//
// A pull copies ms x rate x bytes per sample x channels / 1000 bytes,
// rounded down to whole sample frames and at least one, at most what is
// left of the front frame: a pull never spans two frames, so rate and
// channels describe every byte it returns.
//
// Threading: every method may be called on any thread; one lock guards the
// queue and is held only while bytes are copied. ReadAudio allocates
// nothing when |pcm| already has the capacity it needs, logs nothing, and
// leaves the freeing of a used-up frame to the next Push or Reset.
#ifndef SDK_VOXCORE_TTS_INTERNAL_TTS_PLAY_QUEUE_H_
#define SDK_VOXCORE_TTS_INTERNAL_TTS_PLAY_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/voxcore/tts/realtime_tts_listener.h"

namespace nuvela {
namespace voxcore {
namespace tts {

class TTSPlayQueue {
 public:
  // What one pull returns besides its bytes.
  struct Pull {
    size_t bytes = 0;  // copied to the front of the caller's buffer
    int32_t sample_rate = 0;  // Hz; 0 when |bytes| is 0
    int32_t channels = 0;     // 0 when |bytes| is 0
    // Only when |bytes| is 0: all synthesis is done.
    bool draining = false;
    // The frame whose playout this pull began, null otherwise. Shared, not
    // copied: the audio thread hands it on without allocating.
    std::shared_ptr<const SynthesizeAudioFrame> started;
  };

  TTSPlayQueue() = default;
  TTSPlayQueue(const TTSPlayQueue&) = delete;
  TTSPlayQueue& operator=(const TTSPlayQueue&) = delete;

  // Appends a frame. A frame without PCM or without a positive sample
  // rate, channel count and whole-byte bit width cannot be played and is
  // dropped: false.
  bool Push(SynthesizeAudioFrame frame);

  // Copies the next at most |ms| milliseconds of the front frame into
  // |pcm| (resized to the bytes copied).
  Pull ReadAudio(int ms, std::vector<uint8_t>* pcm);

  // All synthesis is done: the end of playback may be reported.
  void SetDraining();
  // Clears the draining mark; true when it was set (the end of playback is
  // to be reported, once).
  bool TakeDraining();

  // Drops every frame and the draining mark.
  void Reset();

  // Frames waiting, the front one included.
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::shared_ptr<const SynthesizeAudioFrame>> frames_;
  // The frame a pull used up last, kept so that its memory is not freed on
  // the real-time audio thread.
  std::shared_ptr<const SynthesizeAudioFrame> retired_;
  // Bytes of the front frame already pulled.
  size_t offset_ = 0;
  bool draining_ = false;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_TTS_PLAY_QUEUE_H_
