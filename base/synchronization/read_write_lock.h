// ReadWriteLock: many readers or one writer.
//
//   base::ReadWriteLock lock;
//   lock.ReadAcquire();   // other readers may enter, writers wait
//   Use(table);
//   lock.ReadRelease();
//   lock.WriteAcquire();  // alone
//   table.Update();
//   lock.WriteRelease();
//
// Any thread may take it. It is not recursive: a thread must not take it again
// while it holds it in either mode.
#ifndef BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_
#define BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_

#include <pthread.h>

namespace base {

// A POSIX reader-writer lock, statically initialised.
class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;
  ~ReadWriteLock();

  // Blocks until the caller holds the lock in shared mode.
  void ReadAcquire();
  // Releases a shared hold.
  void ReadRelease();
  // Blocks until the caller holds the lock alone.
  void WriteAcquire();
  // Releases the exclusive hold.
  void WriteRelease();

 private:
  pthread_rwlock_t native_handle_ = PTHREAD_RWLOCK_INITIALIZER;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_READ_WRITE_LOCK_H_
