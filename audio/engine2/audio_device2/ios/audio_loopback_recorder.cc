/*
 * Turns audio packets from a broadcast extension into capture callbacks on a data sink, and the
 * end or loss of the broadcast into errors for a listener. An adapter registered with the
 * application object forwards its events here through weak references. Two pieces of state steer
 * everything: started_ decides whether audio passes, and a stream number, raised at every start,
 * stop and end, lets a delayed check see that its stream is over. Sink, listener, format and
 * stream number are guarded by one lock, which is released before either the sink or the listener
 * is called.
 */
#include "audio/engine2/audio_device2/ios/audio_loopback_recorder.h"

#include <vector>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace audio {
namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
constexpr int32_t kLogError = 2;
// A peer that floods bad packets gets one line per interval.
constexpr int32_t kDroppedAudioLogMs = 1000;
constexpr int32_t kAudioDeviceRunner = 100;
constexpr LogTag kLoopbackLogTag{"audio_log][audio-loopback", true};

// |format| has to begin with %s and hold no other conversion, as the macro passes exactly one
// argument.
#define LOOPBACK_LOG(severity, format) \
  LogPrintTagged(severity, __FILE__, __LINE__, &kLoopbackLogTag, format, "")

std::string NextDelegateKey() {
  // A counter, not the address: a later recorder at the same address must
  // not find its key taken by a stale entry.
  static std::atomic<uint64_t> next{1};
  return "iOSAudioSystemLoopback-" + std::to_string(next.fetch_add(1));
}

}  // namespace

// The handlers capture the recorder weakly. The recorder owns the adapter, so a strong capture
// would be a cycle that keeps both alive for good. Each handler locks the reference for the length
// of its call, and an event that comes after the recorder is gone does nothing.
std::shared_ptr<VoxCore_ZRReplayKitAppDelegateAdapter>
VoxCore_ZRReplayKitAppDelegateAdapter::initWithRecorder(
    std::weak_ptr<AudioLoopbackRecorder> recorder) {
  auto adapter = std::make_shared<VoxCore_ZRReplayKitAppDelegateAdapter>();
  adapter->_recorder = recorder;
  adapter->onReceiveAudioPacket =
      [recorder](std::unique_ptr<replayKit::AudioPacket>* packet) {
        std::shared_ptr<AudioLoopbackRecorder> self = recorder.lock();
        if (!self || !packet || !*packet || !(*packet)->header)
          return;
        const replayKit::AudioPacket& audio = **packet;
        self->OnExtensionAudio(audio.header->sample_rate, audio.header->channels,
                               audio.payload.data(), audio.payload.size());
      };
  adapter->onBroadcastExtStarted = [recorder] {
    if (auto self = recorder.lock())
      self->OnBroadcastExtStarted();
  };
  adapter->onBroadcastExtFinished = [recorder] {
    if (auto self = recorder.lock())
      self->OnBroadcastExtFinished();
  };
  adapter->onDisconnected = [recorder] {
    if (auto self = recorder.lock())
      self->OnExtensionDisconnected();
  };
  // Pause, resume and connect leave started_ and the stream as they are.
  adapter->onBroadcastExtPaused = [] {};
  adapter->onBroadcastExtResumed = [] {};
  adapter->onConnected = [] {};
  return adapter;
}

// Without an |app| the shared instance is used. The recorder must be owned by a shared_ptr, since
// starting it and reporting errors both take references from this.
std::shared_ptr<AudioLoopbackRecorder> AudioLoopbackRecorder::Create(
    std::shared_ptr<VoxCore_ZRReplayKitApp> app,
    int32_t lost_extension_grace_ms) {
  return std::shared_ptr<AudioLoopbackRecorder>(new AudioLoopbackRecorder(
      app ? std::move(app) : VoxCore_ZRReplayKitApp::sharedInstance(),
      lost_extension_grace_ms));
}

