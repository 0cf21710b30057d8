// AudioLoopbackRecorder: the device recorder of capture source
// LoopbackRecorder (1). Instead of the microphone it delivers the system
// audio that a broadcast upload extension captures and sends over the
// tunnel: it registers a delegate with the process-wide ReplayKit
// application object and passes the audio packets, unchanged, to its sink.
//
//   auto recorder = AudioLoopbackRecorder::Create();
//   recorder->SetDataSink(sink);
//   recorder->SetEventListener(listener);
//   recorder->Start();   // registers "iOSAudioSystemLoopback-<n>"
//   // extension audio: sink->OnCaptureData(48000, 2, pcm, bytes, 0, nullptr)
//   // extension finished while running: listener->OnError({-32, ""}, ...)
//   //   once, on the audio device runner; audio is dropped until the
//   //   extension announces a new start
//   // connection closed while running, and no end or new start within
//   //   the grace: listener->OnError({-33, "the broadcast extension
//   //   closed the connection without ending the broadcast"}, ...), once
//   recorder->Stop();    // unregisters; a later Start registers again
//
// PCM is interleaved signed 16-bit at the packet's own rate and channel
// count; nothing is converted or buffered. Any local process can reach the
// tunnel, so a packet reaches the sink only when its format is plausible
// (8000..192000 Hz, 1..8 channels, a whole number of frames) and, within a
// stream (from a start of the recorder or of the extension to the next),
// equal to the stream's first; others are dropped with a warning line.
// Keys are unique for the life of the process and a recorder removes its
// key when destroyed, in every state.
//
// Threading: Start, Stop and the setters on the audio device runner; audio
// and extension events arrive on the application object's output queue
// "ZRReplayKitApp", where the sink is called. The sink and listener are
// read under a lock, so replacing them while audio flows is safe.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_LOOPBACK_RECORDER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_LOOPBACK_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine2/audio_device2/audio_device_recorder.h"
#include "nuvela_base/apple/ios_replaykit/app/replay_kit_app.h"

namespace nuvela {
namespace audio {

class AudioLoopbackRecorder;

// The delegate registered with the application object; holds the recorder
// weakly, so it never keeps it alive.
class VoxCore_ZRReplayKitAppDelegateAdapter : public ZRReplayKitAppDelegate {
 public:
  static std::shared_ptr<VoxCore_ZRReplayKitAppDelegateAdapter> initWithRecorder(
      std::weak_ptr<AudioLoopbackRecorder> recorder);

 private:
  std::weak_ptr<AudioLoopbackRecorder> _recorder;
};

class AudioLoopbackRecorder
    : public AudioDeviceRecorder,
      public std::enable_shared_from_this<AudioLoopbackRecorder> {
 public:
  // The error reported when the broadcast ends while running.
  static constexpr int32_t kBroadcastFinishedError = -32;
  // The error reported when the extension's connection closes while
  // running and the broadcast neither ends nor starts again within the
  // grace (the extension was killed or crashed).
  static constexpr int32_t kExtensionLostError = -33;
  static constexpr int32_t kLostExtensionGraceMs = 2000;

  // |app| null: the shared application object. |lost_extension_grace_ms|:
  // how long a closed connection waits for the end of the broadcast before
  // it counts as a lost extension.
  static std::shared_ptr<AudioLoopbackRecorder> Create(
      std::shared_ptr<VoxCore_ZRReplayKitApp> app = nullptr,
      int32_t lost_extension_grace_ms = kLostExtensionGraceMs);
  ~AudioLoopbackRecorder() override;
  AudioLoopbackRecorder(const AudioLoopbackRecorder&) = delete;
  AudioLoopbackRecorder& operator=(const AudioLoopbackRecorder&) = delete;

  // AudioDeviceRecorder:
  void Start() override { StartSystemAudioLoopback(); }
  void Stop() override { StopSystemAudioLoopback(); }
  bool IsStarted() const override { return started_.load(); }
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) override;
  void SetEventListener(std::weak_ptr<AudioDeviceStateListener> listener) override;
  void SetDeviceProperties(const AudioDeviceProperties& properties) override;
  int32_t GetLatencyMs() const override { return 0; }

  void StartSystemAudioLoopback();
  void StopSystemAudioLoopback();

  // From the adapter (output queue).
  void OnBroadcastExtStarted();
  void OnBroadcastExtFinished();
  void OnExtensionDisconnected();
  void OnExtensionAudio(uint32_t sample_rate, uint32_t channels,
                        const uint8_t* bytes, size_t count);

  const std::string& delegate_key() const { return delegate_key_; }

 private:
  AudioLoopbackRecorder(std::shared_ptr<VoxCore_ZRReplayKitApp> app,
                        int32_t lost_extension_grace_ms);
  // A new stream: the next packet sets its format; a pending loss report
  // of the previous one is void.
  void NewStream();
  // OnError(code, message) to the listener on the audio device runner.
  void ReportError(int32_t code, const std::string& message);

  const std::shared_ptr<VoxCore_ZRReplayKitApp> app_;
  std::shared_ptr<VoxCore_ZRReplayKitAppDelegateAdapter> adapter_;  // runner
  const std::string delegate_key_;
  const int32_t lost_extension_grace_ms_;
  mutable std::mutex lock_;  // the six below
  AudioDeviceProperties properties_;
  std::weak_ptr<AudioCaptureDataSink> sink_;
  std::weak_ptr<AudioDeviceStateListener> listener_;
  uint64_t stream_ = 0;
  uint32_t stream_rate_ = 0;  // 0: no packet yet
  uint32_t stream_channels_ = 0;
  std::atomic<bool> started_{false};
};

}  // namespace audio
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_LOOPBACK_RECORDER_H_
