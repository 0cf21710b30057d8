/*
 * Keeps, per chunk of mixed audio, a copy of each track's samples plus the gain and mono step
 * applied afterwards, so the chunk can be computed again from fewer tracks. BeginChunk opens a
 * slot, OnShare fills it and EndChunk replays the recipe to see whether it reproduces the real
 * output byte for byte. Hand then drops chunks from the front as they are consumed, while Remove
 * rewrites what is left. Slots and their sample buffers are reused, so only the counts say what is
 * live.
 */
#include "audio/engine2/io_service/taken_playout.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "audio/common/audio_util.h"
#include "audio/engine2/io_service/volume_processor.h"

namespace nuvela {

namespace {

bool SameTrack(const std::weak_ptr<AudioTrackReader>& a,
               const std::weak_ptr<AudioTrackReader>& b) {
  // Compares ownership rather than locked pointers, so expired tracks still match themselves and
  // stay distinct from other expired tracks.
  return !a.owner_before(b) && !b.owner_before(a);
}

bool AmongTracks(const std::weak_ptr<AudioTrackReader>& track,
                 const TakenPlayout::Tracks& tracks) {
  for (const std::weak_ptr<AudioTrackReader>& t : tracks) {
    if (SameTrack(track, t))
      return true;
  }
  return false;
}

// What the I/O service's mono conversion writes: each whole sample frame's
// converted value into all its channels; a trailing part frame stays.
void ToMono(int32_t channels, bool difference, int16_t* samples, size_t count) {
  if (channels == 2) {
    // The rule is fixed for the chunk: its sign stays out of the loop.
    const int32_t sign = difference ? -1 : 1;
    for (size_t f = 0; f + 2 <= count; f += 2) {
      // The sum is taken in 32 bits, so it cannot overflow, and halving brings it back into 16-bit
      // range: 5 and -2 give 1 as a sum, 3 as a difference.
      const int16_t mono = static_cast<int16_t>(
          (int32_t{samples[f]} + sign * samples[f + 1]) / 2);
      samples[f] = mono;
      samples[f + 1] = mono;
    }
    return;
  }
  const size_t n = static_cast<size_t>(channels);
  for (size_t f = 0; f + n <= count; f += n) {
    int32_t sum = 0;
    for (size_t c = 0; c < n; ++c)
      sum += samples[f + c];
    const int16_t mono = static_cast<int16_t>(sum / channels);
    for (size_t c = 0; c < n; ++c)
      samples[f + c] = mono;
  }
}

}  // namespace

void TakenPlayout::BeginChunk(size_t bytes) {
  if (count_ == chunks_.size())
    chunks_.emplace_back();
  Chunk& chunk = chunks_[count_++];
  // Clears the lowest bit to keep whole 16-bit samples: 3841 becomes 3840.
  chunk.bytes = bytes & ~size_t{1};
  chunk.exact = false;
  chunk.gain_q16 = kUnityGainQ16;
  chunk.mono = Mono();
  chunk.share_count = 0;
}

void TakenPlayout::OnShare(const std::weak_ptr<AudioTrackReader>& track,
                           const int16_t* samples,
                           size_t bytes) {
  if (count_ == 0)
    return;
  Chunk& chunk = chunks_[count_ - 1];
  if (chunk.share_count == chunk.shares.size())
    chunk.shares.emplace_back();
  Share& share = chunk.shares[chunk.share_count++];
  share.track = track;
  // A longer share is cut so that mixing cannot run past the chunk; a shorter one adds nothing to
  // the chunk's tail.
  const size_t n = std::min(bytes, chunk.bytes) / 2;
  share.samples.assign(samples, samples + n);
}

void TakenPlayout::Make(const Chunk& chunk) {
  scratch_.assign(chunk.bytes / 2, 0);
  // Order matters because each addition saturates: 30000, 10000, -10000 ends at 22767, but with
  // the last two swapped it ends at 30000.
  for (size_t i = 0; i < chunk.share_count; ++i) {
    const std::vector<int16_t>& samples = chunk.shares[i].samples;
    MixAddSaturate(samples.data(), samples.size() * 2, scratch_.data());
  }
  VolumeProcessor::ScaleBy(chunk.gain_q16, scratch_.data(), scratch_.size());
  if (chunk.mono.channels > 1) {
    ToMono(chunk.mono.channels, chunk.mono.difference, scratch_.data(),
           scratch_.size());
  }
}

void TakenPlayout::EndChunk(const int16_t* made, int32_t gain_q16, Mono mono) {
  if (count_ == 0)
    return;
  Chunk& chunk = chunks_[count_ - 1];
  chunk.gain_q16 = gain_q16;
  chunk.mono = mono.channels > 1 ? mono : Mono();
  Make(chunk);
  // Until this runs the chunk counts as not exact, so removing a track from it would silence it.
  chunk.exact = memcmp(scratch_.data(), made, chunk.bytes) == 0;
}

void TakenPlayout::Hand(size_t bytes) {
  front_handed_ += bytes;
  // One call may finish several chunks: with two of 3840 bytes, handing 5000 drops the first and
  // leaves 1160 handed of the second.
  while (count_ > 0 && front_handed_ >= chunks_[0].bytes) {
    front_handed_ -= chunks_[0].bytes;
    // What a gone track's share keeps alive is let go with the chunk.
    for (size_t i = 0; i < chunks_[0].share_count; ++i)
      chunks_[0].shares[i].track.reset();
    // Moves the finished slot behind the live ones, keeping their order and its buffers for reuse.
    std::rotate(chunks_.begin(), chunks_.begin() + 1,
                chunks_.begin() + static_cast<std::ptrdiff_t>(count_));
    --count_;
  }
  if (count_ == 0)
    front_handed_ = 0;
}

void TakenPlayout::Clear() {
  for (size_t c = 0; c < count_; ++c) {
    for (size_t i = 0; i < chunks_[c].share_count; ++i)
      chunks_[c].shares[i].track.reset();
    chunks_[c].share_count = 0;
  }
  count_ = 0;
  front_handed_ = 0;
}

bool TakenPlayout::Remove(const Tracks& tracks, int16_t* kept, size_t bytes) {
  bool removed = false;
  size_t at = 0;  // bytes of |kept| before the chunk
  for (size_t c = 0; c < count_ && at < bytes; ++c) {
    Chunk& chunk = chunks_[c];
    // Only the oldest chunk can be partly handed. With 1920 of 3840 bytes gone, the whole chunk is
    // remade but only its second half is copied.
    const size_t from = c == 0 ? front_handed_ : 0;
    const size_t span = std::min(chunk.bytes - from, bytes - at);
    // Moves the others to the front in their order, the mixer's.
    size_t left = 0;
    for (size_t i = 0; i < chunk.share_count; ++i) {
      if (AmongTracks(chunk.shares[i].track, tracks))
        continue;
      // Swapping keeps the removed shares' buffers: taking A out of A, B, C leaves B, C, A with
      // two live.
      if (left != i)
        std::swap(chunk.shares[left], chunk.shares[i]);
      ++left;
    }
    // A chunk without a matching share is left untouched in the buffer, even if it is not exact.
    if (left != chunk.share_count) {
      removed = true;
      if (!chunk.exact) {
        // Made by a road that reshaped the mix: nothing of it can stay.
        left = 0;
        // Silence is exactly what no shares produce, so the record matches the buffer again.
        chunk.exact = true;
        chunk.gain_q16 = kUnityGainQ16;
        chunk.mono = Mono();
      }
      for (size_t i = left; i < chunk.share_count; ++i)
        chunk.shares[i].track.reset();
      chunk.share_count = left;
      Make(chunk);
      memcpy(reinterpret_cast<uint8_t*>(kept) + at,
             reinterpret_cast<const uint8_t*>(scratch_.data()) + from, span);
    }
    at += span;
  }
  if (at < bytes)
    memset(reinterpret_cast<uint8_t*>(kept) + at, 0, bytes - at);
  // Silencing an uncovered tail does not count as a removal.
  return removed;
}

bool TakenPlayout::HoldsShares() const {
  for (size_t c = 0; c < count_; ++c) {
    if (chunks_[c].share_count > 0)
      return true;
  }
  return false;
}

size_t TakenPlayout::kept_bytes() const {
  size_t bytes = 0;
  for (size_t c = 0; c < count_; ++c)
    bytes += chunks_[c].bytes;
  return bytes - front_handed_;
}

}  // namespace nuvela
