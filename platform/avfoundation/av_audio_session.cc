/*
 * Models an audio session in memory, with a call log and failures queued ahead, so code that
 * drives a session can run without audio hardware. A public setter sends its selector through the
 * Objective-C runtime to a function of Impl, which calls Enter to log the call and use up a
 * matching failure, then locks and changes the state. Getters copy state out under the same lock.
 * That lock is not recursive, so Enter has to return before a setter takes it. Error objects from
 * failed session setters belong to the session and last until ClearCalls or ResetForTesting.
 */
#include "platform/avfoundation/av_audio_session.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <sstream>

// Plain C strings, while the session keeps its category and mode as std::string. Comparing a kept
// value with a constant therefore compares text, but == between two of the constants would compare
// addresses.
const char* const AVAudioSessionCategoryAmbient = "AVAudioSessionCategoryAmbient";
const char* const AVAudioSessionCategorySoloAmbient =
    "AVAudioSessionCategorySoloAmbient";
const char* const AVAudioSessionCategoryPlayback =
    "AVAudioSessionCategoryPlayback";
const char* const AVAudioSessionCategoryRecord = "AVAudioSessionCategoryRecord";
const char* const AVAudioSessionCategoryPlayAndRecord =
    "AVAudioSessionCategoryPlayAndRecord";
const char* const AVAudioSessionModeDefault = "AVAudioSessionModeDefault";
const char* const AVAudioSessionModeVoiceChat = "AVAudioSessionModeVoiceChat";
// The port values become a port's portType and portName, and so appear in route descriptions and
// in the log of setPreferredInput. They differ from the constants' own names: the built-in
// microphone reads "MicrophoneBuiltIn".
const char* const AVAudioSessionPortBuiltInSpeaker = "Speaker";
const char* const AVAudioSessionPortBuiltInReceiver = "Receiver";
const char* const AVAudioSessionPortBuiltInMic = "MicrophoneBuiltIn";
const char* const AVAudioSessionPortHeadphones = "Headphones";
const char* const AVAudioSessionPortHeadsetMic = "MicrophoneWired";
const char* const AVAudioSessionPortBluetoothA2DP = "BluetoothA2DPOutput";
const char* const AVAudioSessionPortBluetoothLE = "BluetoothLE";
const char* const AVAudioSessionPortBluetoothHFP = "BluetoothHFP";
const char* const AVAudioSessionPortUSBAudio = "USBAudio";
const char* const AVAudioSessionLocationUpper = "Upper";
const char* const AVAudioSessionLocationLower = "Lower";
const char* const AVAudioSessionOrientationFront = "Front";
const char* const AVAudioSessionOrientationBack = "Back";
const char* const AVAudioSessionOrientationBottom = "Bottom";
const char* const AVAudioSessionPolarPatternCardioid = "Cardioid";
const char* const AVAudioSessionPolarPatternSubcardioid = "Subcardioid";
const char* const AVAudioSessionPolarPatternOmnidirectional = "Omnidirectional";

const char* const AVAudioSessionInterruptionNotification =
    "AVAudioSessionInterruptionNotification";
const char* const AVAudioSessionRouteChangeNotification =
    "AVAudioSessionRouteChangeNotification";
const char* const AVAudioSessionMediaServicesWereLostNotification =
    "AVAudioSessionMediaServicesWereLostNotification";
const char* const AVAudioSessionMediaServicesWereResetNotification =
    "AVAudioSessionMediaServicesWereResetNotification";
const char* const AVAudioSessionInterruptionTypeKey =
    "AVAudioSessionInterruptionTypeKey";
const char* const AVAudioSessionInterruptionOptionKey =
    "AVAudioSessionInterruptionOptionKey";
const char* const AVAudioSessionInterruptionReasonKey =
    "AVAudioSessionInterruptionReasonKey";
const char* const AVAudioSessionInterruptionWasSuspendedKey =
    "AVAudioSessionInterruptionWasSuspendedKey";
const char* const AVAudioSessionRouteChangeReasonKey =
    "AVAudioSessionRouteChangeReasonKey";
const char* const AVAudioSessionRouteChangePreviousRouteKey =
    "AVAudioSessionRouteChangePreviousRouteKey";
