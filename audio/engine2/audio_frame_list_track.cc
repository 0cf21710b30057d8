/*
 * Buffers PCM audio between a writer and a reader as a list of 20 ms frames. WriteFrame cuts input
 * through the splitter, appends the pieces, drops the oldest above the cache limit and tells the
 * data listener. ReadFrame may first ask the data provider for more, then applies the loading
 * rule, takes frames whole or through the slicer, and applies volume and level. A second ReadFrame
 * overload converts the result to another format. Cache state is shared under lock_, while
 * listener and provider are called after it is released.
 */
#include "audio/engine2/audio_frame_list_track.h"

#include <algorithm>

#include "audio/common/audio_log_tags.h"
#include "audio/engine2/frame_splitter.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

std::string AudioTrackTypeToString(int32_t type) {
  // Indexed directly by type, so the order must match the type constants and kAecReference must be
  // the index of the last name. A new type needs its name at the same position.
  static const char* const kNames[] = {
      "VoicePublish",          "SystemLoopbackPublish",
      "kSystemLoopbackPlayout", "BgmSourcePublish",
      "BgmSourcePlayout",      "ExternalPublish",
      "ExternalPlayout",       "RemoteAudioJitterBuffer",
      "CustomVirtualMicrophoneIO", "CustomVirtualSpeakerIO",
      "EncodedFramePublish",   "kAecReference"};
  if (type < 0 || type > kAecReference)
    return "Unspecified";
  return kNames[type];
}

std::shared_ptr<AudioTrack> CreateAudioTrack(int32_t type,
                                             const std::string& id,
                                             PresentationTimestamp* timestamps,
                                             const base::TickClock* clock) {
  // The range is tested before the shift, since shifting by a negative or too large count is
  // undefined.
  if (type < 0 || type > kAecReference ||
      !(kCreatableTrackTypeMask & (1u << type))) {
    return nullptr;
  }
  return std::make_shared<AudioFrameListTrack>(type, id, timestamps, clock);
}

AudioFrameListTrack::AudioFrameListTrack(int32_t type,
                                         const std::string& id,
                                         PresentationTimestamp* timestamps,
                                         const base::TickClock* clock)
    : volume_(CreateVolumeProcessor()),
      type_(type),
      monitor_(type, id, clock),
      id_(id),
      timestamps_(timestamps),
      clock_(clock) {
  monitor_.SetMaxCacheMs(kMaxCacheMs);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                 "%s[%s]create track, type is %s", "", id_.c_str(),
                 AudioTrackTypeToString(type_).c_str());
}

AudioFrameListTrack::~AudioFrameListTrack() = default;

std::shared_ptr<AudioTrackReader> AudioFrameListTrack::GetReader() {
  // Reader and writer are this same object, so either handle keeps the whole track alive. The
  // track must already be owned by a shared_ptr, as CreateAudioTrack arranges.
  return shared_from_this();
}

std::shared_ptr<AudioTrackWriter> AudioFrameListTrack::GetWriter() {
  return shared_from_this();
}

int32_t AudioFrameListTrack::GetCachedDurationMs() {
  base::AutoLock hold(lock_);
  // Audio can sit in three places: whole frames in the list, the rest of a sliced frame, and input
  // that does not yet fill a frame in the splitter.
  return ListMsLocked() + slicer_.DurationMs() +
         (splitter_ ? splitter_->CachedMs() : 0);
}

void AudioFrameListTrack::SetDataListener(
    std::weak_ptr<AudioTrackDataListener> listener) {
  base::AutoLock hold(lock_);
  listener_ = std::move(listener);
}

void AudioFrameListTrack::SetDataProvider(
    std::weak_ptr<AudioTrackDataProvider> provider) {
  base::AutoLock hold(lock_);
  provider_ = std::move(provider);
}

void AudioFrameListTrack::SetVolume(int32_t volume) {
  base::AutoLock hold(lock_);
  volume_->SetVolume(volume);
}

int32_t AudioFrameListTrack::GetVolume() {
  base::AutoLock hold(lock_);
  return volume_->GetVolume();
}

