// A scriptable AVAudioSession for Linux: the shared audio session's
// category, mode, options, activation, rates, buffers, channels, volume and
// route, with the setters the audio device layer calls, by their own
// names.
//
//   AVAudioSession* session = AVAudioSession::sharedInstance();
//   NSError* error = nullptr;
//   session->setCategory_mode_options_error(AVAudioSessionCategoryPlayback,
//                                           AVAudioSessionModeDefault, 0x1,
//                                           &error);          // YES
//   session->category();                                      // Playback
//   session->FailNext("setMode:error:", 561017449, true);     // scripted
//   session->calls();   // {"setCategory:mode:options:error: ... thread=..."}
//
// How it differs from the platform:
// - Nothing is played: a setter stores what it is given, and the "actual"
//   values follow the preferred ones at once (sample rate, buffer
//   duration); the route changes only when a test sets it or an override
//   to the speaker or back is made.
// - Every setter is dispatched through the Objective-C runtime stand-in
//   (platform/objc/objc_runtime.h) under its platform selector, so a hook
//   that exchanges implementations sees the system's calls and the
//   application's alike.
// - Each setter call is appended to the session's call log with the name of
//   the calling thread; a test may make the next call of a selector fail
//   with a code, with or without an error object. NSError is a plain
//   record owned by the session's error list (valid until ClearCalls).
// - One lock per session guards its values and its log; no process-wide
//   lock is taken by a setter or getter. ResetForTesting restores the
//   initial state (Playback-free: category SoloAmbient, mode Default,
//   options 0, inactive, 48000 Hz, 0.02 s, the speaker and the built-in
//   microphone, output volume 0.5).
#ifndef PLATFORM_AVFOUNDATION_AV_AUDIO_SESSION_H_
#define PLATFORM_AVFOUNDATION_AV_AUDIO_SESSION_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/objc/objc_runtime.h"

typedef std::string NSString;
typedef uint64_t NSUInteger;
typedef int64_t NSInteger;

struct NSError {
  NSInteger code = 0;
  std::string domain = "NSOSStatusErrorDomain";
  std::string localizedDescription;
  // "Error Domain=<domain> Code=<code> \"<description>\"".
  std::string description() const;
};

// Categories.
extern const char* const AVAudioSessionCategoryAmbient;
extern const char* const AVAudioSessionCategorySoloAmbient;
extern const char* const AVAudioSessionCategoryPlayback;
extern const char* const AVAudioSessionCategoryRecord;
extern const char* const AVAudioSessionCategoryPlayAndRecord;
// Modes.
extern const char* const AVAudioSessionModeDefault;
extern const char* const AVAudioSessionModeVoiceChat;
// Category options.
enum : NSUInteger {
  AVAudioSessionCategoryOptionMixWithOthers = 0x1,
  AVAudioSessionCategoryOptionDuckOthers = 0x2,
  AVAudioSessionCategoryOptionAllowBluetooth = 0x4,
  AVAudioSessionCategoryOptionDefaultToSpeaker = 0x8,
  AVAudioSessionCategoryOptionAllowBluetoothA2DP = 0x20,
  AVAudioSessionCategoryOptionAllowAirPlay = 0x40,
  AVAudioSessionCategoryOptionOverrideMutedMicrophoneInterruption = 0x80,
};
enum : NSUInteger {
  AVAudioSessionPortOverrideNone = 0,
  AVAudioSessionPortOverrideSpeaker = 1936747378,  // 'spkr'
};
enum : NSUInteger {
  AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1,
};
// Port types.
extern const char* const AVAudioSessionPortBuiltInSpeaker;
extern const char* const AVAudioSessionPortBuiltInReceiver;
extern const char* const AVAudioSessionPortBuiltInMic;
extern const char* const AVAudioSessionPortHeadphones;
extern const char* const AVAudioSessionPortHeadsetMic;
extern const char* const AVAudioSessionPortBluetoothA2DP;
extern const char* const AVAudioSessionPortBluetoothLE;
extern const char* const AVAudioSessionPortBluetoothHFP;
extern const char* const AVAudioSessionPortUSBAudio;
// Data-source locations, orientations and polar patterns.
extern const char* const AVAudioSessionLocationUpper;
extern const char* const AVAudioSessionLocationLower;
extern const char* const AVAudioSessionOrientationFront;
extern const char* const AVAudioSessionOrientationBack;
extern const char* const AVAudioSessionOrientationBottom;
extern const char* const AVAudioSessionPolarPatternCardioid;
extern const char* const AVAudioSessionPolarPatternSubcardioid;
extern const char* const AVAudioSessionPolarPatternOmnidirectional;

// Notifications of the session (posted to the local notification centre)
// and their user-info keys.
extern const char* const AVAudioSessionInterruptionNotification;
extern const char* const AVAudioSessionRouteChangeNotification;
extern const char* const AVAudioSessionMediaServicesWereLostNotification;
extern const char* const AVAudioSessionMediaServicesWereResetNotification;
extern const char* const AVAudioSessionInterruptionTypeKey;
extern const char* const AVAudioSessionInterruptionOptionKey;
extern const char* const AVAudioSessionInterruptionReasonKey;
extern const char* const AVAudioSessionInterruptionWasSuspendedKey;
extern const char* const AVAudioSessionRouteChangeReasonKey;
extern const char* const AVAudioSessionRouteChangePreviousRouteKey;
// UIKit's will-terminate name, beside the life-cycle names of
// platform/uikit/ui_application.h, as the local centre carries it here.
extern const char* const UIApplicationWillTerminateNotification;

