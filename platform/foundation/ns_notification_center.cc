/*
 * Keeps one list of observers for the process and delivers posted names to them. Both kinds of
 * observer share the list and so one registration order, and a plain post is an info post with
 * null object and user information. The lock guards the list only, never a callback. Registering
 * the same observer twice makes it run twice.
 */
#include "platform/foundation/ns_notification_center.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Observer {
  std::string name;
  void* context;
  // Exactly one of the two functions is set. Which one decides how the observer is called and
  // whether it can be removed.
  NSNotificationObserverFunction function;
  NSNotificationInfoObserverFunction info_function;
};

struct Center {
  std::mutex lock;
  std::vector<Observer> observers;
};

Center& DefaultCenter() {
  static Center* const center = new Center;
  return *center;
}

}  // namespace

void NSNotificationCenterAddObserver(const char* name,
                                     void* context,
                                     NSNotificationObserverFunction observer) {
  if (!name || !observer)
    return;
  Center& center = DefaultCenter();
  std::lock_guard<std::mutex> hold(center.lock);
  center.observers.push_back({name, context, observer, nullptr});
}

void NSNotificationCenterAddInfoObserver(
    const char* name,
    void* context,
    NSNotificationInfoObserverFunction observer) {
  if (!name || !observer)
    return;
  Center& center = DefaultCenter();
  std::lock_guard<std::mutex> hold(center.lock);
  center.observers.push_back({name, context, nullptr, observer});
}

void NSNotificationCenterRemoveObserver(void* context) {
  Center& center = DefaultCenter();
  std::lock_guard<std::mutex> hold(center.lock);
  auto& list = center.observers;
  for (auto it = list.begin(); it != list.end();) {
    // A plain observer with the same context stays in the list.
    if (it->info_function && it->context == context)
      it = list.erase(it);
    else
      ++it;
  }
}

void NSNotificationCenterPost(const char* name) {
  NSNotificationCenterPostWithInfo(name, nullptr, nullptr);
}

void NSNotificationCenterPostWithInfo(const char* name,
                                      const void* object,
                                      const NSUserInfo* user_info) {
  if (!name)
    return;
  // The matches are copied so that callbacks run without the lock, which is not recursive: an
  // observer that posts or registers would otherwise deadlock. An observer removed after the copy
  // is still called in this delivery, so its context must stay valid until then.
  std::vector<Observer> matching;
  {
    Center& center = DefaultCenter();
    std::lock_guard<std::mutex> hold(center.lock);
    for (const Observer& observer : center.observers) {
      if (observer.name == name)
        matching.push_back(observer);
    }
  }
  for (const Observer& observer : matching) {
    if (observer.function)
      observer.function(observer.context, name);
    else
      observer.info_function(observer.context, name, object, user_info);
  }
}
