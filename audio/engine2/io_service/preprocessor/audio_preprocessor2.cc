/*
 * Carries captured audio from a track through the record filters to the output writers, and played
 * audio from a second track to the playout filters. Settings, filter changes and device events are
 * posted to the queue that also runs the audio passes, so filter maps and device status need no
 * lock. Output writers and the reference track are also touched by callers' threads and have a
 * mutex each. Init must run after construction, since only it connects the tracks to the passes.
 * Each capture pass also updates power saving, which can switch filter features off.
 */
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"

#include <string.h>

#include <algorithm>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/io_service/dsp_command_recorder.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {

namespace {

constexpr int32_t kFilterSampleRateLow = 16000;
constexpr int32_t kFilterSampleRateHigh = 48000;
constexpr int32_t kMaxChannels = 2;
// The effects run in this order, not by ascending position: position 8 comes before 6 and 7.
constexpr int32_t kEffectPositions[] = {5, 8, 6, 7};

bool IsEffectPosition(int32_t position) {
  return position >= 5 && position <= 8;
}

bool Contains(const std::vector<PowerSaveFeature>& list,
              PowerSaveFeature feature) {
  return std::find(list.begin(), list.end(), feature) != list.end();
}

// The peak of the frame, of its mono down-mix for stereo.
int16_t MonoPeak(const AudioFrame& frame) {
  const int16_t* samples = frame.data();
  if (!samples)
    return 0;
  // The frame's size is in bytes, and each sample takes two.
  const size_t count = frame.size() / 2;
  if (frame.channels() != 2)
    return PeakMagnitude(samples, count);
  int32_t peak = 0;
  for (size_t i = 0; i + 1 < count; i += 2) {
    // The sum is formed in 32 bits, so two loud samples cannot overflow. A pair of 1000 and -3000
    // gives -1000 and counts as 1000.
    int32_t mono = (int32_t{samples[i]} + samples[i + 1]) / 2;
    peak = std::max(peak, mono < 0 ? -mono : mono);
  }
  // Two samples of -32768 give a magnitude of 32768, one more than int16_t can hold, hence the
  // limit.
  return static_cast<int16_t>(std::min(peak, 32767));
}

}  // namespace

std::shared_ptr<AudioPreprocessor2> AudioPreprocessor2::Create(
    std::weak_ptr<AudioPreprocessorObserver> observer,
    Settings settings) {
  return std::make_shared<AudioPreprocessor2>(std::move(observer),
                                              std::move(settings));
}

AudioPreprocessor2::AudioPreprocessor2(
    std::weak_ptr<AudioPreprocessorObserver> observer,
    Settings settings)
    : observer_(std::move(observer)),
      capture_track_(CreateAudioTrack(kVoicePublish,
                                      kCaptureTrackId,
                                      settings.timestamps,
                                      settings.clock)),
      queue_(settings.queue ? std::move(settings.queue)
                            : GetDispatchQueue(kAudioPreprocessThreadType, -1,
                                               {})),
      clock_(settings.clock ? settings.clock
                            : base::DefaultTickClock::GetInstance()),
      timestamps_(settings.timestamps),
      track_clock_(settings.clock) {
  playout_track_ = MakePlayoutTrack();
}

AudioPreprocessor2::~AudioPreprocessor2() = default;

std::shared_ptr<AudioTrack> AudioPreprocessor2::MakePlayoutTrack() {
  return CreateAudioTrack(kAecReference, kPlayoutTrackId, timestamps_,
                          track_clock_);
}

// Separate from the constructor because weak_from_this works only once a shared_ptr owns the
// object. The listeners hold weak references, so the tracks do not keep the preprocessor alive.
void AudioPreprocessor2::Init() {
  std::weak_ptr<AudioPreprocessor2> weak = weak_from_this();
  // Bound once, before the tracks can call: a pass per frame then posts a
  // copy and allocates no closure on the device threads.
  process_capture_ = base::BindRepeating(
      &AudioPreprocessor2::RunIfAlive<>, weak,
      &AudioPreprocessor2::ProcessCapture);
  process_playout_ = base::BindRepeating(
      &AudioPreprocessor2::RunIfAlive<>, weak,
      &AudioPreprocessor2::ProcessPlayout);
  capture_track_->GetReader()->SetDataListener(weak);
  {
    std::lock_guard<std::mutex> lock(playout_mutex_);
    playout_track_->GetReader()->SetDataListener(weak);
  }
  ConfigCenter::AddObserver(AudioConfigKeys::GetInstance().dsp_version, weak);
  Post(&AudioPreprocessor2::ApplyDspVersion);
}

