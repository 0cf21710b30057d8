// The faces between the platform device objects (the AudioUnit player and
// recorder) and the player and recorder common wrappers above them: the
// playout source, the capture sink and the device's state listener.
//
//   // in the AudioUnit player, on the real-time thread:
//   source->OnPlayData(48000, 2, buffer, 1920, nullptr, 0);   // fills it
//   // in the AudioUnit recorder:
//   sink->OnCaptureData(48000, 2, buffer, 1920, 0, nullptr);
//   listener->OnError({-2, "no microphone permission"},
//                     "no microphone permission", properties);
//
// PCM is interleaved signed 16-bit; lengths are bytes. Tags are 0 and the
// source objects null from the AudioUnit devices.
//
// Threading: the data calls come on the real-time audio thread; the
// listener calls on the audio device runner (the common wrappers re-post
// them to "nuvela_main").
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_STATE_LISTENER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_STATE_LISTENER_H_

#include <stdint.h>

#include <string>

#include "audio/common/audio_types.h"

namespace nuvela {

class AudioPlayDataSource {
 public:
  // Fills |length| bytes of |buffer|.
  virtual void OnPlayData(int32_t sample_rate, int32_t channels, void* buffer,
                          int32_t length, const void* source, int32_t tag) = 0;
  virtual ~AudioPlayDataSource() = default;
};

class AudioCaptureDataSink {
 public:
  // |length| bytes of |buffer| (valid during the call) were captured.
  virtual void OnCaptureData(int32_t sample_rate, int32_t channels,
                             const void* buffer, int32_t length, int32_t tag,
                             const void* source) = 0;
  virtual ~AudioCaptureDataSink() = default;
};

class AudioDeviceStateListener {
 public:
  // |result| carries the device layer's code (-2, -3, -5, -6, -15, -16,
  // -25, -26) and the platform's text; |platform_code| the platform's code
  // it replaced (0 when none).
  virtual void OnError(const AudioApiResult& result, const std::string& message,
                       const AudioDeviceProperties& properties,
                       int32_t platform_code) = 0;
  virtual void OnInterrupted() = 0;
  virtual void OnResumed() = 0;
  virtual void OnFirstFrame(const AudioDeviceProperties& /*properties*/) {}
  virtual void OnStopped() {}
  virtual ~AudioDeviceStateListener() = default;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_STATE_LISTENER_H_
