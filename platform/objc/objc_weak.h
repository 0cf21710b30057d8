// Zeroing weak references for gcc's Objective-C runtime (libobjc4), under
// the names Apple's runtime gives them, and a weak-object NSHashTable that
// drops its members once they are deallocated.
//
//   id slot = nil;
//   objc_storeWeak(&slot, listener);          // does not retain |listener|
//   id strong = objc_loadWeakRetained(&slot); // +1, or nil once it is gone
//   [strong onSomething];
//   [strong release];
//   objc_destroyWeak(&slot);                  // before |slot|'s memory goes
//
//   NSHashTable* table = [NSHashTable weakObjectsHashTable];
//   [table addObject:listener];   // not retained; gone once deallocated
//
// How it differs from Apple's runtime:
// - Manual reference counting only. The first weak store of an object of a
//   class overrides -release on that class (never on NSObject itself), so
//   that the release that ends an object clears every slot that names it
//   before -dealloc runs, under a lock one of 64 stripes chosen by the
//   object's address. A load holds the same stripe while it retains, so it
//   never revives an object whose last release has begun.
// - Classes that implement -release themselves keep their implementation
//   and are not tracked: a weak slot naming such an object is never cleared.
// - +[NSHashTable weakObjectsHashTable] is replaced (GNUstep's keeps freed
//   members) by a table over these slots. Like NSHashTable it takes no lock
//   of its own: its users serialise access.
// - No __weak qualifier: gcc has none, so slots are used through these
//   calls explicitly.
#ifndef PLATFORM_OBJC_OBJC_WEAK_H_
#define PLATFORM_OBJC_OBJC_WEAK_H_

#import <Foundation/Foundation.h>

extern "C" {

// Makes |*location| (nil or a slot made by these calls) name |value| weakly;
// returns |value|.
id objc_storeWeak(id* location, id value);
// Starts an uninitialised slot naming |value|.
id objc_initWeak(id* location, id value);
// The object the slot names with one more reference, or nil.
id objc_loadWeakRetained(id* location);
// As objc_loadWeakRetained, autoreleased.
id objc_loadWeak(id* location);
// Ends a slot; it must not be used afterwards without objc_initWeak.
void objc_destroyWeak(id* location);

}  // extern "C"

#endif  // PLATFORM_OBJC_OBJC_WEAK_H_
