// Callback handles: a function bound with some of its arguments, held through
// one pointer to a shared, reference-counted CallbackState. Make them with
// BindOnce / BindRepeating (base/bind.h).
//
//   base::OnceCallback<int(int)> add = base::BindOnce(&Add, 2);
//   int five = add.RunOnce(3);           // 5; |add| is empty afterwards
//
//   base::RepeatingClosure tick = base::BindRepeating(&Tick, counter);
//   base::RepeatingClosure copy = tick;  // shares the state
//   tick.Run();
//   copy.Run();                          // Tick ran twice
//
//   base::OnceClosure once = std::move(tick);  // repeating becomes once
//
// Kinds:
//   OnceCallback       move-only; RunOnce() consumes it (the handle is empty
//                      before the function runs) and may move bound values
//                      into the call.
//   RepeatingCallback  copyable (a copy shares the state); Run() may be called
//                      any number of times and passes bound values without
//                      consuming them.
//
// A handle is one pointer wide. Moving a handle never touches the reference
// count; copying adds one reference; destroying or Reset() releases one. A
// callback bound to a weak receiver answers IsCancelled() / MaybeValid() from
// its weak pointer; any other callback is never cancelled.
//
// Threading: one handle is used by one thread at a time. Handles that share a
// state may be copied and released on different threads; the bound arguments
// are destroyed on the thread that releases the last reference. A repeating
// state may be run concurrently only if its bound function allows it.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <stddef.h>

#include <utility>

#include "base/callback_forward.h"
#include "base/callback_internal.h"
#include "base/compiler_specific.h"

namespace base {

namespace internal {

// Releases a state when the run that held it returns, also after the result
// was produced.
class ScopedCallbackStateRelease {
 public:
  explicit ScopedCallbackStateRelease(CallbackState* state) : state_(state) {}
  ScopedCallbackStateRelease(const ScopedCallbackStateRelease&) = delete;
  ScopedCallbackStateRelease& operator=(const ScopedCallbackStateRelease&) =
      delete;
  ~ScopedCallbackStateRelease() { state_->Release(); }

 private:
  CallbackState* const state_;
};

}  // namespace internal

// What both kinds share: the state pointer (null for an empty callback), the
// emptiness and cancellation queries, and Reset(). Never used on its own.
class Callback {
 public:
  // True for an empty callback (default-constructed, moved from, run once or
  // Reset()).
  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Empties the handle and releases its state.
  void Reset() {
    if (internal::CallbackState* state = std::exchange(state_, nullptr))
      state->Release();
  }

  // True when running would certainly do nothing: the weak receiver is gone.
  // Exact only on the receiver's own sequence. Not for empty callbacks.
  bool IsCancelled() const {
    if (UNLIKELY(!state_))
      internal::OnEmptyCallbackUsed("IsCancelled");
    return state_->IsCancelled();
  }

  // False only when the weak receiver is known to be gone; may answer true
  // for a receiver being destroyed on another sequence. Not for empty
  // callbacks.
  bool MaybeValid() const {
    if (UNLIKELY(!state_))
      internal::OnEmptyCallbackUsed("MaybeValid");
    return state_->MaybeValid();
  }

  // A hint that the state will be read soon: a thread about to run a
  // callback made on another core starts fetching it while it does other
  // work. No effect on an empty callback.
  void PrefetchState() const {
    if (state_)
      __builtin_prefetch(state_);
  }

 protected:
  constexpr Callback() = default;
  // Takes over the state's reference.
  explicit Callback(internal::CallbackState* state) : state_(state) {}

  Callback(const Callback& other) : state_(other.state_) {
    if (state_)
      state_->AddRef();
  }
  Callback(Callback&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)) {}

  // The new state is referenced before the old one is released, and the
  // handle already holds the new one when the old one's bound arguments are
  // destroyed.
  Callback& operator=(const Callback& other) {
    internal::CallbackState* old = state_;
    if (other.state_)
      other.state_->AddRef();
    state_ = other.state_;
    if (old)
      old->Release();
    return *this;
  }
  Callback& operator=(Callback&& other) noexcept {
    internal::CallbackState* old =
        std::exchange(state_, std::exchange(other.state_, nullptr));
    if (old)
      old->Release();
    return *this;
  }

  ~Callback() { Reset(); }

  internal::CallbackState* state_ = nullptr;
};

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public Callback {
 public:
  using RunType = R(Args...);
  // The invoke function of a state runnable with this signature.
  using InvokeFunc = R (*)(internal::CallbackState*, Args&&...);

  constexpr OnceCallback() = default;
  // Takes over the single reference of a freshly bound state.
  explicit OnceCallback(internal::CallbackState* state) : Callback(state) {}

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  // A repeating callback becomes a once callback; the state is handed over
  // unchanged (moved) or shared (copied). Running it does not consume the
  // bound values, which other handles may still use.
  OnceCallback(RepeatingCallback<RunType> other) : Callback(std::move(other)) {}
  OnceCallback& operator=(RepeatingCallback<RunType> other) {
    Callback::operator=(std::move(other));
    return *this;
  }

  // Runs the callback and consumes it: the handle is empty before the bound
  // function starts, so the function may destroy whatever holds the handle.
  // The state is released after the function returns. Running an empty
  // callback stops the process.
  R RunOnce(Args... args) {
    internal::CallbackState* state = std::exchange(state_, nullptr);
    if (UNLIKELY(!state))
      internal::OnEmptyCallbackUsed("RunOnce");
    internal::ScopedCallbackStateRelease release(state);
    InvokeFunc invoke = reinterpret_cast<InvokeFunc>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public Callback {
 public:
  using RunType = R(Args...);
  // The invoke function of a state runnable with this signature.
  using InvokeFunc = R (*)(internal::CallbackState*, Args&&...);

  constexpr RepeatingCallback() = default;
  // Takes over the single reference of a freshly bound state.
  explicit RepeatingCallback(internal::CallbackState* state)
      : Callback(state) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  // Runs the callback and keeps it. The state is held for the duration of
  // the call, so the function may reset or reassign this very handle (a timer
  // replacing its own closure) without pulling its bound values from under
  // itself. Running an empty callback stops the process.
  R Run(Args... args) const {
    internal::CallbackState* state = state_;
    if (UNLIKELY(!state))
      internal::OnEmptyCallbackUsed("Run");
    state->AddRef();
    internal::ScopedCallbackStateRelease release(state);
    InvokeFunc invoke = reinterpret_cast<InvokeFunc>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
};

}  // namespace base

#endif  // BASE_CALLBACK_H_
