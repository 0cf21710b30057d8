// TTSPlayQueue: synthesized audio waiting for the synthesis player. The
// pipeline pushes frames as the engines deliver them; the player pulls a
// few milliseconds at a time on the real-time audio thread; "nuvela_main"
// takes the frames whose playout began, to announce them, and frees the
// used-up ones. Once all synthesis is done the pipeline marks the queue
// draining, and the first pull that finds it empty and draining lets the
// player report the end of playback.
//
//   TTSPlayQueue queue;
//   queue.Push(frame);  // 16 kHz mono, 1000 samples (2000 bytes)
//   std::vector<uint8_t> pcm;
//   pcm.reserve(4096);
//   TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
//   // pull.bytes == 640, pull.began == true (the frame's playout began)
//   // ... twice more 640 bytes, then the last 80 ...
//   TTSPlayQueue::Frames begun;
//   queue.TakeBegun(&begun);              // {frame}, once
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
// queue and is held only while bytes or pointers are copied. ReadAudio
// allocates and frees nothing when |pcm| already has the capacity it
// needs, and logs nothing: a frame stays in the queue, shared and
// read-only, until TakeBegun or Reset hands it out or frees it.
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
    // This pull began a frame's playout; TakeBegun hands that frame out.
    bool began = false;
  };
  // Frames in playout order, shared with the queue while it still reads
  // them.
  using Frames = std::vector<std::shared_ptr<const SynthesizeAudioFrame>>;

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

  // Appends to |begun| every frame whose playout began since the last
  // TakeBegun or Reset, in playout order, each once; frees the used-up
  // ones (their last reference aside from |begun|) on the caller's thread.
  void TakeBegun(Frames* begun);

  // Drops every frame and the draining mark. Frames whose playout began
  // and that TakeBegun has not handed out yet go to |begun| when given.
  void Reset(Frames* begun = nullptr);

  // Frames waiting, the one being played included.
  size_t size() const;
  // Milliseconds of audio not pulled yet (rounded down per frame).
  int64_t QueuedMs() const;

 private:
  // Hands out the begun frames not handed out yet; lock held.
  void TakeBegunLocked(Frames* begun);

  mutable std::mutex lock_;
  // Used-up frames first (kept until TakeBegun, so that the real-time
  // audio thread frees nothing), then the one being played, then those
  // waiting.
  std::deque<std::shared_ptr<const SynthesizeAudioFrame>> frames_;
  // Index of the frame the next pull reads, and the bytes of it already
  // pulled.
  size_t read_ = 0;
  size_t offset_ = 0;
  // Frames before this index were handed out by TakeBegun.
  size_t handed_out_ = 0;
  bool draining_ = false;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_INTERNAL_TTS_PLAY_QUEUE_H_
