/*
 * Runs captured audio through a VekWrapper for echo cancellation, noise suppression, gain control
 * and detection, and feeds it the playout audio as the echo reference. Initialize registers the
 * filter with the audio IO service; UpdateConfig turns a device status into a VekDspConfig and
 * applies what changed, while ProcessCapture and ProcessPlayout carry the frames. These last three
 * share the wrapper, the current config and status, the frame counters and the frame cache, all
 * under lock_. The wrapper is built by UpdateConfig or by a change of capture format, and until
 * then frames pass unprocessed. On the speaker route, captured frames may wait in the cache and be
 * processed on the playout side.
 */
#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "audio/engine2/io_service/dsp_command_recorder.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "base/bind.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"
#include "nuvela_base/system/cpu_usage.h"
#include "sdk/common/qvex_inference/inference_impl.h"
#include "src/aiec/aiec_filter.h"
#include "src/ains/ains_filter.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"vek-dsp", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;

#define DSP_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

constexpr int32_t kRecordFilterPosition = 1;
constexpr int32_t kPreprocessingThread = 101;
constexpr int32_t kEchoDelayLogLimitId = 100000;
// The library's delay estimate excludes this much of the device path.
constexpr int32_t kEchoDelayOffsetMs = 12;
// Equal estimates in a row before one is published.
constexpr int32_t kEqualDelayEstimates = 100;
// Status-centre flags of the wrapper's events.
constexpr uint64_t kDetectionStatusFlag = 67015;
constexpr uint64_t kAiecDowngradeStatusFlag = 67016;
// Capture/playout divergence (frames) that resets the echo canceller.
constexpr int32_t kMaxFrameDiff = 5;
// Playout frames ahead of capture before one counts as a drop candidate.
constexpr int32_t kMaxPlayoutLead = 3;
constexpr int32_t kDropCandidates = 3;
constexpr int64_t kCpuSampleIntervalMs = 5000;
constexpr float kCpuHighPercent = 90.0f;
// In 16-bit sample units, between left and right of the same instant.
constexpr int32_t kStereoDifference = 500;
constexpr int64_t kStereoDetectUs = 5000000;

// Library AEC model id to model file.
int32_t AecModelFile(int32_t model_id) {
  // Not one to one: ids 5 and 7 share file 13, and an id without an entry, such as 3, gets file
  // 10.
  switch (model_id) {
    case 5: return 13;
    case 6: return 14;
    case 7: return 13;
    case 10: return 24;
    case 11: return 26;
    case 15: return 37;
    case 16: return 43;
    default: return 10;
  }
}

int32_t AinsStyleModelFile(int32_t style) {
  switch (style) {
    case 0: return 9;
    case 2: return 5;
    case 5: return 23;
    case 6: return 29;
    default: return 4;
  }
}

// Maps a model file to the id SetModelInfo takes. Each file that AinsStyleModelFile can return has
// an entry, so ApplyAns never passes -1: style 5 gives file 23 and from there id 9.
int32_t LibraryModelId(int32_t model_file) {
  switch (model_file) {
    case 4: return 0;
    case 5: return 1;
    case 9: return 2;
    case 10: return 3;
    case 13: return 5;
    case 14: return 6;
    case 19: return 8;
    case 23: return 9;
    case 24: return 10;
    case 26: return 11;
    case 29: return 12;
    case 37: return 15;
    case 43: return 16;
    default: return -1;
  }
}

int32_t KwsModelFile(int32_t kws_model_id) {
  switch (kws_model_id) {
    case 13: return 31;
    case 14: return 32;
    default: return 0;
  }
}

constexpr int32_t kMusicDetectModelFile = 19;
constexpr int32_t kMusicDetectLibraryId = 8;

// Null for an id without a creator; ApplyAec then sets the model paths and leaves the creator as
// it was.
AiecFilterCreator AiecCreatorFor(int32_t model_id) {
  switch (model_id) {
    case 3: return &CreateAiecFilter95mAmdf;
    case 5:
    case 7: return &CreateAiecFilter95mMdf;
    case 6: return &CreateAiecFilter105mMdf;
    case 10: return &CreateAiecFilter80mSmdf;
    case 11: return &CreateAiecFilter80mMdf;
    case 15:
    case 16: return &CreateAiecFilter140mMdf;
    default: return nullptr;
  }
}

const char* ApiName(int32_t api) {
  switch (api) {
    case 0: return "AndroidJava";
    case 1: return "OpenSLES";
    case 2: return "AAudio";
    default: return "Unspecified";
  }
}

const char* RouteName(int32_t route) {
  switch (route) {
    case -1: return "kUnknown";
    case 0: return "kSpeakerPhone";
    case 1: return "kEarPhone";
    case 2: return "kWiredHeadset";
    case 3: return "kBluetoothHeadset";
    case 4: return "kSoundCard";
    default: return "InvalidType";
  }
}

InferenceNet* CreateNet(void* /*holder*/) {
  return CreateInferenceNet();
}

VekWrapper* CreateVekWrapper(bool use_32k, int32_t filter_type,
                             bool low_power, NetFactory factory) {
  return VekWrapper::Create(use_32k, filter_type, low_power, factory);
}

