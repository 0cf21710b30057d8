// CancelableClosure: a closure whose handed-out copies can all be switched off
// at once.
//
//   base::CancelableClosure pending;
//   pending.Reset(base::BindOnce(&Report::Send, base::Unretained(&report)));
//   runner->PostDelayedTask(FROM_HERE, pending.callback(), delay);
//   ...
//   pending.Cancel();   // the posted task now does nothing and reports
//                       // IsCancelled(), so the queue may drop it early
//
// Every callback() returns a new once closure that holds only a weak pointer
// to this object. The first of them to run invalidates the others and runs
// the stored closure, which is consumed. After Cancel(), Reset() or
// destruction, every closure handed out before does nothing.
//
// Threading: use the object, and run the closures it hands out, on one
// sequence. The handed-out closures may be destroyed anywhere.
#ifndef BASE_CANCELABLE_CALLBACK_H_
#define BASE_CANCELABLE_CALLBACK_H_

#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {

class CancelableClosure {
 public:
  CancelableClosure() = default;
  CancelableClosure(const CancelableClosure&) = delete;
  CancelableClosure& operator=(const CancelableClosure&) = delete;
  // The factory goes first (it is the last member), so handed-out closures are
  // dead before the stored closure is released.
  ~CancelableClosure() = default;

  // Cancels what is held, then stores |callback| (which may be empty).
  void Reset(OnceClosure callback) {
    Cancel();
    callback_ = std::move(callback);
  }

  // Turns every closure handed out so far into a no-op and releases the
  // stored closure.
  void Cancel() {
    weak_factory_.InvalidateWeakPtrs();
    callback_.Reset();
  }

  // A closure that runs the stored one unless it was cancelled or another
  // handed-out closure ran first; an empty closure when nothing is stored.
  OnceClosure callback() const {
    if (callback_.is_null())
      return OnceClosure();
    return BindOnce(&CancelableClosure::Forward, weak_factory_.GetWeakPtr());
  }

 private:
  void Forward() {
    // Kill the sibling copies first; the stored closure may then even destroy
    // this object, since nothing here is touched after it runs.
    weak_factory_.InvalidateWeakPtrs();
    OnceClosure callback = std::move(callback_);
    callback.RunOnce();
  }

  OnceClosure callback_;
  WeakPtrFactory<CancelableClosure> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_CANCELABLE_CALLBACK_H_
