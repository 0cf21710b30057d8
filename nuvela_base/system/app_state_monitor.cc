/*
 * Tracks whether the app is in the foreground and whether it is active, and posts its own
 * notifications when either changes. Platform application and scene notifications reach one static
 * callback, which passes them to four handlers; a handler returns early when its flag already has
 * the new value, so a change reported twice is announced once. While the app is inactive, a timer
 * on the main queue polls for activation, so a missed notification is made up for. Foreground and
 * background changes also go to the nuvela observers.
 */
#include "nuvela_base/system/app_state_monitor.h"

#include <string.h>

#include <mutex>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/uikit/ui_application.h"

namespace {

const char kDidEnterBackground[] = "ZRCApplicationDidEnterBackground";
const char kWillEnterForeground[] = "ZRCApplicationWillEnterForeground";
const char kWillResignActive[] = "ZRCApplicationWillResignActive";
const char kDidBecomeActive[] = "ZRCApplicationDidBecomeActive";

// Up to this many scenes are inspected.
constexpr int32_t kMaxScenes = 16;

// |payload| is 1 on entering the background and 0 on leaving it. Observers are notified from a
// task posted to main, not from within the handler.
void NotifyBackgroundChanged(uint32_t payload) {
  nuvela::PostToMain(FROM_HERE,
                     base::BindOnce(
                         [](uint32_t payload) {
                           nuvela::NotificationCenter::NotifyObservers(
                               0, nuvela::kAppBackgroundChanged, "", payload);
                         },
                         payload));
}

bool AnySceneIn(bool (*accept)(UISceneActivationState)) {
  // Scenes exist from iOS 13 on; before that the answer is false and callers rely on the
  // application state alone.
  if (UIApplicationGetSystemMajorVersion() < 13)
    return false;
  UISceneActivationState states[kMaxScenes];
  const int32_t count =
      UIApplicationGetSceneActivationStates(states, kMaxScenes);
  // Bounded by the array as well as by |count|, so a larger count can't read past |states|.
  for (int32_t i = 0; i < count && i < kMaxScenes; ++i) {
    if (accept(states[i]))
      return true;
  }
  return false;
}

}  // namespace

VoxCore_ZRCAppStateMonitor* VoxCore_ZRCAppStateMonitor::sharedInstance() {
  // A function-local static is initialised once even if first calls race. The constructor
  // registers the observers, so whichever static query comes first also starts the monitoring.
  static VoxCore_ZRCAppStateMonitor* const instance =
      new VoxCore_ZRCAppStateMonitor();
  return instance;
}

void VoxCore_ZRCAppStateMonitor::start() {
  sharedInstance();
}

bool VoxCore_ZRCAppStateMonitor::isAppActive() {
  return sharedInstance()->isActive();
}

bool VoxCore_ZRCAppStateMonitor::isAppInForeground() {
  return sharedInstance()->isInForeground();
}

bool VoxCore_ZRCAppStateMonitor::isAppInPip() {
  return sharedInstance()->isInPip();
}

void VoxCore_ZRCAppStateMonitor::updatePipState(bool in_pip) {
  // Only the flag changes; nothing is posted, so a reader learns of it on the next query.
  sharedInstance()->isInPip_.store(in_pip);
}

// The application state is asked first; failing that, one active scene is enough.
bool VoxCore_ZRCAppStateMonitor::checkAppActiveState() {
  if (UIApplicationGetState() == kUIApplicationStateActive)
    return true;
  return isAnySceneActive();
}

bool VoxCore_ZRCAppStateMonitor::isAnySceneActive() {
  return AnySceneIn([](UISceneActivationState state) {
    return state == kUISceneActivationStateForegroundActive;
  });
}

// Wider than isAnySceneActive: a scene in the foreground but inactive counts too.
bool VoxCore_ZRCAppStateMonitor::isAnySceneInForeground() {
  return AnySceneIn([](UISceneActivationState state) {
    return state == kUISceneActivationStateForegroundActive ||
           state == kUISceneActivationStateForegroundInactive;
  });
}

VoxCore_ZRCAppStateMonitor::VoxCore_ZRCAppStateMonitor() {
  const char* const names[] = {
      UIApplicationDidEnterBackgroundNotification,
      UIApplicationWillEnterForegroundNotification,
      UIApplicationWillResignActiveNotification,
      UIApplicationDidBecomeActiveNotification,
  };
  for (const char* name : names)
    NSNotificationCenterAddObserver(name, this, &OnPlatformNotification);
  if (UIApplicationGetSystemMajorVersion() >= 13) {
    const char* const scene_names[] = {
        UISceneDidEnterBackgroundNotification,
        UISceneWillEnterForegroundNotification,
        UISceneWillDeactivateNotification,
        UISceneDidActivateNotification,
    };
    for (const char* name : scene_names)
      NSNotificationCenterAddObserver(name, this, &OnPlatformNotification);
  }
  // Assumed, not queried. A foreground notification arriving while this holds is therefore dropped
  // as no change.
  isInForeground_.store(true);
  // Run on the main queue whatever thread makes the singleton; the timer this check may start
  // fires there as well.
  dispatch_async_f(dispatch_get_main_queue(), this, &OnFirstCheck);
}

