/*
 * Checks the centre's keys, domains, registration rules and behaviour under concurrent use. The
 * centre under test lives for the whole process, so each test that registers observers must also
 * remove them. The tests end by expecting an empty centre or, in the self-removal case, by having
 * the observer take itself out. An entry left behind by one test would fail the emptiness check of
 * another.
 */
#include "nuvela_base/core/notification_center.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Records the values it receives.
class Observer {
 public:
  void OnEvent(uint64_t value) { values.push_back(value); }
  std::vector<uint64_t> values;
};

// Each test uses its own event numbers in domain 3, which nothing else uses.
constexpr int32_t kDomain = 3;

TEST(NotificationCenterTest, KeysJoinEventAndName) {
  EXPECT_EQ("5_", NotificationCenter::MakeKey(5, ""));
  EXPECT_EQ("12_music", NotificationCenter::MakeKey(12, "music"));
}

TEST(NotificationCenterTest, DomainsOutsideOneToThreeAreDomainZero) {
  NotificationCenter* zero = NotificationCenter::GetInstance(0);
  EXPECT_EQ(zero, NotificationCenter::GetInstance(-1));
  EXPECT_EQ(zero, NotificationCenter::GetInstance(4));
  EXPECT_NE(zero, NotificationCenter::GetInstance(1));
  EXPECT_NE(NotificationCenter::GetInstance(1),
            NotificationCenter::GetInstance(2));
}

// Observer a is added twice under "x" and once under "y", b once under "x". So "x" holds two
// entries and "y" one; a receives 7 and 8, b only 7.
TEST(NotificationCenterTest, SameObserverOncePerKeyAndNotifiedInOrder) {
  NotificationCenter* center = NotificationCenter::GetInstance(kDomain);
  auto a = std::make_shared<Observer>();
  auto b = std::make_shared<Observer>();
  // Each call builds a new callback, so the repeated add shows that entries are matched by
  // observer and not by callback.
  auto add = [&](const std::shared_ptr<Observer>& o, const std::string& name) {
    NotificationCenter::AddObserver(
        center, 100, name, o,
        MakeNotificationCallback(std::weak_ptr<Observer>(o),
                                 &Observer::OnEvent));
  };
  add(a, "x");
  add(a, "x");  // twice under one key: one entry
  add(b, "x");
  add(a, "y");  // another name: its own entry
  EXPECT_EQ(2u, NotificationCenter::GetObservers(center, 100, "x").size());
  EXPECT_EQ(1u, NotificationCenter::GetObservers(center, 100, "y").size());

  NotificationCenter::NotifyObservers(kDomain, 100, "x", 7);
  NotificationCenter::NotifyObservers(kDomain, 100, "y", 8);
  // A lookup for notification does not create the key, so this leaves nothing behind for the
  // emptiness check below.
  NotificationCenter::NotifyObservers(kDomain, 100, "none", 9);  // nobody
  EXPECT_EQ((std::vector<uint64_t>{7, 8}), a->values);
  EXPECT_EQ((std::vector<uint64_t>{7}), b->values);

  NotificationCenter::RemoveObserver(kDomain, 100, "x", a);
  NotificationCenter::RemoveObserver(kDomain, 100, "x", b);
  NotificationCenter::RemoveObserver(kDomain, 100, "y", a);
  EXPECT_TRUE(NotificationCenter::GetObservers(center, 100, "x").empty());
  // Holds only once the last entry of both "x" and "y" is gone, as a key is dropped together with
  // its last observer.
  EXPECT_TRUE(center->IsEmptyForTesting());
}

