/*
 * Moves each closure into a heap box and hands it to the target dispatch queue, which later runs
 * it and frees the box. The executor owns one retain on its current target, and lock_ covers both
 * swapping the target and posting to it.
 */
#include "nuvela_base/core/callback_executor.h"

#include <memory>
#include <utility>

#include "platform/objc/objc_autorelease.h"

namespace nuvela {

namespace {

// Runs one queued closure inside its own autorelease pool, then frees it.
void RunBoxedClosure(void* context) {
  // Takes back the box that PostTask released into the raw pointer; it is freed on return, after
  // the pool is popped.
  std::unique_ptr<base::OnceClosure> box(
      static_cast<base::OnceClosure*>(context));
  void* pool = objc_autoreleasePoolPush();
  std::move(*box).RunOnce();
  objc_autoreleasePoolPop(pool);
}

}  // namespace

CallbackExecutor::CallbackExecutor() : queue_(dispatch_get_main_queue()) {
  dispatch_retain(queue_);
}

CallbackExecutor::~CallbackExecutor() {
  dispatch_queue_t queue;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    queue = queue_;
    queue_ = nullptr;
  }
  if (queue)
    dispatch_release(queue);
}

void CallbackExecutor::SetQueue(dispatch_queue_t queue) {
  // Retained before the old target is released, so setting the same queue again cannot drop its
  // last reference.
  if (queue)
    dispatch_retain(queue);
  dispatch_queue_t old;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    old = queue_;
    queue_ = queue;
  }
  if (old)
    dispatch_release(old);
}

void CallbackExecutor::PostTask(const base::Location& /*from_here*/,
                                base::OnceClosure& task) {
  if (!task)
    return;
  // Held across the dispatch call, so a concurrent SetQueue cannot release the queue in between.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!queue_)
    return;
  dispatch_async_f(queue_, new base::OnceClosure(std::move(task)),
                   &RunBoxedClosure);
}

base::RefPtr<CallbackExecutor> CreateCallbackExecutor() {
  return base::MakeRefCounted<CallbackExecutor>();
}

}  // namespace nuvela