// Shared by all instances, because the log callback is static and has no filter to count in.
std::atomic<int32_t> g_jitter_log_count{0};

}  // namespace

// Looks for real stereo content that goes on for more than five seconds. One frame whose channels
// stay close together starts the count again, and once detected the result holds until Clear. With
// 10 ms frames, 500 in a row make exactly 5000000 us, which is not yet enough; the 501st sets it.
void StereoContentDetector::Feed(const AudioFrame& frame) {
  if (detected_ || frame.channels() != 2 || !frame.data())
    return;
  const int16_t* pcm = frame.data();
  const int32_t n = frame.SamplesPerChannel();
  bool differs = false;
  // Stops at the first pair more than 500 apart: 1000 against 400 counts, 1000 against 600 does
  // not. The samples are promoted to int, so the subtraction cannot overflow.
  for (int32_t i = 0; i < n && !differs; ++i)
    differs = abs(pcm[2 * i] - pcm[2 * i + 1]) > kStereoDifference;
  if (!differs) {
    accumulated_ = base::TimeDelta();
    return;
  }
  accumulated_ += base::TimeDelta::FromMicroseconds(
      static_cast<int64_t>(frame.DurationMs() * 1000));
  if (accumulated_.InMicroseconds() > kStereoDetectUs)
    detected_ = true;
}

void StereoContentDetector::Clear() {
  accumulated_ = base::TimeDelta();
  detected_ = false;
}

std::shared_ptr<AudioVekDspFilter> AudioVekDspFilter::GetInstance() {
  // The shared_ptr itself is never deleted, so the instance stays usable while static objects are
  // destroyed at process exit. Creating it registers nothing; that takes a call to Initialize.
  static std::shared_ptr<AudioVekDspFilter>* instance =
      new std::shared_ptr<AudioVekDspFilter>(Create(Settings()));
  return *instance;
}

std::shared_ptr<AudioVekDspFilter> AudioVekDspFilter::Create(
    Settings settings) {
  // Initialize and OnAudioResumed take shared and weak pointers to this object, which works only
  // when a shared_ptr owns it.
  return std::shared_ptr<AudioVekDspFilter>(
      new AudioVekDspFilter(std::move(settings)));
}

// Callbacks left unset get their defaults here, so the other methods call them without a check.
// The runner and the IO service may stay empty and are looked up when needed.
AudioVekDspFilter::AudioVekDspFilter(Settings settings)
    : create_wrapper_(settings.create_wrapper
                          ? std::move(settings.create_wrapper)
                          : VekDspWrapperCreator(&CreateVekWrapper)),
      is_low_performance_device_(
          settings.is_low_performance_device
              ? std::move(settings.is_low_performance_device)
              : std::function<bool()>(&IsLowPerformanceDevice)),
      system_cpu_usage_(settings.system_cpu_usage
                            ? std::move(settings.system_cpu_usage)
                            : std::function<float()>(
                                  [] { return GetCpuUsage().device; })),
      clock_(settings.clock ? settings.clock
                            : base::DefaultTickClock::GetInstance()),
      runner_(settings.runner),
      io_service_(std::move(settings.io_service)),
      recorder_(CreateDspCommandRecorder(0)),
      path_manager_(VekAiModelPathManager::Create(settings.path_manager)) {
  delay_text_.reserve(32);
}

AudioVekDspFilter::~AudioVekDspFilter() = default;

void AudioVekDspFilter::Initialize() {
  // The first call wins, even when two threads arrive together; a second registration would
  // deliver each frame twice.
  if (initialized_.exchange(true))
    return;
  std::shared_ptr<AudioIOService> service;
  if (io_service_)
    service = io_service_();
  else
    ServiceRegistry::GetService(kAudioIoServiceId, &service);
  if (service) {
    service->AddRecordFilter(kRecordFilterPosition, shared_from_this());
    service->AddPlayoutEffectFilter(AudioIOService::kPlayoutFilterPosition,
                                    shared_from_this());
  }
  AddAudioNotificationObserver<AudioSourceEventArgs>(
      kAudioResumed, shared_from_this(), &AudioVekDspFilter::OnAudioResumed);
  DSP_LOG(kLogInfo, "initialize vek-dsp filter");
}

base::TimeTicks AudioVekDspFilter::Now() const {
  return clock_->NowTicks();
}

// Tests bit 0 of the setting. The default 5 is binary 101, so stereo processing is off unless it
// is configured otherwise.
bool AudioVekDspFilter::StereoProcessingDisabled() const {
  return GetConfigInt(
             AudioConfigKeys::GetInstance().disable_stereo_3a_processing, 5) &
         1;
}

// A bit mask: 2 lets ProcessPlayout drop frames that run ahead of capture, and 4 moves capture
// processing to the playout side on the speaker route. The default 6 turns both on.
int32_t AudioVekDspFilter::FeedPatchStrategy() const {
  return GetConfigInt(AudioConfigKeys::GetInstance().dsp_feed_patch_strategy,
                      6);
}

void AudioVekDspFilter::SetStateValue(AudioStateValue AudioCaptureState::*value,
                                      int32_t v) {
  if (std::shared_ptr<AudioCaptureState> state = Get())
    ((*state).*value).Set(v);
}

