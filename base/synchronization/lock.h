// Lock and AutoLock: a scoped mutex for the base library and the core
// services.
//
//   base::Lock lock;
//   {
//     base::AutoLock hold(lock);
//     ++shared_counter;  // guarded by |lock|
//   }                    // released here
//
// Memory: everything a thread did while it held the lock (and before) is
// visible to the next thread once its Acquire() returns. The mutex uses
// priority inheritance: a thread holding it runs at the priority of the
// highest-priority thread waiting for it, so a real-time thread may share a
// Lock with ordinary ones without being held up by a preempted holder.
//
// Any thread may take a Lock; it is not recursive.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include "base/synchronization/lock_impl.h"

namespace base {

// A non-recursive mutex (a LockImpl, with priority inheritance).
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Blocks until the calling thread holds the lock.
  void Acquire() { lock_.Lock(); }
  // Releases the lock, which the calling thread must hold.
  void Release() { lock_.Unlock(); }

 private:
  LockImpl lock_;
};

// Holds |lock| for the lifetime of the AutoLock.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
