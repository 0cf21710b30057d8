/*
 * Forwards to one pthread_rwlock_t; both release methods make the same call, since POSIX unlocks
 * whichever mode the calling thread holds.
 */
#include "base/synchronization/read_write_lock.h"

namespace base {

ReadWriteLock::~ReadWriteLock() {
  pthread_rwlock_destroy(&native_handle_);
}

void ReadWriteLock::ReadAcquire() {
  pthread_rwlock_rdlock(&native_handle_);
}

void ReadWriteLock::ReadRelease() {
  pthread_rwlock_unlock(&native_handle_);
}

void ReadWriteLock::WriteAcquire() {
  pthread_rwlock_wrlock(&native_handle_);
}

void ReadWriteLock::WriteRelease() {
  pthread_rwlock_unlock(&native_handle_);
}

}  // namespace base