AudioLoopbackRecorder::AudioLoopbackRecorder(
    std::shared_ptr<VoxCore_ZRReplayKitApp> app,
    int32_t lost_extension_grace_ms)
    : app_(std::move(app)),
      delegate_key_(NextDelegateKey()),
      lost_extension_grace_ms_(lost_extension_grace_ms) {}

// The weak references have expired by now, so an event still on its way finds no recorder.
AudioLoopbackRecorder::~AudioLoopbackRecorder() {
  started_ = false;
  // In every state: an idle registration would otherwise stay in the table.
  app_->removeDelegateWithKey(delegate_key_);
  adapter_.reset();
}

// The caller keeps ownership; once the sink is gone, packets are dropped without a message.
void AudioLoopbackRecorder::SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

void AudioLoopbackRecorder::SetEventListener(
    std::weak_ptr<AudioDeviceStateListener> listener) {
  std::lock_guard<std::mutex> hold(lock_);
  listener_ = std::move(listener);
}

void AudioLoopbackRecorder::SetDeviceProperties(
    const AudioDeviceProperties& properties) {
  std::lock_guard<std::mutex> hold(lock_);
  properties_ = properties;
}

// A second call while started changes nothing, so the running stream keeps its format. started_ is
// set last: audio arriving between the registration and that point is dropped rather than fixing
// the format of a stream about to be reset.
void AudioLoopbackRecorder::StartSystemAudioLoopback() {
  LOOPBACK_LOG(kLogInfo, "%sStartSystemAudioLoopback");
  if (started_) {
    LOOPBACK_LOG(kLogWarning, "%sAudioLoopbackRecorder started.");
    return;
  }
  // Made here because weak_from_this gives nothing useful inside the constructor. It is kept over
  // a stop and registered again by the next start.
  if (!adapter_)
    adapter_ = VoxCore_ZRReplayKitAppDelegateAdapter::initWithRecorder(
        weak_from_this());
  app_->addDelegateWithKey(delegate_key_, adapter_);
  NewStream();
  started_ = true;
}

void AudioLoopbackRecorder::StopSystemAudioLoopback() {
  LOOPBACK_LOG(kLogInfo, "%sStopSystemAudioLoopback");
  // Cleared first, so that packets arriving during the stop are refused. The new stream number
  // then makes a pending loss check give up.
  started_ = false;
  NewStream();
  app_->removeDelegateWithKey(delegate_key_);
}

// Begins a new stream: a rate of 0 means no packet has set the format yet. The number invalidates
// older checks: one that was posted in stream 4 finds 5 and returns.
void AudioLoopbackRecorder::NewStream() {
  std::lock_guard<std::mutex> hold(lock_);
  ++stream_;
  stream_rate_ = 0;
  stream_channels_ = 0;
}

// Also revives a recorder whose last broadcast finished or was lost, without another call to
// StartSystemAudioLoopback.
void AudioLoopbackRecorder::OnBroadcastExtStarted() {
  LOOPBACK_LOG(kLogInfo, "%sOnBroadcastExtStarted");
  NewStream();
  started_ = true;
}

void AudioLoopbackRecorder::OnBroadcastExtFinished() {
  LOOPBACK_LOG(kLogInfo, "%sOnBroadcastExtFinished");
  NewStream();
  // The exchange lets only one party see true, so the end of a broadcast and a loss check running
  // at the same time cannot both report.
  if (started_.exchange(false))
    ReportError(kBroadcastFinishedError, "");
}