void AudioVekDspFilter::ProcessCapture(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(lock_);
  delay_text_.clear();
  if (wrapper_) {
    char text[32];
    snprintf(text, sizeof(text), "%.6f", wrapper_->GetEstimatedDelay());
    delay_text_.append(text);
  }
  // Recorded before the downmix and the processing change the samples. The delay text comes from
  // the wrapper as earlier frames left it.
  recorder_->Record(frame, config_, kDspCommandCapture, delay_text_);

  // Runs ahead of the early returns below, so stereo content is noticed even while processing is
  // off. The result goes to the decider, not to this frame, and can count from the next
  // UpdateConfig on.
  if ((status_.play_route == kAudioRouteWiredHeadset && !status_.is_VOIP_mode) ||
      status_.capture_device_type == kAudioDeviceCustomIo) {
    if (!stereo_detector_)
      stereo_detector_ = std::make_unique<StereoContentDetector>();
    stereo_detector_->Feed(frame);
    if (decider_)
      decider_->SetStereoStatus(stereo_detector_->detected());
  }

  if (!frame.data() || frame.SamplesPerChannel() == 0 ||
      !EnablesProcessing(config_)) {
    return;
  }
  // The library takes one or two channels.
  if (frame.channels() < 1 || frame.channels() > 2)
    return;

  // Compared before the downmix, so the fields hold the format the device delivers. If the mono
  // result were compared, a downmixed stereo stream would rebuild the wrapper for each frame, and
  // UpdateConfig would not see the two channels it tests for.
  if (frame.sample_rate() != capture_rate_ ||
      frame.channels() != capture_channels_) {
    DSP_LOG(kLogInfo, "record format changed from [%d, %d] to [%d, %d].",
            capture_rate_, capture_channels_, frame.sample_rate(),
            frame.channels());
    capture_rate_ = frame.sample_rate();
    capture_channels_ = frame.channels();
    // A new wrapper knows none of the settings, so each group is applied again from the config in
    // force. The cache is emptied because its frames have the old format.
    CreateWrapper(config_);
    ApplyAgc(config_);
    ApplyAec(config_);
    ApplyAns(config_);
    ApplyMusicDetect(config_);
    ApplyKws(config_);
    cache_.Clear();
    PrintStatus();
  }

  if (frame.channels() > 1 && config_.adaptive_aec_mode == -1 &&
      StereoProcessingDisabled()) {
    DownmixToMono(frame);
  }

  // Hands the frame to the playout side and takes back one that ProcessPlayout has finished, so
  // the output lags the input while capture and playout keep in step. Echo cancellation then runs
  // right after its reference has been pushed.
  if (status_.is_playing && (FeedPatchStrategy() & 4) &&
      status_.play_route == kAudioRouteSpeakerPhone && config_.aec_level != 0) {
    cache_.PushCaptured(frame);
    std::unique_ptr<AudioFrame> processed = cache_.PopProcessed();
    if (!processed) {
      // Nothing is finished yet, for example just after a reset. Silence goes out instead of the
      // raw microphone signal, which still holds the echo.
      memset(frame.MutableData(), 0, frame.size());
    } else {
      // The samples belong to an earlier frame, but the timestamps must keep following the current
      // one, so they are saved before the data is replaced.
      const uint32_t timestamp = frame.timestamp();
      const uint32_t capture_timestamp = frame.capture_timestamp();
      frame.SetData(processed->data(), processed->size());
      frame.set_sample_rate(processed->sample_rate());
      frame.set_channels(processed->channels());
      frame.set_voice_probability(processed->voice_probability());
      frame.set_timestamp(timestamp);
      frame.set_capture_timestamp(capture_timestamp);
    }
  } else {
    ProcessWithDsp(frame);
  }

  if (config_.aec_level != 0) {
    // Stays 0 until playout has delivered a frame, while capture_count_ runs from the last reset.
    // After 3 captures and no playout the values are 0 and 3; the first capture after a playout
    // frame makes them 1 and 4. The sync counters thus compare the two streams from a common
    // start.
    capture_sync_ = playout_count_ != 0 ? capture_sync_ + 1 : 0;
    ++capture_count_;
  }
}

void AudioVekDspFilter::DownmixToMono(AudioFrame& frame) {
  // The converter and the mono frame are made on first use and kept, so a steady stereo stream
  // does not build them for each frame.
  if (!converter_)
    converter_ = CreatePcmFormatConverter();
  if (!mono_frame_)
    mono_frame_ = std::make_unique<AudioFrame>();
  converter_->SetFormat(frame.sample_rate(), frame.channels(),
                        frame.sample_rate(), 1);
  converter_->Convert(frame, mono_frame_.get());
  frame.SetData(mono_frame_->data(), mono_frame_->size());
  frame.set_channels(1);
}

