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
constexpr int32_t kAudioDeviceRunner = 100;
constexpr LogTag kLoopbackLogTag{"audio_log][audio-loopback", true};

#define LOOPBACK_LOG(severity, format) \
  LogPrintTagged(severity, __FILE__, __LINE__, &kLoopbackLogTag, format, "")

std::string NextDelegateKey() {
  // A counter, not the address: a later recorder at the same address must
  // not find its key taken by a stale entry.
  static std::atomic<uint64_t> next{1};
  return "iOSAudioSystemLoopback-" + std::to_string(next.fetch_add(1));
}

}  // namespace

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
  adapter->onBroadcastExtPaused = [] {};
  adapter->onBroadcastExtResumed = [] {};
  adapter->onConnected = [] {};
  return adapter;
}

std::shared_ptr<AudioLoopbackRecorder> AudioLoopbackRecorder::Create(
    std::shared_ptr<VoxCore_ZRReplayKitApp> app) {
  return std::shared_ptr<AudioLoopbackRecorder>(new AudioLoopbackRecorder(
      app ? std::move(app) : VoxCore_ZRReplayKitApp::sharedInstance()));
}

AudioLoopbackRecorder::AudioLoopbackRecorder(
    std::shared_ptr<VoxCore_ZRReplayKitApp> app)
    : app_(std::move(app)), delegate_key_(NextDelegateKey()) {}

AudioLoopbackRecorder::~AudioLoopbackRecorder() {
  started_ = false;
  // In every state: an idle registration would otherwise stay in the table.
  app_->removeDelegateWithKey(delegate_key_);
  adapter_.reset();
}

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

void AudioLoopbackRecorder::StartSystemAudioLoopback() {
  LOOPBACK_LOG(kLogInfo, "%sStartSystemAudioLoopback");
  if (started_) {
    LOOPBACK_LOG(kLogWarning, "%sAudioLoopbackRecorder started.");
    return;
  }
  if (!adapter_)
    adapter_ = VoxCore_ZRReplayKitAppDelegateAdapter::initWithRecorder(
        weak_from_this());
  app_->addDelegateWithKey(delegate_key_, adapter_);
  started_ = true;
}

void AudioLoopbackRecorder::StopSystemAudioLoopback() {
  LOOPBACK_LOG(kLogInfo, "%sStopSystemAudioLoopback");
  started_ = false;
  app_->removeDelegateWithKey(delegate_key_);
}

void AudioLoopbackRecorder::OnBroadcastExtStarted() {
  LOOPBACK_LOG(kLogInfo, "%sOnBroadcastExtStarted");
  started_ = true;
}

void AudioLoopbackRecorder::OnBroadcastExtFinished() {
  LOOPBACK_LOG(kLogInfo, "%sOnBroadcastExtFinished");
  if (started_.exchange(false)) {
    GetDispatchQueue(kAudioDeviceRunner, -1, {})
        ->RunOrPostTask(
            FROM_HERE,
            base::BindOnce(
                [](std::shared_ptr<AudioLoopbackRecorder> self) {
                  std::shared_ptr<AudioDeviceStateListener> listener;
                  {
                    std::lock_guard<std::mutex> hold(self->lock_);
                    listener = self->listener_.lock();
                  }
                  if (listener) {
                    listener->OnError(
                        AudioApiResult{kBroadcastFinishedError, ""}, "",
                        AudioDeviceProperties(), 0);
                  }
                },
                shared_from_this()));
  }
}

void AudioLoopbackRecorder::OnExtensionAudio(uint32_t sample_rate,
                                             uint32_t channels,
                                             const uint8_t* bytes,
                                             size_t count) {
  if (!started_)
    return;
  std::shared_ptr<AudioCaptureDataSink> sink;
  {
    std::lock_guard<std::mutex> hold(lock_);
    sink = sink_.lock();
  }
  if (sink) {
    sink->OnCaptureData(static_cast<int32_t>(sample_rate),
                        static_cast<int32_t>(channels), bytes,
                        static_cast<int32_t>(count), 0, nullptr);
  }
}

}  // namespace audio
}  // namespace nuvela
