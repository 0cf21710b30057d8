// CallbackExecutor: delivers listener callbacks to the application on the
// platform's main thread. Each voice object makes one and hands it every
// listener call as a closure; the executor queues the closure on a platform
// dispatch queue (the main queue unless SetQueue chose another) and runs it
// there inside an autorelease pool. "nuvela_main" is not involved.
//
//   base::RefPtr<nuvela::CallbackExecutor> executor =
//       nuvela::CreateCallbackExecutor();
//   executor->PostTask(FROM_HERE,
//                      base::BindOnce(&Listener::OnStarted, weak_listener));
//   // later, on the main thread, inside a fresh autorelease pool
//
// On Linux the main queue is served as the platform layer's dispatch.h
// describes (a run call, or a background thread when the program runs none).
//
// Threading: PostTask and SetQueue may be called from any thread. Closures
// run one at a time in posting order (the queues are serial), never inside
// PostTask. Once SetQueue returns, closures posted later never reach the old
// queue. The executor may be destroyed with closures queued: each queued item
// owns its closure.
#ifndef NUVELA_BASE_CORE_CALLBACK_EXECUTOR_H_
#define NUVELA_BASE_CORE_CALLBACK_EXECUTOR_H_

#include <mutex>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "platform/dispatch/dispatch.h"

namespace nuvela {

class CallbackExecutor : public base::RefCountedThreadSafe<CallbackExecutor> {
 public:
  CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  // Targets |queue| (retained); null drops every later closure.
  virtual void SetQueue(dispatch_queue_t queue);

  // Queues |task| on the target queue and leaves the handle empty; an empty
  // closure is ignored, and without a target queue the closure stays in the
  // caller's handle.
  virtual void PostTask(const base::Location& from_here,
                        base::OnceClosure& task);

 protected:
  friend class base::RefCountedThreadSafe<CallbackExecutor>;
  virtual ~CallbackExecutor();

 private:
  std::recursive_mutex lock_;
  dispatch_queue_t queue_;  // retained; null once cleared
};

// A new executor targeting the main queue.
base::RefPtr<CallbackExecutor> CreateCallbackExecutor();

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_CALLBACK_EXECUTOR_H_
