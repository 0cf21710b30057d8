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
#ifndef PLATFORM_MACH_MACH_PORT_SET_WATCH_H_
#define PLATFORM_MACH_MACH_PORT_SET_WATCH_H_

#include "platform/mach/mach.h"

#ifdef __cplusplus
extern "C" {
#endif

// The readiness descriptor of the port set |pset|, or -1 when |pset| names
// no port set.
int mach_port_set_event_fd(mach_port_name_t pset);

// A member of |pset| with a queued message (the earliest inserted such
// member), or MACH_PORT_NULL when none has one or |pset| is no port set.
mach_port_name_t mach_port_set_ready_member(mach_port_name_t pset);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_MACH_MACH_PORT_SET_WATCH_H_
