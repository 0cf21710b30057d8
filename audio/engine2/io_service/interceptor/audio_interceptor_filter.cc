/*
 * Passes the audio frames of one stream position to the listeners registered there. Registrations
 * with the same format and read-only flag share one processing object; InterceptFrame walks the
 * writable ones, then the read-only ones. Process converts the frame and calls back into
 * DeliverFrame, which reaches the listeners through current_, set just before by ServeMapLocked.
 * For writable processings a second conversion brings the result back into the same frame. lock_
 * is held for the whole pass, so the functions called on the way must not take it again.
 */
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"

#include <string.h>

#include <algorithm>

#include "audio/common/audio_log_tags.h"
#include "base/time/tick_clock.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// Compares ownership, not addresses, so a registration can still be found after its listener is
// gone, when lock() would return null for every expired one.
bool SameListener(const std::weak_ptr<AudioInterceptorListener>& a,
                  const std::weak_ptr<AudioInterceptorListener>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::string InterceptorIdToString(int32_t id) {
  // Indexed by the id, so the order must follow InterceptorId and a new last value must also
  // replace the bound below. An id of 9 or -1 gives the UN_DEF text.
  static const char* const kNames[] = {
      "kInterceptor_RawCapture",
      "kInterceptor_After3A",
      "kInterceptor_AfterEffect",
      "kInterceptor_BeforeEncoded",
      "kInterceptor_RemoteSingleStreamBeforeVolumeAdjust",
      "kInterceptor_RemoteSingleStreamAfterVolumeAdjust",
      "kInterceptor_SingleBgmPlayout",
      "kInterceptor_PlayoutMixAll",
      "kInterceptor_EarMonitoring"};
  if (id < 0 || id > kInterceptor_EarMonitoring)
    return "InterceptorId::UN_DEF(" + std::to_string(id) + ")";
  return kNames[id];
}

AudioCallbackDataProcessing::AudioCallbackDataProcessing(
    AudioInterceptorFilter* filter)
    : filter_(filter) {}

AudioCallbackDataProcessing::~AudioCallbackDataProcessing() = default;

bool AudioCallbackDataProcessing::SetCallbackFormat(
    const AudioCallbackFormat& format) {
  if (format == format_)
    return true;
  // Each field is judged by itself, since 0 stands for the stream's own value and may be combined
  // with set ones. On failure format_ keeps its old value.
  const bool valid =
      (format.sample_rate() == 0 ||
       AudioCallbackFormat::IsValidSampleRate(format.sample_rate())) &&
      (format.channels() == 0 ||
       AudioCallbackFormat::IsValidChannels(format.channels())) &&
      (format.num_samples() == 0 ||
       AudioCallbackFormat::IsValidNumSamples(
           format.num_samples(), AudioInterceptorFilter::kNumSamplesFactor));
  if (!valid) {
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "SetCallbackFormat invalid format. %s",
                   format.ToString().c_str());
    return false;
  }
  format_ = format;
  return true;
}

void AudioCallbackDataProcessing::Process(AudioFrame* frame) {
  if (frame->size() == 0)
    return;
  // Also protects the division by the channel count below.
  if (frame->codec() != kAudioCodecPcm || frame->sample_rate() <= 0 ||
      frame->channels() <= 0) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioIoLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%sinterceptor: frame of rate %d channels %d codec "
                          "%d not served",
                          "", frame->sample_rate(), frame->channels(),
                          frame->codec());
    return;
  }
  // Samples are counted per channel, at 2 bytes each: 1920 bytes of stereo give 1920 / 2 / 2 =
  // 480.
  const AudioCallbackFormat stream(
      frame->sample_rate(), frame->channels(),
      static_cast<int32_t>(frame->size() / frame->channels() / 2));
  // Fills the open fields from the stream. A request for 16000 Hz with the rest 0, on 480-sample
  // stereo frames at 48000 Hz, becomes 16000 Hz, stereo, 480 samples: 30 ms per call, so three 10
  // ms stream frames feed one delivery.
  const AudioCallbackFormat wanted(
      format_.sample_rate() ? format_.sample_rate() : stream.sample_rate(),
      format_.channels() ? format_.channels() : stream.channels(),
      format_.num_samples() ? format_.num_samples() : stream.num_samples());

  if (wanted == stream) {
    if (read_only_) {
      // Readers get a copy, so nothing they write can reach the stream. Writers below work on the
      // frame itself and add no delay.
      scratch_.CopyInfo(*frame);
      scratch_.SetData(frame->data(), frame->size());
      scratch_.SetSideData(frame->side_data().Data(),
                           frame->side_data().Size());
      filter_->DeliverFrame(&scratch_);
      scratch_.Clear();
    } else {
      filter_->DeliverFrame(frame);
    }
    return;
  }

  // With open fields the wanted format follows the stream, so it can change between frames. A new
  // reframer starts empty; samples still held by the old one are dropped with it.
  if (wanted != last_wanted_ || !forward_) {
    last_wanted_ = wanted;
    forward_ = std::make_unique<AudioCallbackReframer>(wanted);
  }
  if (read_only_) {
    forward_->Push(*frame);
    for (int32_t n = forward_->AvailableFrames(); n > 0; --n) {
      AudioFrameOwner piece = forward_->Pop();
      if (!piece)
        break;
      filter_->DeliverFrame(piece.get());
    }
    return;
  }
  // The way back cuts pieces to the stream's own frame size, so one popped frame fits the frame
  // being served.
  if (stream != last_stream_ || !backward_) {
    last_stream_ = stream;
    backward_ = std::make_unique<AudioCallbackReframer>(stream);
  }
  forward_->Push(*frame);
  // Every piece goes back, changed or not, because the stream frame is replaced as a whole.
  // Wanting 20 ms pieces from 10 ms frames, the first frame yields none and the second yields one.
  while (AudioFrameOwner piece = forward_->Pop()) {
    filter_->DeliverFrame(piece.get());
    backward_->Push(*piece);
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(frame->MutableData());
  // One frame out for each frame in; any surplus stays in backward_ for the next call.
  AudioFrameOwner back = backward_->Pop();
  if (back) {
    memcpy(bytes, back->data(), std::min(back->size(), frame->size()));
  } else {
    // Silence and not the input: the same samples are still in the reframers and come out later,
    // so leaving them here would play them twice.
    memset(bytes, 0, frame->size());
  }
}