void AudioFrameListTrack::SetMaxCacheMs(int32_t ms) {
  base::AutoLock hold(lock_);
  // The limit is held between one frame and kMaxCacheMs, so a request for 10 becomes 20. Frames
  // already above a lowered limit stay until the next write trims them.
  const int32_t max = std::min(std::max(ms, kFrameMs), kMaxCacheMs);
  max_cache_ms_.store(max);
  // The loading threshold stays at least one frame below the limit. With a threshold of 100, a new
  // limit of 60 lowers it to 40; a limit of 20 lowers it to 0, which turns loading off.
  force_loading_ms_ = std::min(force_loading_ms_, max - kFrameMs);
  loading_ = force_loading_ms_ > 0;
  monitor_.SetMaxCacheMs(max);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                 "Set track %s max cache ms: %d force loading ms: %d",
                 id_.c_str(), max, force_loading_ms_);
}

void AudioFrameListTrack::SetMinCacheMs(int32_t ms) {
  base::AutoLock hold(lock_);
  min_cache_ms_ = std::min(std::max(ms, 0), kMaxCacheMs);
  monitor_.SetMinCacheMs(min_cache_ms_);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                 "Set track %s min cache ms: %d final min cache ms: %d",
                 id_.c_str(), min_cache_ms_, min_cache_ms_);
}

void AudioFrameListTrack::SetForceLoadingMs(int32_t ms) {
  base::AutoLock hold(lock_);
  // With a cache limit of 200, a request for 500 becomes 180, and a negative request becomes 0. A
  // non-zero result starts loading again at once, even if audio is already playing.
  force_loading_ms_ =
      std::max(0, std::min(ms, max_cache_ms_.load() - kFrameMs));
  loading_ = force_loading_ms_ > 0;
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                 "Set track %s force loading ms: %d final loading ms: %d",
                 id_.c_str(), ms, force_loading_ms_);
}

int32_t AudioFrameListTrack::GetLevel() {
  base::AutoLock hold(lock_);
  return meter_.GetAndReset();
}

void AudioFrameListTrack::Clear() {
  {
    base::AutoLock hold(lock_);
    ResetLocked();
  }
  // The next write that yields a frame is announced as the first one again. A format change calls
  // only ResetLocked, so it does not repeat that announcement.
  first_frame_.store(false);
}

void AudioFrameListTrack::ResetLocked() {
  frames_.clear();
  // Dropped rather than emptied; WriteFrame creates a new splitter when it finds none.
  splitter_.reset();
  slicer_.Reset();
  monitor_.Reset();
}

