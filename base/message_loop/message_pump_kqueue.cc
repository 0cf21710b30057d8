#include "base/message_loop/message_pump_kqueue.h"

#include <errno.h>

#include <algorithm>

#include "base/logging.h"
#include "base/mac/mach_logging.h"
#include "platform/foundation/ns_autorelease_pool.h"

namespace base {

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// kevent64 with changes only, retried when a signal interrupts it.
int ApplyChanges(int kq, const kevent64_s* changes, int count) {
  int result;
  do {
    result = kevent64(kq, changes, count, nullptr, 0, 0, nullptr);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The kevent64 time-out for a wait from |now| until |run_time|; a time in
// the past gives zero, so the wait returns at once.
timespec TimeoutUntil(TimeTicks run_time, TimeTicks now) {
  int64_t us = std::max<int64_t>((run_time - now).InMicroseconds(), 0);
  timespec timeout;
  if (us < kMicrosecondsPerSecond) {
    timeout.tv_sec = 0;
    timeout.tv_nsec = us * 1000;
  } else {
    timeout.tv_sec = us / kMicrosecondsPerSecond;
    timeout.tv_nsec = (us % kMicrosecondsPerSecond) * 1000;
  }
  return timeout;
}

}  // namespace

// --- FdWatchController ------------------------------------------------------

MessagePumpKqueue::FdWatchController::FdWatchController(
    const Location& from_here)
    : from_here_(from_here) {}

MessagePumpKqueue::FdWatchController::~FdWatchController() {
  StopWatchingFileDescriptor();
}

bool MessagePumpKqueue::FdWatchController::StopWatchingFileDescriptor() {
  if (!pump_)
    return true;
  return pump_->StopWatchingFileDescriptor(this);
}

void MessagePumpKqueue::FdWatchController::Init(WeakPtr<MessagePumpKqueue> pump,
                                                int fd,
                                                int32_t mode,
                                                FdWatcher* watcher) {
  DCHECK_NE(fd, -1);
  DCHECK(!watcher_);
  DCHECK(watcher);
  pump_ = std::move(pump);
  fd_ = fd;
  mode_ = mode;
  watcher_ = watcher;
}

void MessagePumpKqueue::FdWatchController::Reset() {
  fd_ = -1;
  mode_ = 0;
  watcher_ = nullptr;
  pump_ = nullptr;
}

// --- WatchMap ---------------------------------------------------------------

uint64_t MessagePumpKqueue::WatchMap::Add(FdWatchController* controller) {
  entries_[++last_id_] = controller;
  return last_id_;
}

MessagePumpKqueue::FdWatchController* MessagePumpKqueue::WatchMap::Lookup(
    uint64_t id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || IsRemoved(id))
    return nullptr;
  return it->second;
}

void MessagePumpKqueue::WatchMap::Remove(uint64_t id) {
  if (iteration_depth_ == 0) {
    entries_.erase(id);
  } else if (entries_.count(id) && !IsRemoved(id)) {
    removed_.push_back(id);
  }
}

void MessagePumpKqueue::WatchMap::RemoveAll(FdWatchController* controller) {
  ++iteration_depth_;
  for (const auto& entry : entries_) {
    if (entry.second == controller)
      Remove(entry.first);
  }
  if (--iteration_depth_ == 0)
    Compact();
}

bool MessagePumpKqueue::WatchMap::IsRemoved(uint64_t id) const {
  return std::find(removed_.begin(), removed_.end(), id) != removed_.end();
}

void MessagePumpKqueue::WatchMap::Compact() {
  for (uint64_t id : removed_)
    entries_.erase(id);
  removed_.clear();
}

// --- MessagePumpKqueue ------------------------------------------------------

MessagePumpKqueue::MessagePumpKqueue() : kqueue_(kqueue()) {
  if (!kqueue_.is_valid())
    kqueue_.reset(kqueue());
  // Without a kqueue the pump could never sleep.
  PCHECK(kqueue_.is_valid()) << "kqueue";

  mach_port_t port;
  kern_return_t kr =
      mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_allocate";
  wakeup_.reset(port);

  kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &port);
  MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_allocate PORT_SET";
  port_set_.reset(port);