TEST(NotificationCenterTest, GoneObserversAreSkippedAndPrunedOnRemove) {
  NotificationCenter* center = NotificationCenter::GetInstance(kDomain);
  auto kept = std::make_shared<Observer>();
  auto gone = std::make_shared<Observer>();
  std::weak_ptr<Observer> gone_weak = gone;
  // The braced list holds its own strong references, but only until the loop ends. The reset after
  // it therefore drops the last one and the observer really goes.
  for (const auto& o : {gone, kept}) {
    NotificationCenter::AddObserver(
        center, 101, "", o,
        MakeNotificationCallback(std::weak_ptr<Observer>(o),
                                 &Observer::OnEvent));
  }
  gone.reset();
  EXPECT_TRUE(gone_weak.expired());
  // The gone observer's callback is still called and does nothing.
  NotificationCenter::NotifyObservers(kDomain, 101, "", 1);
  EXPECT_EQ((std::vector<uint64_t>{1}), kept->values);

  // A second gone observer counts as the first: not added.
  {
    auto other = std::make_shared<Observer>();
    std::weak_ptr<Observer> other_weak = other;
    other.reset();
    NotificationCenter::AddObserver(center, 101, "", other_weak, nullptr);
  }
  // The two entries are the gone observer and the kept one; the null callback was never stored.
  EXPECT_EQ(2u, NotificationCenter::GetObservers(center, 101, "").size());

  // Removing a gone observer does nothing; removing a live one also drops
  // the gone entries, and the empty key.
  NotificationCenter::RemoveObserver(kDomain, 101, "", gone_weak);
  EXPECT_EQ(2u, NotificationCenter::GetObservers(center, 101, "").size());
  // One call empties the list: it erases the entry of the kept observer by match and the other
  // because its observer has gone.
  NotificationCenter::RemoveObserver(kDomain, 101, "", kept);
  EXPECT_TRUE(center->IsEmptyForTesting());
}

// A callback may remove itself while it is being notified.
class SelfRemover : public std::enable_shared_from_this<SelfRemover> {
 public:
  // Runs while NotifyObservers walks its copy of the list, so erasing the entry here does not
  // disturb that walk. The copy also shares ownership of the callback, which keeps its context
  // alive until this method has returned. weak_from_this needs the object to be owned by a
  // shared_ptr, as it is in the test.
  void OnEvent(uint64_t) {
    ++calls;
    NotificationCenter::RemoveObserver(kDomain, 102, "", weak_from_this());
  }
  int calls = 0;
};

TEST(NotificationCenterTest, CallbackMayRemoveItself) {
  auto remover = std::make_shared<SelfRemover>();
  NotificationCenter::AddObserver(
      NotificationCenter::GetInstance(kDomain), 102, "", remover,
      MakeNotificationCallback(std::weak_ptr<SelfRemover>(remover),
                               &SelfRemover::OnEvent));
  NotificationCenter::NotifyObservers(kDomain, 102, "", 0);
  // The first notification removed the entry and with it the key, so this one finds nobody and the
  // count stays at 1.
  NotificationCenter::NotifyObservers(kDomain, 102, "", 0);
  EXPECT_EQ(1, remover->calls);
}

// Observers come and go on several threads while others notify.
class Counter {
 public:
  void OnEvent(uint64_t value) { sum += value; }
  std::atomic<uint64_t> sum{0};
};

TEST(NotificationCenterTest, ConcurrentRegistrationAndNotification) {
  NotificationCenter* center = NotificationCenter::GetInstance(kDomain);
  auto stable = std::make_shared<Counter>();
  NotificationCenter::AddObserver(
      center, 103, "", stable,
      MakeNotificationCallback(std::weak_ptr<Counter>(stable),
                               &Counter::OnEvent));
  constexpr int kNotifications = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([center] {
      for (int i = 0; i < 300; ++i) {
        // A new object each time, so it matches no entry and is appended. It stays alive until
        // after its removal, since RemoveObserver does nothing for an observer that has gone.
        auto transient = std::make_shared<Counter>();
        NotificationCenter::AddObserver(
            center, 103, "", transient,
            MakeNotificationCallback(std::weak_ptr<Counter>(transient),
                                     &Counter::OnEvent));
        NotificationCenter::RemoveObserver(kDomain, 103, "", transient);
      }
    });
  }
  // One thread sends the value 1 a thousand times. The stable observer is registered before the
  // threads start and removed after they are joined, so every copied list holds it exactly once
  // and its sum must be exactly 1000, whatever the transient observers do.
  threads.emplace_back([] {
    for (int i = 0; i < kNotifications; ++i)
      NotificationCenter::NotifyObservers(kDomain, 103, "", 1);
  });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(static_cast<uint64_t>(kNotifications), stable->sum.load());
  NotificationCenter::RemoveObserver(kDomain, 103, "", stable);
  EXPECT_TRUE(center->IsEmptyForTesting());
}

}  // namespace
}  // namespace nuvela
