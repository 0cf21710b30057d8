/*
 * Forwards to a pthread mutex whose protocol is chosen once, in the constructor.
 */
#include "base/synchronization/lock_impl.h"

namespace base {

LockImpl::LockImpl() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&native_handle_, &attributes);
  // The attributes matter only to pthread_mutex_init, so they can go while the mutex lives on.
  pthread_mutexattr_destroy(&attributes);
}

LockImpl::~LockImpl() {
  pthread_mutex_destroy(&native_handle_);
}

void LockImpl::Lock() {
  pthread_mutex_lock(&native_handle_);
}

void LockImpl::Unlock() {
  pthread_mutex_unlock(&native_handle_);
}

}  // namespace base
