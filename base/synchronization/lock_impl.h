// LockImpl: the mutex behind the locks of the task runtime and the core
// services. It uses priority inheritance, so a thread holding it runs at the
// priority of the highest-priority thread waiting for it.
//
//   LockImpl lock;
//   lock.Lock();
//   ++shared_counter;  // guarded by |lock|
//   lock.Unlock();
//
// Any thread may take it; it is not recursive, and there is no try-lock.
// Prefer base::Lock with base::AutoLock (base/synchronization/lock.h) for
// scoped use.
#ifndef BASE_SYNCHRONIZATION_LOCK_IMPL_H_
#define BASE_SYNCHRONIZATION_LOCK_IMPL_H_

#include <pthread.h>

namespace base {

// A non-recursive, process-private mutex with the priority-inheritance
// protocol.
class LockImpl {
 public:
  LockImpl();
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;
  ~LockImpl();

  // Blocks until the calling thread holds the mutex. Taking it again on the
  // same thread deadlocks.
  void Lock();
  // Releases the mutex, which the calling thread must hold.
  void Unlock();

 private:
  pthread_mutex_t native_handle_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_IMPL_H_
