#include "sdk/voxcore/c_interface/realtime_asr_wrapper.h"

#include <utility>

#include "nuvela_base/core/base_init.h"
#include "sdk/voxcore/c_interface/realtime_asr_listener_fanout.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

namespace nuvela {
namespace voxcore {
namespace {

std::string OrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

}  // namespace

RealtimeASRWrapper::RealtimeASRWrapper()
    : session_(std::make_shared<ZRRealtimeASRImpl>()) {}

RealtimeASRWrapper::~RealtimeASRWrapper() {
  // The application may free its listeners once this returns: a delivery
  // running on the main queue is waited for, later ones call no listener
  // (and their results count as not delivered in the end of a stop).
  session_->DetachListener();
  if (std::shared_ptr<RealtimeASRListenerFanout> current = fanout())
    current->Clear();
  // The application may end the process once this returns: the session's
  // connection is closed and its thread joined first, whoever holds the
  // session a moment longer.
  session_->Shutdown();
  session_.reset();
}

std::shared_ptr<RealtimeASRListenerFanout> RealtimeASRWrapper::fanout() {
  std::lock_guard<std::mutex> hold(mutex_);
  return fanout_;
}

void RealtimeASRWrapper::AddListener(IZRRealtimeASRListener* listener) {
  if (!listener)
    return;
  std::shared_ptr<RealtimeASRListenerFanout> target;
  bool made = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!fanout_) {
      fanout_ = std::make_shared<RealtimeASRListenerFanout>();
      made = true;
    }
    target = fanout_;
  }
  target->Add(listener);
  if (made)
    session_->SetListener(target);
}

void RealtimeASRWrapper::RemoveListener(IZRRealtimeASRListener* listener) {
  if (std::shared_ptr<RealtimeASRListenerFanout> current = fanout())
    current->Remove(listener);
}

void RealtimeASRWrapper::Start(const ZRRealtimeASRStartParams* params) {
  ASRStartParams copy;
  if (params) {
    copy.sdk_app_id = OrEmpty(params->sdkAppId);
    copy.user_sig = OrEmpty(params->userSig);
    copy.voice_id = OrEmpty(params->voiceId);
    copy.source_language = OrEmpty(params->sourceLanguage);
    copy.enable_custom_capture = params->enableCustomCapture;
  }
  session_->Start(copy);
}

void RealtimeASRWrapper::Stop() {
  session_->Stop();
}

void RealtimeASRWrapper::FeedPcmData(const int16_t* samples, size_t count,
                                     uint32_t sampleRate, uint32_t channels) {
  session_->FeedPcmData(samples, count, sampleRate, channels);
}

const char* RealtimeASRWrapper::CallExperimentalAPI(const char* json) {
  std::string result = session_->CallExperimentalAPI(OrEmpty(json));
  std::lock_guard<std::mutex> hold(mutex_);
  experimental_result_ = std::move(result);
  return experimental_result_.c_str();
}

}  // namespace voxcore
}  // namespace nuvela

IZRRealtimeASR* ZRRealtimeASRCreate() {
  // The first public object starts the base library, logging included, so
  // that the application's log settings take effect from here on.
  nuvela::InitBaseLibrary(nuvela::BaseLibraryInitParams());
  return new nuvela::voxcore::RealtimeASRWrapper();
}

void ZRRealtimeASRDestroy(IZRRealtimeASR* asr) {
  delete asr;
}
