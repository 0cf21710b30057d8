// The autorelease pool of Foundation, as a scope: Linux has no Objective-C
// objects to release, so a pool only marks where one would be open. Code
// that drains a pool per unit of work keeps that shape, and tests can see
// that a pool is open.
//
//   {
//     NSAutoreleasePool pool;           // NSAutoreleasePool::Depth() == 1
//     ...
//   }                                   // drained: Depth() == 0
//
// Pools nest per thread; each belongs to the thread that made it.
#ifndef PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_
#define PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_

class NSAutoreleasePool {
 public:
  NSAutoreleasePool() { ++CurrentDepth(); }
  NSAutoreleasePool(const NSAutoreleasePool&) = delete;
  NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;
  // Drains the pool.
  ~NSAutoreleasePool() { --CurrentDepth(); }

  // The number of pools open on the calling thread.
  static int Depth() { return CurrentDepth(); }

 private:
  static int& CurrentDepth() {
    static thread_local int depth = 0;
    return depth;
  }
};

#endif  // PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_
