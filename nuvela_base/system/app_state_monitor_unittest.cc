#include "nuvela_base/system/app_state_monitor.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/uikit/ui_application.h"

namespace nuvela {
namespace {

// Counts the monitor's own notifications on the platform centre.
struct PostedCounts {
  std::mutex lock;
  std::map<std::string, int> counts;
};

PostedCounts& Posted() {
  static PostedCounts* const posted = [] {
    auto* p = new PostedCounts;
    for (const char* name :
         {"ZRCApplicationDidEnterBackground",
          "ZRCApplicationWillEnterForeground", "ZRCApplicationWillResignActive",
          "ZRCApplicationDidBecomeActive"}) {
      NSNotificationCenterAddObserver(
          name, p, [](void* context, const char* name) {
            auto* posted = static_cast<PostedCounts*>(context);
            std::lock_guard<std::mutex> hold(posted->lock);
            ++posted->counts[name];
          });
    }
    return p;
  }();
  return *posted;
}

// Records the payloads of event 5 of domain 0.
class BackgroundObserver {
 public:
  void OnEvent(uint64_t value) {
    std::lock_guard<std::mutex> hold(lock_);
    values_.push_back(value);
  }
  std::vector<uint64_t> Take() {
    // The events are handed over on "nuvela_main": let it drain first.
    test::RunAndWait(GetMainDispatchQueue().get(), base::OnceClosure());
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint64_t> taken;
    taken.swap(values_);
    return taken;
  }

 private:
  std::mutex lock_;
  std::vector<uint64_t> values_;
};

// The monitor is one per process: each test leaves the application
// foreground and active, so the tests pass alone or in order.
class AppStateMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(NuvelaMainQueueClaim());
    Posted();
    // Runs again on each repeat of the suite: keep the first observer.
    if (observer_)
      return;
    observer_ = new std::shared_ptr<BackgroundObserver>(
        std::make_shared<BackgroundObserver>());
    NotificationCenter::AddObserver(
        NotificationCenter::GetInstance(0), kAppBackgroundChanged, "",
        *observer_,
        MakeNotificationCallback(std::weak_ptr<BackgroundObserver>(*observer_),
                                 &BackgroundObserver::OnEvent));
  }

  void SetUp() override { ClearPosted(); }

  static void ClearPosted() {
    std::lock_guard<std::mutex> hold(Posted().lock);
    Posted().counts.clear();
  }

  // Each test may run alone in its process: start the monitor and let its
  // first check run, then forget what that posted.
  void StartAndSettle() {
    StartAppStateMonitor();
    NuvelaMainQueueRunUntilIdle();
    ASSERT_TRUE(VoxCore_ZRCAppStateMonitor::isAppActive());
    ClearPosted();
    (*observer_)->Take();
  }

  int PostedCount(const std::string& name) {
    std::lock_guard<std::mutex> hold(Posted().lock);
    return Posted().counts[name];
  }

  void Announce(UIApplicationTransition transition) {
    UIApplicationAnnounce(transition);
    NuvelaMainQueueRunUntilIdle();
  }

  // Serves the main queue until the monitor believes the application active;
  // the polling timer fires at once when started, then every 2 s.
  void ServeMainUntilActive() {
    while (!VoxCore_ZRCAppStateMonitor::isAppActive()) {
      NuvelaMainQueueRunUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static std::shared_ptr<BackgroundObserver>* observer_;
  test::LogCapture log_;
};

std::shared_ptr<BackgroundObserver>* AppStateMonitorTest::observer_ = nullptr;

// The monitor's first start happens once per process: each run of this
// test checks it in a new one.
TEST_F(AppStateMonitorTest, A_StartsForegroundAndLearnsActiveOnMainQueue) {
  base::test::ExpectPassesInNewProcess([this] {
    StartAppStateMonitor();
    EXPECT_FALSE(IsAppInBackground());
    EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAppActive());
    NuvelaMainQueueRunUntilIdle();
    EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAppActive());
    EXPECT_FALSE(
        VoxCore_ZRCAppStateMonitor::sharedInstance()->activationCheckTimer());
    EXPECT_EQ(1, PostedCount("ZRCApplicationDidBecomeActive"));
    // The first check neither logs nor tells the system's centre.
    EXPECT_EQ(0, log_.Count("AppState:"));
    EXPECT_TRUE((*observer_)->Take().empty());
  });
}

