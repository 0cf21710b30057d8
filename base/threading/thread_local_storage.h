// Thread-local storage: process-wide slots with a per-thread value each.
//
//   void FreeBuffer(void* buffer) { delete static_cast<Buffer*>(buffer); }
//   ThreadLocalStorage::Slot& BufferSlot() {
//     static auto* slot = new ThreadLocalStorage::Slot(&FreeBuffer);
//     return *slot;
//   }
//   BufferSlot().Set(new Buffer);  // this thread's value
//   auto* buffer = static_cast<Buffer*>(BufferSlot().Get());
//
// A slot is an index into a 256-entry process-wide table. Each thread keeps a
// vector of 256 {value, version} entries behind one POSIX key; a value is
// visible through a slot only while the version stored with it matches the
// slot's, so a freed and re-allocated index never exposes stale values.
//
// When a thread exits, its values are destroyed in slot order by the slots'
// destructors. A destructor may set values again (in any slot); those are
// destroyed in a later pass, up to 256 passes. After that the thread's
// storage is gone: Set is ignored and Get yields null.
//
// Threading: Initialize and Free may be called on any thread (the table is
// locked); Get and Set touch only the calling thread's vector. A slot must not
// be freed while other threads still use it.
#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <stdint.h>

namespace base {

// Namespace for the slot facility; never instantiated.
class ThreadLocalStorage {
 public:
  // Destroys one thread's value of a slot when that thread exits. Called
  // only for non-null values.
  using TLSDestructorFunc = void (*)(void* value);

  // Number of slots the process may hold at once.
  static constexpr int kThreadLocalStorageSize = 256;

  ThreadLocalStorage() = delete;
  ThreadLocalStorage(const ThreadLocalStorage&) = delete;
  ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

  // One allocated index of the table, with the version it was allocated at.
  class Slot {
   public:
    // Allocates a slot whose values are destroyed by |destructor| (may be
    // null) at thread exit.
    explicit Slot(TLSDestructorFunc destructor = nullptr);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Frees the slot if it is still allocated.
    ~Slot();

    // Allocates an index for a slot that was freed. Running out of the 256
    // slots is a fatal error.
    void Initialize(TLSDestructorFunc destructor);

    // Releases the index; values still held by threads become invisible and
    // are not destroyed through this slot.
    void Free();

    // The calling thread's value, or null when none was set through this
    // allocation of the slot.
    void* Get() const;

    // Sets the calling thread's value. Returns false when it was ignored
    // because the thread's storage has already been destroyed.
    bool Set(void* value);

    // Whether the slot holds an index (between Initialize and Free).
    bool initialized() const { return index_ != kInvalidSlotIndex; }

   private:
    static constexpr int32_t kInvalidSlotIndex = -1;

    int32_t index_ = kInvalidSlotIndex;
    uint32_t version_ = 0;
  };
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
