// libdispatch timer sources for Linux, as far as the application-state
// monitor uses them: a repeating timer whose handler runs on a queue.
//
//   dispatch_source_t timer = dispatch_source_create(
//       DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
//   dispatch_set_context(timer, monitor);
//   dispatch_source_set_event_handler_f(timer, &OnTick);
//   dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0),
//                             2 * NSEC_PER_SEC, 0);
//   dispatch_resume(timer);          // OnTick(monitor) now, then every 2 s
//   dispatch_source_cancel(timer);   // no handler runs after this returns
//   dispatch_release(timer);         // on the handler's queue
//
// How it differs from libdispatch:
// - Only timer sources exist, and only with a handler function and context
//   (no blocks, no cancel handler, no suspension after the first resume).
// - Each resumed timer has a thread of its own that sleeps on the monotonic
//   clock and submits the handler with dispatch_async_f; leeway is ignored
//   and a fire that finds the previous one still queued is skipped.
// - Cancelling from the handler's queue (the only use here) guarantees no
//   later handler runs; from another thread, one already queued may still
//   be skipped only when it reaches the queue. Cancel joins the timer's
//   thread, so it never waits for queued work.
// - dispatch_time accepts only DISPATCH_TIME_NOW as its base.
#ifndef PLATFORM_DISPATCH_DISPATCH_SOURCE_H_
#define PLATFORM_DISPATCH_DISPATCH_SOURCE_H_

#include <stdint.h>

#include "platform/dispatch/dispatch.h"

typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef uint64_t dispatch_time_t;

extern const struct dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_SEC 1000000000ull

// A point |delta| ns after |when| (which must be DISPATCH_TIME_NOW), on the
// monotonic clock.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// A new, suspended source of |type| (timers only) whose handler runs on
// |queue|; |handle| and |mask| must be 0. Null for any other type.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type,
                                         uintptr_t handle,
                                         unsigned long mask,
                                         dispatch_queue_t queue);
void dispatch_set_context(dispatch_source_t source, void* context);
void dispatch_source_set_event_handler_f(dispatch_source_t source,
                                         dispatch_function_t handler);
// First fire at |start|, then every |interval| ns.
void dispatch_source_set_timer(dispatch_source_t source,
                               dispatch_time_t start,
                               uint64_t interval,
                               uint64_t leeway);
// Starts a new source's timer.
void dispatch_resume(dispatch_source_t source);
// Stops the timer; see above for handlers already queued.
void dispatch_source_cancel(dispatch_source_t source);
// Drops the caller's reference; cancels first when still running.
void dispatch_release(dispatch_source_t source);

#endif  // PLATFORM_DISPATCH_DISPATCH_SOURCE_H_
