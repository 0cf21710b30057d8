/*
 * Decides the microphone answer on the caller's thread, turning an undetermined status into the
 * scripted answer, then passes it to the handler on a detached thread.
 */
#include "platform/avfoundation/av_capture_device.h"

#include <atomic>
#include <thread>
#include <utility>

const char* const AVMediaTypeAudioName = "soun";

namespace {
std::atomic<bool> g_prompt_answer{true};
}  // namespace

void AVCaptureDeviceSetPromptAnswer(bool granted) {
  g_prompt_answer.store(granted);
}

void AVCaptureDeviceRequestAccessForMediaType(
    const std::string& media_type,
    std::function<void(bool granted)> handler) {
  bool granted = false;
  if (media_type == AVMediaTypeAudioName) {
    switch (AVCaptureDeviceAudioAuthorizationStatus()) {
      case 0:
        granted = g_prompt_answer.load();
        AVCaptureDeviceSetAudioAuthorizationStatus(granted ? 3 : 2);
        break;
      case 3:
        granted = true;
        break;
      default:
        break;
    }
  }
  std::thread([handler = std::move(handler), granted]() mutable {
    handler(granted);
    // Frees whatever the handler captured before the thread ends; the lambda is mutable so that
    // this can be done.
    handler = nullptr;
  }).detach();
}
