/*
 * Holds the application state and system version in atomics and plays life-cycle transitions on
 * the main dispatch queue. UIApplicationAnnounce queues a transition number; RunTransition uses it
 * as an index into kTransitions, stores the new state and posts the notifications. An announced
 * state is therefore not visible until the queue has run the work, while
 * UIApplicationSetStateSilently stores at once.
 */
#include "platform/uikit/ui_application.h"

#include <atomic>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_notification_center.h"

const char* const UIApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
const char* const UIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
const char* const UIApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
const char* const UIApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
const char* const UISceneDidEnterBackgroundNotification =
    "UISceneDidEnterBackgroundNotification";
const char* const UISceneWillEnterForegroundNotification =
    "UISceneWillEnterForegroundNotification";
const char* const UISceneWillDeactivateNotification =
    "UISceneWillDeactivateNotification";
const char* const UISceneDidActivateNotification =
    "UISceneDidActivateNotification";

namespace {

std::atomic<int32_t> g_state{kUIApplicationStateActive};
std::atomic<int32_t> g_system_major_version{17};

struct TransitionInfo {
  UIApplicationState state;
  const char* const* application_name;
  const char* const* scene_name;
};

// Rows must stay in the order of UIApplicationTransition, whose value is the index: transition 2
// picks the third row, inactive with the resign-active names.
const TransitionInfo kTransitions[] = {
    {kUIApplicationStateBackground,
     &UIApplicationDidEnterBackgroundNotification,
     &UISceneDidEnterBackgroundNotification},
    {kUIApplicationStateInactive, &UIApplicationWillEnterForegroundNotification,
     &UISceneWillEnterForegroundNotification},
    {kUIApplicationStateInactive, &UIApplicationWillResignActiveNotification,
     &UISceneWillDeactivateNotification},
    {kUIApplicationStateActive, &UIApplicationDidBecomeActiveNotification,
     &UISceneDidActivateNotification},
};

void RunTransition(void* context) {
  const TransitionInfo& info =
      kTransitions[reinterpret_cast<intptr_t>(context)];
  // Stored before posting, so an observer that asks for the state sees the new one.
  g_state.store(info.state);
  NSNotificationCenterPost(*info.application_name);
  if (g_system_major_version.load() >= 13)
    NSNotificationCenterPost(*info.scene_name);
}

}  // namespace

UIApplicationState UIApplicationGetState() {
  return static_cast<UIApplicationState>(g_state.load());
}

int32_t UIApplicationGetSceneActivationStates(UISceneActivationState* states,
                                              int32_t capacity) {
  if (g_system_major_version.load() < 13)
    return 0;
  // With a null |states| or no capacity the count is still returned. The cast holds because both
  // enums use 0, 1 and 2 for matching states.
  if (states && capacity > 0)
    states[0] = static_cast<UISceneActivationState>(g_state.load());
  return 1;
}

int32_t UIApplicationGetSystemMajorVersion() {
  return g_system_major_version.load();
}

void UIApplicationSetSystemMajorVersion(int32_t version) {
  g_system_major_version.store(version);
}

void UIApplicationAnnounce(UIApplicationTransition transition) {
  // RunTransition indexes the table without a check, so out-of-range values are dropped here.
  if (transition < kUIApplicationTransitionDidEnterBackground ||
      transition > kUIApplicationTransitionDidBecomeActive) {
    return;
  }
  // The number itself travels in the context pointer, so there is nothing to allocate or free.
  dispatch_async_f(dispatch_get_main_queue(),
                   reinterpret_cast<void*>(static_cast<intptr_t>(transition)),
                   &RunTransition);
}

void UIApplicationSetStateSilently(UIApplicationState state) {
  g_state.store(state);
}
