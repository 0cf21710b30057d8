// Weak pointers: references that find out when their object is gone.
//
//   class Player {
//     ...
//     base::WeakPtrFactory<Player> weak_factory_{this};  // the last member
//   };
//
//   base::WeakPtr<Player> weak = player.weak_factory_.GetWeakPtr();
//   weak.get();                                  // &player
//   player.weak_factory_.InvalidateWeakPtrs();   // or |player| is destroyed
//   weak.get();                                  // null
//
//   // The usual use: a task that must not run once its receiver is gone.
//   base::BindOnce(&Player::Stop, player.weak_factory_.GetWeakPtr());
//
// The owner and its weak pointers share a WeakFlag. Invalidating marks the
// flag (once, forever) and gives the owner a fresh flag, so weak pointers made
// afterwards are live again. A flag outlives its owner while any weak pointer
// holds it. Declare the factory as the owner's last member, so that weak
// pointers are dead before the owner's other members are destroyed.
//
// Threading: WeakPtrs may be copied, moved and destroyed on any thread. get()
// and IsValid() are reliable only on the sequence that invalidates: anywhere
// else the owner may be invalidated and destroyed between the check and the
// use. MaybeValid() is the answer offered to other sequences: false means
// certainly gone, true may be stale.
#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "base/compiler_specific.h"
#include "base/memory/ref_counted.h"

namespace base {

template <typename T>
class WeakPtr;
template <typename T>
class WeakPtrFactory;

namespace internal {

// The invalidation mark shared by an owner and its weak pointers. Freed when
// the last of them releases it.
class WeakFlag : public RefCountedThreadSafe<WeakFlag> {
 public:
  WeakFlag() = default;
  WeakFlag(const WeakFlag&) = delete;
  WeakFlag& operator=(const WeakFlag&) = delete;

  // Marks the flag; it never becomes valid again. Release ordering pairs with
  // IsValid().
  void Invalidate() { invalidated_.store(1, std::memory_order_release); }

  // True until Invalidate().
  bool IsValid() const {
    return invalidated_.load(std::memory_order_acquire) == 0;
  }

 private:
  friend class RefCountedThreadSafe<WeakFlag>;
  ~WeakFlag() = default;

  std::atomic<uint8_t> invalidated_{0};
};

// The owner's side: always holds a current, valid flag while it lives.
class WeakFlagOwner {
 public:
  WeakFlagOwner();
  WeakFlagOwner(const WeakFlagOwner&) = delete;
  WeakFlagOwner& operator=(const WeakFlagOwner&) = delete;
  // Invalidates the current flag and releases it.
  ~WeakFlagOwner();

  // A new reference to the current flag.
  RefPtr<WeakFlag> GetRef() const { return flag_; }

  // True while some weak pointer holds the current flag.
  bool HasRefs() const { return !flag_->HasOneRef(); }

  // Kills every weak pointer made so far; later ones use a fresh flag.
  void Invalidate();

 private:
  RefPtr<WeakFlag> flag_;
};

// Stops the process: a weak pointer dereferenced while it yields null.
[[noreturn]] void OnDeadWeakPtrDereferenced();

}  // namespace internal

// A pointer to a T that yields null once its factory was invalidated or
// destroyed. An empty WeakPtr holds no flag.
template <typename T>
class WeakPtr {
 public:
  constexpr WeakPtr() = default;
  constexpr WeakPtr(std::nullptr_t) {}

  WeakPtr(const WeakPtr&) = default;
  WeakPtr(WeakPtr&&) noexcept = default;
  WeakPtr& operator=(const WeakPtr&) = default;
  WeakPtr& operator=(WeakPtr&&) noexcept = default;

  // From a weak pointer to a derived class.
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(WeakPtr<U>&& other) noexcept
      : flag_(std::move(other.flag_)),
        ptr_(std::exchange(other.ptr_, nullptr)) {}

  // The object while the flag is valid, otherwise null.
  T* get() const { return IsValid() ? ptr_ : nullptr; }

  // True while a flag is held and not invalidated.
  bool IsValid() const { return flag_ && flag_->IsValid(); }

  // The same test, for callers off the owner's sequence: false means the
  // object is certainly gone; true may be stale.
  bool MaybeValid() const { return IsValid(); }

  // Dereferencing a weak pointer that yields null stops the process.
  T& operator*() const { return *checked_get(); }
  T* operator->() const { return checked_get(); }

  explicit operator bool() const { return get() != nullptr; }

  // Drops the flag reference and the pointer.
  void reset() {
    flag_ = nullptr;
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;

  WeakPtr(RefPtr<internal::WeakFlag> flag, T* ptr)
      : flag_(std::move(flag)), ptr_(ptr) {}

  T* checked_get() const {
    T* ptr = get();
    if (UNLIKELY(!ptr))
      internal::OnDeadWeakPtrDereferenced();
    return ptr;
  }

  RefPtr<internal::WeakFlag> flag_;
  T* ptr_ = nullptr;
};

// Hands out weak pointers to one owner. Make it the owner's last member.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  // Invalidates every weak pointer handed out; their flag lives on until the
  // last of them is gone.
  ~WeakPtrFactory() { ptr_ = nullptr; }

  // A weak pointer on the current flag.
  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(owner_.GetRef(), ptr_); }

  // Kills every weak pointer handed out so far; later ones are live.
  void InvalidateWeakPtrs() { owner_.Invalidate(); }

  // True while a weak pointer made since the last invalidation exists.
  bool HasWeakPtrs() const { return owner_.HasRefs(); }

 private:
  internal::WeakFlagOwner owner_;
  T* ptr_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_PTR_H_
