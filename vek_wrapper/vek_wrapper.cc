#include "vek_wrapper/vek_wrapper.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "src/common/vek_log.h"

namespace {

constexpr int kPathBytes = 2048;  // 2047 characters and a terminator

// Shared by every wrapper of the process.
std::atomic<float> g_last_delay_ms{0.0f};
std::atomic<float> g_saved_gain_db{0.0f};
std::atomic<int32_t> g_timeout_count{0};
std::atomic<VekWrapperLogCallback> g_log_callback{nullptr};
// The wrapper the library's log delegate names.
std::atomic<VekWrapper*> g_log_owner{nullptr};

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsAiecId(int32_t id) {
  switch (id) {
    case 3: case 5: case 6: case 7: case 10: case 11: case 15: case 16:
      return true;
    default:
      return false;
  }
}

bool IsAinsId(int32_t id) {
  return id == 0 || id == 1 || id == 2 || id == 9 || id == 12;
}

int32_t AiecVersion(int32_t id) {
  switch (id) {
    case 3: return 0;
    case 5: return 2;
    case 6: return 3;
    case 7: return 4;
    case 10: return 5;
    case 11: return 6;
    case 15: return 7;
    case 16: return 8;
    default: return 2;
  }
}

bool Empty(const char* path) { return !path || !path[0]; }

// The library reports an AI model that cannot load or run once per frame
// (the inference counting below relies on it). The log callback hears each
// such line once, and again after a configuration that may change the
// answer. Keys of the lines said so far; 0 is a free slot. Lock-free: lines
// arrive on audio threads.
constexpr int kReportedFailureSlots = 16;
std::atomic<uint64_t> g_reported_failures[kReportedFailureSlots] = {};

// 64-bit FNV-1a of the text, seeded with the level; never 0.
uint64_t FailureKey(int32_t level, const char* text) {
  constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kFnvPrime = 1099511628211ull;
  uint64_t key = kFnvOffsetBasis ^ static_cast<uint32_t>(level);
  for (const char* c = text; c && *c; ++c)
    key = (key ^ static_cast<unsigned char>(*c)) * kFnvPrime;
  return key ? key : 1;
}

// True the first time |key| is seen since the last ForgetReportedFailures
// (and whenever the table is full).
bool FirstReport(uint64_t key) {
  for (std::atomic<uint64_t>& slot : g_reported_failures) {
    uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen == 0 && slot.compare_exchange_strong(seen, key))
      return true;
    if (seen == key)
      return false;
  }
  return true;
}

void ForgetReportedFailures() {
  for (std::atomic<uint64_t>& slot : g_reported_failures)
    slot.store(0, std::memory_order_relaxed);
}

// The smaller (or larger) of two channel values; a NaN on one side yields
// the other.
float Smaller(float a, float b) { return isnan(a) ? b : isnan(b) ? a : std::min(a, b); }
float Larger(float a, float b) { return isnan(a) ? b : isnan(b) ? a : std::max(a, b); }

void StorePath(char* buffer, const char* path) {
  const size_t n = std::min(strlen(path), static_cast<size_t>(kPathBytes - 1));
  memcpy(buffer, path, n);
  buffer[n] = '\0';
}

}  // namespace

VekWrapper* VekWrapper::Create(bool use_32k, int32_t filter_type,
                               bool low_power_delay_estimation,
                               NetFactory factory, VekWrapperClock clock) {
  VekWrapper* w = new (std::nothrow)
      VekWrapper(use_32k, filter_type, low_power_delay_estimation, factory, clock);
  if (w)
    w->CreateVekProcessor();
  return w;
}

void VekWrapper::Destroy(VekWrapper* wrapper) { delete wrapper; }

void VekWrapper::SetLogCallback(VekWrapperLogCallback callback) {
  g_log_callback.store(callback);
}

