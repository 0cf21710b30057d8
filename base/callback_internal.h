// The shared, reference-counted part of a callback. Only the callback handles
// (base/callback.h) and the binding code (base/bind_internal.h) use it.
//
// A CallbackState is the header of one heap allocation; the binding code
// derives a class per binding site that appends the functor and the bound
// arguments, so the whole callback costs one allocation. The header carries
// three function pointers generated for that class: invoke (run the functor
// with the bound and the run arguments), destroy (delete the whole block) and
// the cancellation query.
//
// Threading: the reference count is atomic, so handles sharing one state may
// be copied and released on different threads; destroy runs exactly once, on
// the thread that releases the last reference.
#ifndef BASE_CALLBACK_INTERNAL_H_
#define BASE_CALLBACK_INTERNAL_H_

#include "base/atomic_ref_count.h"
#include "base/compiler_specific.h"

namespace base {
namespace internal {

// What a cancellation query asks (mode 0 or 1).
enum class CancellationQueryMode : int {
  // True when running the callback would certainly do nothing.
  kIsCancelled = 0,
  // False only when the callback is known to do nothing; true may be stale
  // when asked off the sequence that invalidates its receiver.
  kMaybeValid = 1,
};

class CallbackState {
 public:
  // The invoke function is stored type-erased; the typed handle casts it back
  // to R (*)(CallbackState*, Args&&...) of its own signature.
  using InvokeFuncStorage = void (*)();
  // Destroys the functor and the bound arguments and frees the block.
  using DestroyFunc = void (*)(CallbackState*);
  // Answers a CancellationQueryMode.
  using CancellationQueryFunc = bool (*)(const CallbackState*,
                                         CancellationQueryMode);

  // A state with one reference and the default query (never cancelled, may
  // be valid).
  CallbackState(InvokeFuncStorage invoke, DestroyFunc destroy);
  // A state with one reference and the given query.
  CallbackState(InvokeFuncStorage invoke,
                DestroyFunc destroy,
                CancellationQueryFunc query);
  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  // Takes one more reference. A state whose count already reached zero is
  // never revived: doing so stops the process.
  void AddRef() {
    if (UNLIKELY(ref_count_.Increment() <= 0))
      OnAddRefToDeadState();
  }

  // Drops one reference; the last one runs destroy.
  void Release() {
    if (ref_count_.Decrement())
      destroy_(this);
  }

  bool IsCancelled() const {
    return query_(this, CancellationQueryMode::kIsCancelled);
  }
  bool MaybeValid() const {
    return query_(this, CancellationQueryMode::kMaybeValid);
  }

  InvokeFuncStorage invoke() const { return invoke_; }

 protected:
  // Only destroy, which knows the concrete type, deletes a state.
  ~CallbackState() = default;

 private:
  [[noreturn]] static void OnAddRefToDeadState();

  AtomicRefCount ref_count_;
  InvokeFuncStorage invoke_;
  DestroyFunc destroy_;
  CancellationQueryFunc query_;
};

// The query of callbacks that are not bound to a weak receiver.
bool DefaultCancellationQuery(const CallbackState* state,
                              CancellationQueryMode mode);

// Stops the process: running or querying an empty callback.
[[noreturn]] void OnEmptyCallbackUsed(const char* operation);

}  // namespace internal
}  // namespace base

#endif  // BASE_CALLBACK_INTERNAL_H_
