// Binding functions and methods with some of their arguments into callbacks.
//
//   int Add(int a, int b);
//   base::OnceCallback<int(int)> add2 = base::BindOnce(&Add, 2);
//   add2.RunOnce(3);                                   // 5
//
//   // A method on an object that outlives the callback:
//   base::BindRepeating(&Meter::Sample, base::Unretained(&meter));
//   // A method that must not run once its object is gone; the callback then
//   // reports IsCancelled() and task queues drop it:
//   base::BindOnce(&Player::Stop, weak_factory_.GetWeakPtr());
//   // A method whose object must stay alive until the callback is gone:
//   base::BindOnce(&Worker::Start, base::RefPtr<Worker>(worker));
//   // A move-only value, moved into the call when it runs:
//   base::BindOnce(&Consume, std::move(buffer));
//
// The functor is a function, a method (its receiver bound first) or a lambda
// or other class with one call operator. Bound arguments are copied or moved
// into the callback's state and live until the state's last handle is
// released: a once callback moves them into the call, a repeating callback
// passes them as const lvalues. A method's receiver must be Unretained(ptr),
// a WeakPtr or a RefPtr; a raw pointer does not compile. A method bound to a
// WeakPtr must return void: it silently does nothing once the receiver is
// gone (the check is reliable on the sequence that invalidates the receiver's
// weak pointers). Lambda captures are not inspected: capture only what
// outlives the callback.
#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <utility>

#include "base/bind_internal.h"
#include "base/callback.h"

namespace base {

// A OnceCallback taking the parameters not bound here.
template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::BindImpl<OnceCallback, internal::CallbackKind::kOnce>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

// A RepeatingCallback taking the parameters not bound here.
template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  return internal::BindImpl<RepeatingCallback,
                            internal::CallbackKind::kRepeating>(
      std::forward<Functor>(functor), std::forward<Args>(args)...);
}

// Binds |ptr| without ownership or liveness check; the caller guarantees the
// object outlives every run of the callback.
template <typename T>
internal::UnretainedWrapper<T> Unretained(T* ptr) {
  return internal::UnretainedWrapper<T>(ptr);
}

}  // namespace base

#endif  // BASE_BIND_H_
