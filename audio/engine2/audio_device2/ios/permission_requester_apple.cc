/*
 * Requests microphone access from the platform and carries the answer back to the thread that
 * asked. The caller's task runner is taken first, and the platform's answer is then posted to it
 * together with the callback.
 */
#include "audio/engine2/audio_device2/ios/permission_requester_apple.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"
#include "platform/avfoundation/av_capture_device.h"

namespace nuvela {

PermissionRequesterApple* PermissionRequesterApple::GetInstance() {
  static PermissionRequesterApple* requester = new PermissionRequesterApple();
  return requester;
}

void PermissionRequesterApple::RequestRecordPermission(
    base::OnceCallback<void(bool)> callback) {
  // Must be read here, on the caller's thread; inside the answer lambda it would name the thread
  // the platform answers on.
  base::RefPtr<base::TaskRunner> runner = GetCurrentTaskRunner();
  // The callback is move-only; holding it through a shared pointer keeps the lambda copyable.
  auto shared =
      std::make_shared<base::OnceCallback<void(bool)>>(std::move(callback));
  AVCaptureDeviceRequestAccessForMediaType(
      AVMediaTypeAudioName, [runner, shared](bool granted) {
        // A runner that has stopped takes no task: its thread is gone and
        // nobody is left to hear the answer.
        if (!runner->PostTask(FROM_HERE,
                         base::BindOnce(
                             [](std::shared_ptr<base::OnceCallback<void(bool)>>
                                    callback,
                                bool granted) {
                               // A null callback is skipped.
                               if (*callback)
                                 std::move(*callback).RunOnce(granted);
                             },
                             shared, granted))) {
          LogPrintPlain(1, __FILE__, __LINE__,
                        "record permission answer dropped: runner stopped");
        }
      });
}

}  // namespace nuvela