bool VekWrapper::SetLogCallbackIfNone(VekWrapperLogCallback callback) {
  VekWrapperLogCallback none = nullptr;
  return g_log_callback.compare_exchange_strong(none, callback);
}

const char* VekWrapper::GetModelIdName(int32_t id) {
  static const char* const kNames[] = {
      "kModelAiSuperNoiseReduction",
      "kModelAiVoiceProtection",
      "kModelAiNsPercepnet",
      "kModelAiEchoCancellationLargeHIFI",
      "kModelUnknown",
      "kModelAiEchoCancellationLargeKTV",
      "kModelAiEchoCancellationLargeKTV32K",
      "kModelAiEchoCancellationAsr",
      "kModelAiMusicDetect",
      "kModelAiNsAsr",
      "kModelAiEchoCancellationIccrnKTV32K",
      "kModelAiEchoCancellationIccrnSpeech32K",
      "kModelAiNsDf2Meeting32K",
      "kModelAiWeKwsPemba",
      "kModelAiWeKwsCorvus",
      "kModelAiEchoCancellationIccrnSpeech32KLarge",
      "kModelAiEchoCancellationIccrnSpeech32KLargeNs",
  };
  if (id < 0 || id >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0])))
    return "kModelUnknown";
  return kNames[id];
}

VekWrapper::VekWrapper(bool use_32k, int32_t filter_type,
                       bool low_power_delay_estimation, NetFactory factory,
                       VekWrapperClock clock)
    : use_32k_(use_32k),
      filter_type_(filter_type),
      low_power_delay_estimation_(low_power_delay_estimation),
      net_factory_(factory),
      clock_(clock ? clock : &MonotonicMs) {}

void VekWrapper::CreateVekProcessor() {
  const VekLogDelegateConfig log = {&VekWrapper::OnLibraryLog, this};
  g_log_owner.store(this);
  VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &log);
  VekAudioEnhance* handle = VekAudioEnhance_Create(use_32k_, filter_type_,
                                                   low_power_delay_estimation_);
  if (!handle) {
    VEK_LOG(kVekLogDiagnostic, "create vek processor failed.");
    return;
  }
  const VekDelayConfig delay = {g_last_delay_ms.load(), -1.0f};
  VekAudioEnhance_SetConfig(handle, kVekRequestDelay, &delay);
  const VekAiVadConfig vad = {0, 0, nullptr, nullptr};
  VekAudioEnhance_SetConfig(handle, kVekRequestAiVad, &vad);
  handle_ = handle;
  inference_failures_seen_ = 0;
  VEK_LOG(kVekLogDiagnostic,
          "create vek processor: %p, use 32k: %d, filter type: %d, use low "
          "power delay estimation: %d",
          static_cast<void*>(handle), use_32k_ ? 1 : 0, filter_type_,
          low_power_delay_estimation_ ? 1 : 0);
}

VekWrapper::~VekWrapper() {
  // The library must not name a wrapper that is gone; its later lines (this
  // handle's own release among them) still go to the log callback.
  VekWrapper* self = this;
  if (g_log_owner.compare_exchange_strong(self, nullptr)) {
    const VekLogDelegateConfig unnamed = {&VekWrapper::OnLibraryLog, nullptr};
    VekAudioEnhance_SetConfig(nullptr, kVekRequestLogDelegate, &unnamed);
  }
  if (handle_) {
    VekStatusSnapshot snapshot = {};
    VekAudioEnhance_GetConfig(handle_, kVekRequestStatus, &snapshot);
    g_saved_gain_db.store(snapshot.agc_gain_db);
  }
  model_path_.reset();
  proto_path_.reset();
  if (handle_)
    VekAudioEnhance_Free(handle_);
}

const char* VekWrapper::model_path() const { return model_path_.get(); }
const char* VekWrapper::proto_path() const { return proto_path_.get(); }

// Configuration ------------------------------------------------------------