AudioInterceptorFilter::AudioInterceptorFilter(int32_t id,
                                               const base::TickClock* clock)
    : id_(id), clock_(clock) {}

AudioInterceptorFilter::~AudioInterceptorFilter() = default;

base::TimeTicks AudioInterceptorFilter::Now() const {
  return clock_ ? clock_->NowTicks() : base::TimeTicks::Now();
}

void AudioInterceptorFilter::AddInterceptor(
    const base::Location& from_here,
    const AudioInterceptorConfig& config,
    std::weak_ptr<AudioInterceptorListener> listener) {
  // Must come before lock_ is taken, since RemoveInterceptor takes it too and the lock is not
  // recursive. The earlier registration is therefore gone even if the new format is rejected
  // below.
  RemoveInterceptor(listener);
  base::AutoLock hold(lock_);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sAdd new interceptor: %p for position: %s, location: %s, "
                 "format: %s",
                 "", static_cast<void*>(listener.lock().get()),
                 InterceptorIdToString(id_).c_str(),
                 from_here.ToString().c_str(),
                 config.format.ToString().c_str());
  auto entry = std::make_shared<AudioInterceptorEntry>();
  entry->listener = listener;
  entry->id = id_;
  entry->location = from_here;
  Map& map = config.read_only ? read_only_map_ : writable_map_;
  // Joining a processing of the same format means the conversion is done once for all its
  // listeners.
  for (auto& processing : map) {
    if (processing.first->format() == config.format &&
        processing.first->read_only() == config.read_only) {
      processing.second.push_back(std::move(entry));
      return;
    }
  }
  auto processing = std::make_shared<AudioCallbackDataProcessing>(this);
  processing->set_read_only(config.read_only);
  // Checked before the processing enters the map, so the map holds accepted formats only; on
  // rejection the new entry is dropped on return.
  if (!processing->SetCallbackFormat(config.format)) {
    LogPrintTagged(1, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sInvalid data callback format: %s", "",
                   config.format.ToString().c_str());
    return;
  }
  map.emplace_back(std::move(processing), Entries{std::move(entry)});
}

void AudioInterceptorFilter::RemoveInterceptor(
    std::weak_ptr<AudioInterceptorListener> listener) {
  base::AutoLock hold(lock_);
  for (Map* map : {&writable_map_, &read_only_map_}) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      Entries& entries = it->second;
      auto found = std::find_if(
          entries.begin(), entries.end(),
          [&](const std::shared_ptr<AudioInterceptorEntry>& entry) {
            return SameListener(entry->listener, listener);
          });
      if (found == entries.end())
        continue;
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sRemove interceptor: %p", "",
                     static_cast<void*>(listener.lock().get()));
      entries.erase(found);
      if (entries.empty()) {
        // Erasing invalidates the iterator, so the walk of this map has to end here. The reframers
        // go with the processing, and an empty map lets InterceptFrame return early.
        map->erase(it);
        break;
      }
    }
  }
}