// Processes the frame in place, with lock_ held by ProcessCapture or ProcessPlayout. The delay,
// the music probability and the status are read after Process, so that they describe this frame.
void AudioVekDspFilter::ProcessWithDsp(AudioFrame& frame) {
  if (!wrapper_)
    return;
  wrapper_->Process(frame.MutableData(), frame.sample_rate(), frame.channels(),
                    frame.SamplesPerChannel(), true);
  UpdateEchoDelay(static_cast<int32_t>(wrapper_->GetEstimatedDelay()));
  if (decider_)
    decider_->SetMusicDetectResult(wrapper_->GetMusicDetectProbability());
  const VekStatusSnapshot snapshot = wrapper_->GetStatus();
  frame.set_voice_probability(snapshot.voice_probability);
  if (content_statistics_)
    content_statistics_->Update(frame, snapshot, status_, true);
}

// Publishes a delay once it has proved stable. A first estimate of 40 is stored with the count at
// 0; after 100 more equal ones 40 + 12 = 52 is published, and delay_pending_ keeps it from being
// published again until the estimate changes. An estimate of 0 is not published.
void AudioVekDspFilter::UpdateEchoDelay(int32_t delay) {
  if (config_.aec_level == 0)
    return;
  if (delay != last_delay_) {
    last_delay_ = delay;
    equal_delay_count_ = 0;
    delay_pending_ = true;
    return;
  }
  ++equal_delay_count_;
  if (equal_delay_count_ >= kEqualDelayEstimates && delay != 0 &&
      delay_pending_) {
    delay_pending_ = false;
    SetStateValue(&AudioCaptureState::echo_delay, delay + kEchoDelayOffsetMs);
    LogPrintTaggedLimited(kLogInfo, __FILE__, __LINE__, &kTag,
                          kEchoDelayLogLimitId, "update echo delay: %d",
                          delay + kEchoDelayOffsetMs);
  }
}

void AudioVekDspFilter::ProcessPlayout(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(lock_);
  recorder_->Record(frame, config_, kDspCommandPlayout, std::string());
  if (!wrapper_ || config_.aec_level == 0)
    return;
  if (FeedPatchStrategy() & 2) {
    // Example with capture_sync_ at 7: playout_sync_ 9 gives a lead of 10 - 7 = 3 and passes, 10
    // and 11 give the first two candidates, which are still used, and at 12 the third is dropped.
    // Dropped frames are not counted and the candidates are not cleared, so dropping goes on until
    // capture has caught up.
    if (playout_sync_ + 1 - capture_sync_ > kMaxPlayoutLead) {
      ++drop_candidates_;
      if (drop_candidates_ >= kDropCandidates && status_.is_playing &&
          status_.is_capturing) {
        DSP_LOG(kLogWarning,
                "playout count:%d too much than capture: %d , drop one "
                "playout frame.",
                playout_sync_ + 1, capture_sync_);
        return;
      }
    } else {
      drop_candidates_ = 0;
    }
  }
  CheckCpuOverload();
  if (frame.data() && frame.SamplesPerChannel() > 0 && frame.channels() >= 1 &&
      frame.channels() <= 2) {
    wrapper_->PushFarend(frame.data(), frame.sample_rate(), frame.channels(),
                         frame.SamplesPerChannel());
  }
  // The reference above goes in first, so the captured frame is processed with it already in the
  // wrapper. Each playout frame releases at most one captured frame; when capture is processed
  // directly, there is normally nothing to pop.
  if (std::unique_ptr<AudioFrame> captured = cache_.PopCaptured()) {
    ProcessWithDsp(*captured);
    cache_.PushProcessed(std::move(captured));
  }
  // Mirrors capture_sync_: it stays 0 until capture has delivered a frame since the last reset.
  playout_sync_ = capture_count_ != 0 ? playout_sync_ + 1 : 0;
  ++playout_count_;
}

// Samples the CPU load at most every five seconds while a low-performance device plays and
// captures with echo cancellation on. Two high samples in a row set low_performance_ and five set
// seriously_low_, after which sampling ends. The flags do not change the running config;
// CheckModelsAndOverload reads them at the next UpdateConfig.
void AudioVekDspFilter::CheckCpuOverload() {
  if (!status_.is_playing || !status_.is_capturing || config_.aec_level == 0 ||
      seriously_low_ || !is_low_performance_device_()) {
    return;
  }
  const base::TimeTicks now = Now();
  // The first call just stores the time, so the earliest sample comes five seconds later.
  if (!cpu_sample_time_.is_null()) {
    if ((now - cpu_sample_time_).InMilliseconds() < kCpuSampleIntervalMs)
      return;
    const float percent = system_cpu_usage_() * 100.0f;
    if (percent > kCpuHighPercent) {
      ++cpu_high_count_;
      DSP_LOG(kLogInfo, "vek system cpu is: %f", percent);
      if (cpu_high_count_ >= 2 && !low_performance_) {
        low_performance_ = true;
        DSP_LOG(kLogInfo, "vek system low performance.");
      }
      if (cpu_high_count_ >= 5) {
        seriously_low_ = true;
        DSP_LOG(kLogInfo, "vek system serious low performance.");
      }
    } else {
      // A single sample at or below the limit ends the run; flags already set stay set.
      cpu_high_count_ = 0;
    }
  }
  cpu_sample_time_ = now;
}

