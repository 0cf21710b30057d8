// The autorelease pool of Foundation, as a scope. How the stand-in differs:
// Linux has no Objective-C objects to release, so a pool only marks where
// one would be open and draining frees nothing. Code that drains a pool per
// unit of work keeps that shape, and tests can see that a pool is open.
//
//   {
//     NSAutoreleasePool pool;           // NSAutoreleasePool::Depth() == 1
//     ...
//   }                                   // drained: Depth() == 0
//
// Pools nest per thread; each belongs to the thread that made it, and one
// made with new must be deleted there. As the platform keeps its pools in
// per-thread pages, a pool made with new takes a slot of a small per-thread
// arena (the heap only past 64 open at once), so that code which makes one
// per unit of work does not allocate for it.
#ifndef PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_
#define PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include <new>

class NSAutoreleasePool {
 public:
  NSAutoreleasePool() { ++CurrentDepth(); }
  NSAutoreleasePool(const NSAutoreleasePool&) = delete;
  NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;
  // Drains the pool.
  ~NSAutoreleasePool() { --CurrentDepth(); }

  // The number of pools open on the calling thread.
  static int Depth() { return CurrentDepth(); }

  static void* operator new(size_t size) {
    Arena& arena = ThreadArena();
    if (size == sizeof(NSAutoreleasePool) && ~arena.used != 0) {
      const int slot = __builtin_ctzll(~arena.used);
      arena.used |= uint64_t{1} << slot;
      return &arena.slots[slot];
    }
    return ::operator new(size);
  }
  static void operator delete(void* pool) {
    Arena& arena = ThreadArena();
    char* const slot = static_cast<char*>(pool);
    if (slot >= arena.slots && slot < arena.slots + kArenaSlots) {
      arena.used &= ~(uint64_t{1} << (slot - arena.slots));
      return;
    }
    ::operator delete(pool);
  }

 private:
  static constexpr int kArenaSlots = 64;
  // Trivially destructible, so it outlives every pool of its thread.
  struct Arena {
    uint64_t used;  // Bit i: slots[i] is taken.
    char slots[kArenaSlots];
  };

  static Arena& ThreadArena() {
    static thread_local Arena arena = {};
    return arena;
  }
  static int& CurrentDepth() {
    static thread_local int depth = 0;
    return depth;
  }
};

#endif  // PLATFORM_FOUNDATION_NS_AUTORELEASE_POOL_H_
