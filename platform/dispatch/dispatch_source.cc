/*
 * Turns a monotonic-clock schedule into handler runs on a dispatch queue. Context, handler and
 * timer are set first; dispatch_resume then starts a thread that sleeps until each due time and
 * submits a Fire, which RunFire unpacks on the queue. Thread and queued fires share a TimerState,
 * whose flags stop fires from piling up and silence them after cancellation.
 */
#include "platform/dispatch/dispatch_source.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct dispatch_source_type_s {
  int unused;
};
const dispatch_source_type_s _dispatch_source_type_timer = {0};

namespace {

// What the timer thread and queued handler runs share; outlives the source.
struct TimerState {
  dispatch_queue_t queue = nullptr;
  void* context = nullptr;
  dispatch_function_t handler = nullptr;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> queued{false};
  std::mutex lock;
  std::condition_variable wake;
};

// Owns a share of the state, so a fire still queued when the source is deleted finds valid flags.
struct Fire {
  std::shared_ptr<TimerState> state;
};

void RunFire(void* context) {
  std::unique_ptr<Fire> fire(static_cast<Fire*>(context));
  TimerState& state = *fire->state;
  // Cleared before the handler runs, so a tick that falls due during a slow handler can queue one
  // more run.
  state.queued.store(false);
  if (!state.cancelled.load() && state.handler)
    state.handler(state.context);
}

uint64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * NSEC_PER_SEC +
         static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

struct dispatch_source_s {
  std::shared_ptr<TimerState> state = std::make_shared<TimerState>();
  dispatch_time_t start = 0;
  uint64_t interval = 0;
  std::thread thread;
};

dispatch_time_t dispatch_time(dispatch_time_t, int64_t delta) {
  // The base is ignored and a negative delta counts as 0, giving the current time.
  return MonotonicNs() + static_cast<uint64_t>(delta < 0 ? 0 : delta);
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type,
                                         uintptr_t,
                                         unsigned long,
                                         dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_TIMER || !queue)
    return nullptr;
  dispatch_source_t source = new dispatch_source_s;
  source->state->queue = queue;
  return source;
}

void dispatch_set_context(dispatch_source_t source, void* context) {
  source->state->context = context;
}

void dispatch_source_set_event_handler_f(dispatch_source_t source,
                                         dispatch_function_t handler) {
  source->state->handler = handler;
}

void dispatch_source_set_timer(dispatch_source_t source,
                               dispatch_time_t start,
                               uint64_t interval,
                               uint64_t) {
  source->start = start;
  source->interval = interval;
}

void dispatch_resume(dispatch_source_t source) {
  // The thread is joinable from the first resume until cancel, so a repeated resume changes
  // nothing.
  if (source->thread.joinable())
    return;
  std::shared_ptr<TimerState> state = source->state;
  // Copied here: changing the timer later doesn't affect the running thread.
  const uint64_t start = source->start;
  const uint64_t interval = source->interval;
  source->thread = std::thread([state, start, interval] {
    uint64_t due = start;
    std::unique_lock<std::mutex> hold(state->lock);
    for (;;) {
      const uint64_t now = MonotonicNs();
      if (due > now) {
        state->wake.wait_for(hold, std::chrono::nanoseconds(due - now));
        if (state->cancelled.load())
          return;
        // A wait can end early, so the clock is read again before firing.
        continue;
      }
      if (state->cancelled.load())
        return;
      if (!state->queued.exchange(true))
        dispatch_async_f(state->queue, new Fire{state}, &RunFire);
      // A zero interval makes a one-shot timer.
      if (interval == 0)
        return;
      // Stepping from the due time, not from now, avoids drift. With start 0 s and interval 2 s, a
      // thread waking at 5 s passes 0, 2 and 4 without sleeping, then waits for 6.
      due += interval;
    }
  });
}

void dispatch_source_cancel(dispatch_source_t source) {
  {
    std::lock_guard<std::mutex> hold(source->state->lock);
    source->state->cancelled.store(true);
    source->state->wake.notify_all();
  }
  // After the join no new fire is submitted; one already queued is dropped by RunFire's check.
  if (source->thread.joinable())
    source->thread.join();
}

void dispatch_release(dispatch_source_t source) {
  dispatch_source_cancel(source);
  // The thread must be joined by now, since destroying a joinable std::thread terminates the
  // process.
  delete source;
}