const char* const UIApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";

namespace {

std::string ThreadName() {
  // Zero-filled so that the result is an empty string, not stray bytes, if the call below fails
  // without writing a name; its return code is not looked at.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Adds the error to |store| and returns a pointer into it. A deque keeps the addresses of its
// elements when it grows at the back, so errors given out earlier stay valid; a vector could move
// them. Clearing the store ends them all.
NSError* MakeError(std::deque<NSError>* store, NSInteger code) {
  store->emplace_back();
  NSError* error = &store->back();
  error->code = code;
  error->localizedDescription = "The operation couldn't be completed.";
  return error;
}

// Builds a new route each time instead of editing one in place, so a caller that still holds an
// earlier RouteRef keeps seeing the route as it was. The ports themselves are shared, not copied.
RouteRef MakeRoute(std::vector<PortRef> inputs, std::vector<PortRef> outputs) {
  auto route = std::make_shared<AVAudioSessionRouteDescription>();
  route->inputs = std::move(inputs);
  route->outputs = std::move(outputs);
  return route;
}

}  // namespace

// The text is not escaped: with domain D, code 5 and text "refused" the result is: Error Domain=D
// Code=5 "refused".
std::string NSError::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
         localizedDescription + "\"";
}

BOOL AVAudioSessionDataSourceDescription::setPreferredPolarPattern_error(
    const std::string& pattern,
    NSError** error) {
  // fail_code is not cleared here, so every call is refused until it is set back to 0, unlike
  // FailNext, which refuses one call. A refusal leaves the preferred pattern as it was.
  if (fail_code != 0) {
    // One error object per thread, so the pointer given out outlives this call without an
    // allocation to free. The next refusal on the same thread overwrites it, and it ends with the
    // thread: copy it to keep it.
    static thread_local NSError failure;
    failure.code = fail_code;
    failure.localizedDescription = "polar pattern refused";
    if (error)
      *error = &failure;
    return NO;
  }
  preferredPolarPattern = pattern;
  return YES;
}

BOOL AVAudioSessionPortDescription::setPreferredDataSource_error(
    std::shared_ptr<AVAudioSessionDataSourceDescription> source,
    NSError** error) {
  // Refuses for as long as fail_code is non-zero and keeps the earlier source. Its error object is
  // separate from the polar pattern one, so a refusal here does not overwrite that.
  if (fail_code != 0) {
    static thread_local NSError failure;
    failure.code = fail_code;
    failure.localizedDescription = "data source refused";
    if (error)
      *error = &failure;
    return NO;
  }
  // The source is taken as given, null included; it is not checked against the port's own sources.
  preferredDataSource = std::move(source);
  return YES;
}

// Lists port types only, separated by ", ": a built-in microphone and two outputs give "inputs =
// (MicrophoneBuiltIn); outputs = (Speaker, Headphones)". An empty side prints as "()". Every entry
// is dereferenced, so a route must not hold a null port.
std::string AVAudioSessionRouteDescription::description() const {
  std::string text = "<AVAudioSessionRouteDescription: inputs = (";
  for (size_t i = 0; i < inputs.size(); ++i)
    text += (i ? ", " : "") + inputs[i]->portType;
  text += "); outputs = (";
  for (size_t i = 0; i < outputs.size(); ++i)
    text += (i ? ", " : "") + outputs[i]->portType;
  return text + ")>";
}

// Each call makes a distinct port, so two ports of the same type are equal by portType but not by
// pointer.
PortRef MakeAudioSessionPort(const std::string& type) {
  auto port = std::make_shared<AVAudioSessionPortDescription>();
  port->portType = type;
  port->portName = type;
  return port;
}