void VekWrapper::SetAecLevel(int32_t level) {
  if (level != aec_level_)
    SetAecLevelToProcessor(level, soundcard_mode_, aec_beginning_mute_);
  aec_level_ = level;
}

void VekWrapper::SetAecSoundcardMode(int32_t mode) {
  if (mode != soundcard_mode_)
    SetAecLevelToProcessor(aec_level_, mode, aec_beginning_mute_);
  soundcard_mode_ = mode;
}

void VekWrapper::SetAecBeginningMute(bool mute) {
  if (mute != aec_beginning_mute_)
    SetAecLevelToProcessor(aec_level_, soundcard_mode_, mute);
  aec_beginning_mute_ = mute;
}

void VekWrapper::SetAnsLevel(int32_t level) {
  if (level != ans_level_)
    SetAnsLevelToProcessor(level, adaptive_ans_mode_, ains_weak_suppress_,
                           far_field_threshold_);
  ans_level_ = level;
}

void VekWrapper::SetAdaptiveAnsMode(int32_t mode) {
  if (mode != adaptive_ans_mode_)
    SetAnsLevelToProcessor(ans_level_, mode, ains_weak_suppress_,
                           far_field_threshold_);
  adaptive_ans_mode_ = mode;
}

void VekWrapper::SetAinsWeakSuppress(bool weak) {
  if (weak != ains_weak_suppress_)
    SetAnsLevelToProcessor(ans_level_, adaptive_ans_mode_, weak,
                           far_field_threshold_);
  ains_weak_suppress_ = weak;
}

void VekWrapper::SetFarFieldThreshold(float threshold) {
  if (fabsf(threshold - far_field_threshold_) < 1e-6f)
    return;
  SetAnsLevelToProcessor(ans_level_, adaptive_ans_mode_, ains_weak_suppress_,
                         threshold);
  far_field_threshold_ = threshold;
}

void VekWrapper::SetAgcLevel(int32_t level) {
  if (level != agc_level_)
    SetAgcLevelToProcessor(level, agc_mode_);
  agc_level_ = level;
}

void VekWrapper::SetAgcMode(int32_t mode) {
  if (mode != agc_mode_)
    SetAgcLevelToProcessor(agc_level_, mode);
  agc_mode_ = mode;
}

void VekWrapper::SetMusicDetectMode(int32_t mode) {
  const bool changed = mode != asd_mode_;
  asd_mode_ = mode;
  if (changed && handle_ && model_id_ == kModelAiMusicDetect)
    SendMusicDetectConfig();
}

void VekWrapper::SetKwsMode(int32_t mode) {
  const bool changed = mode != kws_mode_;
  kws_mode_ = mode;
  if (changed && handle_ &&
      (model_id_ == kModelAiWeKwsPemba || model_id_ == kModelAiWeKwsCorvus))
    SendKwsConfig();
}

void VekWrapper::SendMusicDetectConfig() {
  VekMusicDetectConfig c = {asd_mode_, nullptr, nullptr};
  if (asd_mode_ == 0 || asd_mode_ == 1) {
    c.proto_path = proto_path();
    c.model_path = model_path();
  }
  VekAudioEnhance_SetConfig(handle_, kVekRequestMusicDetect, &c);
  status_dirty_ = true;
  ForgetReportedFailures();
}

void VekWrapper::SendKwsConfig() {
  VekKwsConfig c = {kws_mode_, proto_path(), model_path()};
  if (kws_mode_ == -1)
    c = {-1, "", ""};
  VekAudioEnhance_SetConfig(handle_, kVekRequestKws, &c);
  status_dirty_ = true;
  ForgetReportedFailures();
}