bool AudioInterceptorFilter::InterceptFrame(AudioFrame* frame,
                                            const std::string& stream_id) {
  if (!frame)
    return false;
  base::AutoLock hold(lock_);
  if (writable_map_.empty() && read_only_map_.empty())
    return false;
  stream_id_ = stream_id;
  // These two positions bypass Process: listeners get the stream's frame as it is, whatever format
  // they registered.
  if (id_ == kInterceptor_RemoteSingleStreamBeforeVolumeAdjust ||
      id_ == kInterceptor_SingleBgmPlayout) {
    const bool changed = CallDirectLocked(&writable_map_, frame);
    CallDirectLocked(&read_only_map_, frame);
    return changed;
  }
  // Writers go first, so that readers see the frame with the changes already in it.
  const bool changed = ServeMapLocked(&writable_map_, frame);
  ServeMapLocked(&read_only_map_, frame);
  return changed;
}

bool AudioInterceptorFilter::ServeMapLocked(Map* map, AudioFrame* frame) {
  bool changed = false;
  for (auto& processing : *map) {
    // Copies the shared pointers, not the entries, so the modified flags set during delivery are
    // visible in the loop below.
    current_ = processing.second;
    current_read_only_ = processing.first->read_only();
    processing.first->Process(frame);
    if (!processing.first->read_only()) {
      for (const auto& entry : current_)
        changed |= entry->modified;
    }
    current_.clear();
  }
  return changed;
}

bool AudioInterceptorFilter::CallDirectLocked(Map* map, AudioFrame* frame) {
  bool changed = false;
  for (auto& processing : *map) {
    const bool read_only = processing.first->read_only();
    for (const auto& entry : processing.second) {
      CallEntryLocked(entry.get(), frame, read_only);
      changed |= !read_only && entry->modified;
    }
  }
  return changed;
}

// Called back from Process while lock_ is held. Outside a pass current_ is empty and the call
// reaches nobody.
void AudioInterceptorFilter::DeliverFrame(AudioFrame* frame) {
  for (const auto& entry : current_)
    CallEntryLocked(entry.get(), frame, current_read_only_);
}

void AudioInterceptorFilter::CallEntryLocked(AudioInterceptorEntry* entry,
                                             AudioFrame* frame,
                                             bool read_only) {
  // The strong reference keeps the listener alive until the call and the warnings are done. An
  // expired listener is skipped; its entry stays until it is removed.
  std::shared_ptr<AudioInterceptorListener> listener = entry->listener.lock();
  if (!listener)
    return;
  bool modified = false;
  const base::TimeTicks start = Now();
  listener->OnInterceptedAudioFrame(id_, stream_id_, read_only, frame,
                                    &modified);
  // Fractions are cut off: a call of 10.9 ms counts as 10 and is not over the limit.
  const int64_t elapsed_ms = (Now() - start).InMicroseconds() / 1000;
  entry->modified = modified;
  const int32_t warnings = ApplyTimingRules(entry, elapsed_ms);
  if (warnings & kOverTenMs) {
    LogPrintTaggedLimited(
        1, __FILE__, __LINE__, &kAudioIoLogTag, kWarningRepeatLimit,
        "%slistener: %p process frame takes: %lldms more than 10ms, "
        "location: %s",
        "", static_cast<void*>(listener.get()),
        static_cast<long long>(elapsed_ms),
        entry->location.ToString().c_str());
  }
  if (warnings & kFiveSlowCalls) {
    LogPrintTaggedLimited(
        1, __FILE__, __LINE__, &kAudioIoLogTag, kWarningRepeatLimit,
        "%slistener: %p process frame takes more than 5ms 5 times, "
        "location: %s",
        "", static_cast<void*>(listener.get()),
        entry->location.ToString().c_str());
  }
}

int32_t AudioInterceptorFilter::ApplyTimingRules(AudioInterceptorEntry* entry,
                                                 int64_t elapsed_ms) {
  // Such a call leaves the count alone: it neither adds to a run of slow calls nor ends one.
  if (elapsed_ms > kIgnoredCallMs)
    return kNoWarning;
  int32_t warnings = kNoWarning;
  if (elapsed_ms > kSlowCallMs) {
    warnings |= kOverTenMs;
  } else if (elapsed_ms <= kQuickCallMs) {
    entry->slow_calls = 0;
    return kNoWarning;
  }
  // Tested before the increment, so a count of 4 means this is the fifth slow call. With calls of
  // 6 ms the first four pass quietly; the fifth and all that follow warn, until a call of 5 ms or
  // less sets the count to 0. A fifth call of 12 ms gets both warnings.
  if (entry->slow_calls >= kSlowCallsBeforeWarning)
    warnings |= kFiveSlowCalls;
  ++entry->slow_calls;
  return warnings;
}

std::vector<AudioInterceptorFilter::WritableFormat>
AudioInterceptorFilter::GetWritableFormats() {
  base::AutoLock hold(lock_);
  std::vector<WritableFormat> formats;
  // Gives one item per distinct format, not per listener, with open fields left at 0 as
  // registered.
  for (const auto& processing : writable_map_) {
    formats.push_back({processing.first->format().sample_rate(),
                       processing.first->format().channels(),
                       processing.first->read_only()});
  }
  return formats;
}

}  // namespace nuvela