void AudioPreprocessor2::AddCaptureTrack(
    std::shared_ptr<AudioTrackWriter> writer) {
  if (!writer)
    return;
  std::lock_guard<std::mutex> lock(output_mutex_);
  // Adding the same writer twice has no effect; otherwise it would get every frame twice and one
  // removal would not be enough.
  if (std::find(outputs_.begin(), outputs_.end(), writer) == outputs_.end())
    outputs_.push_back(std::move(writer));
}

void AudioPreprocessor2::RemoveCaptureTrack(
    const std::shared_ptr<AudioTrackWriter>& writer) {
  std::lock_guard<std::mutex> lock(output_mutex_);
  auto it = std::find(outputs_.begin(), outputs_.end(), writer);
  if (it != outputs_.end())
    outputs_.erase(it);
}

int32_t AudioPreprocessor2::GetOutputTrackCount() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  return static_cast<int32_t>(outputs_.size());
}

void AudioPreprocessor2::ProcessCaptureFrame(
    std::shared_ptr<AudioFrame> frame) {
  capture_track_->GetWriter()->WriteFrame(std::move(frame));
}

void AudioPreprocessor2::ProcessPlayoutFrame(
    std::shared_ptr<AudioFrame> frame) {
  // Frames are dropped while another track serves as the echo reference. This first look avoids
  // the lock; the one below, under the lock, catches a replacement made in between.
  if (reference_replaced_.load())
    return;
  std::shared_ptr<AudioTrack> track;
  {
    std::lock_guard<std::mutex> lock(playout_mutex_);
    if (reference_replaced_.load())
      return;
    track = playout_track_;
  }
  // The write happens outside the lock, with the local shared_ptr keeping the track alive if it is
  // replaced meanwhile.
  track->GetWriter()->WriteFrame(std::move(frame));
}

void AudioPreprocessor2::AddRecordFilter(int32_t position,
                                         std::shared_ptr<AudioFilter> filter) {
  Post(&AudioPreprocessor2::DoAddRecordFilter, position, std::move(filter));
}

void AudioPreprocessor2::RemoveRecordFilter(
    int32_t position,
    std::shared_ptr<AudioFilter> filter) {
  Post(&AudioPreprocessor2::DoRemoveRecordFilter, position, std::move(filter));
}

void AudioPreprocessor2::AddPlayoutFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> filter) {
  Post(&AudioPreprocessor2::DoAddPlayoutFilter, position, std::move(filter));
}

void AudioPreprocessor2::RemovePlayoutFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> filter) {
  Post(&AudioPreprocessor2::DoRemovePlayoutFilter, position,
       std::move(filter));
}

void AudioPreprocessor2::SetAudioQuality(int32_t /*quality*/) {
  // The filters choose their own quality; nothing here depends on it.
}

// Only whether processor_creator is non-zero is used; it decides which DSP status ApplyDspVersion
// reports.
void AudioPreprocessor2::SetCustom3AImplement(intptr_t processor_creator,
                                              intptr_t /*processor_destroyer*/,
                                              intptr_t /*strategy_creator*/,
                                              intptr_t /*strategy_destroyer*/) {
  Post(&AudioPreprocessor2::DoSetCustom3A, processor_creator != 0);
}

void AudioPreprocessor2::SetIoDuration(int32_t ms) {
  Post(&AudioPreprocessor2::DoSetIoDuration, ms);
}

void AudioPreprocessor2::SetVolumeType(int32_t type) {
  Post(&AudioPreprocessor2::DoSetVolumeType, type);
}

void AudioPreprocessor2::SetHasBgmPlayout(bool has) {
  Post(&AudioPreprocessor2::DoSetHasBgmPlayout, has);
}

void AudioPreprocessor2::SetRoute(int32_t route) {
  Post(&AudioPreprocessor2::DoSetRoute, route);
}

void AudioPreprocessor2::OnDeviceStarted(
    const AudioDeviceProperties& properties) {
  Post(&AudioPreprocessor2::DoOnDeviceStarted, properties);
}

void AudioPreprocessor2::OnDeviceStopped(int32_t source) {
  Post(&AudioPreprocessor2::DoOnDeviceStopped, source);
}

void AudioPreprocessor2::Enable3ASampling(bool enable,
                                          const std::string& path) {
  Post(&AudioPreprocessor2::DoEnable3ASampling, enable, path);
}

