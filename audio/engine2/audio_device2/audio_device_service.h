// The faces through which the audio engine sees the audio devices: the
// device service (service id 4), the device recorder and player it makes,
// and the sink, source and listeners the devices call back.
//
//   std::shared_ptr<nuvela::AudioDeviceService> devices;
//   if (nuvela::ServiceRegistry::GetService(nuvela::kAudioDeviceServiceId,
//                                           &devices)) {
//     auto recorder = devices->CreateRecorder();
//     recorder->SetDataSink(weak_sink);          // gets OnCaptureData
//     recorder->SetEventListener(weak_listener); // gets OnStarted, ...
//     recorder->Start();
//   }
//
// PCM is interleaved signed 16-bit; lengths are bytes (channels x samples
// x 2); timestamps are presentation ms (0: none given).
//
// Threading: OnCaptureData comes on the device's capture thread, OnPlayData
// on its playout thread, the listeners' events on the device layer's
// threads. Sinks, sources and listeners are held weakly: a device calls
// nothing once they have gone.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_H_

#include <stdint.h>

#include <memory>

#include "audio/common/audio_types.h"
#include "nuvela_base/core/service_registry.h"

namespace nuvela {

class AudioRecorderCommonWrapper;
class AudioPlayerCommonWrapper;

// Same id, name and four values.
inline bool AudioDeviceInfoEquals(const AudioDeviceInfo& a,
                                  const AudioDeviceInfo& b) {
  return a.id == b.id && a.name == b.name && a.value0 == b.value0 &&
         a.device_type == b.device_type && a.value2 == b.value2 &&
         a.value3 == b.value3;
}

// Receives the recorder's audio.
class AudioRecorderDataSink {
 public:
  // |length| bytes of |data| (valid during the call) captured by
  // |recorder|, at |timestamp| ms (0: none).
  virtual void OnCaptureData(int32_t sample_rate,
                             int32_t channels,
                             const void* data,
                             int32_t length,
                             uint32_t timestamp,
                             const AudioRecorderCommonWrapper* recorder) = 0;
  virtual ~AudioRecorderDataSink() = default;
};

// Gives the player its audio.
class AudioPlayerDataSource {
 public:
  // Fills exactly |length| bytes of |destination| for |player|.
  // |async_read| lets the producer read its tracks ahead of time.
  virtual void OnPlayData(int32_t sample_rate,
                          int32_t channels,
                          void* destination,
                          int32_t length,
                          const AudioPlayerCommonWrapper* player,
                          bool async_read) = 0;
  virtual ~AudioPlayerDataSource() = default;
};

// The recorder's events, on the device layer's threads.
class AudioRecorderEventListener {
 public:
  virtual void OnError(int32_t first, int32_t second) = 0;
  virtual void OnInterrupted() = 0;
  virtual void OnResumedFromInterruption() = 0;
  // The recorder runs with |properties|.
  virtual void OnStarted(const AudioDeviceProperties& properties) = 0;
  virtual void OnStopped() = 0;
  virtual ~AudioRecorderEventListener() = default;
};

// The player's events. A class receiving both kinds implements them on two
// objects (the operations share their names).
class AudioPlayerEventListener {
 public:
  virtual void OnError(int32_t first, int32_t second) = 0;
  virtual void OnInterrupted() = 0;
  virtual void OnResumedFromInterruption() = 0;
  virtual void OnStarted(const AudioDeviceProperties& properties) = 0;
  virtual void OnStopped() = 0;
  virtual ~AudioPlayerEventListener() = default;
};

// The device recorder.
class AudioRecorderCommonWrapper {
 public:
  virtual ~AudioRecorderCommonWrapper() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
  virtual void SetDataSink(std::weak_ptr<AudioRecorderDataSink> sink) = 0;
  virtual void SetEventListener(
      std::weak_ptr<AudioRecorderEventListener> listener) = 0;
  // Microphone to callback, ms.
  virtual int32_t GetRecordDelayMs() const = 0;
};

// The device player.
class AudioPlayerCommonWrapper {
 public:
  virtual ~AudioPlayerCommonWrapper() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
  virtual void SetDataSource(std::weak_ptr<AudioPlayerDataSource> source) = 0;
  virtual void SetEventListener(
      std::weak_ptr<AudioPlayerEventListener> listener) = 0;
  // Callback to loudspeaker, ms.
  virtual int32_t GetPlayoutDelayMs() const = 0;
};

// The audio device service, registered under kAudioDeviceServiceId.
class AudioDeviceService : public RegisteredService {
 public:
  // The recorder and player the audio I/O service drives; the same objects
  // on every call.
  virtual std::shared_ptr<AudioRecorderCommonWrapper> CreateRecorder() = 0;
  virtual std::shared_ptr<AudioPlayerCommonWrapper> CreatePlayer() = 0;
  // The current device of |source| (kAudioSourceRecorder: the recorder, any
  // other value the player), with the volume type the device layer decided.
  virtual AudioDeviceProperties GetCurrentDeviceStatus(int32_t source) = 0;
  // The volume type (VolumeType) the application's audio asks for; the
  // device layer decides from it which one the devices use.
  virtual void SetSystemVolumeType(int32_t volume_type) = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_H_
