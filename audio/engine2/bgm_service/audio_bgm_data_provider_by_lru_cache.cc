/*
 * Plays background music from a PCM buffer held in memory, handing it out as frames read forward
 * or backward. SetPcmBuffer comes first, because Open checks its play range against the duration
 * derived there. Open then seeks to the start of the range, and the read calls pull frames from
 * the position kept in the ring. That one position also drives GetPositionMs and IsEnded, so a
 * seek affects them all.
 */
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_lru_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "audio/common/audio_log_tags.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogWarning = 1;

// The size is set to the full length before any data is written, so a caller must fill or zero
// every byte before handing the frame out.
std::shared_ptr<AudioFrame> NewBgmFrame(int64_t bytes) {
  auto frame = std::make_shared<AudioFrame>(static_cast<uint64_t>(bytes),
                                            kBgmSampleRate, kBgmChannels);
  frame->SetSize(static_cast<uint64_t>(bytes));
  return frame;
}

}  // namespace

bool AudioBgmDataProviderByLruCache::SetPcmBuffer(
    const SharedByteBuffer& buffer) {
  if (buffer.Size() == 0) {
    LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sLru cache data provider  get invalid buffer", "");
    return false;
  }
  duration_ms_ = BgmBytesToMs(static_cast<int64_t>(buffer.Size()));
  return ring_.Attach(buffer);
}

SharedByteBuffer AudioBgmDataProviderByLruCache::GetPcmBuffer() {
  return SharedByteBuffer();
}

// An end that is zero, negative or past the duration means "play to the end". With a 10000 ms
// buffer, a range of 2000 to 0 becomes 2000 to 10000, while 5000 to 3000 collapses to 5000 to 5000
// and is refused with -1. A refused range leaves the earlier range and read position as they were.
void AudioBgmDataProviderByLruCache::Open(const AudioBgmParams& params,
                                          int64_t start_ms,
                                          int64_t end_ms,
                                          bool /*precise*/,
                                          AudioBgmOpenCallback done) {
  path_ = params.path;
  const int64_t duration = duration_ms_.load();
  const int64_t start = std::clamp<int64_t>(start_ms, 0, duration);
  int64_t end = (end_ms > 0 && end_ms < duration) ? end_ms : duration;
  end = std::max(end, start);
  int32_t code = -1;
  std::string message = "The play range is invalid";
  if (start < end) {
    start_ms_ = start;
    end_ms_ = end;
    Seek(start, 0);
    code = 0;
    message.clear();
  }
  // Success and failure both report through this one post, so the callback is not run inside Open.
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](AudioBgmOpenCallback done, const std::string& path,
                    int32_t code, const std::string& message) {
                   done.RunOnce(path, code, message);
                 },
                 std::move(done), path_, code, std::move(message)));
}

void AudioBgmDataProviderByLruCache::Seek(int64_t position_ms,
                                          int64_t /*request_time_ms*/) {
  // Past the last byte any position is as good: the bound keeps the byte
  // position from overflowing.
  constexpr int64_t kMostMs =
      std::numeric_limits<int64_t>::max() / kBgmBytesPerMs;
  const int64_t result = ring_.Seek(
      std::clamp<int64_t>(position_ms, 0, kMostMs) * kBgmBytesPerMs);
  if (result != 0) {
    LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sLru cache data provider  seek out of cache range, "
                   "ret:%lld",
                   "", static_cast<long long>(result));
  }
  // The position is read back from the ring rather than taken from the request, so after a failed
  // seek the watcher still gets the ring's own position.
  AudioBgmPositionWatcherImpl::GetInstance()->SetCurrentPosition(
      id_, GetPositionMs());
}

// With 5 ms left and a 20 ms request, play to the file's end yields 5 ms of sound and 15 ms of
// silence; with an earlier end set, the same request yields null. That earlier end is not checked
// here, only in IsEnded.
std::shared_ptr<AudioFrame> AudioBgmDataProviderByLruCache::ReadFrame(
    int64_t duration_ms) {
  if (duration_ms <= 0)
    return nullptr;
  const int64_t bytes = duration_ms * kBgmBytesPerMs;
  // Where the play runs to the file's end, its last milliseconds, shorter
  // than a frame, are played with silence after them rather than dropped.
  const bool short_at_end = end_ms_.load() == duration_ms_.load();
  if (ring_.Available() < (short_at_end ? 1 : bytes))
    return nullptr;
  // The read itself says how much it took: a seek since the look above
  // may have moved the read position anywhere.
  auto frame = NewBgmFrame(bytes);
  const int64_t take =
      short_at_end ? ring_.ReadUpTo(frame->MutableData(), bytes)
                   : (ring_.Read(frame->MutableData(), bytes) ? bytes : 0);
  if (take <= 0)
    return nullptr;
  std::memset(reinterpret_cast<uint8_t*>(frame->MutableData()) + take, 0,
              static_cast<size_t>(bytes - take));
  return frame;
}

// Needs a whole frame behind the read position: a shorter remainder at the start gives null, with
// no padding.
std::shared_ptr<AudioFrame> AudioBgmDataProviderByLruCache::ReadFrameBackward(
    int64_t duration_ms) {
  if (duration_ms <= 0)
    return nullptr;
  const int64_t bytes = duration_ms * kBgmBytesPerMs;
  if (ring_.Behind() < bytes)
    return nullptr;
  auto frame = NewBgmFrame(bytes);
  if (!ring_.ReadBackward(frame->MutableData(), bytes))
    return nullptr;
  return frame;
}

int64_t AudioBgmDataProviderByLruCache::GetPositionMs() {
  return BgmBytesToMs(ring_.read_position());
}

bool AudioBgmDataProviderByLruCache::IsEnded() {
  const int64_t end = end_ms_.load();
  // Up to the file's end every byte is played (the last frame padded).
  if (end == duration_ms_.load())
    return ring_.Available() <= 0;
  // Also true once the position has passed the end, since the difference is then negative.
  return end * kBgmBytesPerMs - ring_.read_position() < kBgmEndMarginBytes;
}

void AudioBgmDataProviderByLruCache::SetTrackIndex(int32_t /*index*/) {
  LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sLru cache data provider  not support SetTrackIndex", "");
}

}  // namespace nuvela
