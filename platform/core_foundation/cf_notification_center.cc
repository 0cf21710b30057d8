#include "platform/core_foundation/cf_notification_center.h"

#include <mutex>
#include <vector>

struct CFNotificationCenter {
  struct Observer {
    std::string name;
    void* observer;
    CFNotificationCallback callback;
  };
  std::mutex mutex;
  std::vector<Observer> observers;
};

std::string CFDictionaryDescription(const CFDictionary& dictionary) {
  std::string text = "{\n";
  for (const auto& [key, value] : dictionary) {
    text += "    " + key + " = ";
    if (value.number)
      text += std::to_string(*value.number);
    else if (value.text)
      text += *value.text;
    else
      text += "<object>";
    text += ";\n";
  }
  return text + "}";
}

CFNotificationCenterRef CFNotificationCenterGetLocalCenter() {
  static CFNotificationCenter* center = new CFNotificationCenter();
  return center;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center,
                                     void* observer,
                                     CFNotificationCallback callback,
                                     const char* name,
                                     const void*,
                                     CFNotificationSuspensionBehavior) {
  if (!center || !callback || !name)
    return;
  std::lock_guard<std::mutex> hold(center->mutex);
  center->observers.push_back({name, observer, callback});
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer) {
  if (!center)
    return;
  std::lock_guard<std::mutex> hold(center->mutex);
  auto& list = center->observers;
  for (auto it = list.begin(); it != list.end();) {
    if (it->observer == observer)
      it = list.erase(it);
    else
      ++it;
  }
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center,
                                          const std::string& name,
                                          const void* object,
                                          const CFDictionary* user_info,
                                          bool) {
  if (!center)
    return;
  std::vector<CFNotificationCenter::Observer> targets;
  {
    std::lock_guard<std::mutex> hold(center->mutex);
    for (const auto& entry : center->observers) {
      if (entry.name == name)
        targets.push_back(entry);
    }
  }
  for (const auto& entry : targets)
    entry.callback(center, entry.observer, name, object, user_info);
}