class AVAudioSessionDataSourceDescription {
 public:
  std::string location;
  std::string orientation;
  std::vector<std::string> supportedPolarPatterns;
  std::string preferredPolarPattern;
  // A test may make the setter fail with this code (0: succeed).
  NSInteger fail_code = 0;

  BOOL setPreferredPolarPattern_error(const std::string& pattern,
                                      NSError** error);
};

class AVAudioSessionPortDescription {
 public:
  std::string portType;
  std::string portName;
  std::vector<std::shared_ptr<AVAudioSessionDataSourceDescription>> dataSources;
  std::shared_ptr<AVAudioSessionDataSourceDescription> preferredDataSource;
  NSInteger fail_code = 0;

  BOOL setPreferredDataSource_error(
      std::shared_ptr<AVAudioSessionDataSourceDescription> source,
      NSError** error);
};

typedef std::shared_ptr<AVAudioSessionPortDescription> PortRef;

class AVAudioSessionRouteDescription {
 public:
  std::vector<PortRef> inputs;
  std::vector<PortRef> outputs;
  // "<AVAudioSessionRouteDescription: inputs = (types); outputs = (types)>".
  std::string description() const;
};

typedef std::shared_ptr<const AVAudioSessionRouteDescription> RouteRef;

// A port of the given type (name = type).
PortRef MakeAudioSessionPort(const std::string& type);

class AVAudioSession : public objc_object {
 public:
  static AVAudioSession* sharedInstance();

  // Reads.
  std::string category();
  std::string mode();
  NSUInteger categoryOptions();
  bool isActive();
  double sampleRate();
  double preferredSampleRate();
  double IOBufferDuration();
  double preferredIOBufferDuration();
  NSInteger inputNumberOfChannels();
  NSInteger outputNumberOfChannels();
  float outputVolume();
  BOOL isOtherAudioPlaying();
  // Seconds; here one I/O buffer each way.
  double inputLatency();
  double outputLatency();
  RouteRef currentRoute();
  std::vector<PortRef> availableInputs();
  PortRef preferredInput();
  NSUInteger portOverride();

  // The hooked setters, each sent through the runtime under the selector
  // in its comment.
  BOOL setActive_error(BOOL active, NSError** error);  // setActive:error:
  BOOL setActive_withOptions_error(BOOL active,
                                   NSUInteger options,
                                   NSError** error);
  BOOL setCategory_error(const NSString& category, NSError** error);
  BOOL setCategory_mode_options_error(const NSString& category,
                                      const NSString& mode,
                                      NSUInteger options,
                                      NSError** error);
  BOOL setCategory_withOptions_error(const NSString& category,
                                     NSUInteger options,
                                     NSError** error);
  BOOL setCategory_mode_routeSharingPolicy_options_error(
      const NSString& category,
      const NSString& mode,
      NSUInteger policy,
      NSUInteger options,
      NSError** error);
  BOOL setMode_error(const NSString& mode, NSError** error);
  BOOL setPreferredIOBufferDuration_error(double seconds, NSError** error);
  BOOL setPreferredSampleRate_error(double rate, NSError** error);
  BOOL setPreferredOutputNumberOfChannels_error(NSInteger count,
                                                NSError** error);
  BOOL overrideOutputAudioPort_error(NSUInteger port, NSError** error);
  BOOL setPreferredInput_error(PortRef port, NSError** error);
  BOOL setPreferredInputNumberOfChannels_error(NSInteger count,
                                               NSError** error);

  // --- Scripting (tests, the script player) -----------------------------
  void ResetForTesting();
  // The next call of |selector| fails with |code|; with |error_object| the
  // error out-argument gets an NSError, else it stays untouched.
  void FailNext(const std::string& selector, NSInteger code, bool error_object);
  std::vector<std::string> calls();
  void ClearCalls();
  void SetCurrentRoute(std::vector<PortRef> inputs, std::vector<PortRef> outputs);
  void SetAvailableInputs(std::vector<PortRef> inputs);
  void SetOutputVolume(float volume);
  void SetOtherAudioPlaying(bool playing);
  void SetHardwareSampleRate(double rate);
  void SetCategoryForTesting(const std::string& category,
                             const std::string& mode,
                             NSUInteger options);

  // The platform implementations the selectors start with (the runtime
  // calls them; the hook may exchange them).
  struct Impl;

 private:
  AVAudioSession();
  friend struct Impl;

  // Logs the call; false (with the scripted error) when it must fail.
  bool Enter(const char* selector, const std::string& args, NSError** error);

  std::mutex mutex_;
  std::string category_;
  std::string mode_;
  NSUInteger options_ = 0;
  bool active_ = false;
  double preferred_sample_rate_ = 0;
  double sample_rate_ = 48000;
  double preferred_io_buffer_ = 0;
  double io_buffer_ = 0.02;
  NSInteger input_channels_ = 1;
  NSInteger output_channels_ = 2;
  float output_volume_ = 0.5f;
  bool other_audio_playing_ = false;
  RouteRef route_;
  RouteRef route_before_override_;
  NSUInteger port_override_ = 0;
  std::vector<PortRef> available_inputs_;
  PortRef preferred_input_;
  struct Failure {
    std::string selector;
    NSInteger code;
    bool error_object;
  };
  std::vector<Failure> failures_;
  std::vector<std::string> calls_;
  std::deque<NSError> errors_;
};

#endif  // PLATFORM_AVFOUNDATION_AV_AUDIO_SESSION_H_
