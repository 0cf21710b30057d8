// AudioSession: the one place where the iOS device layer calls the setters
// of the shared platform audio session. Each operation makes exactly one
// platform call and hands back the platform's success flag, most also the
// error code (the error object's code, 0 when the platform gave none).
// SetActive, SetPreferredInput and OverrideOutputAudioPort log one line per
// call:
//
//   AudioSession::GetInstance()->SetActive(true, 0);
//   // "AudioSessionApiCall success, api: setActive, active = 1, options = 0"
//   int64_t code = 0;
//   AudioSession::GetInstance()->SetMode(AVAudioSessionModeVoiceChat, &code);
//
// Threading: stateless; any thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_H_

#include <stdint.h>

#include <string>

#include "platform/avfoundation/av_audio_session.h"

namespace nuvela {

class AudioSession {
 public:
  static AudioSession* GetInstance();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  bool SetActive(bool active, uint64_t options);
  // |error_code| (may be null) receives the platform's code or 0.
  bool SetCategory(const std::string& category, int64_t* error_code);
  bool SetCategoryWithOptions(const std::string& category,
                              uint64_t options,
                              int64_t* error_code);
  // Below iOS 10.0: false, code 0, no platform call.
  bool SetCategoryModeOptions(const std::string& category,
                              const std::string& mode,
                              uint64_t options,
                              int64_t* error_code);
  bool SetMode(const std::string& mode, int64_t* error_code);
  bool SetPreferredIOBufferDuration(double seconds);
  bool SetPreferredSampleRate(double hertz);
  // A null port clears the preference.
  bool SetPreferredInput(PortRef port, int64_t* error_code);
  bool OverrideOutputAudioPort(uint64_t port);

  // "AudioSessionApiCall <success|error>, api: <api>[, <parameters>]
  // [, reason: <error description>]" at info level.
  void LogApiCall(const std::string& api,
                  const std::string& parameters,
                  bool succeeded,
                  const NSError* error);

 private:
  AudioSession() = default;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_SESSION_H_