void AudioLoopbackRecorder::OnExtensionDisconnected() {
  LOOPBACK_LOG(kLogInfo, "%sOnExtensionDisconnected");
  if (!started_)
    return;
  // Remembers which stream was cut off, for the check after the grace.
  uint64_t stream;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stream = stream_;
  }
  // The end of a broadcast comes as a notification, on another road than
  // the connection, and may arrive after the close: only a broadcast that
  // neither ends nor starts again within the grace was lost.
  std::weak_ptr<AudioLoopbackRecorder> weak = weak_from_this();
  GetDispatchQueue(kAudioDeviceRunner, -1, {})
      ->PostDelayedTask(
          FROM_HERE,
          base::BindOnce(
              [](std::weak_ptr<AudioLoopbackRecorder> weak, uint64_t stream) {
                // Held weakly, so a waiting check does not prolong the recorder's life.
                auto self = weak.lock();
                if (!self)
                  return;
                {
                  std::lock_guard<std::mutex> hold(self->lock_);
                  if (self->stream_ != stream)
                    return;
                  // Raised under the same lock as the comparison, so one stream is declared lost
                  // once. If two disconnects both posted a check for stream 7, the first makes it
                  // 8 and the second returns.
                  ++self->stream_;
                }
                if (!self->started_.exchange(false))
                  return;
                LogPrintTagged(kLogError, __FILE__, __LINE__, &kLoopbackLogTag,
                               "%sthe broadcast extension closed the connection "
                               "without ending the broadcast",
                               "");
                self->ReportError(kExtensionLostError,
                                  "the broadcast extension closed the "
                                  "connection without ending the broadcast");
              },
              weak, stream),
          base::TimeDelta::FromMilliseconds(lost_extension_grace_ms_));
}

// The task holds a strong reference, so the recorder outlives a report that is still queued. A
// listener that has gone by then is skipped.
void AudioLoopbackRecorder::ReportError(int32_t code, const std::string& message) {
  GetDispatchQueue(kAudioDeviceRunner, -1, {})
      ->RunOrPostTask(
          FROM_HERE,
          base::BindOnce(
              [](std::shared_ptr<AudioLoopbackRecorder> self, int32_t code,
                 const std::string& message) {
                std::shared_ptr<AudioDeviceStateListener> listener;
                {
                  std::lock_guard<std::mutex> hold(self->lock_);
                  listener = self->listener_.lock();
                }
                // Called outside the lock, so the listener may call the recorder's setters without
                // a deadlock.
                if (listener) {
                  listener->OnError(AudioApiResult{code, message}, "",
                                    AudioDeviceProperties(), 0);
                }
              },
              shared_from_this(), code, message));
}

void AudioLoopbackRecorder::OnExtensionAudio(uint32_t sample_rate,
                                             uint32_t channels,
                                             const uint8_t* bytes,
                                             size_t count) {
  if (!started_)
    return;
  // Null when the packet is acceptable, otherwise the text for the log.
  const char* problem = replayKit::AudioPacketProblem(sample_rate, channels, count);
  std::shared_ptr<AudioCaptureDataSink> sink;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A stream keeps the format of its first packet: a sink cannot tell a
    // change from a second sender mixing its frames in.
    if (!problem && stream_rate_ &&
        (sample_rate != stream_rate_ || channels != stream_channels_))
      problem = "format changed within the stream";
    // Only a good packet sets or confirms the format. If the first has 48000 Hz and 2 channels, a
    // later one of 44100 Hz is dropped, and so is each like it until NewStream clears the format.
    if (!problem) {
      stream_rate_ = sample_rate;
      stream_channels_ = channels;
      sink = sink_.lock();
    }
  }
  if (problem) {
    LogPrintTaggedLimited(kLogWarning, __FILE__, __LINE__, &kLoopbackLogTag,
                          kDroppedAudioLogMs,
                          "%sdropped extension audio of %u Hz, %u channel(s), "
                          "%zu bytes: %s",
                          "", sample_rate, channels, count, problem);
    return;
  }
  // The local reference keeps the sink alive through the call. It receives the packet's own bytes,
  // not a copy.
  if (sink) {
    sink->OnCaptureData(static_cast<int32_t>(sample_rate),
                        static_cast<int32_t>(channels), bytes,
                        static_cast<int32_t>(count), 0, nullptr);
  }
}

}  // namespace audio
}  // namespace nuvela
