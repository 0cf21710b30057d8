// AudioDeviceRecorder: the face of a platform capture device that the
// recorder common wrapper drives, whatever the device is: the microphone
// through the I/O unit, or the system audio a broadcast extension sends.
//
//   std::shared_ptr<AudioDeviceRecorder> recorder = CreateDeviceRecorder(props);
//   recorder->SetDeviceProperties(props);
//   recorder->SetDataSink(sink);           // OnCaptureData per buffer
//   recorder->SetEventListener(listener);  // OnError, interruptions
//   recorder->Start();
//   recorder->Stop();
//
// Threading: Start, Stop and the setters on the audio device runner (thread
// type 100); the sink is called on the device's own delivery thread.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_RECORDER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_RECORDER_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_device_state_listener.h"

namespace nuvela {

class AudioDeviceRecorder {
 public:
  virtual ~AudioDeviceRecorder() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Whether the device delivers audio now (or was asked to start).
  virtual bool IsStarted() const = 0;
  virtual void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) = 0;
  virtual void SetEventListener(
      std::weak_ptr<AudioDeviceStateListener> listener) = 0;
  virtual void SetDeviceProperties(const AudioDeviceProperties& properties) = 0;
  virtual int32_t GetLatencyMs() const = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_RECORDER_H_