  kr =
      mach_port_insert_member(mach_task_self(), wakeup_.get(), port_set_.get());
  MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_insert_member";

  kevent64_s event = {};
  EV_SET64(&event, port_set_.get(), EVFILT_MACHPORT, EV_ADD, 0, 0, 0, 0, 0);
  // Without the port set registered, ScheduleWork could never wake the pump.
  PCHECK(ApplyChanges(kqueue_.get(), &event, 1) == 0) << "kevent64 PORT_SET";
}

MessagePumpKqueue::~MessagePumpKqueue() = default;

void MessagePumpKqueue::Run(Delegate* delegate) {
  const bool outer_keep_running = keep_running_.exchange(true);
  while (keep_running_) {
    NSAutoreleasePool pool;

    // Without watched descriptors the only event is the wake-up message,
    // which the wait below takes when one is queued: a poll would be a
    // system call per task that finds nothing. Right after a wait the
    // descriptors were just looked at; the next look comes after one batch
    // of tasks at the latest.
    bool did_work = event_count_ > 1 && !events_collected_ &&
                    DoInternalWork(nullptr);
    if (!keep_running_)
      break;

    events_collected_ = false;
    Delegate::NextWorkInfo next = delegate->DoWork();
    if (!keep_running_)
      break;
    if (did_work || next.is_immediate())
      continue;

    bool did_idle_work = delegate->DoIdleWork();
    if (!keep_running_)
      break;
    if (did_idle_work)
      continue;

    DrainWakeUp();
    DoInternalWork(&next);
    events_collected_ = true;
  }
  keep_running_ = outer_keep_running;
}

void MessagePumpKqueue::Quit() {
  // Called on the pump's thread from a task or callback: Run looks at the
  // flag before it would sleep, so no wake-up message (and no extra poll
  // to take it) is needed.
  keep_running_ = false;
}

void MessagePumpKqueue::ScheduleWork() {
  mach_msg_header_t message = {};
  message.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND_ONCE, 0u);
  message.msgh_size = sizeof(message);
  message.msgh_remote_port = wakeup_.get();
  kern_return_t kr = mach_msg_send(&message);
  if (kr != KERN_SUCCESS)
    mach_msg_destroy(&message);
}

void MessagePumpKqueue::ScheduleDelayedWork(
    const TimeTicks& /*delayed_work_time*/) {}

bool MessagePumpKqueue::WatchFileDescriptor(int fd,
                                            bool persistent,
                                            int32_t mode,
                                            FdWatchController* controller,
                                            FdWatcher* watcher) {
  DCHECK_GE(fd, 0);
  DCHECK(controller);
  DCHECK(watcher);
  DCHECK(mode & WATCH_READ_WRITE);
  if (controller->fd() != -1 && controller->fd() != fd)
    return false;
  StopWatchingFileDescriptor(controller);

  const uint64_t id = fd_controllers_.Add(controller);
  const uint16_t flags = persistent ? EV_ADD : (EV_ADD | EV_ONESHOT);
  kevent64_s events[2];
  int count = 0;
  if (mode & WATCH_READ)
    EV_SET64(&events[count++], fd, EVFILT_READ, flags, 0, 0, id, 0, 0);
  if (mode & WATCH_WRITE)
    EV_SET64(&events[count++], fd, EVFILT_WRITE, flags, 0, 0, id, 0, 0);

  if (ApplyChanges(kqueue_.get(), events, count) < 0) {
    PLOG(ERROR) << "kevent64";
    fd_controllers_.Remove(id);
    // A read registered before a refused write must not outlive the watch.
    if (count == 2) {
      EV_SET64(&events[0], fd, EVFILT_READ, EV_DELETE, 0, 0, 0, 0, 0);
      ApplyChanges(kqueue_.get(), events, 1);
    }
    return false;
  }
  event_count_ += count;
  controller->Init(weak_factory_.GetWeakPtr(), fd, mode, watcher);
  return true;
}