int32_t AudioFrameListTrack::WriteFrame(std::shared_ptr<AudioFrame> frame) {
  if (!frame)
    return 0;
  if (frame->codec() != kAudioCodecPcm || frame->sample_rate() <= 0 ||
      frame->channels() <= 0) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioTrackLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%s[%s]dropped a frame of rate %d channels %d "
                          "codec %d",
                          "", id_.c_str(), frame->sample_rate(),
                          frame->channels(), frame->codec());
    return 0;
  }
  int32_t appended = 0;
  int32_t list_ms = 0;
  std::shared_ptr<AudioTrackDataListener> listener;
  {
    base::AutoLock hold(lock_);
    // Cached audio of the old format is discarded, so the list and the slicer never mix rates or
    // channel counts.
    if (frame->sample_rate() != format_.sample_rate ||
        frame->channels() != format_.channels ||
        frame->codec() != format_.codec) {
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                     "%s[%s]Reset audio track since sample rate or channels "
                     "has changed: %d:%d -> %d:%d",
                     "", id_.c_str(), format_.sample_rate, format_.channels,
                     frame->sample_rate(), frame->channels());
      ResetLocked();
      format_.sample_rate = frame->sample_rate();
      format_.channels = frame->channels();
      format_.codec = frame->codec();
    }
    if (!splitter_)
      splitter_ = CreateFrameSplitter(kFrameMs, timestamps_, clock_);
    splitter_->Push(*frame);
    // One write may complete no frame, one or several, depending on its length and on what the
    // splitter still held.
    while (std::shared_ptr<AudioFrame> piece = splitter_->Pop()) {
      monitor_.OnFrameWritten(piece);
      frames_.push_back(std::move(piece));
      ++appended;
    }
    // The oldest frames go first. With a limit of 60, a fourth frame makes 80 and one is dropped;
    // exactly 60 is allowed.
    while (max_cache_ms_.load() < ListMsLocked())
      frames_.pop_front();
    list_ms = ListMsLocked();
    listener = listener_.lock();
  }
  if (appended > 0 && listener) {
    bool expected = false;
    // The atomic exchange lets just one write see false here, so the listener gets first == true
    // once until Clear.
    const bool first = first_frame_.compare_exchange_strong(expected, true);
    listener->OnDataAvailable(id_, list_ms, first);
  }
  // The input's full size is returned even when no frame was completed or older ones were trimmed;
  // 0 stands for a null or rejected frame.
  return static_cast<int32_t>(frame->size());
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::PopLocked() {
  std::shared_ptr<AudioFrame> frame;
  // The comparison is strict, so the minimum stays behind in the list: with a minimum of 40, two
  // frames yield nothing and a third releases one. With a minimum of 0 it also keeps front() from
  // being called on an empty list.
  if (min_cache_ms_ < ListMsLocked()) {
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  // Misses are passed on as well, with a null frame.
  monitor_.OnFrameRead(frame, kFrameMs);
  return frame;
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::ReadFrame(int32_t d) {
  if (d <= 0 || d > kMaxReadMs) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioTrackLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%s[%s]cannot read %d ms", "", id_.c_str(), d);
    return nullptr;
  }
  std::shared_ptr<AudioTrackDataProvider> provider;
  {
    base::AutoLock hold(lock_);
    provider = provider_.lock();
  }
  // Runs without lock_ because GetCachedDurationMs takes it, and so does WriteFrame if the
  // provider writes from inside the callback. More is requested only if it fits: with a limit of
  // 60, a 20 ms read asks at 40 cached but not at 60.
  if (provider && GetCachedDurationMs() + d <= max_cache_ms_.load())
    provider->OnDataRequested(id_, d);

  base::AutoLock hold(lock_);
  // With a threshold of 100 and 20 ms reads, nothing is returned until 100 is cached. Reads then
  // continue down to the last 20, which is still served but switches loading back on, so the next
  // read waits for 100 again. Having less than one read cached starts loading immediately. Audio
  // in the splitter does not count.
  if (force_loading_ms_ == 0) {
    loading_ = false;
  } else {
    const int32_t cached = ListMsLocked() + slicer_.DurationMs();
    if (cached >= force_loading_ms_) {
      loading_ = false;
    } else if (loading_) {
      return nullptr;
    } else if (cached == d) {
      loading_ = true;
    } else if (cached < d) {
      loading_ = true;
      return nullptr;
    }
  }

  std::shared_ptr<AudioFrame> result;
  // The direct path needs an empty slicer; otherwise a whole frame would overtake the older
  // remainder held there.
  if (d == kFrameMs && slicer_.empty()) {
    result = PopLocked();
  } else {
    // Whole frames go through the slicing buffer in order: a read never
    // passes audio that the buffer still holds.
    while (slicer_.DurationMs() < d) {
      std::shared_ptr<AudioFrame> frame = PopLocked();
      if (!frame)
        break;
      slicer_.Push(frame);
    }
    result = slicer_.Cut(d);
  }
  if (result) {
    // Volume comes before metering, so the level describes the audio as it is handed out.
    volume_->ProcessFrame(result.get());
    result->set_level(meter_.Update(result->data(), result->size()));
  }
  return result;
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::ReadFrame(
    const AudioStreamFormat& format,
    int32_t duration_ms) {
  if (format.codec != kAudioCodecPcm || format.sample_rate <= 0 ||
      format.channels <= 0) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioTrackLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%s[%s]cannot read in rate %d channels %d codec %d",
                          "", id_.c_str(), format.sample_rate, format.channels,
                          format.codec);
    return nullptr;
  }
  std::shared_ptr<AudioFrame> frame = ReadFrame(duration_ms);
  if (!frame)
    return nullptr;
  if (format.sample_rate == frame->sample_rate() &&
      format.channels == frame->channels()) {
    return frame;
  }
  // The converter is shared by all converting reads, so setting its format and converting must
  // happen under one hold of the lock. Using a lock other than lock_ keeps writers from waiting
  // for a conversion.
  base::AutoLock hold(converter_lock_);
  if (!converter_)
    converter_ = CreatePcmFormatConverter();
  converter_->SetFormat(frame->sample_rate(), frame->channels(),
                        format.sample_rate, format.channels);
  auto converted =
      std::make_shared<AudioFrame>(0, format.sample_rate, format.channels);
  converter_->Convert(*frame, converted.get());
  return converted;
}

}  // namespace nuvela
