// Watching a Mach port set from an event multiplexer: the Linux addition that
// lets the kqueue stand-in (platform/sys/event.h) sleep in epoll until any
// member of a port set has a message, as EVFILT_MACHPORT does on the real
// platform.
//
//   int fd = mach_port_set_event_fd(set);   // add to epoll, EPOLLIN
//   ...                                    // epoll_wait reports fd readable
//   mach_port_t ready = mach_port_set_ready_member(set);  // then receive
//
// The descriptor is level-triggered: readable exactly while some member port
// has a queued message, and reset when the last one is received, the port
// leaves the set or dies. It belongs to the set: it is closed when the set is
// destroyed, so never read, write or close it. Any thread may call these.
//
// A watcher that finds the ready members itself (the kqueue stand-in) can
// instead take the descriptor as an edge, written only while the watcher
// sleeps, so that a message to a busy watcher costs no system call and a
// wake-up costs the sender one write and the receiver none:
//
//   int fd = mach_port_set_edge_fd(set);    // add to epoll, EPOLLIN|EPOLLET
//   if (mach_port_set_begin_wait(set) == MACH_PORT_NULL)  // nothing queued
//     epoll_wait(...);                     // until the next message's edge
//   mach_port_set_end_wait(set);
//
// The edge is not reset for such a watcher: the descriptor may stay
// readable, and an edge may come after its message was already received.
//
// A watcher that waits for one port set alone needs no descriptor: it sleeps
// on a futex word of the set, so that a wake-up costs the sender one futex
// call and the watcher no epoll:
//
//   uint32_t token;
//   if (mach_port_set_begin_sleep(set, &token) == MACH_PORT_NULL)
//     mach_port_set_sleep(set, token, &timeout);  // until the next message,
//                                                 // an interrupt or timeout
//   mach_port_set_end_sleep(set);
//
// mach_port_set_interrupt_sleep(set) wakes such a watcher early (another
// thread changed what it waits for). Wake-ups may be spurious: look again.
//
// This interface has no counterpart on the real platform, where the kernel
// lets kqueue watch port sets directly; only the stand-ins use it.
#ifndef PLATFORM_MACH_MACH_PORT_SET_WATCH_H_
#define PLATFORM_MACH_MACH_PORT_SET_WATCH_H_

#include <stdint.h>
#include <time.h>

#include "platform/mach/mach.h"

#ifdef __cplusplus
extern "C" {
#endif

// The readiness descriptor of the port set |pset|, or -1 when |pset| names
// no port set.
int mach_port_set_event_fd(mach_port_name_t pset);

// The descriptor of |pset| as an edge (see above), or -1 when |pset| names no
// port set. It becomes level-triggered for good once mach_port_set_event_fd
// was asked for it (and is then also written while no watcher sleeps).
int mach_port_set_edge_fd(mach_port_name_t pset);

// A member of |pset| with a queued message; or, when there is none (or
// |pset| is no port set), MACH_PORT_NULL, and then until the matching
// mach_port_set_end_wait the next message writes the edge.
mach_port_name_t mach_port_set_begin_wait(mach_port_name_t pset);

// Ends a wait begun by mach_port_set_begin_wait that returned MACH_PORT_NULL.
void mach_port_set_end_wait(mach_port_name_t pset);

// The number of messages sent to any port of the process so far. Reading it
// takes no lock, so a watcher about to sleep can poll it for a while to see
// whether a message came (then look at its sets again).
uint64_t mach_port_messages_sent(void);

// A member of |pset| with a queued message; or, when there is none (or
// |pset| is no port set), MACH_PORT_NULL, and then until the matching
// mach_port_set_end_sleep the next message to the set, or an interrupt,
// wakes a mach_port_set_sleep given *|token|.
mach_port_name_t mach_port_set_begin_sleep(mach_port_name_t pset,
                                           uint32_t* token);

// Sleeps until a message comes to |pset| or mach_port_set_interrupt_sleep
// is called for it (since the begin_sleep that gave |token|: then it returns
// at once), or |timeout| (relative; null: no limit) passes. Returns 0, or -1
// with errno EINTR when a signal ended the sleep.
int mach_port_set_sleep(mach_port_name_t pset,
                        uint32_t token,
                        const struct timespec* timeout);

// Ends a sleep begun by mach_port_set_begin_sleep that returned
// MACH_PORT_NULL.
void mach_port_set_end_sleep(mach_port_name_t pset);

// Wakes the watchers of |pset| between begin and end sleep.
void mach_port_set_interrupt_sleep(mach_port_name_t pset);

// A member of |pset| with a queued message (the earliest inserted such
// member), or MACH_PORT_NULL when none has one or |pset| is no port set.
mach_port_name_t mach_port_set_ready_member(mach_port_name_t pset);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_MACH_MACH_PORT_SET_WATCH_H_
