/*
 * Keeps lists of weakly held observers per domain and key, and calls them when an event is sent.
 * Adding and removing edit one key's list under the centre's lock. Notifying copies that list
 * under the same lock, then runs the callbacks with the lock released.
 */
#include "nuvela_base/core/notification_center.h"

#include <utility>

namespace nuvela {

NotificationCenter* NotificationCenter::GetInstance(int32_t domain) {
  // Each centre is made on first use and lives for the process.
  switch (domain) {
    case 1: {
      static NotificationCenter* const center = new NotificationCenter;
      return center;
    }
    case 2: {
      static NotificationCenter* const center = new NotificationCenter;
      return center;
    }
    case 3: {
      static NotificationCenter* const center = new NotificationCenter;
      return center;
    }
    default: {
      static NotificationCenter* const center = new NotificationCenter;
      return center;
    }
  }
}

std::string NotificationCenter::MakeKey(int32_t event,
                                        const std::string& name) {
  // The digits of the event hold no underscore, so the first one ends the number and two different
  // pairs cannot share a key: event 1 with "2_a" gives "1_2_a", event 12 with "a" gives "12_a".
  return std::to_string(event) + "_" + name;
}

void NotificationCenter::AddObserver(
    NotificationCenter* center,
    int32_t event,
    const std::string& name,
    std::weak_ptr<void> observer,
    std::shared_ptr<NotificationCallback> callback) {
  // Declared before the lock guard, so it is released after it: if this is the last reference, the
  // observer's destructor runs with the mutex free.
  const std::shared_ptr<void> added = observer.lock();
  std::lock_guard<std::mutex> hold(center->lock_);
  // The lookup may create the list, but a new list has no match and gets its entry below, so no
  // key stays with an empty list.
  ObserverList& list = center->observers_[MakeKey(event, name)];
  for (const ObserverEntry& entry : list) {
    if (entry.observer.lock() == added)
      return;
  }
  list.push_back({std::move(observer), std::move(callback)});
}

void NotificationCenter::RemoveObserver(int32_t domain,
                                        int32_t event,
                                        const std::string& name,
                                        const std::weak_ptr<void>& observer) {
  const std::shared_ptr<void> removed = observer.lock();
  if (!removed)
    return;
  NotificationCenter* center = GetInstance(domain);
  // Callbacks of erased entries are released outside the lock: their
  // contexts may hold the last reference of an observer.
  ObserverList erased;
  {
    std::lock_guard<std::mutex> hold(center->lock_);
    auto found = center->observers_.find(MakeKey(event, name));
    if (found == center->observers_.end())
      return;
    ObserverList& list = found->second;
    for (auto it = list.begin(); it != list.end();) {
      const std::shared_ptr<void> current = it->observer.lock();
      // The comparison is of stored pointers, so an observer must be removed through the same
      // pointer value it was added with.
      if (!current || current == removed) {
        erased.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    if (list.empty())
      center->observers_.erase(found);
  }
}

NotificationCenter::ObserverList NotificationCenter::GetObservers(
    NotificationCenter* center,
    int32_t event,
    const std::string& name) {
  std::lock_guard<std::mutex> hold(center->lock_);
  auto found = center->observers_.find(MakeKey(event, name));
  if (found == center->observers_.end())
    return ObserverList();
  return found->second;
}

void NotificationCenter::NotifyObservers(int32_t domain,
                                         int32_t event,
                                         const std::string& name,
                                         uint64_t value) {
  // Later changes do not touch this copy: an observer removed meanwhile may still get this event,
  // and one added meanwhile gets only the next.
  const ObserverList observers = GetObservers(GetInstance(domain), event, name);
  for (const ObserverEntry& entry : observers) {
    if (entry.callback)
      entry.callback->invoke(entry.callback->context, value);
  }
}

bool NotificationCenter::IsEmptyForTesting() {
  std::lock_guard<std::mutex> hold(lock_);
  return observers_.empty();
}

}  // namespace nuvela