void VekWrapper::SetAecLevelToProcessor(int32_t level, int32_t soundcard_mode,
                                        bool beginning_mute) {
  if (!handle_)
    return;
  if (level == 120 && !IsAiecId(model_id_)) {
    VEK_LOG(kVekLogDiagnostic,
            "AIEC model id %d is invalid for aec_level 120AI, downgrade to 60",
            model_id_);
    level = 60;
  }
  VekAecConfig c = {level > 0 ? 1 : 0, -1, soundcard_mode, 1,
                    beginning_mute ? 1 : 0, 0, "", "", 2};
  switch (level) {
    case 40: c.aec_nlp_level = 0; break;
    case 60:
    case 80: c.aec_nlp_level = 1; break;
    case 100: c.aec_nlp_level = 2; break;
    case 120:
      c.proto_path = proto_path();
      c.model_path = model_path();
      c.aiec_version = AiecVersion(model_id_);
      c.aec_nlp_level = 3;
      inference_error_count_ = 0;
      if (Empty(c.proto_path) || Empty(c.model_path))
        c.aec_nlp_level = 1;
      break;
    default: break;
  }
  VekAudioEnhance_SetConfig(handle_, kVekRequestAec, &c);
  status_dirty_ = true;
  ForgetReportedFailures();
  VEK_LOG(kVekLogDiagnostic,
          "Set aec level: %d, nlp level: %d, soundcard mode: %d, enable aec "
          "beginning mute: %d, proto_file_path: %s, model_file_path: %s, "
          "aiec_version: %d",
          level, c.aec_nlp_level, soundcard_mode, beginning_mute ? 1 : 0,
          c.proto_path ? c.proto_path : "", c.model_path ? c.model_path : "",
          c.aiec_version);
}

void VekWrapper::SetAnsLevelToProcessor(int32_t level, int32_t adaptive_mode,
                                        bool weak_suppress,
                                        float far_field_threshold) {
  if (!handle_)
    return;
  if (level == 120 && !IsAinsId(model_id_)) {
    VEK_LOG(kVekLogDiagnostic,
            "AINS model id %d is invalid for ans_level 120AI, downgrade to 80",
            model_id_);
    level = 80;
  }
  VekAnsConfig c = {-1, adaptive_mode, "", "", -1.0f, weak_suppress ? 1 : 0};
  if (adaptive_mode == 0 || level == 120) {
    c.proto_path = proto_path();
    c.model_path = model_path();
  }
  switch (level) {
    case 10:
    case 20: c.ans_level = 1; break;
    case 40:
    case 60: c.ans_level = 2; break;
    case 80:
    case 100: c.ans_level = 3; break;
    case 120:
      c.ains_farfield_threshold = far_field_threshold;
      c.ans_level = model_id_ == 12 ? 8 : model_id_ == 9 ? 7 : model_id_ == 2 ? 6 : 5;
      inference_error_count_ = 0;
      if (Empty(proto_path()) && Empty(model_path()))
        c.ans_level = 3;
      break;
    default: break;
  }
  VekAudioEnhance_SetConfig(handle_, kVekRequestAns, &c);
  status_dirty_ = true;
  ForgetReportedFailures();
  VEK_LOG(kVekLogDiagnostic,
          "Set ans level: %d, adaptive ans mode: %d, proto_file_path: %s, "
          "model_file_path: %s, far field threshold: %f, weak suppress: %d",
          level, adaptive_mode, c.proto_path ? c.proto_path : "",
          c.model_path ? c.model_path : "",
          static_cast<double>(c.ains_farfield_threshold), c.weak_suppress);
}

void VekWrapper::SetAgcLevelToProcessor(int32_t level, int32_t mode) {
  if (!handle_)
    return;
  const int32_t code = level == 120 ? 2 : level == 100 ? 1 : level == 0 ? -1 : 0;
  const VekAgcConfig c = {code, mode, g_saved_gain_db.load()};
  VekAudioEnhance_SetConfig(handle_, kVekRequestAgc, &c);
  status_dirty_ = true;
  ForgetReportedFailures();
  VEK_LOG(kVekLogDiagnostic, "Set agc level: %d, agc mode: %d, agc gain: %f",
          level, mode, static_cast<double>(c.gain));
}