// Works on a local config and compares it with config_, the one in force. Both config_ and status_
// must keep their old values until the Apply calls and CheckStatusChange are done, or the changes
// would not be seen.
void AudioVekDspFilter::UpdateConfig(const AudioDeviceStatus& status) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!decider_)
    decider_ = std::make_unique<AudioVekDspConfigDecider>();
  VekDspConfig config = decider_->Decide(status);

  // The power-save limits come before CheckModelsAndOverload, so a feature they switch off does
  // not start a model download.
  if (power_save_aiec_ && config.aec_level == 120)
    config.aec_level = 60;
  if (power_save_ains_ && config.ans_level == 120)
    config.ans_level = 80;
  if (power_save_scene_)
    config.enable_audio_content_detect = false;
  if (power_save_music_ && config.asd_mode != -1)
    config.asd_mode = -1;
  // Uses the channel count ProcessCapture last saw, so a change to stereo lowers the level at the
  // next update and not at once.
  if (!StereoProcessingDisabled() && capture_channels_ == 2 &&
      config.aec_level == 120) {
    config.aec_level = 60;
  }

  if (config.agc_level != config_.agc_level ||
      config.agc_mode != config_.agc_mode) {
    ApplyAgc(config);
  }
  // May lower the levels and change use_32k_process, so the comparisons below have to follow it.
  // Gain control can go ahead of it because its fields are not touched there.
  CheckModelsAndOverload(&config);
  if (config.asd_mode != config_.asd_mode)
    ApplyMusicDetect(config);
  if (config.kws_model_id != config_.kws_model_id)
    ApplyKws(config);
  if (config.aec_level != config_.aec_level ||
      config.adaptive_aec_mode != config_.adaptive_aec_mode ||
      config.enable_aec_beginning_mute != config_.enable_aec_beginning_mute ||
      config.model_id != config_.model_id) {
    ApplyAec(config);
  }
  if (config.ans_level != config_.ans_level ||
      config.ains_style != config_.ains_style ||
      fabsf(config.far_field_threshold - config_.far_field_threshold) > 1e-5f ||
      config.enable_ains_weak_suppress != config_.enable_ains_weak_suppress ||
      config.enable_audio_content_detect !=
          config_.enable_audio_content_detect) {
    ApplyAns(config);
  }
  // Stereo found on the old route says nothing about the new one. The first known route is no
  // change and clears nothing.
  if (status.play_route != status_.play_route &&
      status_.play_route != kAudioRouteUnknown && stereo_detector_) {
    stereo_detector_->Clear();
  }
  // These two settings are fixed when the wrapper is created, so changing them takes a new one.
  // The Apply calls above went to the old wrapper and are repeated in full. A missing wrapper is
  // tried again at each update while processing is wanted.
  if (config.use_32k_process != config_.use_32k_process ||
      config.linear_filter_type != config_.linear_filter_type ||
      (!wrapper_ && EnablesProcessing(config))) {
    CreateWrapper(config);
    ApplyAgc(config);
    ApplyAec(config);
    ApplyAns(config);
    ApplyMusicDetect(config);
    // Keyword spotting goes to the new wrapper too, as on a format change.
    ApplyKws(config);
  }
  // Without echo cancellation no estimate arrives, so the published delay is withdrawn here.
  if (config_.aec_level != 0 && config.aec_level == 0) {
    SetStateValue(&AudioCaptureState::echo_delay, 0);
    last_delay_ = 0;
  }
  CheckStatusChange(status, config);
  const bool changed = config != config_;
  config_ = config;
  if (changed) {
    PrintStatus();
    SetStateValue(&AudioCaptureState::aec_level, config.aec_level);
    SetStateValue(&AudioCaptureState::ans_level, config.ans_level);
    SetStateValue(&AudioCaptureState::agc_level, config.agc_level);
  }
  // Must follow CheckStatusChange, which needs the old status, and precede ReportDifference, which
  // reads the new one.
  status_ = status;
  ReportDifference();
  if (!config_.enable_audio_content_detect)
    content_statistics_.reset();
  else if (!content_statistics_)
    content_statistics_ = std::make_shared<AudioContentStatistics>();
}

// Requests the model files the config needs, and falls back to settings that do without some of
// them while a file is missing or the device is overloaded. Each UpdateConfig decides afresh, so
// the full config returns once the files are ready, unless low_performance_ is set.
void AudioVekDspFilter::CheckModelsAndOverload(VekDspConfig* config) {
  // Level 120 is the one that uses a model file, for echo as for noise; a config without any model
  // feature is left alone, even under overload.
  if (config->aec_level != 120 && config->ans_level != 120 &&
      !config->enable_audio_content_detect && config->asd_mode == -1 &&
      config->kws_model_id == -1) {
    return;
  }
  bool ready = true;
  auto check = [&](int32_t file) {
    // Does not stop at the first missing file, so one call requests all that are missing.
    if (!path_manager_->IsModelReady(file)) {
      path_manager_->Download(file);
      ready = false;
    }
  };
  if (config->aec_level == 120)
    check(AecModelFile(config->model_id));
  if (config->ans_level == 120 || config->enable_audio_content_detect)
    check(AinsStyleModelFile(config->ains_style));
  if (config->asd_mode != -1)
    check(kMusicDetectModelFile);
  if (config->kws_model_id != -1)
    check(KwsModelFile(config->kws_model_id));
  if (low_performance_)
    DSP_LOG(kLogInfo, "system overload need down grade");
  if (!decider_ || (ready && !low_performance_))
    return;
  // The fallback depends on the scene: hi-fi and karaoke keep noise suppression at 80, speech
  // recognition turns it off, and the others use 100. At 32k processing is given up only in the
  // first two, and only under serious overload.
  switch (decider_->scene()) {
    case AudioVekDspConfigDecider::kHifi:
    case AudioVekDspConfigDecider::kKtv:
      config->aec_level = 60;
      config->ans_level = 80;
      config->use_32k_process = !seriously_low_;
      break;
    case AudioVekDspConfigDecider::kAsr:
      config->aec_level = 60;
      config->ans_level = 0;
      config->use_32k_process = true;
      break;
    default:
      config->ans_level = 100;
      config->use_32k_process = true;
      break;
  }
  // One missing file is enough to turn off all three detectors, including those whose own files
  // are ready.
  config->asd_mode = -1;
  config->enable_audio_content_detect = false;
  config->kws_model_id = -1;
}