void AudioPreprocessor2::ReplaceAecReferenceTrack(
    std::shared_ptr<AudioTrack> track) {
  Post(&AudioPreprocessor2::DoReplaceAecReferenceTrack, std::move(track));
}

void AudioPreprocessor2::SetMicToDspDelay(int32_t ms) {
  Post(&AudioPreprocessor2::DoSetMicToDspDelay, ms);
}

void AudioPreprocessor2::Reset() {
  Post(&AudioPreprocessor2::DoReset);
}

// Whole milliseconds, rounded down: an average of 1999 us gives 1. The value is atomic, so no
// posting is needed to read it.
int32_t AudioPreprocessor2::GetAverageProcessTimeMs() const {
  return static_cast<int32_t>(average_process_us_.load() / 1000);
}

void AudioPreprocessor2::OnDataAvailable(const std::string& track_id,
                                         int32_t /*cached_ms*/,
                                         bool /*first_frame*/) {
  // Every id other than the capture track's starts a playout pass, so a replacement reference
  // track may carry an id of its own.
  queue_->PostTask(FROM_HERE, track_id == kCaptureTrackId
                                  ? process_capture_
                                  : process_playout_);
}

void AudioPreprocessor2::OnConfigChanged(const std::string& /*key*/) {
  Post(&AudioPreprocessor2::ApplyDspVersion);
}

void AudioPreprocessor2::DoAddRecordFilter(int32_t position,
                                           std::shared_ptr<AudioFilter> f) {
  // Logged before the move below, which leaves f empty. A filter already at the position is
  // replaced.
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sAdd record filter position: %d, filter: %p", "",
                 position, static_cast<void*>(f.get()));
  record_filters_[position] = std::move(f);
}

void AudioPreprocessor2::DoRemoveRecordFilter(int32_t position,
                                              std::shared_ptr<AudioFilter> f) {
  auto it = record_filters_.find(position);
  // The filter must still be the one at this position. A late removal by a previous owner thus
  // leaves its replacement in place.
  if (it == record_filters_.end() || it->second != f)
    return;
  record_filters_.erase(it);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sRemove record filter position: %d, filter: %p", "",
                 position, static_cast<void*>(f.get()));
}

void AudioPreprocessor2::DoAddPlayoutFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> f) {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sAdd playout filter position: %d, filter: %p", "",
                 position, static_cast<void*>(f.get()));
  playout_filters_[position] = std::move(f);
}

void AudioPreprocessor2::DoRemovePlayoutFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> f) {
  auto it = playout_filters_.find(position);
  if (it == playout_filters_.end() || it->second != f)
    return;
  playout_filters_.erase(it);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sRemove playout filter position: %d, filter: %p", "",
                 position, static_cast<void*>(f.get()));
}

// Takes effect with the next ApplyDspVersion, which runs on a configuration change or a recorder
// start.
void AudioPreprocessor2::DoSetCustom3A(bool custom_3a) {
  custom_3a_ = custom_3a;
}

// Only a duration of exactly 10 ms counts as chorus mode. Like the volume type and background
// music setters, this just stores the value; filters get it with the next captured frame.
void AudioPreprocessor2::DoSetIoDuration(int32_t ms) {
  status_.is_chorus_mode_enabled = ms == 10;
}

void AudioPreprocessor2::DoSetVolumeType(int32_t type) {
  status_.is_VOIP_mode = type == kVolumeTypeVoip;
}

void AudioPreprocessor2::DoSetHasBgmPlayout(bool has) {
  status_.is_bgm_playing = has;
}

// Unlike the setters above, a route change is passed to the record filters at once, without
// waiting for a frame.
void AudioPreprocessor2::DoSetRoute(int32_t route) {
  status_.play_route = route;
  UpdateAllDeviceStatus(status_);
}

void AudioPreprocessor2::DoOnDeviceStarted(AudioDeviceProperties properties) {
  AudioDeviceStatus status = status_;
  // Every source other than the recorder is treated as playout, here and in DoOnDeviceStopped.
  if (properties.source != kAudioSourceRecorder) {
    status.is_playing = true;
    status.playout_device_type = properties.device.device_type;
    status.playout_api_type = properties.last_value;
  } else {
    // A new capture run starts new dump files.
    CloseAllAudioDumps();
    status.set_capture_device_id(properties.device.id);
    status.is_capturing = true;
    status.capture_device_type = properties.device.device_type;
    status.capture_api_type = properties.last_value;
    ApplyDspVersion();
  }
  UpdateAllDeviceStatus(status);
  status_ = status;
}