bool MessagePumpKqueue::StopWatchingFileDescriptor(
    FdWatchController* controller) {
  const int fd = controller->fd();
  const int32_t mode = controller->mode();
  controller->Reset();
  if (fd == -1)
    return true;

  kevent64_s events[2];
  int count = 0;
  if (mode & WATCH_READ)
    EV_SET64(&events[count++], fd, EVFILT_READ, EV_DELETE, 0, 0, 0, 0, 0);
  if (mode & WATCH_WRITE)
    EV_SET64(&events[count++], fd, EVFILT_WRITE, EV_DELETE, 0, 0, 0, 0, 0);
  int result = ApplyChanges(kqueue_.get(), events, count);
  fd_controllers_.RemoveAll(controller);
  event_count_ -= count;
  return result >= 0;
}

bool MessagePumpKqueue::DoInternalWork(Delegate::NextWorkInfo* next) {
  if (events_.size() < event_count_)
    events_.resize(event_count_);

  unsigned int flags = 0;
  timespec timeout_storage = {};
  timespec* timeout = nullptr;
  if (!next) {
    flags = KEVENT_FLAG_IMMEDIATE;
    timeout = &timeout_storage;
  } else if (!next->delayed_run_time.is_max()) {
    if (next->recent_now.is_null())
      next->recent_now = TimeTicks::Now();
    timeout_storage = TimeoutUntil(next->delayed_run_time, next->recent_now);
    timeout = &timeout_storage;
  }

  int count;
  for (;;) {
    count = kevent64(kqueue_.get(), nullptr, 0, events_.data(),
                     static_cast<int>(events_.size()), flags, timeout);
    if (count >= 0 || errno != EINTR)
      break;
    if (next && timeout) {
      next->recent_now = TimeTicks::Now();
      timeout_storage = TimeoutUntil(next->delayed_run_time, next->recent_now);
    }
  }
  if (count < 0) {
    PLOG(ERROR) << "kevent64";
    count = 0;
  }
  return ProcessEvents(count);
}

void MessagePumpKqueue::DrainWakeUp() {
  if (!wakeup_pending_)
    return;
  wakeup_pending_ = false;
  wakeup_buffer_.header.msgh_size = sizeof(wakeup_buffer_);
  wakeup_buffer_.header.msgh_local_port = wakeup_.get();
  kern_return_t kr = mach_msg_receive(&wakeup_buffer_.header);
  MACH_LOG_IF(ERROR, kr != KERN_SUCCESS, kr) << "mach_msg_receive wakeup";
}

bool MessagePumpKqueue::ProcessEvents(int count) {
  if (count == 0)
    return false;
  // A watcher may run a nested loop that waits again: it gets a buffer of
  // its own while this one is walked, and the larger one is kept.
  std::vector<kevent64_s> ready;
  ready.swap(events_);
  bool did_work = false;
  for (int i = 0; i < count; ++i) {
    const kevent64_s& event = ready[i];
    if (event.filter == EVFILT_READ || event.filter == EVFILT_WRITE) {
      did_work = true;
      FdWatchController* controller = fd_controllers_.Lookup(event.udata);
      if (!controller)
        continue;
      FdWatcher* watcher = controller->watcher_;
      if (event.flags & EV_ONESHOT) {
        controller->Reset();
        fd_controllers_.Remove(event.udata);
        --event_count_;
      }
      const int fd = static_cast<int>(event.ident);
      if (event.filter == EVFILT_WRITE)
        watcher->OnFileCanWriteWithoutBlocking(fd);
      else
        watcher->OnFileCanReadWithoutBlocking(fd);
    } else if (event.filter == EVFILT_MACHPORT) {
      DCHECK_EQ(static_cast<int64_t>(wakeup_.get()), event.data);
      // Taken off the port before the next sleep, not now: the work it
      // announces runs first.
      wakeup_pending_ = true;
    } else {
      NOTREACHED() << "unexpected kevent filter " << event.filter;
    }
  }
  if (ready.size() > events_.size())
    events_.swap(ready);
  return did_work;
}

}  // namespace base
