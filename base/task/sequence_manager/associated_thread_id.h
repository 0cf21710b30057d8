// AssociatedThreadId: the shared record of the thread a sequence manager, its
// thread controller and its task queues belong to.
//
//   auto thread = base::MakeRefCounted<AssociatedThreadId>();  // unbound
//   thread->BindToCurrentThread();                 // on the owning thread
//   bool here = thread->IsBoundToCurrentThread();  // from any thread
//
// Threading: bound once on the owning thread; read from any thread (posting
// threads compare it with their own id).
#ifndef BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
#define BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_

#include <atomic>

#include "base/memory/ref_counted.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace sequence_manager {
namespace internal {

class AssociatedThreadId : public RefCountedThreadSafe<AssociatedThreadId> {
 public:
  // An unbound record (thread id 0).
  AssociatedThreadId() = default;
  AssociatedThreadId(const AssociatedThreadId&) = delete;
  AssociatedThreadId& operator=(const AssociatedThreadId&) = delete;

  // Records the calling thread as the owner.
  void BindToCurrentThread();

  // The owner's id, or 0 while unbound.
  PlatformThreadId thread_id() const {
    return thread_id_.load(std::memory_order_acquire);
  }

  // True when bound to the calling thread.
  bool IsBoundToCurrentThread() const;

 private:
  friend class RefCountedThreadSafe<AssociatedThreadId>;
  ~AssociatedThreadId() = default;

  std::atomic<PlatformThreadId> thread_id_{0};
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