void AudioPreprocessor2::DoOnDeviceStopped(int32_t source) {
  if (source != kAudioSourceRecorder)
    status_.is_playing = false;
  else
    status_.is_capturing = false;
  UpdateAllDeviceStatus(status_);
}

void AudioPreprocessor2::DoEnable3ASampling(bool enable, std::string path) {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sEnable: %s 3A sampling with path: %s", "",
                 enable ? "true" : "false", path.c_str());
  EnableDspCommandSampling(enable, path);
}

// Runs under the lock so that ProcessPlayoutFrame sees the flag and the track change together. A
// null track brings back a newly made track of the preprocessor's own; passing the current one
// changes nothing.
void AudioPreprocessor2::DoReplaceAecReferenceTrack(
    std::shared_ptr<AudioTrack> track) {
  std::lock_guard<std::mutex> lock(playout_mutex_);
  if (track == playout_track_)
    return;
  // The old track is disconnected and emptied first, so it starts no more passes and holds no
  // stale reference audio.
  playout_track_->GetReader()->SetDataListener({});
  playout_track_->GetWriter()->Clear();
  if (track) {
    // From here on ProcessPlayoutFrame drops its frames, which keeps them from mixing with what
    // the replacement track's own source writes.
    reference_replaced_.store(true);
    playout_track_ = std::move(track);
  } else {
    reference_replaced_.store(false);
    playout_track_ = MakePlayoutTrack();
  }
  playout_track_->GetReader()->SetDataListener(weak_from_this());
}

void AudioPreprocessor2::DoSetMicToDspDelay(int32_t ms) {
  // Audio cached under the old delay is dropped before the reader's minimum cache changes.
  capture_track_->GetWriter()->Clear();
  capture_track_->GetReader()->SetMinCacheMs(ms);
}

void AudioPreprocessor2::DoReset() {
  if (std::shared_ptr<AudioCaptureState> state = Get()) {
    state->processed_capture_level[0].Reset();
    state->processed_capture_level[1].Reset();
  }
  // Collects what power saving did since the last reset. Two downgraded features and a small
  // overflow give "All power save features:kHowlingProcess|kDspAiec|"; with nothing to tell, no
  // notification is sent.
  std::string summary;
  if (!downgraded_.empty()) {
    summary = "All power save features:";
    for (PowerSaveFeature feature : downgraded_)
      summary += PowerSaveFeatureToString(feature) + "|";
  }
  if (overflow_ms_ >= kReportedOverflowMs)
    summary += "TotalOverflowDuration:" + std::to_string(overflow_ms_);
  if (!summary.empty()) {
    PostToMain(FROM_HERE, base::BindOnce(
                              [](const std::string& text) {
                                PostAudioNotification(kAudioPowerSaveSummary,
                                                      text);
                              },
                              summary));
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "",
                   summary.c_str());
  }
  // The filters would otherwise keep the features off for good: the next
  // controller starts from an empty list and never hands them back.
  if (!downgraded_.empty()) {
    const std::vector<PowerSaveFeature> none;
    for (auto& [position, filter] : record_filters_)
      ApplyPowerSave(position, filter.get(), none);
  }
  // The next capture pass creates a new controller, so the grace period, the recovery count and
  // the waits start again. downgraded_ is cleared with it because UpdatePowerSave compares the new
  // controller's list with it.
  power_save_.reset();
  downgraded_.clear();
  overflow_ms_ = 0;
}

void AudioPreprocessor2::ApplyDspVersion() {
  std::shared_ptr<AudioCaptureState> state = Get();
  // Custom 3A takes precedence over the configured version and is reported as 0.
  if (custom_3a_) {
    SetStatusFlag(kCustom3AStatus);
    if (state)
      state->dsp_in_use.Set(0);
    return;
  }
  // Only the value 2, also the default, selects the filter DSP; a configured 1 or 3 is reported as
  // 1, the classic one.
  const bool filter_dsp =
      GetConfigInt(AudioConfigKeys::GetInstance().dsp_version, 2) == 2;
  if (state)
    state->dsp_in_use.Set(filter_dsp ? 2 : 1);
  SetStatusFlag(filter_dsp ? kFilterDspStatus : kClassicDspStatus);
}

