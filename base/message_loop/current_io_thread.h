// CurrentIoThread: descriptor watching on the calling thread's I/O pump, for
// the socket code. The thread must run tasks through a sequence manager
// bound to a MessagePumpKqueue (pump type IO).
//
//   base::CurrentIoThread::FdWatchController controller(FROM_HERE);
//   base::CurrentIoThread::WatchFileDescriptor(
//       fd, /*persistent=*/true, base::CurrentIoThread::WATCH_READ,
//       &controller, &watcher);   // watcher's callbacks run on this thread
//   ...
//   controller.StopWatchingFileDescriptor();
//
// Threading: the calling thread's pump only; controllers are used on it.
#ifndef BASE_MESSAGE_LOOP_CURRENT_IO_THREAD_H_
#define BASE_MESSAGE_LOOP_CURRENT_IO_THREAD_H_

#include "base/message_loop/message_pump_kqueue.h"

namespace base {

class CurrentIoThread {
 public:
  using FdWatchController = MessagePumpKqueue::FdWatchController;
  using FdWatcher = MessagePumpKqueue::FdWatcher;
  using Mode = MessagePumpKqueue::Mode;
  static constexpr Mode WATCH_READ = MessagePumpKqueue::WATCH_READ;
  static constexpr Mode WATCH_WRITE = MessagePumpKqueue::WATCH_WRITE;
  static constexpr Mode WATCH_READ_WRITE = MessagePumpKqueue::WATCH_READ_WRITE;

  CurrentIoThread() = delete;

  // MessagePumpKqueue::WatchFileDescriptor on the calling thread's pump.
  // Stops the process when the thread has no sequence manager or its pump is
  // not a MessagePumpKqueue.
  static bool WatchFileDescriptor(int fd,
                                  bool persistent,
                                  int32_t mode,
                                  FdWatchController* controller,
                                  FdWatcher* watcher);
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_CURRENT_IO_THREAD_H_
