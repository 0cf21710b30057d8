// NotificationCenter: lets components observe events of other components
// without knowing them. Four process-wide centres (domains 0 to 3) map a key,
// the event number and a name, to the observers registered under it, in
// registration order. Observers are held weakly: a callback of an observer
// that has gone does nothing.
//
//   auto callback = nuvela::MakeNotificationCallback(
//       std::weak_ptr<Player>(player), &Player::OnHang);
//   nuvela::NotificationCenter::AddObserver(
//       nuvela::NotificationCenter::GetInstance(0), 3, "", player, callback);
//   nuvela::NotificationCenter::NotifyObservers(0, 3, "", queue_address);
//   // player->OnHang(queue_address), on the notifying thread
//
// Events of the core services, domain 0 with an empty name: 3 a worker thread
// hangs and 4 it recovered (value: the DispatchQueue address), 5 the
// application went to the background (value 1) or the foreground (0).
//
// Threading: every operation may be called from any thread; each centre has
// its own lock. Callbacks run on the notifying thread, outside the lock, so a
// callback may add or remove observers.
#ifndef NUVELA_BASE_CORE_NOTIFICATION_CENTER_H_
#define NUVELA_BASE_CORE_NOTIFICATION_CENTER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nuvela {

// Events of domain 0 that the core services send.
enum CoreNotification : int32_t {
  kThreadHangOccurred = 3,
  kThreadHangRecovered = 4,
  kAppBackgroundChanged = 5,
};

// Delivers an event value to one observer.
struct NotificationCallback {
  NotificationCallback(void* context,
                       void (*destroy)(void* context),
                       void (*invoke)(void* context, uint64_t value))
      : context(context), destroy(destroy), invoke(invoke) {}
  NotificationCallback(const NotificationCallback&) = delete;
  NotificationCallback& operator=(const NotificationCallback&) = delete;
  ~NotificationCallback() {
    if (destroy)
      destroy(context);
  }

  void* context;
  void (*destroy)(void* context);
  void (*invoke)(void* context, uint64_t value);
};

// A callback that calls |method| on |observer| with the value while the
// observer exists, and does nothing once it has gone.
template <class T>
std::shared_ptr<NotificationCallback> MakeNotificationCallback(
    std::weak_ptr<T> observer,
    void (T::*method)(uint64_t value)) {
  struct Context {
    std::weak_ptr<T> observer;
    void (T::*method)(uint64_t);
  };
  return std::make_shared<NotificationCallback>(
      new Context{std::move(observer), method},
      [](void* context) { delete static_cast<Context*>(context); },
      [](void* context, uint64_t value) {
        Context* c = static_cast<Context*>(context);
        if (std::shared_ptr<T> strong = c->observer.lock())
          (strong.get()->*(c->method))(value);
      });
}

struct ObserverEntry {
  std::weak_ptr<void> observer;
  std::shared_ptr<NotificationCallback> callback;  // may be null
};

class NotificationCenter {
 public:
  using ObserverList = std::vector<ObserverEntry>;

  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The centre of domain 1, 2 or 3; any other value gives domain 0.
  static NotificationCenter* GetInstance(int32_t domain);

  // Appends |observer| under (event, name) unless an entry under that key
  // already yields the same object (two gone observers count as the same).
  static void AddObserver(NotificationCenter* center,
                          int32_t event,
                          const std::string& name,
                          std::weak_ptr<void> observer,
                          std::shared_ptr<NotificationCallback> callback);

  // Removes |observer|'s entry under (event, name) together with the entries
  // of observers that have gone; drops the key once empty. Nothing happens
  // when |observer| itself has gone.
  static void RemoveObserver(int32_t domain,
                             int32_t event,
                             const std::string& name,
                             const std::weak_ptr<void>& observer);

  // A copy of the observers under (event, name); empty when there are none.
  static ObserverList GetObservers(NotificationCenter* center,
                                   int32_t event,
                                   const std::string& name);

  // Calls every non-null callback under (event, name) with |value|, in
  // registration order, on the calling thread.
  static void NotifyObservers(int32_t domain,
                              int32_t event,
                              const std::string& name,
                              uint64_t value);

  // The key of an event: "3_" for event 3 with an empty name.
  static std::string MakeKey(int32_t event, const std::string& name);

  // Whether the centre holds any key (tests).
  bool IsEmptyForTesting();

 private:
  NotificationCenter() = default;

  std::mutex lock_;
  std::map<std::string, ObserverList> observers_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_NOTIFICATION_CENTER_H_