void AudioPreprocessor2::ProcessCapture() {
  const base::TimeTicks start = clock_->NowTicks();
  const int32_t cached_ms = capture_track_->GetCachedDurationMs();
  // Comes before the early returns, so power saving also follows the backlog in passes that
  // process no frame. The backlog is measured before this pass takes its own frame out.
  UpdatePowerSave(cached_ms);
  if (cached_ms < kFrameMs)
    return;
  // The frame is read before the outputs are counted. With no output attached, the audio is
  // discarded and does not pile up in the track.
  std::shared_ptr<AudioFrame> frame =
      capture_track_->GetReader()->ReadFrame(kFrameMs);
  if (!frame || GetOutputTrackCount() == 0)
    return;
  NormalizeFormat(frame.get());
  status_.music_detect_result = frame->music_detect_result();
  RunCaptureFilters(frame.get());
  DeliverCapture(std::move(frame));
  // Passes that returned early are not counted, so the average covers only frames that went
  // through the filters.
  AddProcessTime(clock_->NowTicks() - start);
}

// Rates up to 16000 Hz become 16000 and all others 48000, with at most two channels: 8000 Hz mono
// becomes 16000 Hz mono, and 44100 Hz with six channels becomes 48000 Hz stereo.
void AudioPreprocessor2::NormalizeFormat(AudioFrame* frame) {
  const int32_t rate = frame->sample_rate();
  const int32_t channels = frame->channels();
  const int32_t target_rate =
      rate <= kFilterSampleRateLow ? kFilterSampleRateLow
                                   : kFilterSampleRateHigh;
  const int32_t target_channels = std::min(channels, kMaxChannels);
  if (rate == target_rate && channels == target_channels)
    return;
  // The converter and its buffer frame are created on the first mismatch and then reused; capture
  // that already fits needs neither.
  if (!converter_) {
    converter_ = CreatePcmFormatConverter();
    converted_ = std::make_unique<AudioFrame>();
  }
  converter_->SetFormat(rate, channels, target_rate, target_channels);
  converter_->Convert(*frame, converted_.get());
  // Samples, rate and channel count are replaced together so that they stay consistent. The frame
  // object itself stays, and with it fields such as the music detection result.
  frame->SetData(converted_->data(), converted_->size());
  frame->set_sample_rate(target_rate);
  frame->set_channels(target_channels);
}

// Runs the frame through two stages, first the filters outside positions 5 to 8 and then the
// effects. The level and the observer's after-3A call fall between them, so neither includes the
// effects.
void AudioPreprocessor2::RunCaptureFilters(AudioFrame* frame) {
  DumpAudioFrame("audio_before_dsp_processed", *frame);
  std::shared_ptr<AudioCaptureState> state = Get();

  frame->set_level(level_meter_.Update(frame->data(), frame->size()));
  if (state)
    state->processed_capture_level[0].Set(MonoPeak(*frame));

  // A loop of its own, finished before any Process call: with a single loop, later filters would
  // get OnBeforeProcess with a frame that earlier ones had already changed.
  for (auto& [position, filter] : record_filters_) {
    filter->OnBeforeProcess(frame);
    filter->UpdateDeviceStatus(status_);
  }
  for (auto& [position, filter] : record_filters_) {
    if (!IsEffectPosition(position))
      filter->Process(frame);
  }

  // Measured again because the filters have changed the samples; the level set before them no
  // longer fits.
  const int16_t processed = level_meter_.Update(frame->data(), frame->size());
  frame->set_level(processed);
  if (state)
    state->processed_capture_level[1].Set(processed);
  DumpAudioFrame("audio_dsp_processed", *frame);

  // The observer is held weakly and may be gone, so it is locked for each call and skipped when it
  // no longer exists.
  if (std::shared_ptr<AudioPreprocessorObserver> observer = observer_.lock())
    observer->OnCaptureAfter3A(frame);

  bool any_effect = false;
  for (int32_t position : kEffectPositions) {
    auto it = record_filters_.find(position);
    if (it == record_filters_.end())
      continue;
    any_effect = true;
    it->second->Process(frame);
  }
  if (any_effect)
    DumpAudioFrame("audio_effects_processed", *frame);
}

