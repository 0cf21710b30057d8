/*
 * Finds the calling thread's pump by going from its sequence manager through the thread
 * controller, then forwards the watch request to it.
 */
#include "base/message_loop/current_io_thread.h"

#include "base/logging.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller.h"

namespace base {

// static
bool CurrentIoThread::WatchFileDescriptor(int fd,
                                          bool persistent,
                                          int32_t mode,
                                          FdWatchController* controller,
                                          FdWatcher* watcher) {
  sequence_manager::internal::SequenceManagerImpl* manager =
      CurrentThread::Get();
  CHECK(manager) << "no sequence manager on this thread";
  // The controller knows its pump only as a MessagePump, so the type is tested at run time. Any
  // other pump gives null and ends in the CHECK below instead of a call on the wrong type.
  auto* pump = dynamic_cast<MessagePumpKqueue*>(
      manager->controller()->GetBoundMessagePump());
  CHECK(pump) << "the thread's message pump is not an I/O pump";
  return pump->WatchFileDescriptor(fd, persistent, mode, controller, watcher);
}

}  // namespace base