void VoxCore_ZRCAppStateMonitor::OnPlatformNotification(void* context,
                                                        const char* name) {
  auto* self = static_cast<VoxCore_ZRCAppStateMonitor*>(context);
  // Compares the text, not the pointers. The application and scene forms of an event lead to the
  // same handler.
  auto is = [name](const char* a, const char* b) {
    return strcmp(name, a) == 0 || strcmp(name, b) == 0;
  };
  if (is(UIApplicationDidEnterBackgroundNotification,
         UISceneDidEnterBackgroundNotification)) {
    self->onAppEnterBackground();
  } else if (is(UIApplicationWillEnterForegroundNotification,
                UISceneWillEnterForegroundNotification)) {
    self->onAppEnterForeground();
  } else if (is(UIApplicationWillResignActiveNotification,
                UISceneWillDeactivateNotification)) {
    self->onAppResignActive();
  } else if (is(UIApplicationDidBecomeActiveNotification,
                UISceneDidActivateNotification)) {
    self->onAppBecomeActive();
  }
}

void VoxCore_ZRCAppStateMonitor::OnFirstCheck(void* context) {
  auto* self = static_cast<VoxCore_ZRCAppStateMonitor*>(context);
  const bool active = checkAppActiveState();
  // Stored directly, not through a handler, so starting out inactive posts no resign notification.
  self->isActive_.store(active);
  if (!active) {
    self->startActivationCheckTimer();
    return;
  }
  self->stopActivationCheckTimer();
  NSNotificationCenterPost(kDidBecomeActive);
}

void VoxCore_ZRCAppStateMonitor::onAppEnterBackground() {
  if (!isInForeground_.load())
    return;
  // Set before posting, so an observer that asks for the state sees the new one. The other
  // handlers keep the same order.
  isInForeground_.store(false);
  LOG(INFO) << "AppState: Background";
  NSNotificationCenterPost(kDidEnterBackground);
  NotifyBackgroundChanged(1);
}

void VoxCore_ZRCAppStateMonitor::onAppEnterForeground() {
  if (isInForeground_.load())
    return;
  isInForeground_.store(true);
  LOG(INFO) << "AppState: Foreground";
  NSNotificationCenterPost(kWillEnterForeground);
  NotifyBackgroundChanged(0);
}

void VoxCore_ZRCAppStateMonitor::onAppResignActive() {
  if (!isActive_.load())
    return;
  isActive_.store(false);
  // One scene may deactivate while another stays active. The timer's first tick then finds the
  // active scene and turns the flag back on.
  startActivationCheckTimer();
  LOG(INFO) << "AppState: Inactive";
  NSNotificationCenterPost(kWillResignActive);
}

void VoxCore_ZRCAppStateMonitor::onAppBecomeActive() {
  if (isActive_.load())
    return;
  isActive_.store(true);
  stopActivationCheckTimer();
  LOG(INFO) << "AppState: Active";
  NSNotificationCenterPost(kDidBecomeActive);
}

// An existing timer is left running, so repeated starts never make a second one.
void VoxCore_ZRCAppStateMonitor::startActivationCheckTimer() {
  if (activationCheckTimer_)
    return;
  activationCheckTimer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0,
                                                 0, dispatch_get_main_queue());
  // The monitor is never destroyed, so the handler's context stays valid.
  dispatch_set_context(activationCheckTimer_, this);
  dispatch_source_set_event_handler_f(activationCheckTimer_, &OnTimerTick);
  // Starting at the present time makes the first check come at once, not one interval later.
  dispatch_source_set_timer(activationCheckTimer_,
                            dispatch_time(DISPATCH_TIME_NOW, 0),
                            kActivationCheckIntervalNs, 0);
  // A dispatch source is created suspended and delivers nothing until resumed, so it is fully
  // configured first.
  dispatch_resume(activationCheckTimer_);
}

void VoxCore_ZRCAppStateMonitor::stopActivationCheckTimer() {
  if (!activationCheckTimer_)
    return;
  // Cancelling prevents further ticks, and the release gives back the reference from
  // dispatch_source_create. Clearing the pointer lets a later start make a new timer.
  dispatch_source_cancel(activationCheckTimer_);
  dispatch_release(activationCheckTimer_);
  activationCheckTimer_ = nullptr;
}

void VoxCore_ZRCAppStateMonitor::OnTimerTick(void* context) {
  if (!checkAppActiveState())
    return;
  auto* self = static_cast<VoxCore_ZRCAppStateMonitor*>(context);
  // An active app is also in the foreground, so a missed foreground change is made good first.
  // onAppBecomeActive then stops this timer, which ends the polling.
  self->onAppEnterForeground();
  self->onAppBecomeActive();
}

namespace nuvela {

void StartAppStateMonitor() {
  VoxCore_ZRCAppStateMonitor::start();
}

// Follows the foreground flag, not the active one: an app that is merely inactive is not in the
// background.
bool IsAppInBackground() {
  return !VoxCore_ZRCAppStateMonitor::isAppInForeground();
}

}  // namespace nuvela