void VekWrapper::SetModelInfo(int32_t model_id, const char* model_path,
                              const char* proto_path) {
  if (!model_path_ || !proto_path_) {
    model_path_.reset(new (std::nothrow) char[kPathBytes]());
    proto_path_.reset(new (std::nothrow) char[kPathBytes]());
    if (!model_path_ || !proto_path_) {
      model_path_.reset();
      proto_path_.reset();
    }
  }
  model_id_ = model_id;
  if (model_path_ && model_path)
    StorePath(model_path_.get(), model_path);
  if (proto_path_ && proto_path)
    StorePath(proto_path_.get(), proto_path);

  if (ans_level_ == 120 && IsAinsId(model_id)) {
    SetAnsLevelToProcessor(120, adaptive_ans_mode_, ains_weak_suppress_,
                           far_field_threshold_);
  } else if (aec_level_ == 120 && IsAiecId(model_id)) {
    SetAecLevelToProcessor(120, soundcard_mode_, aec_beginning_mute_);
  } else if ((asd_mode_ == 0 || asd_mode_ == 1) && model_id == kModelAiMusicDetect) {
    if (handle_)
      SendMusicDetectConfig();
  } else if (kws_mode_ != -1 &&
             (model_id == kModelAiWeKwsPemba || model_id == kModelAiWeKwsCorvus)) {
    if (handle_)
      SendKwsConfig();
  }
}

// Creators -----------------------------------------------------------------

void VekWrapper::SendFilters(const VekAiFilterObjects& objects) {
  VekAudioEnhance_SetConfig(handle_, kVekRequestAiFilters, &objects);
  ForgetReportedFailures();
}

void VekWrapper::SetAiecFilterCreator(int32_t model_id, AiecFilterCreator creator) {
  if (!creator || !handle_)
    return;
  VekAiFilterObjects o = {};
  AiecFilter** pair = nullptr;
  switch (model_id) {
    case 3: pair = o.aiec_95m_amdf; break;
    case 5:
    case 7: pair = o.aiec_95m_mdf; break;
    case 6: pair = o.aiec_105m_mdf; break;
    case 10: pair = o.aiec_80m_smdf; break;
    case 11: pair = o.aiec_v6; break;
    case 15:
    case 16: pair = o.aiec_v7; break;
    default: break;
  }
  if (pair) {
    pair[0] = creator(net_factory_);
    pair[1] = creator(net_factory_);
  }
  SendFilters(o);
  SetAecLevelToProcessor(aec_level_, soundcard_mode_, aec_beginning_mute_);
}

void VekWrapper::SetAinsDccrnCreator(AinsFilterDccrnCreator creator) {
  if (!creator || !handle_)
    return;
  VekAiFilterObjects o = {};
  o.ains_dccrn[0] = creator(net_factory_);
  o.ains_dccrn[1] = creator(net_factory_);
  SendFilters(o);
  SetAnsLevelToProcessor(ans_level_, adaptive_ans_mode_, ains_weak_suppress_,
                         far_field_threshold_);
}

#define VEK_WRAPPER_AINS_CREATOR(Method, field)                             \
  void VekWrapper::Method(AinsFilterCreator creator) {                      \
    if (!creator || !handle_)                                               \
      return;                                                               \
    VekAiFilterObjects o = {};                                              \
    o.field[0] = creator(net_factory_);                                     \
    o.field[1] = creator(net_factory_);                                     \
    SendFilters(o);                                                         \
    SetAnsLevelToProcessor(ans_level_, adaptive_ans_mode_,                  \
                           ains_weak_suppress_, far_field_threshold_);      \
  }
VEK_WRAPPER_AINS_CREATOR(SetAinsPercepnetCreator, ains_percepnet)
VEK_WRAPPER_AINS_CREATOR(SetAinsDf2AsrFriendlyCreator, ains_level7)
VEK_WRAPPER_AINS_CREATOR(SetAinsDf2MeetingCreator, ains_level8)
#undef VEK_WRAPPER_AINS_CREATOR

