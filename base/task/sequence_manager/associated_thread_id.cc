/*
 * Stores the calling thread's id in one atomic and compares it with a caller's id; a later bind
 * replaces the earlier one.
 */
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base {
namespace sequence_manager {
namespace internal {

void AssociatedThreadId::BindToCurrentThread() {
  thread_id_.store(PlatformThread::CurrentId(), std::memory_order_release);
}

bool AssociatedThreadId::IsBoundToCurrentThread() const {
  return thread_id() == PlatformThread::CurrentId();
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
