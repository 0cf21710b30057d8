// WaitableEvent: a two-state signal between threads.
//
//   WaitableEvent started(WaitableEvent::ResetPolicy::MANUAL,
//                         WaitableEvent::InitialState::NOT_SIGNALED);
//   // Worker thread:
//   started.Signal();
//   // Starting thread:
//   started.Wait();                                        // returns at once
//   bool ok = started.TimedWait(TimeDelta::FromSeconds(1)); // true
//
// A MANUAL event stays signalled until Reset(): every wait returns while it
// is. An AUTOMATIC event is consumed by the first wait that sees it, so one
// Signal() releases exactly one waiter. Signals do not accumulate: signalling
// a signalled event changes nothing.
//
// The event is a Mach port with a queue of one message; the queued message is
// the signalled state. Time-outs are rounded up to whole milliseconds.
//
// Memory: everything a thread did before Signal() is visible to a thread
// once its Wait() returns, or its TimedWait() or IsSignaled() returns true,
// because of that signal. A TimedWait that times out orders nothing.
// TimedWait's result is [[nodiscard]]: a caller that waited with a limit
// must handle the time-out.
//
// Any thread may Signal, Reset, or wait. The event must outlive every call
// made on it.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <stdint.h>

#include "base/mac/scoped_mach_port.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

// A signal that threads can wait for, with or without a time limit.
class WaitableEvent {
 public:
  enum class ResetPolicy : int32_t {
    MANUAL = 0,     // Signalled until Reset().
    AUTOMATIC = 1,  // The first wait that sees the signal consumes it.
  };
  enum class InitialState : int32_t {
    SIGNALED = 0,
    NOT_SIGNALED = 1,
  };

  WaitableEvent(ResetPolicy reset_policy, InitialState initial_state);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  // Puts the event in the signalled state; a no-op when it already is.
  void Signal();
  // Puts the event in the non-signalled state.
  void Reset();
  // Whether the event is signalled. Consumes the signal of an AUTOMATIC
  // event, like a wait that does not block.
  bool IsSignaled();
  // Blocks until the event is signalled.
  void Wait();
  // Blocks until the event is signalled (true) or |wait_delta| has passed
  // (false). A |wait_delta| of zero or less does not block; TimeDelta::Max()
  // waits without limit.
  [[nodiscard]] bool TimedWait(TimeDelta wait_delta);

 private:
  // The event's receive right, shared with whatever waits on the port.
  class ReceiveRight : public RefCountedThreadSafe<ReceiveRight> {
   public:
    explicit ReceiveRight(mach_port_t name) : right_(name) {}
    ReceiveRight(const ReceiveRight&) = delete;
    ReceiveRight& operator=(const ReceiveRight&) = delete;

    mach_port_t Name() const { return right_.get(); }

   private:
    friend class RefCountedThreadSafe<ReceiveRight>;
    ~ReceiveRight() = default;

    mac::ScopedMachReceiveRight right_;
  };

  // Whether a message is queued on |port|; |dequeue| also takes it off.
  static bool PeekPort(mach_port_t port, bool dequeue);

  const ResetPolicy policy_;
  RefPtr<ReceiveRight> receive_right_;
  mac::ScopedMachSendRight send_right_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