void VekWrapper::SetAivadCreator(AivadFilterCreator creator) {
  if (!creator || !handle_)
    return;
  VekAiFilterObjects o = {};
  o.aivad2 = creator(net_factory_);
  SendFilters(o);
}

void VekWrapper::SetMusicDetectCreator(MusicDetectFilterCreator creator) {
  if (!creator || !handle_)
    return;
  VekAiFilterObjects o = {};
  o.ai_music_detect = creator(net_factory_);
  SendFilters(o);
  if (model_id_ == kModelAiMusicDetect)
    SendMusicDetectConfig();
}

void VekWrapper::SetKwsCreator(int32_t value, KwsFilterCreator creator) {
  if (!creator || !handle_)
    return;
  VekAiFilterObjects o = {};
  o.kws = creator(net_factory_, value);
  SendFilters(o);
  if (model_id_ == kModelAiWeKwsPemba || model_id_ == kModelAiWeKwsCorvus)
    SendKwsConfig();
}

void VekWrapper::SetObserver(VekProcessorObserver* observer) {
  observer_ = observer;
}

void VekWrapper::OnLibraryLog(void* user, int32_t level, const char* text) {
  VekWrapper* w = static_cast<VekWrapper*>(user);
  // At AI level 120 the failures are counted after each frame instead.
  if (w && level == kVekLogInferenceFailed &&
      (w->aec_level_ == 120 || w->ans_level_ == 120))
    return;
  if ((level == kVekLogModelLoadFailed || level == kVekLogInferenceFailed) &&
      !FirstReport(FailureKey(level, text)))
    return;
  if (VekWrapperLogCallback callback = g_log_callback.load())
    callback(nullptr, level, text);
}

// Frame path ---------------------------------------------------------------

void VekWrapper::PushFarend(const int16_t* samples, int32_t rate,
                            int32_t channels, int32_t samples_per_channel) {
  if (samples && handle_ && aec_level_ != 0)
    VekAudioEnhance_PushFarend(handle_, samples, rate, channels,
                               samples_per_channel);
}

void VekWrapper::ResetAecAnsState(int32_t flag) {
  if (handle_)
    VekAudioEnhance_ResetAecAnsState(handle_, flag);
}

float VekWrapper::GetEstimatedDelay() { return g_last_delay_ms.load(); }

VekStatusSnapshot VekWrapper::GetStatusSnapshot() { return snapshot_; }

float VekWrapper::GetMusicDetectResult() { return snapshot_.music_probability; }

void VekWrapper::Process(int16_t* samples, int32_t rate, int32_t channels,
                         int32_t samples_per_channel, bool flag) {
  if (!samples || samples_per_channel == 0 || !handle_ ||
      (aec_level_ == 0 && ans_level_ == 0 && agc_level_ == 0 && kws_mode_ == -1))
    return;
  const int64_t t0 = clock_();
  ++frame_count_;
  DowngradeToClassic3AIfNeeded();
  const VekAiChannelConfig core = {flag ? 0 : 1};
  VekAudioEnhance_SetConfig(handle_, kVekRequestAiChannel, &core);
  VekAudioEnhance_Process(handle_, samples, rate, channels, samples_per_channel);
  // The library logs a missing model once; its count has every failure.
  const uint32_t failures = VekAudioEnhance_GetInferenceFailures(handle_);
  if (aec_level_ == 120 || ans_level_ == 120)
    inference_error_count_ += static_cast<int32_t>(failures - inference_failures_seen_);
  inference_failures_seen_ = failures;
  VekAudioEnhance_GetConfig(handle_, kVekRequestStatus, &snapshot_);
  VekDelayConfig delay = {0.0f, 0.0f};
  VekAudioEnhance_GetConfig(handle_, kVekRequestDelay, &delay);
  if (delay.delay_confidence >= 0.1f)
    g_last_delay_ms.store(delay.delay_ms);
  StatisticProcessTime(t0, clock_());

  if (!detection_reported_ && observer_) {
    const float d =
        Larger(snapshot_.detection_value[0], snapshot_.detection_value[1]);
    if (truncf(d) >= 1.0f) {
      observer_->OnDetection();
      detection_reported_ = true;
    }
  }
  if (kws_mode_ != -1) {
    const float v = static_cast<float>(snapshot_.keyword_result);
    if (observer_ && fabsf(last_kws_result_) < 1e-6f && fabsf(v - 1.0f) < 1e-6f)
      observer_->OnKeywordDetected();
    last_kws_result_ = v;
  }
  Print3aStatusIfNeeded();
  DetectAnsScene();
}

