/*
 * Drives the shared AVAudioSession from stored requirements. DeriveConfig turns these, the config
 * keys, the system version and the device model into the wanted settings, and the Apply methods
 * send the platform only what differs from its current state. BeginConfiguration saves the
 * category, mode and options it finds, applies the derived ones and activates the session;
 * EndConfiguration deactivates it unless a key forbids that, then restores. In between, route
 * events and setters derive and apply again. Routes come from AudioRouteManager, and
 * SwitchOutputRoute writes its target back into the requirements; configured_ gates switching and
 * listener calls.
 */
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

#include "audio/common/audio_config_keys.h"
#include "audio/common/scoped_duration_calculator.h"
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/audio_session.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/uikit/ui_application.h"

namespace nuvela {
namespace {

// The single-precision 0.00001 widened to double.
constexpr double kEpsilon = 9.999999747378752e-06;
// Bits of the advanced options key read by DisableBits. Despite that name they work in both
// directions: 1 withholds an option, while 4 and 8 turn a behaviour on.
constexpr uint64_t kBitKeepMutedMicInterruption = 1;
constexpr uint64_t kBitActivateFirstOnVoip = 4;
constexpr uint64_t kBitBluetoothWithA2dp = 8;
// Route change reason the platform gives when the category changed; OnRouteChange then checks
// whether play-and-record was lost.
constexpr int32_t kCategoryChangeReason = 3;

// Each message names the step that failed, so a caller can tell from the result how far
// ApplyCategoryModeOptions got.
const char kSessionCategoryFailed[] =
    "set audio session cateogry mode options failed";
const char kCategoryWithOptionsFailed[] =
    "set audio session cateogry with options failed";
const char kModeFailed[] = "set audio session mode failed";
const char kResetOptionsFailed[] =
    "reset audio session options failed after setting mode";

bool Near(double a, double b) {
  return std::fabs(a - b) <= kEpsilon;
}

uint64_t DisableBits() {
  return static_cast<uint64_t>(GetConfigInt64(
      IosAudioConfigKeys::GetInstance()
          .ios_audio_device_advanced_options_disable_bitflags,
      0));
}

int32_t Key(const std::string& key, int32_t default_value) {
  return GetConfigInt(key, default_value);
}

// Guards the handler returned by VoipHandler; both users take it before touching the reference.
std::mutex& VoipHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: the device thread may consult it while the process
// exits.
VoipModeHandler& VoipHandler() {
  static VoipModeHandler* const handler = new VoipModeHandler();
  return *handler;
}

AudioApiResult Failure(int64_t code, const char* message) {
  AudioApiResult result;
  result.code = static_cast<int32_t>(code);
  result.message = message;
  return result;
}

}  // namespace

// An empty handler is allowed and turns SetVoipMode into a no-op.
void SetVoipModeHandler(VoipModeHandler handler) {
  std::lock_guard<std::mutex> hold(VoipHandlerMutex());
  VoipHandler() = std::move(handler);
}

AudioSessionManager* AudioSessionManager::GetInstance() {
  static AudioSessionManager* manager = new AudioSessionManager();
  return manager;
}

AudioSessionManager::AudioSessionManager() = default;

void AudioSessionManager::ResetForTesting() {
  configured_ = false;
  // Set again so that the first route notification after a reset goes out even if the route did
  // not change.
  route_notification_pending_ = true;
  saved_category_.reset();
  saved_mode_.reset();
  saved_options_ = 0;
  requirements_ = SessionRequirements();
  last_switch_us_.reset();
  listener_.reset();
  hook_.reset();
}

// Until this has run hook_ is null, and BeginConfiguration and EndConfiguration skip marking the
// session as started.
void AudioSessionManager::InstallHook() {
  hook_ = AudioSessionHook::Create();
  hook_->Init();
}

void AudioSessionManager::SetListener(
    std::weak_ptr<AudioSystemApiListener> listener) {
  listener_ = std::move(listener);
}

// Computes the wanted settings without changing the session or the requirements. It keeps no
// cached result, so callers run it again after a requirement, key or route has changed.
AudioSessionConfig AudioSessionManager::DeriveConfig() const {
  const IosAudioConfigKeys& keys = IosAudioConfigKeys::GetInstance();
  const SessionRequirements& r = requirements_;
  const uint64_t bits = DisableBits();
  AudioSessionConfig c;
  // The earpiece is reachable only under play-and-record, so playback alone with the earpiece as
  // output selects that category too, even with recording off.
  if (r.record_enabled || r.voip_mode || r.output_route == kAudioRouteEarPhone)
    c.category = AVAudioSessionCategoryPlayAndRecord;
  else if (Key(keys.ios_enable_physical_mute_button_control_play_volume, 0))
    c.category = AVAudioSessionCategoryAmbient;
  else
    c.category = AVAudioSessionCategoryPlayback;
  c.mode = r.voip_mode ? AVAudioSessionModeVoiceChat : AVAudioSessionModeDefault;

  uint64_t options = 0;
  // Only on iPads from 14.5, where the option exists; bit 1 leaves it out.
  if (IsOsVersionAtLeast(14, 5) && IsIPadDevice() &&
      !(bits & kBitKeepMutedMicInterruption))
    options |= AVAudioSessionCategoryOptionOverrideMutedMicrophoneInterruption;
  const bool ios10 = IsOsVersionAtLeast(10, 0);
  // The other categories get mixing unconditionally, while the key that disables mixing counts
  // only for play-and-record.
  if (c.category != AVAudioSessionCategoryPlayAndRecord) {
    options |= AVAudioSessionCategoryOptionMixWithOthers;
  } else {
    if (!Key(keys.ios_disable_audio_session_category_option_mix_with_others, 0))
      options |= AVAudioSessionCategoryOptionMixWithOthers;
    // Needs the speaker as the requested output. In compatible mode the option is withheld, so the
    // category does not push sound to the speaker by default.
    if (!Key(keys.ios_disable_audio_session_category_option_default_to_speaker,
             0) &&
        r.output_route == kAudioRouteSpeakerPhone &&
        !AudioRouteManager::GetInstance()->IsCompatibleMode())
      options |= AVAudioSessionCategoryOptionDefaultToSpeaker;
    if (!r.voip_mode && ios10)
      options |= AVAudioSessionCategoryOptionAllowAirPlay;
    // The first match wins: VoIP takes plain Bluetooth whatever the A2DP setting says, then A2DP
    // alone if enabled, then both with bit 8, else plain Bluetooth. Before iOS 10 the two A2DP
    // branches are skipped.
    if (r.voip_mode)
      options |= AVAudioSessionCategoryOptionAllowBluetooth;
    else if (ios10 && r.bluetooth_a2dp_enabled)
      options |= AVAudioSessionCategoryOptionAllowBluetoothA2DP;
    else if (ios10 && (bits & kBitBluetoothWithA2dp))
      options |= AVAudioSessionCategoryOptionAllowBluetooth |
                 AVAudioSessionCategoryOptionAllowBluetoothA2DP;
    else
      options |= AVAudioSessionCategoryOptionAllowBluetooth;
  }
  c.options = options;

  const std::string os = CurrentOsVersion();
  const bool bluetooth = r.output_route == kAudioRouteBluetoothHeadset;
  // The version is compared as a whole string, so 16000 applies to exactly "13.5"; "13.5.1" gets
  // 48000 like the rest.
  c.sample_rate = bluetooth && os == "13.5" ? 16000.0 : 48000.0;
  c.input_channels = c.output_channels = r.voip_mode ? 1 : 2;

  int32_t factor = Key(AudioConfigKeys::GetInstance().iobuffer_duration_factor, 1);
  // Out of range values fall back to 1 instead of being clamped: 5 gives 1, not 4.
  if (factor < 1 || factor > 4)
    factor = 1;
  const double base = r.io_buffer_duration;
  // Only 10 ms and 5 ms are accepted as base; 0.02 or an unset 0 becomes 0.01. The min removes the
  // small excess that Near tolerates.
  double d = Near(base, 0.01) || Near(base, 0.005) ? std::min(base, 0.01) : 0.01;
  // An old device doubles the buffer only while the factor is 1; a configured 3 stays 3. So a
  // 0.005 base gives 0.01 on an old device and 0.015 with factor 3.
  const int32_t multiplier = factor == 1 && IsOldDeviceModel() ? 2 : factor;
  d *= multiplier;
  // VoIP with a 10 ms base gets at least 20 ms: 0.01 times 1 is raised to 0.02, and 0.01 times 4
  // stays 0.04. A 5 ms base is left alone.
  if (r.voip_mode && Near(base, 0.01))
    d = std::max(d, 0.02);
  // Comes last so that Bluetooth overrides the steps above: a VoIP buffer of 0.02 drops to 0.01,
  // while 0.005 is kept. The two named versions get a fixed value whatever was computed.
  if (bluetooth) {
    if (os == "13.5")
      d = 0.01;
    else if (os == "16.4")
      d = 0.016;
    else
      d = std::min(d, 0.01);
  }
  c.io_buffer_duration = d;
  return c;
}

// Judges by what the session reports, not by requirements_.voip_mode, so changes made by others
// count as well.
bool AudioSessionManager::IsVoipSession() {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  return session->category() == AVAudioSessionCategoryPlayAndRecord &&
         session->mode() == AVAudioSessionModeVoiceChat;
}

// The caller passes the state from before its change. Nothing is posted if the session was and
// stays VoIP, or was not and is not; otherwise the value is 1 for VoIP and 0 for media.
void AudioSessionManager::NotifyVolumeTypeIfChanged(bool was_voip) {
  const bool now = IsVoipSession();
  if (now == was_voip)
    return;
  CFDictionary info{{"kAudioSessionSystemVolumeTypeKey", CFNumber(now ? 1 : 0)}};
  CFNotificationCenterPostNotification(
      CFNotificationCenterGetLocalCenter(),
      "kAudioSessionSystemVolumeTypeChangedNotification", nullptr, &info, true);
}

// Brings category, mode and options to the given values, skipping calls for what already matches.
// From iOS 10 one call sets all three; older systems need separate steps. The first failing step
// ends the work with its code and message.
AudioApiResult AudioSessionManager::ApplyCategoryModeOptions(
    const std::string& category,
    const std::string& mode,
    uint64_t options) {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  AudioSession* calls = AudioSession::GetInstance();
  // Has to be read before the first setter, or the comparison at the end would find no change.
  const bool was_voip = IsVoipSession();
  int64_t code = 0;
  if (IsOsVersionAtLeast(10, 0)) {
    if (session->category() == category && session->categoryOptions() == options &&
        session->mode() == mode) {
      NotifyVolumeTypeIfChanged(was_voip);
      return AudioApiResult();
    }
    if (!calls->SetCategoryModeOptions(category, mode, options, &code))
      return Failure(code, kSessionCategoryFailed);
    NotifyVolumeTypeIfChanged(was_voip);
    return AudioApiResult();
  }
  if (session->category() != category || session->categoryOptions() != options) {
    if (!calls->SetCategoryWithOptions(category, options, &code))
      return Failure(code, kCategoryWithOptionsFailed);
  }
  if (session->mode() != mode) {
    if (!calls->SetMode(mode, &code))
      return Failure(code, kModeFailed);
  }
  // Setting the mode can alter the options, so they are read back and set once more if they no
  // longer match.
  if (session->categoryOptions() != options) {
    if (!calls->SetCategoryWithOptions(category, options, &code))
      return Failure(code, kResetOptionsFailed);
  }
  NotifyVolumeTypeIfChanged(was_voip);
  return AudioApiResult();
}

// Changes the category and leaves mode and options to the platform. An empty or already active
// category is a success without a call.
AudioApiResult AudioSessionManager::SetCategoryOnly(const std::string& category) {
  if (category.empty() || category == AVAudioSession::sharedInstance()->category())
    return AudioApiResult();
  const bool was_voip = IsVoipSession();
  int64_t code = 0;
  if (!AudioSession::GetInstance()->SetCategory(category, &code))
    return Failure(code, kCategoryWithOptionsFailed);
  NotifyVolumeTypeIfChanged(was_voip);
  return AudioApiResult();
}

void AudioSessionManager::ApplySampleRate(double rate) {
  // Compares with the rate in effect, not the last one asked for: while the hardware runs at 44100
  // and 48000 is wanted, each call asks again.
  if (!Near(rate, AVAudioSession::sharedInstance()->sampleRate()))
    AudioSession::GetInstance()->SetPreferredSampleRate(rate);
}

void AudioSessionManager::ApplyIOBufferDuration(double seconds) {
  // Unlike the sample rate, this compares with the preferred value, so a duration already
  // requested is not sent again even if the hardware chose another.
  if (!Near(seconds, AVAudioSession::sharedInstance()->preferredIOBufferDuration()))
    AudioSession::GetInstance()->SetPreferredIOBufferDuration(seconds);
}

// Starts a session for the given use. The requirements must be stored before DeriveConfig runs,
// and the session's own values saved before the first setter.
AudioApiResult AudioSessionManager::BeginConfiguration(bool record_enabled,
                                                       bool voip_mode) {
  ScopedDurationCalculator cost("AudioSessionManager.BeginConfiguration", 20);
  // Marked before any setter runs, so the hook can already hold back application calls while the
  // session is being set up.
  if (hook_)
    hook_->MarkAudioSessionStarted(true);
  requirements_.voip_mode = voip_mode;
  requirements_.record_enabled = record_enabled;
  const AudioSessionConfig c = DeriveConfig();
  AVAudioSession* session = AVAudioSession::sharedInstance();
  // Restore puts these three back when its key is 0.
  saved_category_ = session->category();
  saved_mode_ = session->mode();
  saved_options_ = session->categoryOptions();
  // Activation normally follows the settings. For VoIP on iOS 18 or later, bit 4 moves it ahead of
  // them; the two tests of this flag make sure it is requested once either way.
  const bool activate_first = voip_mode &&
                              (DisableBits() & kBitActivateFirstOnVoip) &&
                              IsOsVersionAtLeast(18, 0);
  if (activate_first)
    AudioSession::GetInstance()->SetActive(true, 0);
  if (!(session->category() == c.category && session->mode() == c.mode &&
        session->categoryOptions() == c.options))
    ApplyCategoryModeOptions(c.category, c.mode, c.options);
  ApplySampleRate(c.sample_rate);
  ApplyIOBufferDuration(c.io_buffer_duration);
  AudioRouteManager::GetInstance()->UpdateBuiltInMicOrientation();
  if (!activate_first)
    AudioSession::GetInstance()->SetActive(true, 0);
  // Must precede UpdateRoute: SwitchOutputRoute and NotifyRouteChange return early while this is
  // false, so the initial route would be neither applied nor announced.
  configured_ = true;
  UpdateRoute();
  LogPrintPlain(0, __FILE__, __LINE__,
                "AudioSessionManager begin configuration: %s",
                GetSessionDescription().c_str());
  return AudioApiResult();
}

AudioApiResult AudioSessionManager::EndConfiguration() {
  AudioRouteManager::GetInstance()->UpdateBuiltInMicOrientation();
  // With the key at 0 the session is released and other applications are told they may resume; any
  // other value keeps it active.
  if (Key(IosAudioConfigKeys::GetInstance()
              .ios_disable_releasing_audio_focus_on_release_audio_unit,
          0) == 0)
    AudioSession::GetInstance()->SetActive(
        false, AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation);
  AudioApiResult result = Restore();
  configured_ = false;
  LogPrintPlain(0, __FILE__, __LINE__, "AudioSessionManager end configuration.");
  // Cleared only after Restore, so enabled kinds of application calls stay blocked until the old
  // settings are back.
  if (hook_)
    hook_->MarkAudioSessionStarted(false);
  return result;
}

// The key picks the target: 0 the values saved by BeginConfiguration, 2 to 6 a fixed category, and
// anything else, 1 included, leaves the session as it is.
AudioApiResult AudioSessionManager::Restore() {
  const int32_t v = Key(
      IosAudioConfigKeys::GetInstance().ios_disable_restore_audio_session_category_on_stop,
      0);
  std::optional<std::string> category;
  std::optional<std::string> mode;
  uint64_t options = 0;
  static const char* const kTargets[] = {
      AVAudioSessionCategoryAmbient, AVAudioSessionCategorySoloAmbient,
      AVAudioSessionCategoryPlayback, AVAudioSessionCategoryRecord,
      AVAudioSessionCategoryPlayAndRecord};
  if (v == 0) {
    category = saved_category_;
    mode = saved_mode_;
    options = saved_options_;
  } else if (v >= 2 && v <= 6) {
    // 2 maps to index 0, Ambient, and 6 to index 4, PlayAndRecord. The mode stays unset, which
    // selects the category-only path below.
    category = kTargets[v - 2];
  } else {
    return AudioApiResult();
  }
  // Nothing was saved, for example when no BeginConfiguration came before.
  if (!category || category->empty())
    return AudioApiResult();
  AudioApiResult result;
  if (mode) {
    result = ApplyCategoryModeOptions(*category, *mode, options);
    LogPrintPlain(0, __FILE__, __LINE__,
                  "restore category to %s, mode:%s, options:%lu",
                  category->c_str(), mode->c_str(),
                  static_cast<unsigned long>(options));
  } else {
    result = SetCategoryOnly(*category);
    LogPrintPlain(0, __FILE__, __LINE__, "restore category to %s",
                  category->c_str());
  }
  // Saved values serve one restore; a second one with key 0 finds none and returns success without
  // touching the session.
  saved_category_.reset();
  saved_mode_.reset();
  saved_options_ = 0;
  return result;
}

// Brings the system's output in line with the effective route. That route is read before and after
// AudioRouteManager learns of Bluetooth and the system's current output, so the listener hears of
// the difference.
void AudioSessionManager::UpdateRoute() {
  AudioRouteManager* routes = AudioRouteManager::GetInstance();
  const int32_t before = routes->GetEffectiveOutputRoute();
  routes->ForceSwitchToBluetooth();
  const int32_t system = GetCurrentOutputRoute();
  routes->SetCurrentSystemOutputRoute(system);
  const int32_t after = routes->GetEffectiveOutputRoute();
  // If the system already plays where it should, no switch is made, but the notification below is
  // still considered.
  if (system != after)
    SwitchOutputRoute(after);
  NotifyRouteChange(before, after);
}

void AudioSessionManager::NotifyRouteChange(int32_t before, int32_t after) {
  if (!configured_)
    return;
  // An unchanged route is normally silent. A pending flag lets it through once, reported as a
  // change from unknown: speaker to speaker arrives as (unknown, speaker).
  if (before == after && !route_notification_pending_)
    return;
  // The listener is held weakly; locking it keeps it alive for the length of the call.
  if (std::shared_ptr<AudioSystemApiListener> listener = listener_.lock()) {
    if (before == after)
      listener->OnAudioRouteChanged(kAudioRouteUnknown, before);
    else
      listener->OnAudioRouteChanged(before, after);
  }
  route_notification_pending_ = false;
}

void AudioSessionManager::SwitchOutputRoute(int32_t target) {
  // Stored before the early returns, so a target chosen while unconfigured or interrupted still
  // shapes the next DeriveConfig.
  requirements_.output_route = target;
  if (!configured_ || AudioDeviceEventMonitor::GetInstance()->IsInterrupted())
    return;
  const RouteRef route = AVAudioSession::sharedInstance()->currentRoute();
  const int32_t input_kind = GetInputRouteOf(route);
  const int32_t output_kind = GetOutputRouteOf(route);
  // Only speaker and earpiece can be forced from here. Other targets, an output already in place
  // and a sound card as input leave the session alone.
  if (target == output_kind ||
      (target != kAudioRouteSpeakerPhone && target != kAudioRouteEarPhone) ||
      input_kind == kAudioRouteSoundCard)
    return;
  if (target == kAudioRouteSpeakerPhone) {
    AudioSession::GetInstance()->OverrideOutputAudioPort(
        AVAudioSessionPortOverrideSpeaker);
  } else {
    // The stored earpiece target makes this derive play-and-record without the default-to-speaker
    // option. Both that and removing the override are needed, since either could keep sound on the
    // speaker.
    const AudioSessionConfig c = DeriveConfig();
    ApplyCategoryModeOptions(c.category, c.mode, c.options);
    AudioSession::GetInstance()->OverrideOutputAudioPort(
        AVAudioSessionPortOverrideNone);
  }
  // Reached only when a switch was actually requested; the early returns above keep the previous
  // time.
  last_switch_us_ = base::TimeTicks::Now().ToInternalValue();
  LogPrintPlain(0, __FILE__, __LINE__, "Audio output route switch from %s to %s",
                AudioRouteToString(output_kind).c_str(),
                AudioRouteToString(target).c_str());
}

std::optional<int64_t> AudioSessionManager::GetLastOutputRouteSwitchTime() const {
  return last_switch_us_;
}

void AudioSessionManager::SetPlayRoute(int32_t route) {
  AudioRouteManager* routes = AudioRouteManager::GetInstance();
  // In compatible mode the user's preference is not recorded: the switch is made directly, and the
  // change is measured from the system's real output before and after.
  if (routes->IsCompatibleMode()) {
    const int32_t before = GetCurrentOutputRoute();
    SwitchOutputRoute(route);
    NotifyRouteChange(before, GetCurrentOutputRoute());
    return;
  }
  // Set even if the preference is unchanged, so the next route update announces the route again.
  // While unconfigured the flag survives, because NotifyRouteChange returns before clearing it.
  route_notification_pending_ = true;
  if (route == routes->GetUserPreferredOutputRoute())
    return;
  const int32_t before = routes->GetEffectiveOutputRoute();
  routes->SetUserPreferredOutputRoute(route);
  const int32_t after = routes->GetEffectiveOutputRoute();
  SwitchOutputRoute(after);
  NotifyRouteChange(before, after);
}

void AudioSessionManager::SetBluetoothA2dpEnabled(bool enabled) {
  requirements_.bluetooth_a2dp_enabled = enabled;
  // VoIP is left out because DeriveConfig ignores the A2DP setting there. When unconfigured, the
  // stored value waits for BeginConfiguration.
  if (configured_ && !requirements_.voip_mode) {
    const AudioSessionConfig c = DeriveConfig();
    ApplyCategoryModeOptions(c.category, c.mode, c.options);
  }
}

// Only stores the wish. It takes effect at the next BeginConfiguration, or at a route change in
// which an input or output kind differs.
void AudioSessionManager::SetPreferredIOBufferDuration(double seconds) {
  requirements_.io_buffer_duration = seconds;
}

void AudioSessionManager::SetAudioCaptureDirection(int32_t direction) {
  AudioRouteManager::GetInstance()->SetCaptureDirection(direction);
  if (configured_)
    AudioRouteManager::GetInstance()->UpdateBuiltInMicOrientation();
}

void AudioSessionManager::SetAvRoutePickerCompatibleMode(bool enabled) {
  AudioRouteManager::GetInstance()->SetCompatibleMode(enabled);
  // Turning the mode on changes nothing at once. Turning it off hands the route back to the
  // manager, which reapplies it and announces it even if unchanged.
  if (enabled)
    return;
  route_notification_pending_ = true;
  UpdateRoute();
}

void AudioSessionManager::SetVoipMode(bool enabled) {
  VoipModeHandler handler;
  {
    std::lock_guard<std::mutex> hold(VoipHandlerMutex());
    // Copied under the lock and called outside it, so the handler may itself call
    // SetVoipModeHandler without a deadlock. This method leaves requirements_.voip_mode alone.
    handler = VoipHandler();
  }
  if (handler)
    handler(enabled);
}

void AudioSessionManager::OnRouteChange(int32_t reason,
                                        int32_t previous_input,
                                        int32_t current_input,
                                        int32_t previous_output,
                                        int32_t current_output) {
  if (!configured_)
    return;
  // Runs first because it can change the stored output route, on which the sample rate and buffer
  // length derived below depend.
  UpdateRoute();
  if (reason == kCategoryChangeReason)
    ReassertPlayAndRecord();
  // A new input or output kind can bring another hardware rate, so the rate, buffer and microphone
  // orientation are checked again; events with the same kinds skip this.
  if (previous_input != current_input || previous_output != current_output) {
    const AudioSessionConfig c = DeriveConfig();
    ApplySampleRate(c.sample_rate);
    ApplyIOBufferDuration(c.io_buffer_duration);
    AudioRouteManager::GetInstance()->UpdateBuiltInMicOrientation();
  }
}

// Takes play-and-record back when something else moved the session to another category while the
// requirements still need it.
void AudioSessionManager::ReassertPlayAndRecord() {
  const AudioSessionConfig c = DeriveConfig();
  AVAudioSession* session = AVAudioSession::sharedInstance();
  if (c.category != AVAudioSessionCategoryPlayAndRecord ||
      session->category() == AVAudioSessionCategoryPlayAndRecord || !configured_)
    return;
  if (session->category() == c.category && session->mode() == c.mode)
    return;
  // Passes the session's current options instead of the derived ones, so only category and mode
  // are corrected.
  ApplyCategoryModeOptions(c.category, c.mode, session->categoryOptions());
}

int32_t AudioSessionManager::GetOutputVolume() {
  // The platform's volume runs from 0 to 1; the cast drops the fraction, so 0.756 becomes 75.
  return static_cast<int32_t>(AVAudioSession::sharedInstance()->outputVolume() *
                              100);
}

// Sets wanted values beside actual ones for the log. The preferred side is derived afresh, so it
// shows what would be applied now, which can differ from what was last sent.
std::string AudioSessionManager::GetSessionDescription() {
  const AudioSessionConfig c = DeriveConfig();
  AVAudioSession* s = AVAudioSession::sharedInstance();
  std::ostringstream out;
  out << "category: preferred=" << c.category << " actual=" << s->category()
      << ", mode: preferred=" << c.mode << " actual=" << s->mode()
      << ", options: preferred=" << c.options
      << " actual=" << s->categoryOptions()
      << ", hardware sample rate: preferred=" << c.sample_rate
      << " actual=" << s->sampleRate()
      << ", io duration: preferred=" << c.io_buffer_duration
      << " actual=" << s->IOBufferDuration()
      << ", input channels: preferred=" << c.input_channels
      << " actual=" << s->inputNumberOfChannels()
      << ", output channels: preferred=" << c.output_channels
      << " actual=" << s->outputNumberOfChannels()
      << ", other audio playing=" << (s->isOtherAudioPlaying() ? 1 : 0)
      << ", app active status="
      << (UIApplicationGetState() == kUIApplicationStateActive ? 1 : 0)
      << ", system in " << (IsVoipSession() ? "VOIP mode" : "media mode");
  return out.str();
}

}  // namespace nuvela