void AudioVekDspFilter::CreateWrapper(const VekDspConfig& config) {
  VekWrapper::SetLogCallback(&AudioVekDspFilter::OnWrapperLog);
  // The old wrapper goes first: the library's log delegate names the one
  // created last.
  wrapper_.reset();
  VekWrapper* wrapper =
      create_wrapper_(config.use_32k_process, config.linear_filter_type,
                      config.linear_filter_type != 1, &CreateNet);
  // With no wrapper the Apply methods return at once and ProcessWithDsp leaves frames as they are.
  if (!wrapper)
    return;
  // Destroy is the counterpart of Create, so the shared_ptr must not use plain delete. A
  // create_wrapper setting has to return an object that Destroy accepts.
  wrapper_.reset(wrapper, [](VekWrapper* w) { VekWrapper::Destroy(w); });
  wrapper_->SetObserver(this);
}

void AudioVekDspFilter::ApplyAgc(const VekDspConfig& config) {
  if (!wrapper_)
    return;
  wrapper_->SetAgcLevel(config.agc_level);
  wrapper_->SetAgcMode(config.agc_mode);
}

void AudioVekDspFilter::ApplyAec(const VekDspConfig& config) {
  if (!wrapper_)
    return;
  if (config.aec_level == 120) {
    if (AiecFilterCreator creator = AiecCreatorFor(config.model_id))
      wrapper_->SetAiecFilterCreator(config.model_id, creator);
    // Kept in a named local because the c_str pointers passed below must stay valid during the
    // call. Note the order: the second path of the pair is passed first.
    const VekAiModelPathManager::Paths paths =
        path_manager_->GetModelPath(AecModelFile(config.model_id));
    wrapper_->SetModelInfo(config.model_id, paths.second.c_str(),
                           paths.first.c_str());
  }
  wrapper_->SetAecLevel(config.aec_level);
  wrapper_->SetAecSoundcardMode(config.adaptive_aec_mode);
  wrapper_->SetAecBeginningMute(config.enable_aec_beginning_mute);
}

void AudioVekDspFilter::ApplyAns(const VekDspConfig& config) {
  if (!wrapper_)
    return;
  // Content detection uses the noise model as well, so its files are set even when the suppression
  // level itself needs none.
  if (config.ans_level == 120 || config.enable_audio_content_detect) {
    wrapper_->SetAinsDccrnCreator(&CreateAinsFilterDccrn);
    wrapper_->SetAinsDf2MeetingCreator(&CreateAinsFilterDf2Meeting);
    wrapper_->SetAinsPercepnetCreator(&CreateAinsFilterPercepnet);
    wrapper_->SetAinsDf2AsrFriendlyCreator(&CreateAinsFilterDf2AsrFriendly);
    const int32_t file = AinsStyleModelFile(config.ains_style);
    const VekAiModelPathManager::Paths paths = path_manager_->GetModelPath(file);
    wrapper_->SetModelInfo(LibraryModelId(file), paths.second.c_str(),
                           paths.first.c_str());
  }
  wrapper_->SetAnsLevel(config.ans_level);
  wrapper_->SetFarFieldThreshold(config.far_field_threshold);
  // 0 turns the mode on and -1 turns it off, the same convention as for music detection and
  // keyword spotting.
  wrapper_->SetAdaptiveAnsMode(config.enable_audio_content_detect ? 0 : -1);
  wrapper_->SetAinsWeakSuppress(config.enable_ains_weak_suppress);
}

void AudioVekDspFilter::ApplyMusicDetect(const VekDspConfig& config) {
  if (!wrapper_)
    return;
  if (config.asd_mode != -1) {
    const VekAiModelPathManager::Paths paths =
        path_manager_->GetModelPath(kMusicDetectModelFile);
    wrapper_->SetModelInfo(kMusicDetectLibraryId, paths.second.c_str(),
                           paths.first.c_str());
  }
  wrapper_->SetMusicDetectMode(config.asd_mode);
}