void VekWrapper::StatisticProcessTime(int64_t t0, int64_t t1) {
  if (g_timeout_count.load() > 1)
    return;
  process_time_sum_ms_ += t1 - t0;
  if (frame_count_ % 100 != 0)
    return;
  const int64_t sum = process_time_sum_ms_;
  two_seconds_avg_process_time_ = sum / 100;
  process_time_sum_ms_ = 0;
  if (sum < 1900) {
    continuous_slow_windows_ = 0;
    return;
  }
  const int32_t previous = continuous_slow_windows_++;
  if (previous < 5)
    return;
  continuous_slow_windows_ = 0;
  const int32_t count = g_timeout_count.fetch_add(1) + 1;
  if (observer_)
    observer_->OnProcessTimeout(count);
  if (count >= 2)
    VEK_LOG(kVekLogDiagnostic,
            "vek process timeout, two_seconds_avg_process_time_: %d, "
            "process_continuous_timeout_count_: %d",
            static_cast<int>(two_seconds_avg_process_time_), count);
}

void VekWrapper::DowngradeToClassic3AIfNeeded() {
  if (aec_level_ != 120 && ans_level_ != 120 && adaptive_ans_mode_ != 0)
    return;
  if (g_timeout_count.load() < 2 && inference_error_count_ < 11)
    return;
  if (inference_error_count_ >= 11 && observer_)
    observer_->OnDowngradeToClassic();
  const int32_t aec = aec_level_ == 120 ? 60 : aec_level_;
  const int32_t ans = ans_level_ == 120 ? 80 : ans_level_;
  const int32_t adaptive = adaptive_ans_mode_ == 0 ? -1 : adaptive_ans_mode_;
  VEK_LOG(kVekLogDiagnostic,
          "downgrade to classic 3a, old aec level: %d, new aec level: %d, old "
          "ans level: %d, new ans level: %d, old adaptive ans mode: %d, new "
          "adaptive ans mode: %d, inference error count: %d",
          aec_level_, aec, ans_level_, ans, adaptive_ans_mode_, adaptive,
          inference_error_count_);
  SetAecLevel(aec);
  SetAnsLevel(ans);
  SetAdaptiveAnsMode(adaptive);
}

