// The default notification centre of Foundation for Linux, as far as the
// core services use it: observers registered by name, posting a name, and
// notifications with an object and a string user-info dictionary.
//
//   NSNotificationCenterAddObserver("ZRCApplicationDidBecomeActive",
//                                   context, &OnActive);
//   NSNotificationCenterPost("ZRCApplicationDidBecomeActive");
//   // OnActive(context, "ZRCApplicationDidBecomeActive"), on this thread
//
//   NSNotificationCenterAddInfoObserver("Relay", this, &OnRelay);
//   NSUserInfo info{{"name", "Started"}};
//   NSNotificationCenterPostWithInfo("Relay", sender, &info);
//   // OnRelay(this, "Relay", sender, &info), on this thread
//   NSNotificationCenterRemoveObserver(this);
//
// How it differs from NSNotificationCenter:
// - Observers are a function and a context, keyed by name; there is no
//   operation queue, and an observer hears every object (filter by the
//   object yourself). User information is a map of strings.
// - Observers added with NSNotificationCenterAddObserver are never removed
//   (the process-long observers there need no removal); those of
//   NSNotificationCenterAddInfoObserver are removed by context, after which
//   nothing of theirs is kept.
// - Delivery is synchronous on the posting thread, in registration order,
//   outside the centre's lock, so an observer may post or register. A
//   removal does not wait for a delivery running on another thread.
#ifndef PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_

#include <map>
#include <string>

typedef void (*NSNotificationObserverFunction)(void* context, const char* name);

using NSUserInfo = std::map<std::string, std::string>;
// |user_info| may be null; it lives during the call.
typedef void (*NSNotificationInfoObserverFunction)(void* context,
                                                   const char* name,
                                                   const void* object,
                                                   const NSUserInfo* user_info);

// Registers |observer|(|context|, name) for notifications named |name|.
void NSNotificationCenterAddObserver(const char* name,
                                     void* context,
                                     NSNotificationObserverFunction observer);

// Registers |observer| for |name| with the object and user information.
void NSNotificationCenterAddInfoObserver(const char* name,
                                         void* context,
                                         NSNotificationInfoObserverFunction observer);

// Removes every info observer registered with |context|.
void NSNotificationCenterRemoveObserver(void* context);

// Calls every observer of |name|.
void NSNotificationCenterPost(const char* name);

// Calls every observer of |name|; info observers get |object| and
// |user_info| (may be null).
void NSNotificationCenterPostWithInfo(const char* name,
                                      const void* object,
                                      const NSUserInfo* user_info);

#endif  // PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_