void AudioPreprocessor2::DeliverCapture(std::shared_ptr<AudioFrame> frame) {
  if (std::shared_ptr<AudioPreprocessorObserver> observer = observer_.lock())
    observer->OnCaptureProcessed(frame.get());
  {
    // Copies the writer list under the lock and writes after releasing it. A writer may then add
    // or remove outputs from within WriteFrame without a deadlock, and callers do not wait for the
    // delivery.
    std::lock_guard<std::mutex> lock(output_mutex_);
    delivery_.assign(outputs_.begin(), outputs_.end());
  }
  // The last output may have been removed since ProcessCapture counted them.
  if (delivery_.empty())
    return;
  // A consumer may keep and change the frame it gets: every one after the
  // first gets a copy of its own.
  for (size_t i = 1; i < delivery_.size(); ++i)
    delivery_[i]->WriteFrame(std::make_shared<AudioFrame>(frame->Clone()));
  // The original goes out last because the move empties frame, which the copies above still need.
  // A single output therefore costs no copy.
  delivery_[0]->WriteFrame(std::move(frame));
  // Releases the writers, so one that is removed later is not kept alive from here; the vector
  // keeps its memory for the next frame.
  delivery_.clear();
}

void AudioPreprocessor2::ProcessPlayout() {
  std::shared_ptr<AudioTrack> track;
  {
    std::lock_guard<std::mutex> lock(playout_mutex_);
    // Takes its own reference to the track, so the lock is not held while the filters run.
    track = playout_track_;
  }
  if (track->GetCachedDurationMs() < kFrameMs)
    return;
  std::shared_ptr<AudioFrame> frame = track->GetReader()->ReadFrame(kFrameMs);
  if (!frame)
    return;
  DumpAudioFrame("audio_user_playout_processed", *frame);
  for (auto& [position, filter] : playout_filters_)
    filter->OnPlayoutFrame(frame.get());
}

void AudioPreprocessor2::UpdatePowerSave(int32_t cached_ms) {
  std::vector<int32_t> positions;
  positions.reserve(record_filters_.size());
  for (auto& [position, filter] : record_filters_)
    positions.push_back(position);
  // Created on the first pass, with the preprocessor's clock, so the controller's grace period
  // starts with capture data and not with construction.
  if (!power_save_)
    power_save_ = std::make_unique<AudioPowerSaveController>(clock_);
  std::vector<PowerSaveFeature> list = power_save_->Check(cached_ms, positions);
  // An estimate that adds one frame length per pass while the backlog is too high: 50 such passes
  // add 50 * kFrameMs. DoReset reports the total.
  if (cached_ms > kOverflowBacklogMs)
    overflow_ms_ += kFrameMs;
  // Check returns the full list each time; the filters are called only when it differs from the
  // list applied last. If the configuration bit is cleared, the empty list differs and switches
  // the features back on.
  if (list == downgraded_)
    return;
  for (auto& [position, filter] : record_filters_)
    ApplyPowerSave(position, filter.get(), list);
  downgraded_ = std::move(list);
}

// Tells a filter the state of each feature its position handles, on or off. A feature that has
// left the list is thus switched back on by the same calls, and an empty list restores everything.
void AudioPreprocessor2::ApplyPowerSave(
    int32_t position,
    AudioFilter* filter,
    const std::vector<PowerSaveFeature>& list) {
  switch (position) {
    case 1:
      filter->SetPowerSaveFeature(kDspAiec, Contains(list, kDspAiec));
      filter->SetPowerSaveFeature(kDspAins, Contains(list, kDspAins));
      filter->SetPowerSaveFeature(kMusicDetect, Contains(list, kMusicDetect));
      filter->SetPowerSaveFeature(kSceneDetect, Contains(list, kSceneDetect));
      break;
    case 7:
      filter->SetPowerSaveFeature(kVoiceBeauty, Contains(list, kVoiceBeauty));
      break;
    case 4:
      filter->SetPowerSaveFeature(kHowlingProcess,
                                  Contains(list, kHowlingProcess));
      break;
    default:
      // kAIVoiceChanger is listed but no filter takes it.
      break;
  }
}

void AudioPreprocessor2::UpdateAllDeviceStatus(
    const AudioDeviceStatus& status) {
  for (auto& [position, filter] : record_filters_)
    filter->UpdateDeviceStatus(status);
}

void AudioPreprocessor2::AddProcessTime(base::TimeDelta elapsed) {
  process_sum_ += elapsed;
  if (++process_count_ < kProcessTimeWindow)
    return;
  // One average per full window of kProcessTimeWindow frames, not a sliding one: the value stays
  // the same until the next window is complete. Count and sum then restart together.
  average_process_us_.store(process_sum_.InMicroseconds() / kProcessTimeWindow);
  process_count_ = 0;
  process_sum_ = base::TimeDelta();
}

}  // namespace nuvela
