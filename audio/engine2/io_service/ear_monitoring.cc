/*
 * Loops captured audio back into playout. A capture call converts its samples to the playout
 * format outside the locks and appends them to the loop buffer; a playout request takes audio out,
 * passes it through observer, filters and volume, and mixes it into the caller's samples.
 * loop_mutex_ guards the buffer and its state, playout_mutex_ the playout processing; only
 * OnPlayoutRequest takes both, the playout lock first. After SetEnabled(true) or a clear, a
 * playout request must come before captures are accepted.
 */
#include "audio/engine2/io_service/ear_monitoring.h"

#include <algorithm>
#include <limits>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_util.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {

namespace {

constexpr int32_t kNoMinimum = std::numeric_limits<int32_t>::max();
constexpr int32_t kFilterRateLow = 16000;
constexpr int32_t kFilterRateHigh = 48000;
constexpr int32_t kFilterMaxChannels = 2;

const std::string& IncludeEffectsKey() {
  return AudioConfigKeys::GetInstance()
      .enable_software_ear_monitoring_include_effects;
}

}  // namespace

std::shared_ptr<EarMonitoring> EarMonitoring::Create(
    std::weak_ptr<EarMonitoringObserver> observer,
    const Settings& settings) {
  return std::make_shared<EarMonitoring>(std::move(observer), settings);
}

EarMonitoring::EarMonitoring(std::weak_ptr<EarMonitoringObserver> observer,
                             const Settings& settings)
    : volume_(CreateVolumeProcessor()),
      statistics_limiter_(kStatisticsIntervalMs, settings.clock),
      min_ms_(kNoMinimum),
      observer_(std::move(observer)),
      clock_(settings.clock ? settings.clock
                            : base::DefaultTickClock::GetInstance()) {
  buffer_.Create(kBufferBytes);
}

EarMonitoring::~EarMonitoring() = default;

void EarMonitoring::LoadConfigLocked() {
  if (config_loaded_)
    return;
  config_loaded_ = true;
  const int32_t value = GetConfigInt(IncludeEffectsKey(), 0);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sConfig enable_software_ear_monitoring_include_effects "
                 "value:%d",
                 "", value);
  include_effects_.store(value);
  // weak_from_this() is empty until a shared_ptr owns the object, so this can't run in the
  // constructor, and an object made without Create or another shared_ptr would register no
  // observer.
  ConfigCenter::AddObserver(IncludeEffectsKey(), weak_from_this());
}

void EarMonitoring::OnConfigChanged(const std::string& key) {
  const int32_t value = GetConfigInt(key, 0);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sConfig changed with key:%s value:%d", "", key.c_str(),
                 value);
  include_effects_.store(value);
}

void EarMonitoring::SetEnabled(bool enabled) {
  std::lock_guard<CountingMutex> lock(loop_mutex_);
  LoadConfigLocked();
  // A repeated call must not restart the run's clock or empty a buffer in use.
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  if (enabled) {
    start_time_ = clock_->NowTicks();
  } else if (!start_time_.is_null()) {
    const int64_t seconds = (clock_->NowTicks() - start_time_).InSeconds();
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sEarMonitoring duration seconds:%lld", "",
                   static_cast<long long>(seconds));
    // InSeconds() drops the fraction: 30.9 s counts as 30 and reports the short status, 31.0 s the
    // long one.
    SetStatusInt(seconds < kLongRunSeconds ? kShortRunStatus : kLongRunStatus,
                 1);
  }
  ClearLocked();
}

bool EarMonitoring::enabled() {
  std::lock_guard<CountingMutex> lock(loop_mutex_);
  return enabled_;
}

void EarMonitoring::Clear() {
  std::lock_guard<CountingMutex> lock(loop_mutex_);
  ClearLocked();
}

// primed_ and accepting_ fall together, so captures are turned away until a playout request primes
// again. The remembered formats stay, so a later request in the same format doesn't empty the
// buffer again.
void EarMonitoring::ClearLocked() {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sClear EarMonitoring buffer", "");
  buffer_.Get()->Clear();
  // The playout scratch frame is cleared after every request: nothing of
  // it outlives the buffer.
  primed_ = false;
  accepting_.store(false);
}

void EarMonitoring::SetVolume(int32_t volume) {
  std::lock_guard<CountingMutex> lock(playout_mutex_);
  volume_->SetVolume(volume);
}

void EarMonitoring::AddFilter(int32_t position,
                              std::shared_ptr<AudioFilter> filter) {
  std::lock_guard<CountingMutex> lock(playout_mutex_);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sAdd ear monitoring filter position: %d, filter:%p", "",
                 position, static_cast<void*>(filter.get()));
  filters_[position] = std::move(filter);
}

void EarMonitoring::RemoveFilter(int32_t position,
                                 const std::shared_ptr<AudioFilter>& filter) {
  std::lock_guard<CountingMutex> lock(playout_mutex_);
  auto it = filters_.find(position);
  // Comparing the filter itself keeps a late removal from taking out a newer filter added at the
  // same position.
  if (it == filters_.end() || it->second != filter)
    return;
  filters_.erase(it);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sRemove ear monitoring filter position: %d, filter:%p", "",
                 position, static_cast<void*>(filter.get()));
}