void AudioVekDspFilter::ApplyKws(const VekDspConfig& config) {
  if (!wrapper_)
    return;
  if (config.kws_model_id == -1) {
    wrapper_->SetKwsMode(-1);
    return;
  }
  const VekAiModelPathManager::Paths paths =
      path_manager_->GetModelPath(KwsModelFile(config.kws_model_id));
  // The config already holds the library's id, so it is passed as it stands; LibraryModelId has no
  // entries for the keyword files 31 and 32.
  wrapper_->SetModelInfo(config.kws_model_id, paths.second.c_str(),
                         paths.first.c_str());
  wrapper_->SetKwsMode(0);
}

// Resets the echo canceller when a change in the audio path makes its learned state stale. At most
// one branch runs, so their order matters: when playout and capture start together, the playing
// branch comes first and the delay estimate is kept.
void AudioVekDspFilter::CheckStatusChange(const AudioDeviceStatus& status,
                                          const VekDspConfig& config) {
  if (!wrapper_ || !status.is_capturing || !status.is_playing ||
      config.aec_level == 0) {
    return;
  }
  // An API type of -1 means not known yet, so learning the first real one is no change. For
  // routes, going from a headset or sound card to the speaker resets; the other direction does
  // not.
  const AudioDeviceStatus& old = status_;
  if (status.is_VOIP_mode != old.is_VOIP_mode && old.is_capturing) {
    DSP_LOG(kLogInfo, "voip mode changed from: %d to %d",
            old.is_VOIP_mode ? 1 : 0, status.is_VOIP_mode ? 1 : 0);
    ResetAecState(true);
  } else if (status.capture_api_type != old.capture_api_type &&
             old.capture_api_type != -1) {
    DSP_LOG(kLogInfo, "capture api changed from: %s to %s",
            ApiName(old.capture_api_type), ApiName(status.capture_api_type));
    ResetAecState(true);
  } else if (status.playout_api_type != old.playout_api_type &&
             old.playout_api_type != -1) {
    DSP_LOG(kLogInfo, "playout api changed from: %s to %s",
            ApiName(old.playout_api_type), ApiName(status.playout_api_type));
    ResetAecState(true);
  } else if ((old.play_route == kAudioRouteWiredHeadset ||
              old.play_route == kAudioRouteBluetoothHeadset ||
              old.play_route == kAudioRouteSoundCard) &&
             status.play_route == kAudioRouteSpeakerPhone) {
    DSP_LOG(kLogInfo, "audio route changed from: %s to %s",
            RouteName(old.play_route), RouteName(status.play_route));
    ResetAecState(true);
  } else if (!old.is_playing) {
    reset_time_ = Now();
    DSP_LOG(kLogInfo, "playing status from: %d to %d", 0, 1);
    ResetAecState(false);
  } else if (old.is_capturing && old.is_playing &&
             abs(capture_count_ - playout_count_) > kMaxFrameDiff &&
             old.play_route != kAudioRouteBluetoothHeadset &&
             playout_count_ != 0) {
    // Reached when the streams have drifted apart: 120 captured against 114 played is 6, above the
    // limit of 5. Bluetooth is exempt, and so is a playout that has not delivered a frame yet.
    DSP_LOG(kLogInfo,
            "diff between capture and playout greater than %d, capture: %d "
            "playout: %d",
            kMaxFrameDiff, capture_count_, playout_count_);
    ResetAecState(true);
  } else if (!old.is_capturing) {
    DSP_LOG(kLogInfo, "capture status from: %d to %d", 0, 1);
    ResetAecState(true);
  }
}

// Clears the wrapper's state together with the counters and cached frames that describe the same
// stream. The counters must go to 0 together, since ProcessPlayout and CheckStatusChange use their
// differences. Call with lock_ held.
void AudioVekDspFilter::ResetAecState(bool reset_delay) {
  if (!wrapper_)
    return;
  wrapper_->ResetAecAnsState(reset_delay ? 1 : 0);
  recorder_->Reset();
  cache_.Clear();
  drop_candidates_ = 0;
  capture_count_ = 0;
  playout_count_ = 0;
  capture_sync_ = 0;
  playout_sync_ = 0;
  // With the largest value in both, the next difference becomes the minimum and also counts as not
  // printed yet.
  min_diff_ = INT32_MAX;
  printed_diff_ = INT32_MAX;
  reset_time_ = Now();
  DSP_LOG(kLogInfo, "Reset aec status, reset delay: %d", reset_delay ? 1 : 0);
}

void AudioVekDspFilter::ReportDifference() {
  if (!status_.is_playing || !status_.is_capturing || config_.aec_level == 0)
    return;
  // Keeps the smallest gap seen over several updates, so a brief jump does not show: gaps of 4, 2
  // and 3 report 2. The value is logged when an update meets a capture count divisible by 100, and
  // only if it differs from the last one logged.
  min_diff_ = std::min(min_diff_, abs(capture_count_ - playout_count_));
  if (capture_count_ % 100 != 0)
    return;
  if (min_diff_ != printed_diff_) {
    DSP_LOG(kLogInfo,
            "current diff between capture and playout is: %d, capture count "
            "is: %d, playout count is: %d",
            min_diff_, capture_count_, playout_count_);
    printed_diff_ = min_diff_;
  }
  min_diff_ = INT32_MAX;
}

