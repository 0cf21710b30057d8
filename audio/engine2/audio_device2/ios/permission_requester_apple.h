// PermissionRequesterApple: asks for microphone access and hands the answer
// back on the asking thread.
//
//   PermissionRequesterApple::GetInstance()->RequestRecordPermission(
//       base::BindOnce(&Recorder::OnPermission, weak_recorder));
//   // later, once, on this thread's task runner: OnPermission(granted)
//
// Threading: call from a thread that has a task runner; the platform's
// answer (on a thread of its own) is posted back to it.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_PERMISSION_REQUESTER_APPLE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_PERMISSION_REQUESTER_APPLE_H_

#include "base/callback.h"

namespace nuvela {

class PermissionRequesterApple {
 public:
  static PermissionRequesterApple* GetInstance();
  virtual ~PermissionRequesterApple() = default;

  // Returns at once; |callback| runs later, exactly once, with true when
  // access was granted.
  virtual void RequestRecordPermission(base::OnceCallback<void(bool)> callback);
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_PERMISSION_REQUESTER_APPLE_H_
