// The default notification centre of Foundation for Linux, as far as the
// core services use it: observers registered by name, and posting a name.
//
//   NSNotificationCenterAddObserver("ZRCApplicationDidBecomeActive",
//                                   context, &OnActive);
//   NSNotificationCenterPost("ZRCApplicationDidBecomeActive");
//   // OnActive(context, "ZRCApplicationDidBecomeActive"), on this thread
//
// How it differs from NSNotificationCenter:
// - Observers are a function and a context, keyed by name alone; there is
//   no notification object, no user information and no operation queue.
// - Observers are never removed (the process-long observers here need no
//   removal), and what they record lives until the process ends.
// - Delivery is synchronous on the posting thread, in registration order,
//   outside the centre's lock, so an observer may post or register.
#ifndef PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_

typedef void (*NSNotificationObserverFunction)(void* context, const char* name);

// Registers |observer|(|context|, name) for notifications named |name|.
void NSNotificationCenterAddObserver(const char* name,
                                     void* context,
                                     NSNotificationObserverFunction observer);

// Calls every observer of |name|.
void NSNotificationCenterPost(const char* name);

#endif  // PLATFORM_FOUNDATION_NS_NOTIFICATION_CENTER_H_