void AudioVekDspFilter::PrintStatus() {
  char text[256];
  snprintf(text, sizeof(text),
           "current scene: %d, capture count: %d, playout count: %d, capture "
           "count sync to dsp: %d, playout count sync to dsp: %d",
           decider_ ? static_cast<int32_t>(decider_->scene()) : 1,
           capture_count_, playout_count_, capture_sync_, playout_sync_);
  DSP_LOG(kLogInfo, "%s", text);
}

// Stores the flag and leaves the running config alone; UpdateConfig applies the limit at its next
// call. An unknown feature is ignored.
void AudioVekDspFilter::SetPowerSaveMode(int32_t feature, int32_t mode) {
  std::lock_guard<std::mutex> lock(lock_);
  bool* flag = nullptr;
  const char* name = nullptr;
  switch (feature) {
    case kDspAiec: flag = &power_save_aiec_; name = "kDspAiec"; break;
    case kSceneDetect: flag = &power_save_scene_; name = "kSceneDetect"; break;
    case kMusicDetect: flag = &power_save_music_; name = "kMusicDetect"; break;
    case kDspAins: flag = &power_save_ains_; name = "kDspAins"; break;
    default: return;
  }
  const bool on = mode != 0;
  if (*flag == on)
    return;
  *flag = on;
  DSP_LOG(kLogInfo, "Power save mode changed, %s, mode: %d", name, mode);
}

void AudioVekDspFilter::OnDetection() {
  SetStatusFlag(kDetectionStatusFlag);
}

void AudioVekDspFilter::OnAiecDowngrade() {
  SetStatusFlag(kAiecDowngradeStatusFlag);
  DSP_LOG(kLogInfo, "aiec down grade to classic aec");
}

void AudioVekDspFilter::OnProcessTimeout(int32_t count) {
  DSP_LOG(kLogInfo, "process timeout count: %d", count);
}

// Taking lock_ here would deadlock, as std::mutex is not recursive. The decider keeps the scene
// for a later Decide.
void AudioVekDspFilter::OnAnsSceneDetected(int32_t scene) {
  // Inside the wrapper's Process, under |lock_| already.
  if (decider_)
    decider_->SetAnsSceneResult(scene);
}

void AudioVekDspFilter::OnWrapperLog(void* /*user*/, int32_t type,
                                     const char* text) {
  const char* event = "";
  switch (type) {
    case 0: event = "aec delay estimate switch"; break;
    case 1:
      // fetch_add returns the value before the addition, so the 1st, 21st and 41st events are
      // logged and those between are dropped.
      if (g_jitter_log_count.fetch_add(1) % 20 != 0)
        return;
      event = "delay compensate jitter 20 count";
      break;
    case 2: event = "aec delay compensate switch"; break;
    case 4: event = "aec data feed playout lack"; break;
    case 5: event = "aec data feed playout lack recover"; break;
    case 6: return;
    case 7:
      DSP_LOG(kLogInfo, "[vek-dsp internal]: %s", text ? text : "");
      return;
    case 9: event = "agc gain switch"; break;
    case 10: event = "agc gain lock"; break;
    // An unlisted type is still logged, with an empty event name; type 6 is the one that is
    // dropped outright.
    default: break;
  }
  DSP_LOG(kLogInfo, "[vek-dsp internal][event: %s], log: %s", event,
          text ? text : "");
}

void AudioVekDspFilter::OnAudioResumed(const AudioSourceEventArgs& args) {
  if (args.source_type != kAudioSourceRecorder)
    return;
  std::shared_ptr<DispatchQueue> runner =
      runner_ ? runner_ : GetDispatchQueue(kPreprocessingThread, -1, {});
  if (!runner)
    return;
  // The task holds a weak pointer, so a queued reset does not keep the filter alive and does
  // nothing once it is gone. The reset takes lock_ on the queue's thread, so the notifying thread
  // does not wait for a frame in progress.
  std::weak_ptr<AudioVekDspFilter> weak = weak_from_this();
  runner->PostTask(FROM_HERE, base::BindOnce([weak] {
                     if (std::shared_ptr<AudioVekDspFilter> self = weak.lock())
                       self->ResetAfterInterruption();
                   }));
}

void AudioVekDspFilter::ResetAfterInterruption() {
  std::lock_guard<std::mutex> lock(lock_);
  // Checked again under the lock, because the task runs later and the wrapper may not exist by
  // then.
  if (!wrapper_)
    return;
  ResetAecState(true);
  DSP_LOG(kLogInfo, "microphone resumed from interruption.");
}

// Returns a copy, so the caller can read it without the lock while the audio threads go on.
VekDspConfig AudioVekDspFilter::current_config() {
  std::lock_guard<std::mutex> lock(lock_);
  return config_;
}

bool AudioVekDspFilter::has_content_statistics() {
  std::lock_guard<std::mutex> lock(lock_);
  return content_statistics_ != nullptr;
}

bool AudioVekDspFilter::has_wrapper() {
  std::lock_guard<std::mutex> lock(lock_);
  return wrapper_ != nullptr;
}

int32_t AudioVekDspFilter::scene() {
  std::lock_guard<std::mutex> lock(lock_);
  return decider_ ? decider_->scene() : AudioVekDspConfigDecider::kDefault;
}

}  // namespace nuvela
