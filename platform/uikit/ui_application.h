// UIKit's application and scene life cycle for Linux: the application state,
// the activation states of the connected scenes, the system version, and the
// life-cycle notification names.
//
//   UIApplicationState state = UIApplicationGetState();  // active at first
//   UIApplicationAnnounce(kUIApplicationTransitionDidEnterBackground);
//   // later, on the main queue: state kUIApplicationStateBackground, and
//   // "UIApplicationDidEnterBackgroundNotification" posted to the default
//   // notification centre
//
// How it differs from UIKit:
// - No system drives the life cycle: the host program (or a test) announces
//   each transition with UIApplicationAnnounce. The state changes and the
//   notification is posted on the main dispatch queue, as UIKit delivers
//   them on the main thread.
// - There is one scene, whose activation state follows the application
//   state; UIApplicationSetSystemMajorVersion lets tests play an older
//   system (before 13 there are no scenes).
// - The states are read without a lock from any thread (atomics).
#ifndef PLATFORM_UIKIT_UI_APPLICATION_H_
#define PLATFORM_UIKIT_UI_APPLICATION_H_

#include <stdint.h>

enum UIApplicationState : int32_t {
  kUIApplicationStateActive = 0,
  kUIApplicationStateInactive = 1,
  kUIApplicationStateBackground = 2,
};

enum UISceneActivationState : int32_t {
  kUISceneActivationStateUnattached = -1,
  kUISceneActivationStateForegroundActive = 0,
  kUISceneActivationStateForegroundInactive = 1,
  kUISceneActivationStateBackground = 2,
};

extern const char* const UIApplicationDidEnterBackgroundNotification;
extern const char* const UIApplicationWillEnterForegroundNotification;
extern const char* const UIApplicationWillResignActiveNotification;
extern const char* const UIApplicationDidBecomeActiveNotification;
extern const char* const UISceneDidEnterBackgroundNotification;
extern const char* const UISceneWillEnterForegroundNotification;
extern const char* const UISceneWillDeactivateNotification;
extern const char* const UISceneDidActivateNotification;

// The shared application's state.
UIApplicationState UIApplicationGetState();
// Copies up to |capacity| activation states of the connected scenes into
// |states|; returns how many scenes there are (0 before system 13).
int32_t UIApplicationGetSceneActivationStates(UISceneActivationState* states,
                                              int32_t capacity);
// The major version of the running system (17 unless a test changes it).
int32_t UIApplicationGetSystemMajorVersion();
void UIApplicationSetSystemMajorVersion(int32_t version);

enum UIApplicationTransition : int32_t {
  kUIApplicationTransitionDidEnterBackground = 0,
  kUIApplicationTransitionWillEnterForeground = 1,
  kUIApplicationTransitionWillResignActive = 2,
  kUIApplicationTransitionDidBecomeActive = 3,
};

// Queues on the main dispatch queue the state change of |transition| and
// the posting of its application notification (and, from system 13, of the
// matching scene notification right after it).
void UIApplicationAnnounce(UIApplicationTransition transition);
// Sets the state at once, posting nothing: notifications the monitor missed.
void UIApplicationSetStateSilently(UIApplicationState state);

#endif  // PLATFORM_UIKIT_UI_APPLICATION_H_