TEST_F(AppStateMonitorTest, B_RepeatedNotificationsActOnce) {
  StartAndSettle();
  // Each announcement posts the application and the scene notification.
  Announce(kUIApplicationTransitionWillResignActive);
  Announce(kUIApplicationTransitionDidEnterBackground);
  Announce(kUIApplicationTransitionDidEnterBackground);
  EXPECT_TRUE(IsAppInBackground());
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAppActive());
  EXPECT_EQ(1, log_.Count("AppState: Inactive"));
  EXPECT_EQ(1, log_.Count("AppState: Background"));
  EXPECT_EQ(1, PostedCount("ZRCApplicationWillResignActive"));
  EXPECT_EQ(1, PostedCount("ZRCApplicationDidEnterBackground"));
  EXPECT_EQ(std::vector<uint64_t>{1}, (*observer_)->Take());
  EXPECT_TRUE(
      VoxCore_ZRCAppStateMonitor::sharedInstance()->activationCheckTimer());

  Announce(kUIApplicationTransitionWillEnterForeground);
  Announce(kUIApplicationTransitionDidBecomeActive);
  EXPECT_FALSE(IsAppInBackground());
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAppActive());
  EXPECT_EQ(1, log_.Count("AppState: Foreground"));
  EXPECT_EQ(1, log_.Count("AppState: Active"));
  EXPECT_EQ(1, PostedCount("ZRCApplicationWillEnterForeground"));
  EXPECT_EQ(1, PostedCount("ZRCApplicationDidBecomeActive"));
  EXPECT_EQ(std::vector<uint64_t>{0}, (*observer_)->Take());
  EXPECT_FALSE(
      VoxCore_ZRCAppStateMonitor::sharedInstance()->activationCheckTimer());
}

TEST_F(AppStateMonitorTest, C_PollingRecoversMissedNotifications) {
  StartAndSettle();
  Announce(kUIApplicationTransitionWillResignActive);
  Announce(kUIApplicationTransitionDidEnterBackground);
  (*observer_)->Take();
  // The application comes back, but the monitor hears nothing of it.
  UIApplicationSetStateSilently(kUIApplicationStateActive);
  ServeMainUntilActive();
  EXPECT_FALSE(IsAppInBackground());
  EXPECT_EQ(1, log_.Count("AppState: Foreground"));
  EXPECT_EQ(1, log_.Count("AppState: Active"));
  EXPECT_EQ(1, PostedCount("ZRCApplicationDidBecomeActive"));
  EXPECT_EQ(std::vector<uint64_t>{0}, (*observer_)->Take());
  EXPECT_FALSE(
      VoxCore_ZRCAppStateMonitor::sharedInstance()->activationCheckTimer());
}

TEST_F(AppStateMonitorTest, D_PollingWhileStillInactiveChangesNothing) {
  StartAndSettle();
  Announce(kUIApplicationTransitionWillResignActive);
  // The timer's first tick finds the application inactive.
  for (int i = 0; i < 3; ++i) {
    NuvelaMainQueueRunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAppActive());
  EXPECT_EQ(1, log_.Count("AppState:"));
  Announce(kUIApplicationTransitionDidBecomeActive);
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAppActive());
}

TEST_F(AppStateMonitorTest, E_ScenesAndPip) {
  StartAndSettle();
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAnySceneActive());
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAnySceneInForeground());
  UIApplicationSetStateSilently(kUIApplicationStateInactive);
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAnySceneActive());
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAnySceneInForeground());
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::checkAppActiveState());
  UIApplicationSetSystemMajorVersion(12);
  UIApplicationSetStateSilently(kUIApplicationStateActive);
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAnySceneActive());
  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAnySceneInForeground());
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::checkAppActiveState());
  UIApplicationSetSystemMajorVersion(17);

  EXPECT_FALSE(VoxCore_ZRCAppStateMonitor::isAppInPip());
  std::thread([] { VoxCore_ZRCAppStateMonitor::updatePipState(true); }).join();
  EXPECT_TRUE(VoxCore_ZRCAppStateMonitor::isAppInPip());
  VoxCore_ZRCAppStateMonitor::updatePipState(false);
}

}  // namespace
}  // namespace nuvela
