// The Objective-C runtime's autorelease-pool entry points, over the
// NSAutoreleasePool scope of platform/foundation/ns_autorelease_pool.h.
//
//   void* pool = objc_autoreleasePoolPush();   // NSAutoreleasePool::Depth() +
//   1 RunCallback(); objc_autoreleasePoolPop(pool);             // drained
//
// How it differs from the runtime: Linux has no Objective-C objects, so a
// pool releases nothing; it only marks where one is open. A pool must be
// popped on the thread that pushed it, innermost first (the runtime also pops
// the pools pushed after it; this stand-in pops only the one given). Pushing
// takes a slot of a per-thread arena and no lock.
#ifndef PLATFORM_OBJC_OBJC_AUTORELEASE_H_
#define PLATFORM_OBJC_OBJC_AUTORELEASE_H_

#include "platform/foundation/ns_autorelease_pool.h"

inline void* objc_autoreleasePoolPush() {
  return new NSAutoreleasePool;
}

inline void objc_autoreleasePoolPop(void* pool) {
  delete static_cast<NSAutoreleasePool*>(pool);
}

#endif  // PLATFORM_OBJC_OBJC_AUTORELEASE_H_
