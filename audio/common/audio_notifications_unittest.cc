/*
 * Checks that a posted record reaches the method registered for its event number, and that a
 * destroyed observer is no longer called. The observer turns each call into a line of text, so one
 * vector comparison covers the order, the fields and the absence of extra calls.
 */
#include "audio/common/audio_notifications.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

class Observer {
 public:
  void OnRoute(const AudioRouteChangedArgs& args) {
    log.push_back("route " + std::to_string(args.old_route) + ">" +
                  std::to_string(args.new_route));
  }
  void OnInterrupted(const AudioSourceEventArgs& args) {
    log.push_back("interrupted " + std::to_string(args.source_type) + " " +
                  args.reason.ToString());
  }
  std::vector<std::string> log;
};

TEST(AudioNotificationsTest, RecordsReachObserversWhileTheyLive) {
  auto observer = std::make_shared<Observer>();
  AddAudioNotificationObserver(kAudioRouteChanged, observer,
                               &Observer::OnRoute);
  AddAudioNotificationObserver(kAudioInterrupted, observer,
                               &Observer::OnInterrupted);
  // The record is a temporary. It lives until this full expression ends, which is long enough
  // because posting calls the observers before it returns.
  PostAudioNotification(kAudioRouteChanged, AudioRouteChangedArgs{0, 2});
  PostAudioNotification(
      kAudioInterrupted,
      AudioSourceEventArgs{kAudioSourcePlayer,
                           AudioEventReason("player interrupted")});
  // Another event number reaches nobody here.
  PostAudioNotification(kAudioResumed, AudioSourceEventArgs{});
  EXPECT_EQ((std::vector<std::string>{
                "route 0>2", "interrupted 2 AudioDevice:player interrupted"}),
            observer->log);

  // Once the observer has gone its callbacks do nothing (ASan would see a
  // call on the freed object).
  std::weak_ptr<Observer> weak = observer;
  // The test holds the last strong reference, as registration passed on weak ones, so the
  // callback's lock() finds nothing from here on.
  observer.reset();
  ASSERT_TRUE(weak.expired());
  PostAudioNotification(kAudioRouteChanged, AudioRouteChangedArgs{2, 0});
}

}  // namespace
}  // namespace nuvela
