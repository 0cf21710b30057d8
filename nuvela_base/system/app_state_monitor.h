// VoxCore_ZRCAppStateMonitor: follows whether the host application is in
// the foreground and whether it is active, so any component can ask at any
// moment, and tells interested components about the changes.
//
//   nuvela::StartAppStateMonitor();             // at base-library start-up
//   nuvela::IsAppInBackground();                // false until a background
//                                               // notification arrives
//   VoxCore_ZRCAppStateMonitor::isAppActive();   // from any thread
//
// On each change of a flag the monitor logs "AppState: Background",
// "...Foreground", "...Inactive" or "...Active", posts
// "ZRCApplicationDidEnterBackground", "ZRCApplicationWillEnterForeground",
// "ZRCApplicationWillResignActive" or "ZRCApplicationDidBecomeActive" to the
// platform's default notification centre, and for foreground changes hands
// event 5 of domain 0 (payload 1 background, 0 foreground) to the system's
// notification centre on "nuvela_main". A repeated platform notification
// (application and scene both announce each change) acts once. Because
// notifications can be missed, the monitor polls the real state every 2 s
// while it believes the application inactive.
//
// Threading: platform notifications and the polling timer arrive on the
// platform's main thread, the only thread that changes the flags or the
// timer. The class queries may be called from any thread; a reader may see
// a value one change old.
#ifndef NUVELA_BASE_SYSTEM_APP_STATE_MONITOR_H_
#define NUVELA_BASE_SYSTEM_APP_STATE_MONITOR_H_

#include <stdint.h>

#include <atomic>

#include "platform/dispatch/dispatch_source.h"

class VoxCore_ZRCAppStateMonitor {
 public:
  // The polling period while inactive.
  static constexpr uint64_t kActivationCheckIntervalNs = 2000000000;

  // The shared monitor, made on the first call and kept for the process.
  static VoxCore_ZRCAppStateMonitor* sharedInstance();
  // Makes the shared monitor.
  static void start();
  static bool isAppActive();
  static bool isAppInForeground();
  static bool isAppInPip();
  // Picture-in-picture as the application's code reports it.
  static void updatePipState(bool in_pip);
  // Whether the application, or else any connected scene, is active.
  static bool checkAppActiveState();
  // False before system 13; else whether any scene is foreground-active.
  static bool isAnySceneActive();
  // False before system 13; else whether any scene is in the foreground.
  static bool isAnySceneInForeground();

  VoxCore_ZRCAppStateMonitor(const VoxCore_ZRCAppStateMonitor&) = delete;
  VoxCore_ZRCAppStateMonitor& operator=(const VoxCore_ZRCAppStateMonitor&) =
      delete;

  // The handlers of the platform's life-cycle notifications (main thread).
  void onAppEnterBackground();
  void onAppEnterForeground();
  void onAppResignActive();
  void onAppBecomeActive();

  // Main thread only.
  void startActivationCheckTimer();
  void stopActivationCheckTimer();
  // The polling timer while inactive, null otherwise (main thread).
  dispatch_source_t activationCheckTimer() const {
    return activationCheckTimer_;
  }

  bool isInForeground() const { return isInForeground_.load(); }
  bool isActive() const { return isActive_.load(); }
  bool isInPip() const { return isInPip_.load(); }

 private:
  VoxCore_ZRCAppStateMonitor();
  ~VoxCore_ZRCAppStateMonitor() = delete;  // lives for the process

  static void OnPlatformNotification(void* context, const char* name);
  static void OnFirstCheck(void* context);
  static void OnTimerTick(void* context);

  std::atomic<bool> isInForeground_{false};
  std::atomic<bool> isActive_{false};
  std::atomic<bool> isInPip_{false};
  dispatch_source_t activationCheckTimer_ = nullptr;
};

namespace nuvela {

// Makes the shared application-state monitor.
void StartAppStateMonitor();
// Whether the monitor believes the application is in the background.
bool IsAppInBackground();

}  // namespace nuvela

#endif  // NUVELA_BASE_SYSTEM_APP_STATE_MONITOR_H_
