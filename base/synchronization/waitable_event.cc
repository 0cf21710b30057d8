#include "base/synchronization/waitable_event.h"

#include <limits>

#include "base/mac/mach_logging.h"

namespace base {

namespace {

// A bare message as received: header and trailer, 32 bytes.
struct BareReceive {
  mach_msg_header_t header;
  mach_msg_trailer_t trailer;
};

constexpr mach_msg_timeout_t kLongestTimeout =
    std::numeric_limits<mach_msg_timeout_t>::max();

// Whole milliseconds of |delta|, rounded up, as a receive time-out. Longer
// waits than a time-out can express are split into several receives.
mach_msg_timeout_t ToTimeout(TimeDelta delta) {
  int64_t milliseconds = delta.ToMillisecondsRoundedUp();
  if (milliseconds <= 0)
    return 0;
  if (milliseconds >= kLongestTimeout)
    return kLongestTimeout;
  return static_cast<mach_msg_timeout_t>(milliseconds);
}

}  // namespace

WaitableEvent::WaitableEvent(ResetPolicy reset_policy,
                             InitialState initial_state)
    : policy_(reset_policy) {
  // A queue of one message makes a second Signal() a no-op and lets Reset()
  // clear the state with one receive.
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT | MPO_QLIMIT;
  options.mpl.mpl_qlimit = 1;
  mach_port_t name = MACH_PORT_NULL;
  kern_return_t kr = mach_port_construct(mach_task_self(), &options, 0, &name);
  MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_construct";

  receive_right_ = MakeRefCounted<ReceiveRight>(name);
  send_right_.reset(name);

  if (initial_state == InitialState::SIGNALED)
    Signal();
}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  mach_msg_header_t message = {};
  message.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0u);
  message.msgh_size = sizeof(message);
  message.msgh_remote_port = send_right_.get();
  // A full queue means the event is already signalled.
  kern_return_t kr =
      mach_msg(&message, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof(message), 0,
               MACH_PORT_NULL, 0, MACH_PORT_NULL);
  MACH_CHECK(kr == KERN_SUCCESS || kr == MACH_SEND_TIMED_OUT, kr) << "mach_msg";
}

void WaitableEvent::Reset() {
  PeekPort(receive_right_->Name(), true);
}

bool WaitableEvent::IsSignaled() {
  return PeekPort(receive_right_->Name(), policy_ == ResetPolicy::AUTOMATIC);
}

void WaitableEvent::Wait() {
  // Without a limit the wait ends only when signalled.
  const bool signaled = TimedWait(TimeDelta::Max());
  DCHECK(signaled);
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta) {
  if (wait_delta <= TimeDelta())
    return IsSignaled();

  const bool finite = !wait_delta.is_max();
  mach_msg_option_t options = MACH_RCV_MSG;
  mach_msg_timeout_t timeout = MACH_MSG_TIMEOUT_NONE;
  TimeTicks deadline;
  if (finite) {
    options |= MACH_RCV_TIMEOUT | MACH_RCV_INTERRUPT;
    deadline = TimeTicks::Now() + wait_delta;
    timeout = ToTimeout(wait_delta);
  }

  // An automatic event takes the message; a manual one asks for it with no
  // room, so that it stays queued and the receive reports it as too large.
  BareReceive message = {};
  mach_msg_size_t size = sizeof(message);
  if (policy_ == ResetPolicy::MANUAL) {
    options |= MACH_RCV_LARGE;
    size = 0;
  }

  kern_return_t kr;
  for (;;) {
    kr = mach_msg(&message.header, options, 0, size, receive_right_->Name(),
                  timeout, MACH_PORT_NULL);
    // Only finite waits get here again: an interrupted one, or one longer
    // than a single time-out. They go on with the time that remains.
    bool resume = kr == MACH_RCV_INTERRUPTED ||
                  (kr == MACH_RCV_TIMED_OUT && timeout == kLongestTimeout &&
                   TimeTicks::Now() < deadline);
    if (!resume)
      break;
    timeout = ToTimeout(deadline - TimeTicks::Now());
  }

  if (kr == KERN_SUCCESS ||
      (policy_ == ResetPolicy::MANUAL && kr == MACH_RCV_TOO_LARGE)) {
    return true;
  }
  MACH_CHECK(kr == MACH_RCV_TIMED_OUT, kr) << "mach_msg";
  return false;
}

// static
bool WaitableEvent::PeekPort(mach_port_t port, bool dequeue) {
  if (dequeue) {
    BareReceive message = {};
    kern_return_t kr =
        mach_msg(&message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                 sizeof(message), port, 0, MACH_PORT_NULL);
    if (kr == KERN_SUCCESS)
      return true;
    MACH_CHECK(kr == MACH_RCV_TIMED_OUT, kr) << "mach_msg";
    return false;
  }

  mach_port_seqno_t sequence = 0;
  mach_msg_size_t size;
  mach_msg_id_t id;
  mach_msg_trailer_t trailer;
  mach_msg_type_number_t trailer_size = sizeof(trailer);
  kern_return_t kr = mach_port_peek(
      mach_task_self(), port, MACH_MSG_TRAILER_FORMAT_0, &sequence, &size, &id,
      reinterpret_cast<mach_msg_trailer_info_t>(&trailer), &trailer_size);
  if (kr == KERN_SUCCESS)
    return true;
  MACH_CHECK(kr == KERN_FAILURE, kr) << "mach_port_peek";
  return false;
}

}  // namespace base