void VekWrapper::DetectAnsScene() {
  if (adaptive_ans_mode_ != 0)
    return;
  const VekStatusSnapshot& s = snapshot_;
  if (fabsf(s.music_probability - 1.0f) <= 1e-5f)
    ++music_frames_;
  const float speech = Smaller(s.dccrn_value2[0], s.dccrn_value2[1]);
  if (speech > -90.3f && speech < 0.0f) {
    ++speech_frames_;
    speech_level_sum_ += speech;
  }
  const float noise = Smaller(s.noise_level_db[0], s.noise_level_db[1]);
  if (noise > -90.3f && noise < 0.0f) {
    ++noise_frames_;
    noise_level_sum_ += noise;
  }
  const float ai_noise = Smaller(s.dccrn_value1[0], s.dccrn_value1[1]);
  if (ai_noise > -90.3f && ai_noise < 0.0f) {
    ++ai_noise_frames_;
    ai_noise_level_sum_ += ai_noise;
  }
  if (frame_count_ % 1500 != 0)
    return;
  const float mean_speech = speech_frames_ ? speech_level_sum_ / speech_frames_ : 0.0f;
  const float mean_noise = noise_frames_ ? noise_level_sum_ / noise_frames_ : 0.0f;
  const float mean_ai_noise =
      ai_noise_frames_ ? ai_noise_level_sum_ / ai_noise_frames_ : 0.0f;
  const float music_ratio = static_cast<float>(music_frames_) * 0.00066666666f;
  const float speech_ratio = static_cast<float>(speech_frames_) * 0.00066666666f;
  int32_t scene;
  if (music_ratio > 0.6f)
    scene = kAnsSceneMusic;
  else if (speech_ratio < 0.1f)
    scene = kAnsScenePureNoise;
  else if (mean_ai_noise - mean_noise >= 5.0f && noise >= -60.0f)
    scene = mean_speech - mean_ai_noise < 10.0f ? kAnsSceneNoisyOutdoor
                                                 : kAnsSceneQuietOutdoor;
  else
    scene = mean_speech - mean_noise < 25.0f ? kAnsSceneNoisyIndoor
                                              : kAnsSceneQuietIndoor;
  if (observer_)
    observer_->OnAnsSceneDetected(scene);
  speech_frames_ = music_frames_ = noise_frames_ = ai_noise_frames_ = 0;
  speech_level_sum_ = noise_level_sum_ = ai_noise_level_sum_ = 0.0f;
}

void VekWrapper::Print3aStatusIfNeeded() {
  if (!handle_ || !status_dirty_ || frame_count_ % 50 != 0)
    return;
  VekAecConfig aec = {};
  VekAnsConfig ans = {};
  VekAgcConfig agc = {};
  VekAudioEnhance_GetConfig(handle_, kVekRequestAec, &aec);
  VekAudioEnhance_GetConfig(handle_, kVekRequestAns, &ans);
  VekAudioEnhance_GetConfig(handle_, kVekRequestAgc, &agc);
  char threshold[32];
  snprintf(threshold, sizeof(threshold), "%g",
           static_cast<double>(far_field_threshold_));
  std::string line = "Real-time dsp status: ";
  line += "vek dsp version: ";
  line += VekAudioEnhance_GetVersion();
  line += ", aec: " + std::to_string(aec.aec_enable);
  line += ", aec nlp level: " + std::to_string(aec.aec_nlp_level);
  line += ", ns: " + std::to_string(ans.ans_level);
  line += ", agc: " + std::to_string(agc.agc_level);
  line += "Vek dsp config, aec level: " + std::to_string(aec_level_);
  line += ", agc level: " + std::to_string(agc_level_);
  line += ", ans level: " + std::to_string(ans_level_);
  line += ", adaptive aec mode: " + std::to_string(soundcard_mode_);
  line += ", adaptive ans mode: " + std::to_string(adaptive_ans_mode_);
  line += ", use_32k_process: " + std::to_string(use_32k_ ? 1 : 0);
  line += ", linear_filter_type: " + std::to_string(filter_type_);
  line += ", enable_aec_beginning_mute: " + std::to_string(aec_beginning_mute_ ? 1 : 0);
  line += ", agc_mode: " + std::to_string(agc_mode_);
  line += ", model_id: ";
  line += GetModelIdName(model_id_);
  line += ", far_field_threshold: ";
  line += threshold;
  line += ", enable_ains_weak_suppress: " + std::to_string(ains_weak_suppress_ ? 1 : 0);
  line += ", asd_mode: " + std::to_string(asd_mode_);
  line += ", kws_mode: " + std::to_string(kws_mode_);
  VEK_LOG(kVekLogDiagnostic, "%s", line.c_str());
  status_dirty_ = false;
}