void EarMonitoring::OnCaptureData(int32_t sample_rate,
                                  int32_t channels,
                                  size_t bytes,
                                  const void* samples) {
  // With the key at 0 only this entry passes, with 1 only OnCaptureProcessed; any other value
  // stops both, so nothing new is buffered.
  if (include_effects_.load() != 0)
    return;
  Push(&raw_capture_, sample_rate, channels, bytes, samples);
}

void EarMonitoring::OnCaptureProcessed(const AudioFrame& frame) {
  if (include_effects_.load() != 1)
    return;
  Push(&processed_capture_, frame.sample_rate(), frame.channels(),
       frame.size(), frame.data());
}

void EarMonitoring::Push(CaptureScratch* scratch,
                         int32_t sample_rate,
                         int32_t channels,
                         size_t bytes,
                         const void* samples) {
  if (!accepting_.load() || !samples || sample_rate <= 0 || channels <= 0)
    return;
  // A partial sample frame would shift every later sample in the buffer.
  bytes -= bytes % (static_cast<size_t>(channels) * 2);
  if (bytes == 0)
    return;
  // Converted before taking the loop lock, so that the playout side never
  // meets the lock held for a conversion.
  const int64_t target = playout_format_.load();
  // One atomic holds both values, so rate and channels can't come from two different formats: the
  // rate is in the upper 32 bits, the channels in the lower.
  const int32_t target_rate = static_cast<int32_t>(target >> 32);
  const int32_t target_channels =
      static_cast<int32_t>(static_cast<uint32_t>(target));
  const void* data = samples;
  size_t size = bytes;
  if (sample_rate != target_rate || channels != target_channels) {
    if (!scratch->converter)
      scratch->converter = CreatePcmFormatConverter();
    scratch->in.SetData(samples, bytes);
    scratch->in.set_sample_rate(sample_rate);
    scratch->in.set_channels(channels);
    scratch->converter->SetFormat(sample_rate, channels, target_rate,
                                  target_channels);
    scratch->converter->Convert(scratch->in, &scratch->out);
    data = scratch->out.data();
    size = scratch->out.size();
  }
  // A taken lock costs this one capture buffer. enabled_ and primed_ are checked here although
  // accepting_ was seen set, because a disable or a clear may have come in during the conversion.
  std::unique_lock<CountingMutex> lock(loop_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !enabled_ || !primed_)
    return;
  // Done before the playout format check, so the new capture format is noted even if this data is
  // then dropped.
  if (sample_rate != capture_rate_ || channels != capture_channels_) {
    buffer_.Get()->Clear();
    capture_rate_ = sample_rate;
    capture_channels_ = channels;
  }
  // Converted for a playout format that has changed since: not this
  // buffer's.
  if (target_rate != playout_rate_ || target_channels != playout_channels_)
    return;
  if (data && size > 0)
    buffer_.Get()->Write(data, static_cast<int64_t>(size));
}

// Turns bytes in the playout format into milliseconds, rounding down: 3840 bytes at 48000 Hz
// stereo are 3840 x 1000 / 48000 / 2 / 2 = 20. The divisors are never zero, since OnPlayoutRequest
// stores only positive values. 25600 bytes come to 133 ms in that format, but to 800 ms at 16000
// Hz mono.
int32_t EarMonitoring::BufferedMsLocked() const {
  const uint32_t bytes = buffer_.Get()->AvailableToRead();
  return static_cast<int32_t>(uint64_t{bytes} * 1000 /
                              static_cast<uint32_t>(playout_rate_) /
                              static_cast<uint32_t>(playout_channels_) / 2);
}

