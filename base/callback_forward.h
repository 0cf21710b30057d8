// Forward declarations of the callback handles, for headers that only pass
// callbacks around. Include "base/callback.h" to run them and "base/bind.h"
// to make them.
#ifndef BASE_CALLBACK_FORWARD_H_
#define BASE_CALLBACK_FORWARD_H_

namespace base {

class Callback;

template <typename Signature>
class OnceCallback;

template <typename Signature>
class RepeatingCallback;

// A callback taking and returning nothing, run at most once.
using OnceClosure = OnceCallback<void()>;

// A callback taking and returning nothing, runnable any number of times.
using RepeatingClosure = RepeatingCallback<void()>;

}  // namespace base

#endif  // BASE_CALLBACK_FORWARD_H_
