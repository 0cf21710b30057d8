// AVCaptureDevice's microphone permission for Linux: the authorisation
// status and the request that answers later.
//
//   AVCaptureDeviceSetAudioAuthorizationStatus(0);           // undetermined
//   AVCaptureDeviceRequestAccessForMediaType(AVMediaTypeAudioName,
//       [](bool granted) { ... });   // later, on a thread of its own
//
// How it differs from AVFoundation:
// - No prompt: an undetermined status is answered with the scripted prompt
//   answer (granted unless a test set otherwise), which then becomes the
//   status (3 authorised or 2 denied); restricted and denied answer false,
//   authorised true.
// - Each request answers on a short-lived thread of its own, which ends
//   after the handler returned; the handler is freed there. No lock: the
//   status and the prompt answer are atomics.
// - Media types other than audio answer false.
#ifndef PLATFORM_AVFOUNDATION_AV_CAPTURE_DEVICE_H_
#define PLATFORM_AVFOUNDATION_AV_CAPTURE_DEVICE_H_

#include <functional>
#include <string>

#include "platform/system_configuration/reachability.h"

extern const char* const AVMediaTypeAudioName;

void AVCaptureDeviceRequestAccessForMediaType(
    const std::string& media_type,
    std::function<void(bool granted)> handler);
// What an undetermined request answers.
void AVCaptureDeviceSetPromptAnswer(bool granted);

#endif  // PLATFORM_AVFOUNDATION_AV_CAPTURE_DEVICE_H_
