// Shared ownership by reference counting.
//
//   class Job : public base::RefCountedThreadSafe<Job> { ... };
//   base::RefPtr<Job> job = base::MakeRefCounted<Job>();   // count 1
//   base::RefPtr<Job> other = job;                          // count 2
//   job = nullptr;                                          // count 1
//   other.reset();                                          // Job deleted
//
// What happens at the last release is chosen per class. By default the object
// is deleted (through its virtual destructor, if it has one). A class that
// needs another action, such as a task runner that must be destroyed on its
// own sequence, declares a hook of its own:
//
//   class Runner : public base::RefCountedThreadSafe<Runner> {
//    public:
//     virtual void OnDestruct() const;   // subclasses may override
//     ...
//   };
//
// Release() calls T::OnDestruct() when T declares one and deletes otherwise. A
// hook or destructor that is not public needs
// `friend class base::RefCountedThreadSafe<T>;`.
//
// Threading: RefCountedThreadSafe objects may be referenced and released from
// any thread; the thread that drops the last reference runs the last-release
// action. A single RefPtr is not synchronized: one thread uses it at a time.
// RefCount is for objects that live on one thread.
#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <utility>

#include "base/atomic_ref_count.h"

namespace base {

// A plain reference counter for objects used on one thread only. Overflow
// and underflow are programming errors and stop the process.
class RefCount {
 public:
  constexpr RefCount() = default;
  explicit constexpr RefCount(int32_t initial) : count_(initial) {}
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  // Adds one reference.
  void Increment();

  // Drops one reference; true when it was the last one.
  bool Decrement();

  // True when exactly one reference exists.
  bool IsOne() const { return count_ == 1; }

  // The current count.
  int32_t Get() const { return count_; }

 private:
  int32_t count_ = 0;
};

// Base of objects shared across threads through RefPtr. The count starts at
// 0; the first RefPtr raises it to 1. The count is the first field, so a
// class without virtual functions keeps it at offset 0.
template <class T>
class RefCountedThreadSafe {
 public:
  RefCountedThreadSafe(const RefCountedThreadSafe&) = delete;
  RefCountedThreadSafe& operator=(const RefCountedThreadSafe&) = delete;

  // Takes one reference.
  void AddRef() const { ref_count_.Increment(); }

  // Drops one reference; the last one runs T's last-release action.
  void Release() const {
    if (ref_count_.Decrement())
      static_cast<const T*>(this)->OnDestruct();
  }

  // True when the caller's reference is the only one.
  bool HasOneRef() const { return ref_count_.IsOne(); }

  // A snapshot of the count; only as current as the moment it was read.
  int32_t GetRefCount() const { return ref_count_.Get(); }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;

  // The default last-release action; hidden by a T that declares its own.
  void OnDestruct() const { delete static_cast<const T*>(this); }

 private:
  mutable AtomicRefCount ref_count_;
};

// An owning pointer to a reference-counted object: null, or holding exactly
// one reference. T needs AddRef() and Release(). Moves never touch the count.
template <class T>
class RefPtr {
 public:
  using element_type = T;

  constexpr RefPtr() = default;
  constexpr RefPtr(std::nullptr_t) {}

  // Takes a new reference to `ptr` (the count goes from 0 to 1 for a fresh
  // object).
  RefPtr(T* ptr) : ptr_(ptr) {
    if (ptr_)
      ptr_->AddRef();
  }

  RefPtr(const RefPtr& other) : RefPtr(other.ptr_) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.ptr_) {}

  RefPtr(RefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  RefPtr(RefPtr<U>&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)) {}

  ~RefPtr() {
    if (ptr_)
      ptr_->Release();
  }

  // Copy-and-swap: the new object is referenced before the old one is
  // released, so self-assignment and chains that own each other are safe.
  RefPtr& operator=(RefPtr other) noexcept {
    swap(other);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Releases the held reference, if any, and becomes null.
  void reset() { RefPtr().swap(*this); }

  void swap(RefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  template <class U>
  friend class RefPtr;

  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() != b.get();
}
template <class T>
bool operator==(const RefPtr<T>& a, std::nullptr_t) {
  return !a;
}
template <class T>
bool operator!=(const RefPtr<T>& a, std::nullptr_t) {
  return static_cast<bool>(a);
}
template <class T>
bool operator==(std::nullptr_t, const RefPtr<T>& b) {
  return !b;
}
template <class T>
bool operator!=(std::nullptr_t, const RefPtr<T>& b) {
  return static_cast<bool>(b);
}

// Creates a T and returns the first reference to it.
template <class T, class... Args>
RefPtr<T> MakeRefCounted(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
