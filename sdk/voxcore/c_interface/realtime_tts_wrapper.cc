/*
 * Puts a C-style interface in front of a speech synthesis pipeline. Calls go down through the
 * wrapper, which turns C strings and start records into owned C++ values and returns the
 * pipeline's result codes unchanged. Events come back up through the adapter, which lends the
 * application pointers into the pipeline's data. The wrapper holds the adapter by shared pointer
 * while the pipeline gets it as a weak listener, so the wrapper's reference is what keeps events
 * flowing.
 */
#include "sdk/voxcore/c_interface/realtime_tts_wrapper.h"

#include <utility>

#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

namespace nuvela {
namespace voxcore {
namespace {

// Constructing std::string from a null pointer is undefined, so optional C strings pass through
// here first.
std::string OrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

// 0, 1 or 2; anything else counts as 0.
int32_t ClampMode(int32_t mode) {
  return mode >= 0 && mode <= 2 ? mode : 0;
}

}  // namespace

void RealtimeTTSListenerAdapter::SetAppListener(
    IZRRealtimeTTSListener* listener) {
  // Taking the same lock as the callbacks makes the swap wait until a callback on another thread
  // has returned.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  listener_ = listener;
}

void RealtimeTTSListenerAdapter::OnStarted() {
  // The lock covers both the null test and the call, so the listener cannot be swapped between
  // them.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (listener_)
    listener_->OnStarted();
}

void RealtimeTTSListenerAdapter::OnPlaybackProgress(
    const std::string& text_id,
    const std::string& text_slice) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (listener_)
    listener_->OnPlaybackProgress(text_id.c_str(), text_slice.c_str());
}

void RealtimeTTSListenerAdapter::OnSynthesizedAudioFrame(
    const SynthesizeAudioFrame& frame) {
  ZRSynthesizeAudioFrameInfo info;
  // The record borrows from |frame|: its pointers hold only during the callback, and a listener
  // that keeps audio or text must copy it. An empty buffer is passed as null with size 0.
  info.pcm = frame.pcm.empty() ? nullptr : frame.pcm.data();
  info.pcmSize = static_cast<uint32_t>(frame.pcm.size());
  info.sampleRate = frame.sample_rate;
  info.channelCount = frame.channel_count;
  info.bitWidth = frame.bit_width;
  info.textId = frame.text_id.c_str();
  info.textSlice = frame.text_slice.c_str();
  info.progress = frame.progress;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (listener_)
    listener_->OnSynthesizedAudioFrame(&info);
}

void RealtimeTTSListenerAdapter::OnCompleted(int32_t code,
                                             const std::string& message) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (listener_)
    listener_->OnCompleted(code, message.c_str());
}

RealtimeTTSStartParams ConvertStartParams(
    const ZRRealtimeTTSStartParams* params) {
  RealtimeTTSStartParams copy;
  // Null gives a default-constructed record, and Start still forwards it to the pipeline.
  if (!params)
    return copy;
  copy.mode = ClampMode(params->mode);
  copy.app_id = OrEmpty(params->appId);
  copy.user_id = OrEmpty(params->userId);
  copy.user_sig = OrEmpty(params->userSig);
  copy.voice_name = OrEmpty(params->voiceName);
  copy.audio_output_mode = ClampMode(params->audioOutputMode);
  return copy;
}

RealtimeTTSWrapper::RealtimeTTSWrapper()
    : pipeline_(RealtimeTTSPipeline::Create()) {}

RealtimeTTSWrapper::~RealtimeTTSWrapper() {
  // The pipeline may live on for work it posted: it finds no listener.
  SetListener(nullptr);
}

int32_t RealtimeTTSWrapper::SetListener(IZRRealtimeTTSListener* listener) {
  std::shared_ptr<RealtimeTTSListenerAdapter> adapter;
  bool made = false;
  {
    // mutex_ covers only the creation and copy of adapter_. Holding it during SetAppListener could
    // deadlock: this thread would wait for a running callback, while that callback, calling
    // SetListener itself, waited for mutex_.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!adapter_ && listener) {
      adapter_ = std::make_shared<RealtimeTTSListenerAdapter>();
      made = true;
    }
    adapter = adapter_;
  }
  // With null, the adapter is kept but emptied, so an event already on its way through it reaches
  // nobody; a later listener reuses the same adapter.
  if (adapter)
    adapter->SetAppListener(listener);
  if (made || (adapter && listener))
    pipeline_->SetListener(adapter);
  else
    pipeline_->SetListener(std::weak_ptr<IRealtimeTTSListener>());
  return 0;
}

int32_t RealtimeTTSWrapper::Start(const ZRRealtimeTTSStartParams* params) {
  return pipeline_->Start(ConvertStartParams(params));
}

int32_t RealtimeTTSWrapper::Stop() {
  return pipeline_->Stop();
}

int32_t RealtimeTTSWrapper::Pause() {
  return pipeline_->Pause();
}

int32_t RealtimeTTSWrapper::Resume() {
  return pipeline_->Resume();
}

int32_t RealtimeTTSWrapper::Clear() {
  return pipeline_->Clear();
}

int32_t RealtimeTTSWrapper::AppendText(const char* textId,
                                       const char* text,
                                       bool isEnd) {
  return pipeline_->AppendText(OrEmpty(textId), OrEmpty(text), isEnd);
}

int32_t RealtimeTTSWrapper::SetVolume(float volume) {
  return pipeline_->SetVolume(volume);
}

int32_t RealtimeTTSWrapper::SetSpeed(float speed) {
  return pipeline_->SetSpeed(speed);
}

const char* RealtimeTTSWrapper::CallExperimentalAPI(const char* json) {
  // The pipeline runs before mutex_ is taken, so a slow call does not hold up SetListener.
  std::string result = pipeline_->CallExperimentalAPI(OrEmpty(json));
  std::lock_guard<std::mutex> hold(mutex_);
  experimental_result_ = std::move(result);
  // The pointer belongs to the wrapper and lasts until the next CallExperimentalAPI on it or its
  // destruction.
  return experimental_result_.c_str();
}

}  // namespace voxcore
}  // namespace nuvela

IZRRealtimeTTS* ZRRealtimeTTSCreate() {
  // The pipeline's construction runs the base-library start-up, so that
  // the application's log settings take effect from here on.
  return new nuvela::voxcore::RealtimeTTSWrapper();
}

void ZRRealtimeTTSDestroy(IZRRealtimeTTS* tts) {
  if (!tts)
    return;
  // Detaching first waits out a callback running on another thread before destruction begins.
  tts->SetListener(nullptr);
  delete tts;
}
