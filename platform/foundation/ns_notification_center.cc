#include "platform/foundation/ns_notification_center.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Observer {
  std::string name;
  void* context;
  NSNotificationObserverFunction function;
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
  center.observers.push_back({name, context, observer});
}

void NSNotificationCenterPost(const char* name) {
  if (!name)
    return;
  std::vector<Observer> matching;
  {
    Center& center = DefaultCenter();
    std::lock_guard<std::mutex> hold(center.lock);
    for (const Observer& observer : center.observers) {
      if (observer.name == name)
        matching.push_back(observer);
    }
  }
  for (const Observer& observer : matching)
    observer.function(observer.context, name);
}
