// CoreFoundation's local notification centre for Linux, as far as the
// audio device layer uses it: observers by name with a callback, and
// posting a name with a user-info dictionary; and the Darwin notify centre,
// whose names reach every process of the same user and temporary directory.
//
//   CFNotificationCenterAddObserver(CFNotificationCenterGetLocalCenter(),
//       this, &OnNotification, "AVAudioSessionInterruptionNotification",
//       nullptr, CFNotificationSuspensionBehaviorDeliverImmediately);
//   CFDictionary info{{"AVAudioSessionInterruptionTypeKey", CFNumber(1)}};
//   CFNotificationCenterPostNotification(CFNotificationCenterGetLocalCenter(),
//       "AVAudioSessionInterruptionNotification", nullptr, &info, true);
//   // OnNotification(center, this, name, nullptr, &info), on this thread
//
// How it differs from CoreFoundation:
// - A dictionary is a std::map from key to a value that is a number, a
//   text or an object pointer (shared); no CFTypeRef, no retain counts.
// - Delivery is always immediate and synchronous on the posting thread, in
//   registration order, outside the centre's lock; the suspension
//   behaviour is recorded and ignored. A null name observes nothing.
// - Observers stay until CFNotificationCenterRemoveEveryObserver; the
//   centre's one lock is taken per post to copy the observer list, so an
//   observer must be removed before it goes away and must not be running a
//   callback then.
//
// How the Darwin notify centre differs from CoreFoundation's:
// - Each process that observes binds a datagram socket named by its process
//   id in the directory ".nuvela_darwin_notify" of its temporary directory
//   (NSTemporaryDirectory, read when an observer is added); a post sends the
//   name to every socket there, the poster's own included, and removes the
//   files of processes that are gone. Processes meet only when they share
//   that directory.
// - Delivery is asynchronous, on a thread of the process ("darwin_notify"),
//   not on the main run loop; object and user information are always null,
//   as on the device. A name is dropped when the receiver's queue is full
//   (the real centre coalesces).
// - Removing an observer waits for a delivery to it that is running on
//   another thread, so the observer may go away once removal returns. The
//   receiving thread and socket live for the process; the socket file is
//   removed at exit or when the temporary directory changes.
#ifndef PLATFORM_CORE_FOUNDATION_CF_NOTIFICATION_CENTER_H_
#define PLATFORM_CORE_FOUNDATION_CF_NOTIFICATION_CENTER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

struct CFValue {
  std::optional<int64_t> number;
  std::optional<std::string> text;
  std::shared_ptr<const void> object;
};
inline CFValue CFNumber(int64_t value) {
  CFValue v;
  v.number = value;
  return v;
}
inline CFValue CFText(std::string value) {
  CFValue v;
  v.text = std::move(value);
  return v;
}
using CFDictionary = std::map<std::string, CFValue>;
// "{\n    key = value;\n}" in key order (numbers in decimal, objects as
// "<object>").
std::string CFDictionaryDescription(const CFDictionary& dictionary);

struct CFNotificationCenter;
typedef CFNotificationCenter* CFNotificationCenterRef;
typedef void (*CFNotificationCallback)(CFNotificationCenterRef center,
                                       void* observer,
                                       const std::string& name,
                                       const void* object,
                                       const CFDictionary* user_info);
enum CFNotificationSuspensionBehavior {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};

CFNotificationCenterRef CFNotificationCenterGetLocalCenter();
CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();
void CFNotificationCenterAddObserver(CFNotificationCenterRef center,
                                     void* observer,
                                     CFNotificationCallback callback,
                                     const char* name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior behavior);
void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center,
                                             const void* observer);
// Removes |observer|'s registrations for |name| (null: every name).
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center,
                                        const void* observer,
                                        const char* name,
                                        const void* object);
// |user_info| may be null.
void CFNotificationCenterPostNotification(CFNotificationCenterRef center,
                                          const std::string& name,
                                          const void* object,
                                          const CFDictionary* user_info,
                                          bool deliver_immediately);

#endif  // PLATFORM_CORE_FOUNDATION_CF_NOTIFICATION_CENTER_H_
