// TakenPlayout: the playout the I/O service made ahead of the device and
// has not handed it yet, chunk by chunk, with what each track gave to every
// chunk, so that a stopped track's share can be taken out of it while the
// other tracks' samples stay exactly as they were made.
//
//   TakenPlayout taken;
//   taken.BeginChunk(3840);                            // 20 ms, 48 kHz stereo
//   mixer->Mix(48000, 2, chunk, 3840, false, &taken);   // the tracks' shares
//   ... playout volume, filters ...
//   taken.EndChunk(chunk, volume->applied_gain(), {});  // what was made
//   taken.Hand(1920);               // the device has the first 10 ms
//   taken.Remove({stopped}, kept, 1920);  // the other 10 ms, remade
//
// A chunk is remade without a track by the road's stateless steps that
// made it, on what the mixer makes without that track's frame (the others'
// frames added with saturation, in their order): times the playout gain
// (VolumeProcessor::ScaleBy), then, where the road went mono, the
// converter's arithmetic written into every channel of each sample frame
// (PcmFormatConverter: stereo as (L + R) / 2, or (L - R) / 2 where it had
// decided the channels were in anti-phase; three or more channels as their
// sum / count, each truncated toward zero). EndChunk checks that the chunk
// as made is that function of its shares; where it is not (a boost's
// limiter, an interceptor or effect filter that changed it: state or user
// code that cannot be run again) the chunk cannot be taken apart, and is
// silenced instead.
//
// PCM is interleaved signed 16-bit; sizes are in bytes, even. Not
// synchronised: one thread at a time (the I/O service's player mutex).
// Allocates only while its chunk and share storage grows to the largest
// request.
#ifndef AUDIO_ENGINE2_IO_SERVICE_TAKEN_PLAYOUT_H_
#define AUDIO_ENGINE2_IO_SERVICE_TAKEN_PLAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/remote_audio_mixer.h"

namespace nuvela {

class TakenPlayout : public MixShareSink {
 public:
  using Tracks = std::vector<std::weak_ptr<AudioTrackReader>>;

  TakenPlayout() = default;
  TakenPlayout(const TakenPlayout&) = delete;
  TakenPlayout& operator=(const TakenPlayout&) = delete;
  ~TakenPlayout() = default;

  // A chunk of |bytes| is made after what is kept; its shares follow.
  void BeginChunk(size_t bytes);
  // MixShareSink: a share of the chunk begun last.
  void OnShare(const std::weak_ptr<AudioTrackReader>& track,
               const int16_t* samples,
               size_t bytes) override;
  // How the road turned a chunk mono.
  struct Mono {
    int32_t channels = 0;     // of the interleaved frames; 0: it did not
    bool difference = false;  // stereo as (L - R) / 2
  };

  // The chunk begun last as the road made it (its |bytes|), the playout
  // gain it was made with, and how it went mono.
  void EndChunk(const int16_t* made, int32_t gain_q16, Mono mono);
  // The first |bytes| kept were handed to the device.
  void Hand(size_t bytes);
  // Nothing is kept any more.
  void Clear();

  // Takes the shares of |tracks| out of |kept|, which holds the |bytes| kept
  // (from the first not handed): each chunk that held one is remade from the
  // others' shares, or silenced. Kept bytes no chunk covers are silenced.
  // True when a chunk held a share of |tracks|.
  bool Remove(const Tracks& tracks, int16_t* kept, size_t bytes);
  // Whether what is kept holds anything a track gave.
  bool HoldsShares() const;
  // The bytes the kept chunks cover.
  size_t kept_bytes() const;

 private:
  struct Share {
    std::weak_ptr<AudioTrackReader> track;
    std::vector<int16_t> samples;
  };
  struct Chunk {
    size_t bytes = 0;
    // The chunk as made is its shares' sum at |gain_q16|, gone mono as
    // below.
    bool exact = false;
    int32_t gain_q16 = 0;
    Mono mono;
    std::vector<Share> shares;  // the first |share_count| are the chunk's
    size_t share_count = 0;
  };

  // The chunk's shares added with saturation, at its gain, gone mono as it
  // went, into scratch_.
  void Make(const Chunk& chunk);

  // The first |count_| are kept, oldest first; the rest are spare storage.
  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  // Bytes of the oldest chunk handed already.
  size_t front_handed_ = 0;
  std::vector<int16_t> scratch_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_TAKEN_PLAYOUT_H_
