// kqueue for Linux: the part of the BSD event multiplexer that the message
// pumps use, built on epoll. A kqueue watches descriptors for read and write
// readiness and Mach port sets for queued messages, and sleeps until one is
// ready or a time-out passes.
//
//   int kq = kqueue();
//   struct kevent64_s change;
//   EV_SET64(&change, fd, EVFILT_READ, EV_ADD, 0, 0, /*udata=*/7, 0, 0);
//   kevent64(kq, &change, 1, nullptr, 0, 0, nullptr);     // 0: registered
//   struct kevent64_s event;
//   kevent64(kq, nullptr, 0, &event, 1, 0, nullptr);      // 1 once readable;
//                                            // event.ident == fd, udata == 7
//   close(kq);
//
// Filters: EVFILT_READ and EVFILT_WRITE on a descriptor (ident = the fd; a
// hang-up or error makes both ready and adds EV_EOF), EVFILT_MACHPORT on a port set (ident = the
// set; ready while a member has a message; the event's data is the name of
// such a member, see platform/mach/mach_port_set_watch.h). Events are
// level-triggered: a ready registration is reported by every call until the
// condition ends, except with EV_ONESHOT, which deletes the registration when
// it is reported.
//
// Differences from the real call: flags other than EV_ADD, EV_DELETE and
// EV_ONESHOT, and every fflags value, are refused with EINVAL; regular files
// cannot be watched (EPERM, as epoll refuses them). Closing a watched
// descriptor ends its registrations, as with a real kqueue, also while a
// duplicate keeps the file open; the stand-in notices at the next report or
// registration of that number, and each report of a descriptor costs it one
// more system call (re-arming, which is also the check). A descriptor
// event's data is 0, not the bytes readable or the room to write: asking
// would cost a system call per report (FIONREAD tells the bytes readable).
// Time-outs are rounded up to whole milliseconds. A kqueue
// that watches only port sets answers a call that need not sleep from the
// sets alone, without a system call, so such a call on a closed kqueue
// descriptor may not fail with EBADF. A wait that would sleep on port sets
// alone first watches them for a few microseconds, which is cheaper than
// being woken when a message follows closely; one that waits for a single
// port set and nothing else then sleeps on the set's futex word instead of
// in epoll (a change made meanwhile by another thread wakes it).
//
// Threading: any thread may call kevent64; registrations may change while
// another thread waits.
#ifndef PLATFORM_SYS_EVENT_H_
#define PLATFORM_SYS_EVENT_H_

#include <stdint.h>
#include <time.h>

// One change (in) or one event (out); 48 bytes.
struct kevent64_s {
  uint64_t ident;   // The descriptor or port set watched.
  int16_t filter;   // EVFILT_*.
  uint16_t flags;   // EV_* actions in, EV_* state out.
  uint32_t fflags;  // Filter flags; must be 0.
  int64_t data;     // Filter data out; an errno value with EV_ERROR.
  uint64_t udata;   // The caller's value, returned with the events.
  uint64_t ext[2];  // Unused; returned as 0.
};

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_MACHPORT (-8)

// Actions.
#define EV_ADD 0x0001      // Registers, or replaces the registration.
#define EV_DELETE 0x0002   // Removes the registration (ENOENT when none).
#define EV_ONESHOT 0x0010  // Delete once reported.
// States returned with an event.
#define EV_ERROR 0x4000  // The change failed; data holds the errno value.
#define EV_EOF 0x8000    // The descriptor hung up or failed.

// kevent64 flags: do not wait, report only what is ready now.
#define KEVENT_FLAG_IMMEDIATE 0x000001

#define EV_SET64(kevp, a, b, c, d, e, f, g, h) \
  do {                                         \
    struct kevent64_s* __kevp = (kevp);        \
    __kevp->ident = (a);                       \
    __kevp->filter = (b);                      \
    __kevp->flags = (c);                       \
    __kevp->fflags = (d);                      \
    __kevp->data = (e);                        \
    __kevp->udata = (f);                       \
    __kevp->ext[0] = (g);                      \
    __kevp->ext[1] = (h);                      \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif

// A new, empty kqueue: a close-on-exec descriptor that close() frees; or -1
// with errno set.
int kqueue(void);

// Applies the |nchanges| changes in order, then, when |nevents| > 0, waits
// for ready registrations and stores up to |nevents| of them. A failed change
// is stored as an event with EV_ERROR and data = errno when there is room
// (the call then returns at once), otherwise the call fails with that errno.
// Waits without limit when |timeout| is null, not at all with
// KEVENT_FLAG_IMMEDIATE; never waits when |nevents| is 0. Returns the number
// of events stored (0: the time-out passed), or -1 with errno: EBADF (|kq| is
// no kqueue), EINTR (a signal arrived; nothing was waited for after it),
// EINVAL (bad flags or time-out).
int kevent64(int kq,
             const struct kevent64_s* changelist,
             int nchanges,
             struct kevent64_s* eventlist,
             int nevents,
             unsigned int flags,
             const struct timespec* timeout);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_SYS_EVENT_H_