void EarMonitoring::OnPlayoutRequest(int32_t sample_rate,
                                     int32_t channels,
                                     size_t bytes,
                                     int16_t* playout) {
  if (!playout || sample_rate <= 0 || channels <= 0)
    return;
  {
    // A control call changing the filters or the volume holds this only
    // for that change: the request adds nothing this time rather than wait.
    std::unique_lock<CountingMutex> playout_lock(playout_mutex_,
                                                 std::try_to_lock);
    if (!playout_lock.owns_lock())
      return;
    if (!playout_frame_)
      playout_frame_ = std::make_unique<AudioFrame>();
    AudioFrame* frame = playout_frame_.get();
    size_t whole = 0;
    int32_t buffered_after_ms = 0;
    {
      std::unique_lock<CountingMutex> lock(loop_mutex_, std::try_to_lock);
      if (!lock.owns_lock() || !enabled_ || bytes == 0 ||
          bytes > kBufferBytes) {
        return;
      }
      // The priming request doesn't take over its own format. With 48000 Hz stereo remembered and
      // requests at 16000 Hz mono, the first primes, the second empties the buffer and publishes
      // the new format, and captures converted after that can be mixed from the third on.
      if (!primed_) {
        primed_ = true;
        accepting_.store(true);
        return;
      }
      // Measured before the format change below, because the bytes present are still in the old
      // format.
      const int32_t buffered_ms = BufferedMsLocked();
      if (static_cast<uint32_t>(buffered_ms) >= kMaxBufferedMs) {
        LogPrintTagged(2, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sear monitoring buffer cache too much. clear it. "
                       "buffer size:%u ms.",
                       "", static_cast<uint32_t>(buffered_ms));
        ClearLocked();
        return;
      }
      if (sample_rate != playout_rate_ || channels != playout_channels_) {
        buffer_.Get()->Clear();
        playout_rate_ = sample_rate;
        playout_channels_ = channels;
        // Captures convert to this format from now on; one converted earlier is turned away by the
        // comparison in Push.
        playout_format_.store(PackFormat(sample_rate, channels));
      }
      // Only whole sample frames leave the buffer: taking part of one would
      // shift every later sample by a byte.
      whole = bytes - bytes % (static_cast<size_t>(channels) * 2);
      if (whole == 0)
        return;
      frame->set_sample_rate(sample_rate);
      frame->set_channels(channels);
      frame->SetSize(whole);
      // With too few bytes buffered nothing is read: they stay and add up until a later request
      // can be served whole.
      if (buffer_.Get()->AvailableToRead() < whole ||
          buffer_.Get()->Read(frame->MutableData(),
                              static_cast<int64_t>(whole)) <
              static_cast<int64_t>(whole)) {
        return;
      }
      // Taken while the loop lock is still held; it is released just below, so captures can go on
      // while observer, filters and volume work.
      buffered_after_ms = BufferedMsLocked();
    }
    if (std::shared_ptr<EarMonitoringObserver> observer = observer_.lock())
      observer->OnEarMonitoringFrame(frame);
    if (!filters_.empty() && include_effects_.load() != 1)
      RunFiltersLocked(frame);
    volume_->ProcessFrame(frame);
    UpdateStatisticsLocked(buffered_after_ms);
    // The observer, a filter or a conversion may have changed the frame's size. The minimum keeps
    // the mix within the whole sample frames asked for; a shorter frame leaves the rest of
    // |playout| as it was.
    MixAddSaturate(frame->data(), std::min<size_t>(frame->size(), whole),
                   playout);
    frame->Clear();
  }
  DumpPcmData("audio_ear_monitoring", sample_rate, channels,
              static_cast<int32_t>(bytes), playout);
}

// Brings the frame to a format the filters take: 8000 Hz goes up to 16000, 44100 Hz to 48000, four
// channels down to two. A frame that already fits is filtered in place, without a conversion.
void EarMonitoring::RunFiltersLocked(AudioFrame* frame) {
  const int32_t filter_rate =
      frame->sample_rate() <= kFilterRateLow ? kFilterRateLow
                                             : kFilterRateHigh;
  const int32_t filter_channels =
      std::min(frame->channels(), kFilterMaxChannels);
  AudioFrame* target = frame;
  const bool convert = frame->sample_rate() != filter_rate ||
                       frame->channels() != filter_channels;
  if (convert) {
    if (!filter_converter_)
      filter_converter_ = CreatePcmFormatConverter();
    filter_converter_->SetFormat(frame->sample_rate(), frame->channels(),
                                 filter_rate, filter_channels);
    filter_converter_->Convert(*frame, &filter_frame_);
    target = &filter_frame_;
  }
  // The map is ordered by position, so the filters run from the lowest to the highest, each on the
  // previous one's output.
  for (auto& [position, filter] : filters_)
    filter->Process(target);
  if (convert && (filter_frame_.sample_rate() != frame->sample_rate() ||
                  filter_frame_.channels() != frame->channels())) {
    if (!back_converter_)
      back_converter_ = CreatePcmFormatConverter();
    // The source format is read from the filter frame and not from filter_rate, so a format
    // changed by a filter is still converted correctly.
    back_converter_->SetFormat(filter_frame_.sample_rate(),
                               filter_frame_.channels(), frame->sample_rate(),
                               frame->channels());
    back_converter_->Convert(filter_frame_, frame);
    filter_frame_.Clear();
  }
}

// Covers the requests mixed since the last printed line: buffer lengths of 0, 10 and 20 ms give
// min 0, max 20, average 10. Requests that mixed nothing don't count.
void EarMonitoring::UpdateStatisticsLocked(int32_t buffered_ms) {
  min_ms_ = std::min(min_ms_, buffered_ms);
  max_ms_ = std::max(max_ms_, buffered_ms);
  sum_ms_ += buffered_ms;
  ++count_;
  if (!statistics_limiter_.Allow())
    return;
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sear monitoring buffer size: [min:%dms, max:%dms, "
                 "average:%dms]",
                 "", min_ms_, max_ms_,
                 count_ ? static_cast<int32_t>(sum_ms_ / count_) : -1);
  min_ms_ = kNoMinimum;
  max_ms_ = 0;
  sum_ms_ = 0;
  count_ = 0;
}

uint32_t EarMonitoring::buffered_bytes() {
  std::lock_guard<CountingMutex> lock(loop_mutex_);
  return buffer_.Get()->AvailableToRead();
}

}  // namespace nuvela
