/*
 * Looks up the calling thread's sequence manager and forwards the queue-time option to it; nothing
 * is cached here.
 */
#include "base/task/current_thread.h"

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"

namespace base {

// static
sequence_manager::internal::SequenceManagerImpl* CurrentThread::Get() {
  return sequence_manager::internal::SequenceManagerImpl::GetCurrent();
}

// static
void CurrentThread::SetTaskQueueOption(bool add_queue_time) {
  sequence_manager::internal::SequenceManagerImpl* manager = Get();
  // Get() returns null on a thread without a manager, so this must precede the call below.
  CHECK(manager) << "SetTaskQueueOption on a thread without a sequence manager";
  manager->SetAddQueueTimeToTasks(add_queue_time);
}

}  // namespace base