// The platform's own setters, registered under their selectors.
struct AVAudioSession::Impl {
  // The cast is unchecked. It holds because these functions are registered on the session's own
  // class, whose objects derive from objc_object.
  static AVAudioSession* Self(id self) {
    return static_cast<AVAudioSession*>(self);
  }
  static BOOL SetActive(id self, SEL, BOOL active, NSError** error) {
    // Calls the longer form directly, not through the runtime, so one setActive call gives one log
    // entry, with options 0.
    return SetActiveWithOptions(self, nullptr, active, 0, error);
  }
  static BOOL SetActiveWithOptions(id self,
                                   SEL,
                                   BOOL active,
                                   NSUInteger options,
                                   NSError** error) {
    AVAudioSession* s = Self(self);
    // Both forms log as "setActive", without a colon: activating with no options logs "setActive 1
    // 0". A failure queued for them has to name "setActive" or a shorter prefix, as the full
    // selector would not match.
    if (!s->Enter("setActive", std::to_string(active) + " " +
                                   std::to_string(options),
                  error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->active_ = active;
    return YES;
  }
  static BOOL SetCategory(id self, SEL, const NSString* category,
                          NSError** error) {
    AVAudioSession* s = Self(self);
    // Enter locks and unlocks mutex_ itself, so it runs before the lock below; calling it with the
    // lock held would deadlock. When it refuses, the session's state stays untouched. The other
    // setters keep the same order.
    if (!s->Enter("setCategory:error:", *category, error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->category_ = *category;
    // This form has no options argument, so options left by an earlier call are dropped. The mode
    // is kept.
    s->options_ = 0;
    return YES;
  }
  static BOOL SetCategoryModeOptions(id self, SEL, const NSString* category,
                                     const NSString* mode, NSUInteger options,
                                     NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("setCategory:mode:options:error:",
                  *category + " " + *mode + " " + std::to_string(options),
                  error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->category_ = *category;
    s->mode_ = *mode;
    s->options_ = options;
    return YES;
  }
  static BOOL SetCategoryWithOptions(id self, SEL, const NSString* category,
                                     NSUInteger options, NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("setCategory:withOptions:error:",
                  *category + " " + std::to_string(options), error))
      return NO;
    // Replaces category and options but keeps the mode, unlike the forms that take one.
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->category_ = *category;
    s->options_ = options;
    return YES;
  }
  static BOOL SetCategoryModePolicyOptions(id self, SEL,
                                           const NSString* category,
                                           const NSString* mode,
                                           NSUInteger policy,
                                           NSUInteger options,
                                           NSError** error) {
    AVAudioSession* s = Self(self);
    // The policy goes into the log and nowhere else; the session keeps no copy to read back.
    if (!s->Enter("setCategory:mode:routeSharingPolicy:options:error:",
                  *category + " " + *mode + " " + std::to_string(policy) +
                      " " + std::to_string(options),
                  error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->category_ = *category;
    s->mode_ = *mode;
    s->options_ = options;
    return YES;
  }
  static BOOL SetMode(id self, SEL, const NSString* mode, NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("setMode:error:", *mode, error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->mode_ = *mode;
    return YES;
  }
  static BOOL SetPreferredIOBufferDuration(id self, SEL, double seconds,
                                           NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("setPreferredIOBufferDuration:error:",
                  std::to_string(seconds), error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    // The preferred value is kept whatever it is, while the actual duration follows it only when
    // finite, above 0 and at most 0.5. From the reset state, 0.005 changes both; 2.0 is kept as
    // preferred, the actual duration stays 0.02, and the call still returns YES.
    s->preferred_io_buffer_ = seconds;
    if (std::isfinite(seconds) && seconds > 0 && seconds <= 0.5)
      s->io_buffer_ = seconds;
    return YES;
  }
  static BOOL SetPreferredSampleRate(id self, SEL, double rate,
                                     NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("setPreferredSampleRate:error:", std::to_string(rate),
                  error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->preferred_sample_rate_ = rate;
    // An exact match against four rates. Asking for 22050 from the reset state returns YES and
    // reads back as preferred, but sampleRate stays 48000, so callers have to read the actual
    // rate.
    if (rate == 8000 || rate == 16000 || rate == 44100 || rate == 48000)
      s->sample_rate_ = rate;
    return YES;
  }
  static BOOL SetPreferredOutputChannels(id self, SEL, NSInteger count,
                                         NSError** error) {
    // Logs the count and can be made to fail, but stores nothing: outputNumberOfChannels keeps its
    // earlier value.
    return Self(self)->Enter("setPreferredOutputNumberOfChannels:error:",
                             std::to_string(count), error);
  }
  static BOOL OverrideOutputAudioPort(id self, SEL, NSUInteger port,
                                      NSError** error) {
    AVAudioSession* s = Self(self);
    if (!s->Enter("overrideOutputAudioPort:error:", std::to_string(port),
                  error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    // The second test makes a repeated speaker override do nothing. Without it the already
    // overridden route would be saved as the one to return to, and the original would be lost.
    if (port == AVAudioSessionPortOverrideSpeaker &&
        s->port_override_ != port) {
      // Saved before route_ is replaced, for a later None to restore. With Headphones as output,
      // Speaker gives a Speaker route with the same inputs, and None then brings Headphones back.
      s->route_before_override_ = s->route_;
      s->route_ = MakeRoute(s->route_->inputs,
                            {MakeAudioSessionPort(
                                AVAudioSessionPortBuiltInSpeaker)});
    } else if (port == AVAudioSessionPortOverrideNone &&
               s->route_before_override_) {
      s->route_ = s->route_before_override_;
      // Dropped once used, so that a further None does not bring back a route that may be out of
      // date by then.
      s->route_before_override_.reset();
    } else if (port == AVAudioSessionPortOverrideNone &&
               s->category_ == AVAudioSessionCategoryPlayAndRecord &&
               !s->route_->outputs.empty() &&
               s->route_->outputs[0]->portType ==
                   AVAudioSessionPortBuiltInSpeaker) {
      // PlayAndRecord without an override plays on the receiver.
      s->route_ = MakeRoute(s->route_->inputs,
                            {MakeAudioSessionPort(
                                AVAudioSessionPortBuiltInReceiver)});
    }
    s->port_override_ = port;
    return YES;
  }
  static BOOL SetPreferredInput(id self, SEL, const PortRef* port,
                                NSError** error) {
    AVAudioSession* s = Self(self);
    // |port| points to the caller's reference and must not be null, but the reference it points to
    // may be: that logs "(null)" and clears the preferred input. The current route's inputs do not
    // change.
    if (!s->Enter("setPreferredInput:error:",
                  *port ? (*port)->portType : std::string("(null)"), error))
      return NO;
    std::lock_guard<std::mutex> hold(s->mutex_);
    s->preferred_input_ = *port;
    return YES;
  }
  static BOOL SetPreferredInputChannels(id self, SEL, NSInteger count,
                                        NSError** error) {
    return Self(self)->Enter("setPreferredInputNumberOfChannels:error:",
                             std::to_string(count), error);
  }
};

namespace {

// The registered selectors, filled in once by Sel() and then read by the public setters to send
// their messages.
struct Selectors {
  SEL set_active;
  SEL set_active_options;
  SEL set_category;
  SEL set_category_mode_options;
  SEL set_category_options;
  SEL set_category_mode_policy_options;
  SEL set_mode;
  SEL set_io_buffer;
  SEL set_sample_rate;
  SEL set_output_channels;
  SEL override_port;
  SEL set_preferred_input;
  SEL set_input_channels;
};

const Selectors& Sel() {
  // A function-local static, so the registration runs once even if several threads arrive
  // together, and has finished before any of them gets the table. The table is never deleted and
  // stays usable during static destruction.
  static const Selectors* selectors = [] {
    Class cls = objc_registerClass("AVAudioSession");
    auto* s = new Selectors();
    // |types| is the Objective-C encoding of the function: return value, self, selector, then the
    // arguments. "B@:d^@" is a BOOL result with a double and an error pointer as arguments. It has
    // to change along with the function's signature.
    auto add = [cls](const char* name, IMP imp, const char* types) {
      SEL sel = sel_registerName(name);
      class_addMethod(cls, sel, imp, types);
      return sel;
    };
    using I = AVAudioSession::Impl;
    // The cast to IMP drops the function's type, so the compiler cannot check that the signature
    // here agrees with the template arguments at the matching objc_msgSend call. Change both
    // together.
    s->set_active = add("setActive:error:",
                        reinterpret_cast<IMP>(&I::SetActive), "B@:B^@");
    s->set_active_options =
        add("setActive:withOptions:error:",
            reinterpret_cast<IMP>(&I::SetActiveWithOptions), "B@:BQ^@");
    s->set_category = add("setCategory:error:",
                          reinterpret_cast<IMP>(&I::SetCategory), "B@:@^@");
    s->set_category_mode_options =
        add("setCategory:mode:options:error:",
            reinterpret_cast<IMP>(&I::SetCategoryModeOptions), "B@:@@Q^@");
    s->set_category_options =
        add("setCategory:withOptions:error:",
            reinterpret_cast<IMP>(&I::SetCategoryWithOptions), "B@:@Q^@");
    s->set_category_mode_policy_options =
        add("setCategory:mode:routeSharingPolicy:options:error:",
            reinterpret_cast<IMP>(&I::SetCategoryModePolicyOptions),
            "B@:@@QQ^@");
    s->set_mode =
        add("setMode:error:", reinterpret_cast<IMP>(&I::SetMode), "B@:@^@");
    s->set_io_buffer =
        add("setPreferredIOBufferDuration:error:",
            reinterpret_cast<IMP>(&I::SetPreferredIOBufferDuration), "B@:d^@");
    s->set_sample_rate =
        add("setPreferredSampleRate:error:",
            reinterpret_cast<IMP>(&I::SetPreferredSampleRate), "B@:d^@");
    s->set_output_channels =
        add("setPreferredOutputNumberOfChannels:error:",
            reinterpret_cast<IMP>(&I::SetPreferredOutputChannels), "B@:q^@");
    s->override_port =
        add("overrideOutputAudioPort:error:",
            reinterpret_cast<IMP>(&I::OverrideOutputAudioPort), "B@:Q^@");
    s->set_preferred_input =
        add("setPreferredInput:error:",
            reinterpret_cast<IMP>(&I::SetPreferredInput), "B@:@^@");
    s->set_input_channels =
        add("setPreferredInputNumberOfChannels:error:",
            reinterpret_cast<IMP>(&I::SetPreferredInputChannels), "B@:q^@");
    return s;
  }();
  return *selectors;
}

}  // namespace

AVAudioSession* AVAudioSession::sharedInstance() {
  static AVAudioSession* session = [] {
    // Has to come first: the constructor looks the class up by name, which needs it registered.
    Sel();
    // Never deleted, so the pointer stays valid until the process ends.
    return new AVAudioSession();
  }();
  return session;
}

AVAudioSession::AVAudioSession()
    : objc_object(NSClassFromString("AVAudioSession")) {
  // The constructor sets its state through the same path as a reset, so a new session and a reset
  // one start alike.
  ResetForTesting();
}

void AVAudioSession::ResetForTesting() {
  std::lock_guard<std::mutex> hold(mutex_);
  category_ = AVAudioSessionCategorySoloAmbient;
  mode_ = AVAudioSessionModeDefault;
  options_ = 0;
  active_ = false;
  // Preferred values start at 0, apart from the actual ones: 48000 for the rate and 0.02 for the
  // buffer.
  preferred_sample_rate_ = 0;
  sample_rate_ = 48000;
  preferred_io_buffer_ = 0;
  io_buffer_ = 0.02;
  input_channels_ = 1;
  output_channels_ = 2;
  output_volume_ = 0.5f;
  other_audio_playing_ = false;
  // One microphone object serves both the route and the available inputs, so a caller can match
  // them by pointer.
  PortRef mic = MakeAudioSessionPort(AVAudioSessionPortBuiltInMic);
  route_ = MakeRoute({mic},
                     {MakeAudioSessionPort(AVAudioSessionPortBuiltInSpeaker)});
  route_before_override_.reset();
  port_override_ = 0;
  available_inputs_ = {mic};
  preferred_input_.reset();
  failures_.clear();
  calls_.clear();
  // Frees the error objects given out so far; pointers to them must not be used after a reset.
  errors_.clear();
}

// Logs a call, then decides whether it goes ahead. The log entry comes first, so refused calls
// appear in it too. Returns false when a queued failure matches, and the setter then returns NO
// without changing state.
bool AVAudioSession::Enter(const char* selector,
                           const std::string& args,
                           NSError** error) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back(std::string(selector) + " " + args +
                   " thread=" + ThreadName());
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    // A queued name matches when it is a prefix of the call's selector. "setCategory" catches all
    // four category forms; "setPreferredInput" also catches setPreferredInputNumberOfChannels,
    // while "setPreferredInput:" does not. An empty name matches the next call of any kind.
    if (std::string(selector).rfind(it->selector, 0) != 0 &&
        it->selector != selector)
      continue;
    // Without an error object, or with a null |error|, the call fails and *error is left as the
    // caller set it.
    if (it->error_object && error)
      *error = MakeError(&errors_, it->code);
    // The first match in queue order is used up, one per call. The erase invalidates the iterator,
    // so the function returns straight away.
    failures_.erase(it);
    return false;
  }
  return true;
}

void AVAudioSession::FailNext(const std::string& selector,
                              NSInteger code,
                              bool error_object) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Failures add up: queuing "setMode" twice makes the next two setMode calls fail and the third
  // succeed. An entry that no call matches waits until a reset.
  failures_.push_back({selector, code, error_object});
}

std::vector<std::string> AVAudioSession::calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Returns a copy, so the caller can walk it while other threads go on logging.
  return calls_;
}

void AVAudioSession::ClearCalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
  // Ends the errors given out earlier, so read them before this. Queued failures and the session's
  // settings stay.
  errors_.clear();
}

void AVAudioSession::SetCurrentRoute(std::vector<PortRef> inputs,
                                     std::vector<PortRef> outputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  route_ = MakeRoute(std::move(inputs), std::move(outputs));
  // The new route replaces any override. Keeping the saved route would let a later None bring back
  // a route from before this call, and keeping the override value would make the next speaker
  // override do nothing.
  route_before_override_.reset();
  port_override_ = 0;
}

void AVAudioSession::SetAvailableInputs(std::vector<PortRef> inputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  available_inputs_ = std::move(inputs);
}

void AVAudioSession::SetOutputVolume(float volume) {
  std::lock_guard<std::mutex> hold(mutex_);
  output_volume_ = volume;
}

void AVAudioSession::SetOtherAudioPlaying(bool playing) {
  std::lock_guard<std::mutex> hold(mutex_);
  other_audio_playing_ = playing;
}

void AVAudioSession::SetHardwareSampleRate(double rate) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Takes any rate, unlike setPreferredSampleRate, and leaves the preferred rate alone.
  sample_rate_ = rate;
}

void AVAudioSession::SetCategoryForTesting(const std::string& category,
                                           const std::string& mode,
                                           NSUInteger options) {
  // Sets the state directly, past the runtime and Enter, so it is not logged and uses up no queued
  // failure.
  std::lock_guard<std::mutex> hold(mutex_);
  category_ = category;
  mode_ = mode;
  options_ = options;
}

// Defines a getter that returns a copy made under the lock. A route read this way does not change
// later, as the session replaces its route instead of editing it. A |type| with a bare comma in it
// would split into two macro arguments.
#define READ(type, name, field)              \
  type AVAudioSession::name() {              \
    std::lock_guard<std::mutex> hold(mutex_); \
    return field;                            \
  }
// Field and getter names mostly pair up, but inputLatency and outputLatency both return the I/O
// buffer duration, 0.02 after a reset, and move with it.
READ(std::string, category, category_)
READ(std::string, mode, mode_)
READ(NSUInteger, categoryOptions, options_)
READ(bool, isActive, active_)
READ(double, sampleRate, sample_rate_)
READ(double, preferredSampleRate, preferred_sample_rate_)
READ(double, IOBufferDuration, io_buffer_)
READ(double, preferredIOBufferDuration, preferred_io_buffer_)
READ(NSInteger, inputNumberOfChannels, input_channels_)
READ(NSInteger, outputNumberOfChannels, output_channels_)
READ(float, outputVolume, output_volume_)
READ(BOOL, isOtherAudioPlaying, other_audio_playing_)
READ(RouteRef, currentRoute, route_)
READ(std::vector<PortRef>, availableInputs, available_inputs_)
READ(PortRef, preferredInput, preferred_input_)
READ(NSUInteger, portOverride, port_override_)
READ(double, inputLatency, io_buffer_)
READ(double, outputLatency, io_buffer_)
#undef READ

BOOL AVAudioSession::setActive_error(BOOL active, NSError** error) {
  // Sent by selector and not called directly, so whatever implementation the runtime holds for
  // that selector is the one that runs. The template arguments give the result type and the
  // argument types after self and selector.
  return objc_msgSend<BOOL, BOOL, NSError**>(this, Sel().set_active, active,
                                             error);
}
BOOL AVAudioSession::setActive_withOptions_error(BOOL active,
                                                 NSUInteger options,
                                                 NSError** error) {
  return objc_msgSend<BOOL, BOOL, NSUInteger, NSError**>(
      this, Sel().set_active_options, active, options, error);
}
BOOL AVAudioSession::setCategory_error(const NSString& category,
                                       NSError** error) {
  // Strings travel by address and are borrowed for the length of the send; the setter copies the
  // text into the session before it returns.
  return objc_msgSend<BOOL, const NSString*, NSError**>(
      this, Sel().set_category, &category, error);
}
BOOL AVAudioSession::setCategory_mode_options_error(const NSString& category,
                                                    const NSString& mode,
                                                    NSUInteger options,
                                                    NSError** error) {
  return objc_msgSend<BOOL, const NSString*, const NSString*, NSUInteger,
                      NSError**>(this, Sel().set_category_mode_options,
                                 &category, &mode, options, error);
}
BOOL AVAudioSession::setCategory_withOptions_error(const NSString& category,
                                                   NSUInteger options,
                                                   NSError** error) {
  return objc_msgSend<BOOL, const NSString*, NSUInteger, NSError**>(
      this, Sel().set_category_options, &category, options, error);
}
BOOL AVAudioSession::setCategory_mode_routeSharingPolicy_options_error(
    const NSString& category,
    const NSString& mode,
    NSUInteger policy,
    NSUInteger options,
    NSError** error) {
  return objc_msgSend<BOOL, const NSString*, const NSString*, NSUInteger,
                      NSUInteger, NSError**>(
      this, Sel().set_category_mode_policy_options, &category, &mode, policy,
      options, error);
}
BOOL AVAudioSession::setMode_error(const NSString& mode, NSError** error) {
  return objc_msgSend<BOOL, const NSString*, NSError**>(this, Sel().set_mode,
                                                        &mode, error);
}
BOOL AVAudioSession::setPreferredIOBufferDuration_error(double seconds,
                                                        NSError** error) {
  return objc_msgSend<BOOL, double, NSError**>(this, Sel().set_io_buffer,
                                               seconds, error);
}
BOOL AVAudioSession::setPreferredSampleRate_error(double rate,
                                                  NSError** error) {
  return objc_msgSend<BOOL, double, NSError**>(this, Sel().set_sample_rate,
                                               rate, error);
}
BOOL AVAudioSession::setPreferredOutputNumberOfChannels_error(NSInteger count,
                                                              NSError** error) {
  return objc_msgSend<BOOL, NSInteger, NSError**>(
      this, Sel().set_output_channels, count, error);
}
BOOL AVAudioSession::overrideOutputAudioPort_error(NSUInteger port,
                                                   NSError** error) {
  return objc_msgSend<BOOL, NSUInteger, NSError**>(this, Sel().override_port,
                                                   port, error);
}
BOOL AVAudioSession::setPreferredInput_error(PortRef port, NSError** error) {
  // Passes the address of this function's own parameter, which lives until the send returns. The
  // setter copies the reference, so the session then shares ownership of the port.
  return objc_msgSend<BOOL, const PortRef*, NSError**>(
      this, Sel().set_preferred_input, &port, error);
}
BOOL AVAudioSession::setPreferredInputNumberOfChannels_error(NSInteger count,
                                                             NSError** error) {
  // The count is logged but not kept: inputNumberOfChannels does not follow it.
  return objc_msgSend<BOOL, NSInteger, NSError**>(
      this, Sel().set_input_channels, count, error);
}
