// MessagePumpKqueue: the I/O pump. It sleeps in kevent64 on a kqueue that
// watches a port set holding a private Mach wake-up port, so another thread
// wakes it by sending a message; the next delayed run time is the kevent64
// time-out, so delayed work needs no timer. It also watches descriptors for
// the socket code.
//
//   class Reader : public base::MessagePumpKqueue::FdWatcher { ... };
//   base::MessagePumpKqueue pump;
//   base::MessagePumpKqueue::FdWatchController controller(FROM_HERE);
//   pump.WatchFileDescriptor(fd, /*persistent=*/true,
//                            base::MessagePumpKqueue::WATCH_READ, &controller,
//                            &reader);
//   pump.Run(&delegate);  // reader.OnFileCanReadWithoutBlocking(fd) whenever
//                         // fd is readable, delegate.DoWork() for tasks
//
// Threading: ScheduleWork may be called from any thread; Quit and everything
// else, including watch controllers and watcher callbacks, belong to the
// pump's thread (as for every MessagePump).
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_KQUEUE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_KQUEUE_H_

#include <stdint.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "base/files/scoped_file.h"
#include "base/location.h"
#include "base/mac/scoped_mach_port.h"
#include "base/memory/weak_ptr.h"
#include "base/message_loop/message_pump.h"
#include "platform/mach/mach.h"
#include "platform/sys/event.h"

namespace base {

class MessagePumpKqueue : public MessagePump {
 public:
  // Directions to watch a descriptor in.
  enum Mode : int32_t {
    WATCH_READ = 1,
    WATCH_WRITE = 2,
    WATCH_READ_WRITE = WATCH_READ | WATCH_WRITE,
  };

  // Implemented by the code that watches a descriptor. Called on the pump's
  // thread each time the descriptor is ready in a watched direction (once,
  // for a watch that is not persistent); the callee may stop or change the
  // watch, or destroy its controller.
  class FdWatcher {
   public:
    // |fd| can be read without blocking (or hung up).
    virtual void OnFileCanReadWithoutBlocking(int fd) = 0;
    // |fd| can be written without blocking (or failed).
    virtual void OnFileCanWriteWithoutBlocking(int fd) = 0;

   protected:
    virtual ~FdWatcher() = default;
  };

  // One watch of one descriptor. Destroying it stops the watch; it may
  // outlive its pump, and then stops without touching it.
  class FdWatchController {
   public:
    explicit FdWatchController(const Location& from_here);
    FdWatchController(const FdWatchController&) = delete;
    FdWatchController& operator=(const FdWatchController&) = delete;
    virtual ~FdWatchController();

    // Stops the watch. True when nothing is watched any more (also when
    // nothing was); false when the kqueue refused to forget the descriptor.
    virtual bool StopWatchingFileDescriptor();

    // Where the controller was created.
    const Location& created_from_location() const { return from_here_; }
    // The descriptor watched, -1 when idle.
    int fd() const { return fd_; }
    // The Mode bits watched, 0 when idle.
    int32_t mode() const { return mode_; }

   private:
    friend class MessagePumpKqueue;

    void Init(WeakPtr<MessagePumpKqueue> pump,
              int fd,
              int32_t mode,
              FdWatcher* watcher);
    void Reset();

    Location from_here_;
    int fd_ = -1;
    int32_t mode_ = 0;
    FdWatcher* watcher_ = nullptr;
    WeakPtr<MessagePumpKqueue> pump_;
  };

  // Stops the process when the wake-up port or port set cannot be made.
  MessagePumpKqueue();
  ~MessagePumpKqueue() override;

  // MessagePump:
  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  // Does nothing: Run takes the next wake-up time from DoWork.
  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override;

  // Watches |fd| in the |mode| directions for |watcher| through
  // |controller|, replacing the controller's current watch of the same
  // descriptor. A watch that is not |persistent| ends after its first event.
  // False (the controller left idle) when the controller watches another
  // descriptor or the kqueue refuses the descriptor.
  bool WatchFileDescriptor(int fd,
                           bool persistent,
                           int32_t mode,
                           FdWatchController* controller,
                           FdWatcher* watcher);

  // The number of kevents registered (the port set and each watched
  // direction); for tests.
  size_t event_count_for_testing() const { return event_count_; }

 private:
  // Maps watch ids to controllers. Ids count up from 1 and are never
  // reused. While an iteration is in progress removals are only recorded:
  // lookups ignore the removed ids, and the entries go when the last
  // iteration ends.
  class WatchMap {
   public:
    uint64_t Add(FdWatchController* controller);
    // The controller of |id|, or null.
    FdWatchController* Lookup(uint64_t id) const;
    void Remove(uint64_t id);
    // Removes every id of |controller|.
    void RemoveAll(FdWatchController* controller);

   private:
    bool IsRemoved(uint64_t id) const;
    void Compact();

    uint64_t last_id_ = 0;
    std::unordered_map<uint64_t, FdWatchController*> entries_;
    int iteration_depth_ = 0;
    std::vector<uint64_t> removed_;
  };

  // Ends |controller|'s watch in the kqueue; returns whether kevent64
  // accepted the deletion.
  bool StopWatchingFileDescriptor(FdWatchController* controller);

  // Waits for events (without |next|: polls) and dispatches them; returns
  // whether any counted as work.
  bool DoInternalWork(Delegate::NextWorkInfo* next);
  bool ProcessEvents(int count);
  // Takes the wake-up message that woke the pump off its port, if one did.
  void DrainWakeUp();

  mac::ScopedMachReceiveRight wakeup_;
  // A header and trailer: room for one wake-up message.
  struct {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
  } wakeup_buffer_ = {};
  // A wake-up message was reported and is still queued.
  bool wakeup_pending_ = false;
  // The last thing the pump did was wait for events: no task ran since, so
  // a poll before the next task would find nothing new.
  bool events_collected_ = false;
  mac::ScopedMachPortSet port_set_;
  WatchMap fd_controllers_;
  ScopedFile kqueue_;
  std::atomic<bool> keep_running_{true};
  size_t event_count_ = 1;
  std::vector<kevent64_s> events_{1};
  WeakPtrFactory<MessagePumpKqueue> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_KQUEUE_H_
