// The audio session hook: while enabled by "Nuvela.Audio.ios.enable.hook.
// audio.session" it exchanges thirteen AVAudioSession setters with its own
// methods through the Objective-C runtime, logs every call with who made it
// (the system's own threads or the application, with a short call stack)
// and, while the audio session manager has the session configured, answers
// the application's calls of the enabled kinds with success without
// reaching the platform.
//
// Flag bits: 2 activation, 4 category and mode, 8 I/O buffer duration,
// 16 output port override; any non-zero value installs the exchange (1
// alone only logs), 0 removes it.
//
//   [[AVAudioSession sharedInstance] setCategory:... error:...],
//   by nuvela=false blocked=1 callstack=<frames> -> cost 0
//
// Threading: the flags and the started mark sit under the hook class's
// monitor (one lock of that class); the log and the stack capture run
// outside it. Replacement methods run on whatever thread calls the session.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_HOOK_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_HOOK_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "nuvela_base/config_center/config_center.h"

namespace nuvela {

// The process-wide hook state and its class methods.
class VoxCore_NuvelaAudioSessionHookImpl {
 public:
  static void setHookFlags(int32_t flags);
  static void markAudioSessionStarted(bool started);
  static bool shouldBlockAudioSessionCallWithType(int32_t type);
  static std::string getCallerDescription();
  static void swizzleMethods();
  // The held flags (tests, the fuzzer).
  static int32_t hookFlags();
  static bool sessionStarted();
};

class AudioSessionHook : public ConfigObserver,
                         public std::enable_shared_from_this<AudioSessionHook> {
 public:
  static std::shared_ptr<AudioSessionHook> Create();
  ~AudioSessionHook() override;

  // Applies the key and observes it.
  virtual void Init();
  virtual void Uninit();
  virtual void MarkAudioSessionStarted(bool started);
  virtual void ApplyHookFlags();

  // ConfigObserver: re-reads the key whatever changed.
  void OnConfigChanged(const std::string& key) override;

 protected:
  AudioSessionHook() = default;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_HOOK_H_
